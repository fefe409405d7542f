#include "rovial/sys/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fmt/format.h>

#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/random.hpp"
#include "rovial/sys/sha256.hpp"

namespace rovial {

namespace fs = std::filesystem;

OsError::OsError(std::error_code code, const fs::path& path)
    : RuntimeError(fmt::format("{}: '{}'", code.message(), path.string())), code_(code), path_(path) {}

OsError::OsError(std::error_code code, const fs::path& path, const std::string& text)
    : RuntimeError(text), code_(code), path_(path) {}

SymlinkRefused::SymlinkRefused(const fs::path& path)
    : OsError(std::error_code(ELOOP, std::generic_category()), path,
              fmt::format("Refusing to follow the symbolic link '{}'", path.string())) {}

NoSuchDirectory::NoSuchDirectory(const fs::path& path)
    : OsError(std::error_code(ENOENT, std::generic_category()), path,
              fmt::format("No such directory: '{}'", path.string())) {}

void throw_os_error(const fs::path& path) { throw OsError(errno, path); }

namespace {

// The library's words for each step of std::filesystem, most particular
// first, and ours, with how the step names its paths.
enum class StepPaths { one, from_to, link_at_second };
struct FilesystemStep {
    std::string_view library, ours;
    StepPaths paths = StepPaths::one;
};
constexpr FilesystemStep FILESYSTEM_STEPS[] = {
    {"cannot create directory symlink", "Cannot create the link", StepPaths::link_at_second},
    {"cannot create symlink", "Cannot create the link", StepPaths::link_at_second},
    {"cannot create hard link", "Cannot create the link", StepPaths::link_at_second},
    {"cannot create director", "Cannot create directory"},
    {"cannot remove", "Cannot remove"},
    {"cannot rename", "Cannot rename", StepPaths::from_to},
    {"cannot copy", "Cannot copy", StepPaths::from_to},
    {"cannot set permissions", "Cannot set the permissions of"},
    {"cannot resize file", "Cannot resize"},
    {"directory iterator", "Cannot list"},
    {"cannot get file size", "Cannot read the size of"},
    {"cannot set file time", "Cannot set the time of"},
    {"read_symlink", "Cannot read the link"},
    {"cannot make", "Cannot resolve"},
    {"cannot get current path", "Cannot find the current directory"},
    {"cannot set current path", "Cannot change to the directory"},
};

}  // namespace

std::string error_text(const std::exception& error) {
    const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error);
    if (!fs_error) return error.what();
    // "filesystem error: <step>: <cause> [<path>]": the step alone is
    // looked at, so that a path holding a step's words names no other step.
    std::string_view said = fs_error->what();
    if (constexpr std::string_view LEAD = "filesystem error: "; said.starts_with(LEAD)) said.remove_prefix(LEAD.size());
    said = said.substr(0, said.find(':'));
    FilesystemStep step{{}, "Cannot look at"};  // status, exists and the like
    for (const FilesystemStep& known : FILESYSTEM_STEPS) {
        if (said.find(known.library) != std::string_view::npos) {
            step = known;
            break;
        }
    }
    const std::string first = fs_error->path1().string(), second = fs_error->path2().string();
    std::string text(step.ours);
    if (step.paths == StepPaths::link_at_second && !second.empty())
        text += fmt::format(" '{}' to '{}'", second, first);
    else if (!first.empty())
        text += fmt::format(" '{}'", first);
    if (step.paths == StepPaths::from_to && !second.empty()) text += fmt::format(" to '{}'", second);
    return text + ": " + fs_error->code().message();
}

std::string read_file(const fs::path& path) { return read_regular_file(path, MAX_WHOLE_FILE_SIZE); }

std::string read_regular_file(const fs::path& path, std::size_t max_size) {
    return read_regular_file(path, max_size, {});
}

