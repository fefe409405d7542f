#include "rovial/console/logger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "rovial/console/console.hpp"
#include "rovial/sys/fd.hpp"
#include "rovial/sys/text.hpp"

namespace rovial::log {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<Sink>> sinks;
};

Registry& registry() {
    static Registry r;
    return r;
}

[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::string local_time(std::chrono::system_clock::time_point t, const char* format) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}


}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::success: return "SUCCESS";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
    }
    return "";
}

void configure(std::vector<std::unique_ptr<Sink>> sinks) {
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    r.sinks = std::move(sinks);
}

void add_sink(std::unique_ptr<Sink> sink) {
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    r.sinks.push_back(std::move(sink));
}

void write(Level level, std::string message) {
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    auto takes = [level](const std::unique_ptr<Sink>& sink) { return level >= sink->min_level(); };
    // Debug records of long remote output are cleaned only when a sink keeps them.
    if (std::none_of(r.sinks.begin(), r.sinks.end(), takes)) return;
    // Every sink, the SSH log file included, gets text a terminal cannot act
    // on, on one line: text from outside in it cannot start a record.
    const Record record{level, std::chrono::system_clock::now(), printable_text(message)};
    for (auto& sink : r.sinks)
        if (takes(sink)) sink->write(record);
}

void write_lines(Level level, std::string_view text) {
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start) write(level, term::escape(text.substr(start, end - start)));
        start = end + 1;
    }
}

void ConsoleSink::write(const Record& record) {
    std::string_view style;
    switch (record.level) {
        case Level::success: style = "green"; break;
        case Level::warning: style = "yellow"; break;
        case Level::error: style = "red"; break;
        default: break;
    }
    auto& console = term::Console::out();
    if (style.empty())
        console.print(record.message);
    else
        console.print(fmt::format("[{}]{}[/{}]", style, record.message, style));
}

// ---- rotating file sink ----------------------------------------------------

