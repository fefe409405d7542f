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
    // Closes now, so that a failing close is reported.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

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
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp creates the file with mode 0600, never wider.
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) throw OsError(last_error(), path);
    auto fail = [&](std::error_code code) {
        ::unlink(tmp.c_str());
        return OsError(code, path);
    };
    if (::fchmod(fd.get(), mode) != 0) throw fail(last_error());
    std::string_view rest = data;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fail(last_error());
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd.get()) != 0) throw fail(last_error());
    if (!fd.close()) throw fail(last_error());
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw fail(last_error());
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
    return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

}  // namespace rovial