namespace {

// `path` opened with `flags`; with O_NOFOLLOW a symbolic link there is
// refused as such (SymlinkRefused), not as a bare ELOOP.
Fd open_file(const fs::path& path, int flags, mode_t mode = 0) {
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd) {
        int error = errno;
        struct stat st {};
        if (error == ELOOP && (flags & O_NOFOLLOW) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw SymlinkRefused(path);
        throw OsError(error, path);
    }
    return fd;
}

// Non-blocking, so that opening a FIFO cannot hang before it is refused.
constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK;

[[noreturn]] void throw_not_regular(const fs::path& path) {
    throw RuntimeError(fmt::format("Not a regular file: '{}'", path.string()));
}

std::string read_open_regular_file(int fd, const fs::path& path, std::size_t max_size,
                                   const std::function<void(const struct stat&)>& check) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_os_error(path);
    if (check) check(st);
    if (!S_ISREG(st.st_mode)) throw_not_regular(path);
    if (static_cast<std::uintmax_t>(st.st_size) > max_size)
        throw RuntimeError(fmt::format("File too large (over {} bytes): '{}'", max_size, path.string()));
    try {
        // A file that grows while it is read is still cut off at the bound.
        return read_all(fd, max_size);
    } catch (const std::system_error& e) {
        throw OsError(e.code(), path);
    } catch (const std::length_error&) {
        throw RuntimeError(fmt::format("File too large (over {} bytes): '{}'", max_size, path.string()));
    }
}

}  // namespace

std::string read_regular_file(const fs::path& path, std::size_t max_size,
                              const std::function<void(const struct stat&)>& check) {
    return read_open_regular_file(open_file(path, READ_FLAGS).get(), path, max_size, check);
}

std::string read_regular_file(int fd, const fs::path& path, std::size_t max_size) {
    return read_open_regular_file(fd, path, max_size, {});
}

void append_whole(int fd, std::string_view data, const fs::path& path) {
    ssize_t written;
    do {
        written = ::write(fd, data.data(), data.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(data.size())) return;
    // A regular file takes less than asked only when it has no more room.
    const int error = written < 0 ? errno : ENOSPC;
    if (written > 0) {
        // The offset stands at the end of what this write added.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end < written || ::ftruncate(fd, end - written) != 0) throw_os_error(path);
    }
    throw OsError(error, path);
}

void require_regular_file_if_present(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw_os_error(path);
    }
    if (!S_ISREG(st.st_mode)) throw_not_regular(path);
}

std::string read_regular_file_nofollow(const fs::path& path, std::size_t max_size) {
    return read_open_regular_file(open_file(path, READ_FLAGS | O_NOFOLLOW).get(), path, max_size, {});
}

Fd open_directory_at(int parent, const std::string& name, const fs::path& shown, std::optional<mode_t> create_mode,
                     bool* created, const std::optional<FileOwner>& owner) {
    if (created) *created = false;
    bool made = false;
    Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir && errno == ENOENT && create_mode) {
        if (::mkdirat(parent, name.c_str(), *create_mode) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            throw_os_error(shown);
        }
        dir.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!dir) {
        int error = errno;
        struct stat st {};
        if ((error == ELOOP || error == ENOTDIR) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            throw SymlinkRefused(shown);
        throw OsError(error, shown);
    }
    if (made && owner && ::fchown(dir.get(), owner->uid, owner->gid) != 0) {
        int error = errno;
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        throw OsError(error, shown);
    }
    if (created) *created = made;
    return dir;
}

Fd open_directory_below(const fs::path& base, const fs::path& below, std::optional<mode_t> create_mode,
                        std::vector<fs::path>* created, const std::optional<FileOwner>& owner) {
    fs::path shown = base;
    Fd dir(::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw_os_error(shown);
    for (const auto& part : below) {
        const std::string name = part.string();
        if (name.empty()) continue;  // a trailing separator
        shown /= part;
        if (name == "." || name == "..") throw RuntimeError(fmt::format("Refusing the path component '{}'", shown.string()));
        bool made = false;
        dir = open_directory_at(dir.get(), name, shown, create_mode, &made, owner);
        if (made && created) created->push_back(shown);
    }
    return dir;
}

AtomicFile::AtomicFile(const fs::path& path, mode_t mode, std::optional<FileOwner> owner)
    : dir_fd_(-1), name_(path.filename().string()), shown_(path) {
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    own_dir_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own_dir_) throw_os_error(path);
    dir_fd_ = own_dir_.get();
    open_temporary(mode, owner);
}