namespace {

Fd open_log_directory(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw_errno("cannot open log directory " + dir);
    return fd;
}

// The lock on the log directory that runs sharing it take turns on. The wait
// is bounded: a stopped run that holds it costs the order of the records,
// never a record or the command; a run without the turn does not rotate.
class DirectoryTurn {
public:
    explicit DirectoryTurn(int dir_fd) : fd_(dir_fd) {
        for (int attempt = 0; attempt < 300; ++attempt) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) return;
            ::usleep(10000);
        }
    }
    ~DirectoryTurn() {
        if (held_) ::flock(fd_, LOCK_UN);
    }
    DirectoryTurn(const DirectoryTurn&) = delete;
    DirectoryTurn& operator=(const DirectoryTurn&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// Opened without following a link and without waiting on a FIFO; anything
// but a regular file is refused.
int open_regular_at(int dir_fd, const std::string& name, int flags, mode_t mode = 0) {
    int fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

RotatingFileSink::RotatingFileSink(const std::string& dir, std::string name, Level min_level)
    : RotatingFileSink(open_log_directory(dir), std::move(name), min_level) {}

RotatingFileSink::RotatingFileSink(Fd dir, std::string name, Level min_level, std::optional<FileOwner> owner)
    : Sink(min_level), name_(std::move(name)), owner_(owner) {
    if (!dir) throw_errno("cannot open log directory");
    dir_fd_ = dir.release();
    try {
        DirectoryTurn turn(dir_fd_);
        open_current();
        if (turn.held() && Clock::now() - started_ >= ROTATION) rotate();
        sweep_old();
    } catch (...) {
        if (file_fd_ >= 0) ::close(file_fd_);
        ::close(dir_fd_);
        throw;
    }
}

RotatingFileSink::~RotatingFileSink() {
    if (file_fd_ >= 0) ::close(file_fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

void RotatingFileSink::open_current() {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
    // Made apart from opened, so that only a file this run made is handed over.
    bool made = false;
    for (int tries = 0; tries < 8 && file_fd_ < 0; ++tries) {
        file_fd_ = open_regular_at(dir_fd_, name_, O_WRONLY | O_APPEND);
        if (file_fd_ >= 0 || errno != ENOENT) break;
        file_fd_ = open_regular_at(dir_fd_, name_, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0644);
        made = file_fd_ >= 0;
        if (file_fd_ < 0 && errno != EEXIST) break;
    }
    if (file_fd_ < 0) {
        // ENXIO: a FIFO that nobody reads.
        if (errno == EINVAL || errno == ENXIO) throw_errno("log file is not a regular file: " + name_);
        throw_errno("cannot open log file " + name_);
    }
    if (made && owner_ && ::fchown(file_fd_, owner_->uid, owner_->gid) != 0)
        throw_errno("cannot hand over log file " + name_);
    struct stat st {};
    started_ = Clock::now();
    if (::fstat(file_fd_, &st) != 0 || st.st_size == 0) return;
    // The file was started when its first record was written.
    started_ = Clock::from_time_t(st.st_mtime);
    int rfd = open_regular_at(dir_fd_, name_, O_RDONLY);
    if (rfd < 0) return;
    struct stat read_st {};
    char head[20] = {};
    ssize_t n = ::fstat(rfd, &read_st) == 0 && same_file(st, read_st) ? ::read(rfd, head, 19) : -1;
    ::close(rfd);
    std::tm tm{};
    if (n == 19 && strptime(head, "%Y-%m-%d %H:%M:%S", &tm) == head + 19) {
        tm.tm_isdst = -1;
        std::time_t t = std::mktime(&tm);
        if (t != -1) started_ = Clock::from_time_t(t);
    }
}

// Whether the open file still holds the name: another run may have rotated it.
bool RotatingFileSink::is_current() const {
    struct stat open_st {}, named {};
    return file_fd_ >= 0 && ::fstat(file_fd_, &open_st) == 0 &&
           ::fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(open_st, named);
}

void RotatingFileSink::rotate() {
    auto now = Clock::now();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::string stem = name_.substr(0, name_.rfind('.'));
    std::string ext = name_.substr(stem.size());
    std::string rotated = fmt::format("{}.{}_{:06d}{}", stem, local_time(now, "%Y-%m-%d_%H-%M-%S"), micros, ext);
    const bool renamed = ::renameat(dir_fd_, name_.c_str(), dir_fd_, rotated.c_str()) == 0;
    open_current();
    started_ = now;
    if (renamed) {
        // Compress into a temporary file first, so a failure never loses the
        // uncompressed copy.
        int in = open_regular_at(dir_fd_, rotated, O_RDONLY);
        std::string gz = rotated + ".gz";
        std::string tmp = gz + ".tmp";
        int out = in < 0 ? -1
                         : ::openat(dir_fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        bool ok = out >= 0 && (!owner_ || ::fchown(out, owner_->uid, owner_->gid) == 0);
        if (in >= 0 && ok) {
            gzFile z = gzdopen(::dup(out), "wb");
            ok = z != nullptr;
            char buf[65536];
            ssize_t n;
            while (ok && (n = ::read(in, buf, sizeof buf)) > 0) ok = gzwrite(z, buf, static_cast<unsigned>(n)) == n;
            if (z && gzclose(z) != Z_OK) ok = false;
            ok = ok && ::fsync(out) == 0;
        }
        if (out >= 0) ::close(out);
        if (in >= 0) ::close(in);
        if (ok && ::renameat(dir_fd_, tmp.c_str(), dir_fd_, gz.c_str()) == 0)
            ::unlinkat(dir_fd_, rotated.c_str(), 0);
        else if (out >= 0)
            ::unlinkat(dir_fd_, tmp.c_str(), 0);
    }
    sweep_old();
}

void RotatingFileSink::sweep_old() {
    int fd = ::openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    std::string stem = name_.substr(0, name_.rfind('.')) + ".";
    std::string suffix = name_.substr(name_.rfind('.')) + ".gz";
    auto cutoff = Clock::now() - RETENTION;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (!n.starts_with(stem) || !n.ends_with(suffix) || n == name_) continue;
        struct stat st {};
        if (::fstatat(dir_fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (Clock::from_time_t(st.st_mtime) < cutoff) ::unlinkat(dir_fd_, e->d_name, 0);
    }
    ::closedir(d);
}

void RotatingFileSink::write(const Record& record) {
    // Editors and log viewers end a line at a Unicode separator, which a
    // terminal shows as it is.
    const std::string line = fmt::format("{} | {} | {}\n", local_time(record.time, "%Y-%m-%d %H:%M:%S"),
                                         level_name(record.level),
                                         escape_unicode_separators(term::unescape(record.message)));
    DirectoryTurn turn(dir_fd_);
    try {
        if (!is_current()) open_current();
        if (turn.held() && record.time - started_ >= ROTATION) rotate();
    } catch (const std::exception&) {
        // The file went away or cannot be made again: the record is lost, the
        // command goes on.
    }
    if (file_fd_ >= 0) append(line);
}

// One write for the whole record: on a full disk a record cut short is taken
// back, so the next one never starts in the middle of a line.
void RotatingFileSink::append(std::string_view line) {
    struct stat before {};
    const bool sized = ::fstat(file_fd_, &before) == 0;
    ssize_t n;
    do n = ::write(file_fd_, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n <= 0 || static_cast<std::size_t>(n) == line.size() || !sized) return;
    // Only when nothing but this record's start was added since.
    struct stat after {};
    if (::fstat(file_fd_, &after) == 0 && after.st_size == before.st_size + n)
        (void)!::ftruncate(file_fd_, before.st_size);
}

}  // namespace rovial::log
