#include "rovial/sys/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

namespace rovial {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

OsError::OsError(std::error_code code, const fs::path& path)
    : RuntimeError(fmt::format("{}: '{}'", code.message(), path.string())), code_(code) {}

std::string read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw OsError(last_error(), path);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw OsError(last_error(), path);
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

void write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
    AtomicFileWriter writer(path, mode);
    writer.write(data);
    writer.commit();
}

AtomicFileWriter::AtomicFileWriter(fs::path path, mode_t mode) : path_(std::move(path)) {
    fs::path dir = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
    temp_ = (dir / fmt::format(".{}.XXXXXX", path_.filename().string())).string();
    // mkostemp creates the file with mode 0600, never wider, and never
    // through a link.
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) throw OsError(last_error(), path_);
    if (::fchmod(fd_, mode) != 0) {
        auto code = last_error();
        ::close(fd_);
        ::unlink(temp_.c_str());
        fd_ = -1;
        throw OsError(code, path_);
    }
}

AtomicFileWriter::~AtomicFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFileWriter::write(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw OsError(last_error(), path_);
        data.remove_prefix(static_cast<size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
    // Start writing back what has piled up, without waiting for it, so the
    // final fsync of a large file has little left to do.
    if (written_ - flushed_ >= WRITEBACK_STEP) {
        ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                          SYNC_FILE_RANGE_WRITE);
        flushed_ = written_;
    }
}

void AtomicFileWriter::commit() {
    if (::fsync(fd_) != 0) throw OsError(last_error(), path_);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw OsError(last_error(), path_);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) throw OsError(last_error(), path_);
    temp_.clear();
}

void ensure_private_directory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw OsError(last_error(), path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw OsError(last_error(), path);
    auto refuse = [&](std::string_view why) {
        return RuntimeError(fmt::format("Refusing to use '{}': {}", path.string(), why));
    };
    if (S_ISLNK(st.st_mode)) throw refuse("it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) throw refuse("it is not a directory");
    if (st.st_uid != ::geteuid()) throw refuse("it belongs to another user");
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
    return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

}  // namespace rovial