AtomicFile::AtomicFile(int dir_fd, std::string name, mode_t mode, std::optional<FileOwner> owner, fs::path shown)
    : dir_fd_(dir_fd), name_(std::move(name)), shown_(std::move(shown)) {
    open_temporary(mode, owner);
}

namespace {

constexpr std::string_view TEMPORARY_MARK = ".rovial-tmp.";
constexpr std::size_t TEMPORARY_RANDOM = 8;
constexpr std::size_t TEMPORARY_SUFFIX = TEMPORARY_MARK.size() + TEMPORARY_RANDOM;
// The longest base that keeps a temporary name within NAME_MAX.
constexpr std::size_t TEMPORARY_BASE_MAX = NAME_MAX - 1 - TEMPORARY_SUFFIX;
constexpr std::size_t TEMPORARY_DIGEST = 16;

}  // namespace

std::string temporary_name_base(std::string_view name) {
    if (name.size() <= TEMPORARY_BASE_MAX) return std::string(name);
    std::size_t cut = TEMPORARY_BASE_MAX - 1 - TEMPORARY_DIGEST;
    // Back to the start of a character cut in two; a name that is no UTF-8
    // is cut where it falls.
    for (int back = 0; back < 3 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80; ++back) --cut;
    return std::string(name.substr(0, cut)) + "~" + sha256_hex(name).substr(0, TEMPORARY_DIGEST);
}

std::string temporary_name(std::string_view name) {
    const std::string base = temporary_name_base(name);
    std::string tmp;
    tmp.reserve(1 + base.size() + TEMPORARY_SUFFIX);
    tmp.append(".").append(base).append(TEMPORARY_MARK).append(secure_random_word(TEMPORARY_RANDOM));
    return tmp;
}

std::optional<std::string_view> temporary_name_base_of(std::string_view entry) {
    if (entry.size() <= 1 + TEMPORARY_SUFFIX || entry[0] != '.') return std::nullopt;
    const std::string_view tail = entry.substr(entry.size() - TEMPORARY_SUFFIX);
    if (!tail.starts_with(TEMPORARY_MARK) ||
        tail.find_first_not_of(RANDOM_WORD_LETTERS, TEMPORARY_MARK.size()) != std::string_view::npos)
        return std::nullopt;
    return entry.substr(1, entry.size() - 1 - TEMPORARY_SUFFIX);
}

void AtomicFile::open_temporary(mode_t mode, const std::optional<FileOwner>& owner) {
    // The rename would put a file where a device or FIFO stood (an output
    // named /dev/null, as root): only a file or a link is replaced (a
    // directory refuses the rename itself).
    struct stat st {};
    if (::fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)))
        throw_not_regular(shown_);
    for (int tries = 0; !fd_ && tries < 16; ++tries) {
        tmp_ = temporary_name(name_);
        fd_.reset(::openat(dir_fd_, tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd_ && errno != EEXIST) throw_os_error(shown_);
    }
    if (!fd_) throw_os_error(shown_);
    if (owner && ::fchown(fd_.get(), owner->uid, owner->gid) != 0) fail();
    if (::fchmod(fd_.get(), mode) != 0) fail();
}

AtomicFile::~AtomicFile() {
    if (fd_) {
        fd_.reset();
        ::unlinkat(dir_fd_, tmp_.c_str(), 0);
    }
}

void AtomicFile::fail() {
    if (failure_ == 0) {
        failure_ = errno;
        fd_.reset();
        ::unlinkat(dir_fd_, tmp_.c_str(), 0);
    }
    throw OsError(failure_, shown_);
}

void AtomicFile::write(std::string_view data) {
    if (failure_ != 0) fail();
    try {
        write_all(fd_.get(), data);
    } catch (const std::system_error& e) {
        errno = e.code().value();
        fail();
    }
    written_ += data.size();
    if (written_ - flushed_ >= WRITEBACK_STEP) {
        ::sync_file_range(fd_.get(), static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                          SYNC_FILE_RANGE_WRITE);
        flushed_ = written_;
    }
}

void AtomicFile::commit() {
    if (failure_ != 0 || ::fsync(fd_.get()) != 0) fail();
    if (!fd_.close() || ::renameat(dir_fd_, tmp_.c_str(), dir_fd_, name_.c_str()) != 0) fail();
}

void write_file_atomic(const fs::path& path, std::string_view data, mode_t mode, std::optional<FileOwner> owner) {
    AtomicFile file(path, mode, owner);
    file.write(data);
    file.commit();
}

namespace {

// As the kernel allows in one path lookup.
constexpr int MAX_LINKS = 40;

// The name that `path` finally stands for: while its last component is a
// symbolic link, the link's target, a relative one read from the link's own
// directory. The directories on the way are left to the kernel. Throws
// OsError naming `path` (ELOOP after MAX_LINKS links).
fs::path final_name(const fs::path& path) {
    fs::path current = path;
    for (int links = 0; links <= MAX_LINKS; ++links) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(current.c_str(), target, sizeof target);
        if (n < 0) throw_os_error(path);
        if (static_cast<std::size_t>(n) == sizeof target) throw OsError(ENAMETOOLONG, path);
        const fs::path next(std::string(target, static_cast<std::size_t>(n)));
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    throw OsError(ELOOP, path);
}

// The number of the descriptor of this process that `path` names through
// /proc/self/fd (/dev/stdout, /dev/fd/N, a link to one), each link on the
// way followed, when it does. What cannot be looked at names none: opening
// it reports why.
std::optional<int> descriptor_named(const fs::path& path) {
    struct stat own {}, own_thread {};
    if (::stat("/proc/self/fd", &own) != 0) return std::nullopt;
    if (::stat("/proc/thread-self/fd", &own_thread) != 0) own_thread = own;
    const auto is_descriptors = [&](const fs::path& dir) {
        struct stat st {};
        return ::stat(dir.c_str(), &st) == 0 && ((st.st_dev == own.st_dev && st.st_ino == own.st_ino) ||
                                                 (st.st_dev == own_thread.st_dev && st.st_ino == own_thread.st_ino));
    };
    std::vector<std::string> left = path_components(path.string());
    std::reverse(left.begin(), left.end());
    fs::path resolved = path.is_absolute() ? fs::path("/") : fs::path(".");
    for (int links = 0; !left.empty();) {
        const std::string name = std::move(left.back());
        left.pop_back();
        const fs::path next = resolved / name;
        if (name.find_first_not_of("0123456789") == std::string::npos && name.size() <= 9 && is_descriptors(resolved))
            return std::stoi(name);
        struct stat st {};
        if (name == ".." || ::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = next;
            continue;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) == sizeof target || ++links > MAX_LINKS) return std::nullopt;
        const std::string_view text(target, static_cast<std::size_t>(n));
        if (text.starts_with('/')) resolved = "/";
        std::vector<std::string> parts = path_components(text);
        left.insert(left.end(), parts.rbegin(), parts.rend());
    }
    return std::nullopt;
}

// How long a FIFO without a reader is looked at again.
constexpr auto READER_POLL = std::chrono::milliseconds(50);

}  // namespace

OutputFile::OutputFile(const fs::path& path, mode_t mode, mode_t widest) : shown_(path) {
    // A descriptor the run was not given is none of the operator's: a closed
    // standard output that /dev/null holds for the run, the log file.
    if (const std::optional<int> fd = descriptor_named(path); fd && !descriptor_given(*fd))
        throw OsError(EBADF, path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A new name, or a link to one.
        if (errno != ENOENT) throw_os_error(path);
        open_atomic(mode);
    } else if (S_ISDIR(st.st_mode)) {
        throw OsError(EISDIR, path);
    } else if (S_ISREG(st.st_mode) && is_standard_output(path)) {
        // The shell opened it already, truncated or to append to: written
        // through that descriptor, as the program's own output would be,
        // and held to `widest` as a file replaced would be.
        fd_.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
        if (!fd_) throw_os_error(path);
        if ((st.st_mode & 0777 & ~widest) != 0 && ::fchmod(fd_.get(), st.st_mode & 0777 & widest) != 0)
            throw_os_error(path);
    } else if (S_ISREG(st.st_mode)) {
        open_atomic(st.st_mode & 0777 & widest);
    } else {
        open_in_place();
    }
}

OutputFile::OutputFile(const fs::path& path, mode_t mode, KeptByProgram) : shown_(path) { atomic_.emplace(path, mode); }

void OutputFile::open_atomic(mode_t mode) {
    const fs::path target = final_name(shown_);
    const std::string name = target.filename().string();
    // "dir/" or "dir/.." names a directory, never a file to make: one that
    // is there was refused as such already, so this one is missing.
    if (!is_plain_name(name)) throw NoSuchDirectory(shown_);
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    dir_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_) throw_os_error(shown_);
    atomic_.emplace(dir_.get(), name, mode, std::nullopt, shown_);
}

void OutputFile::open_in_place() {
    for (;;) {
        // Non-blocking: a FIFO without a reader answers at once.
        fd_.reset(::open(shown_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (fd_) break;
        const int error = errno;
        struct stat st {};
        // A FIFO without a reader yet is waited for, as a shell's ">" waits.
        if (error != ENXIO || ::stat(shown_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) throw OsError(error, shown_);
        if (!sleep_interruptible(READER_POLL)) throw Interrupted{};
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) fail(errno);
    if (S_ISREG(st.st_mode)) {
        // A file put in the device's place meanwhile: never written into
        // without being emptied first.
        fd_.reset();
        throw RuntimeError(fmt::format("Changed while it was opened: '{}'", shown_.string()));
    }
}

void OutputFile::fail(int error) {
    if (failure_ == 0) {
        failure_ = error;
        fd_.reset();
    }
    throw OsError(failure_, shown_);
}

void OutputFile::write(std::string_view data) {
    if (atomic_) {
        atomic_->write(data);
        written_ += data.size();
        return;
    }
    if (failure_ != 0) fail(failure_);
    while (!data.empty()) {
        const ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            written_ += static_cast<std::uint64_t>(n);
            continue;
        }
        const int error = errno;
        // A reader that takes nothing holds the write, but not past Ctrl+C;
        // a reader gone raised SIGPIPE, which ends the run the same way.
        if (error == EAGAIN && wait_for_fd(fd_.get(), POLLOUT)) continue;
        if (interrupted()) throw Interrupted{};
        if (error != EINTR && error != EAGAIN) fail(error);
    }
}

void OutputFile::commit() {
    if (atomic_) {
        atomic_->commit();
        return;
    }
    if (failure_ != 0) fail(failure_);
    if (!fd_.close()) fail(errno);
}

bool is_standard_output(const fs::path& path) {
    struct stat named {}, out {};
    return ::stat(path.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 && named.st_dev == out.st_dev &&
           named.st_ino == out.st_ino;
}

std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

fs::path tidy_path(std::string_view path) {
    fs::path tidy = path.starts_with('/') ? fs::path("/") : fs::path();
    for (const auto& part : path_components(path)) tidy /= part;
    return tidy.empty() ? fs::path(".") : tidy;
}

std::string last_component(const fs::path& path) {
    auto parts = path_components(path.string());
    return parts.empty() ? std::string() : parts.back();
}

FileLock::FileLock(const fs::path& path) : FileLock(open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600), path) {}

FileLock::FileLock(int dir_fd, const fs::path& shown)
    : FileLock(Fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), shown) {}

FileLock::FileLock(Fd fd, const fs::path& shown) : fd_(std::move(fd)) {
    if (!fd_) throw_os_error(shown);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw_os_error(shown);
        if (interrupted()) throw Interrupted{};
    }
}

// ---- files put in place together ---------------------------------------------------

namespace {

// The new files while they are written; once complete, while they go into
// place; and links to the earlier files, kept until the new ones stand.
// Names of this program's own: whoever settles a directory moves and removes
// what they hold, and a directory may hold other tools' hidden directories.
constexpr const char* PENDING_FILES_PART = ".rovial-incoming.part";
constexpr const char* PENDING_FILES = ".rovial-incoming";
constexpr const char* EARLIER_FILES = ".rovial-incoming.old";

bool exists_at(int dir_fd, const char* name, struct stat* st = nullptr) {
    struct stat own {};
    return ::fstatat(dir_fd, name, st ? st : &own, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_directory_at(int dir_fd, const char* name) {
    struct stat st {};
    return exists_at(dir_fd, name, &st) && S_ISDIR(st.st_mode);
}

Fd open_hidden_directory(int dir_fd, const char* name, const fs::path& shown) {
    Fd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw_os_error(shown / name);
    return fd;
}

// The names in the directory open as `dir_fd`, with the type of each.
std::vector<std::pair<std::string, mode_t>> directory_entries(int dir_fd, const fs::path& shown) {
    Fd copy(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) throw_os_error(shown);
    DIR* dir = ::fdopendir(copy.get());
    if (!dir) throw_os_error(shown);
    copy.release();
    std::vector<std::pair<std::string, mode_t>> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entries.emplace_back(entry->d_name, st.st_mode);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) throw OsError(error, shown);
    return entries;
}

// Removes the hidden directory `name` in `dir_fd`, when there, with the
// files in it.
void remove_hidden_directory(int dir_fd, const char* name, const fs::path& shown) {
    if (!is_directory_at(dir_fd, name)) return;
    Fd dir = open_hidden_directory(dir_fd, name, shown);
    for (const auto& [entry, mode] : directory_entries(dir.get(), shown / name)) {
        if (::unlinkat(dir.get(), entry.c_str(), S_ISDIR(mode) ? AT_REMOVEDIR : 0) != 0)
            throw_os_error(shown / name / entry);
    }
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) throw_os_error(shown / name);
}

// The files of the complete set in `from`, checked whole before the first
// moves: the set goes in whole or stays where it is.
std::vector<std::string> files_to_place(int dir_fd, int from, const fs::path& shown) {
    const fs::path pending = shown / PENDING_FILES;
    std::vector<std::string> names;
    for (const auto& [name, mode] : directory_entries(from, pending)) {
        if (!S_ISREG(mode))
            throw RuntimeError(fmt::format("{} holds {}, which is no file: move it away, then run again",
                                           pending.string(), name));
        if (is_directory_at(dir_fd, name.c_str()))
            throw RuntimeError(fmt::format("cannot put {} in place: {} is a directory", (pending / name).string(),
                                           (shown / name).string()));
        names.push_back(name);
    }
    return names;
}

// Moves the set in PENDING_FILES into place; then it and the links to the
// earlier files go.
void place_files(int dir_fd, int from, const std::vector<std::string>& names, const fs::path& shown) {
    for (const std::string& name : names) {
        if (::renameat(from, name.c_str(), dir_fd, name.c_str()) != 0) throw_os_error(shown / name);
    }
    sync_directory(dir_fd, shown);
    if (::unlinkat(dir_fd, PENDING_FILES, AT_REMOVEDIR) != 0) throw_os_error(shown / PENDING_FILES);
    remove_hidden_directory(dir_fd, EARLIER_FILES, shown);
    sync_directory(dir_fd, shown);
}

}  // namespace

bool is_pending_files_name(std::string_view name) {
    return name == PENDING_FILES || name == PENDING_FILES_PART || name == EARLIER_FILES;
}

void settle_pending_files(int dir_fd, const fs::path& shown) {
    // Unfinished, or taken back: the earlier files stand.
    remove_hidden_directory(dir_fd, PENDING_FILES_PART, shown);
    if (is_directory_at(dir_fd, PENDING_FILES)) {
        Fd from = open_hidden_directory(dir_fd, PENDING_FILES, shown);
        place_files(dir_fd, from.get(), files_to_place(dir_fd, from.get(), shown), shown);
    }
    remove_hidden_directory(dir_fd, EARLIER_FILES, shown);
    sync_directory(dir_fd, shown);
}

void settle_pending_files(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOTDIR || errno == ENOENT) return;
        throw_os_error(dir);
    }
    if (!exists_at(fd.get(), PENDING_FILES) && !exists_at(fd.get(), PENDING_FILES_PART) &&
        !exists_at(fd.get(), EARLIER_FILES))
        return;
    FileLock lock(fd.get(), dir);
    settle_pending_files(fd.get(), dir);
}

PendingFiles::PendingFiles(int dir_fd, const fs::path& shown, const std::optional<FileOwner>& owner)
    : dir_fd_(dir_fd), shown_(shown), owner_(owner) {
    settle_pending_files(dir_fd_, shown_);
    fd_ = open_directory_at(dir_fd_, PENDING_FILES_PART, shown_ / PENDING_FILES_PART, 0700, nullptr, owner_);
}

PendingFiles::~PendingFiles() {
    if (complete_) return;
    fd_.reset();
    try {
        remove_hidden_directory(dir_fd_, PENDING_FILES_PART, shown_);
    } catch (const std::exception&) {
        // left for the next settle_pending_files
    }
}

void PendingFiles::commit() {
    sync_directory(fd_.get(), shown_ / PENDING_FILES_PART);
    const std::vector<std::string> names = files_to_place(dir_fd_, fd_.get(), shown_);
    Fd earlier = open_directory_at(dir_fd_, EARLIER_FILES, shown_ / EARLIER_FILES, 0700, nullptr, owner_);
    if (::renameat(dir_fd_, PENDING_FILES_PART, dir_fd_, PENDING_FILES) != 0) throw_os_error(shown_ / PENDING_FILES);
    complete_ = true;
    fd_.reset();
    sync_directory(dir_fd_, shown_);
    Fd from = open_hidden_directory(dir_fd_, PENDING_FILES, shown_);
    // Each earlier file steps aside just before its new one takes its
    // name, so that a failure halfway can put every one back.
    struct Step {
        bool aside = false;
        bool placed = false;
    };
    std::vector<Step> steps(names.size());
    try {
        for (std::size_t i = 0; i < names.size(); ++i) {
            const char* name = names[i].c_str();
            if (exists_at(dir_fd_, name)) {
                if (::renameat(dir_fd_, name, earlier.get(), name) != 0) throw_os_error(shown_ / names[i]);
                steps[i].aside = true;
            }
            if (::renameat(from.get(), name, dir_fd_, name) != 0) throw_os_error(shown_ / names[i]);
            steps[i].placed = true;
        }
        place_files(dir_fd_, from.get(), {}, shown_);
    } catch (...) {
        // Each new file goes back before its earlier one returns: a kill
        // meanwhile still leaves the whole new set for settle_pending_files.
        for (std::size_t i = names.size(); i-- > 0;) {
            const char* name = names[i].c_str();
            if (steps[i].placed && ::renameat(dir_fd_, name, from.get(), name) != 0) throw;
            if (steps[i].aside && ::renameat(earlier.get(), name, dir_fd_, name) != 0) throw;
        }
        if (::renameat(dir_fd_, PENDING_FILES, dir_fd_, PENDING_FILES_PART) == 0) {
            try {
                settle_pending_files(dir_fd_, shown_);
            } catch (const std::exception&) {
                // what is left goes at the next settle_pending_files
            }
        }
        throw;
    }
}

void sync_directory(int fd, const fs::path& shown) {
    if (::fsync(fd) != 0) throw_os_error(shown);
}

void sync_directory(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_os_error(dir);
    sync_directory(fd.get(), dir);
}

void ensure_private_directory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw_os_error(path);
    auto refuse = [&](std::string_view why) {
        return RuntimeError(fmt::format("Refusing to use '{}': {}", path.string(), why));
    };
    if (S_ISLNK(st.st_mode)) throw refuse("it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) throw refuse("it is not a directory");
    if (st.st_uid != ::geteuid()) throw refuse("it belongs to another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) throw refuse("group or others may write to it");
}

bool is_plain_name(std::string_view name) {
    constexpr std::string_view separators("/\0", 2);
    return !name.empty() && name != "." && name != ".." && name.find_first_of(separators) == std::string_view::npos;
}

fs::path resolved_path(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

}  // namespace rovial
