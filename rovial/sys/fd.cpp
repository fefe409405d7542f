/*
 * Owns file descriptors and gives read and write loops that retry after EINTR. Fd is move-only and
 * closes what it holds on reset or destruction. same_place compares two descriptors by what fstat
 * reports. open_null_on_closed_standard_fds fills closed standard streams with /dev/null and
 * records them in a file-level mask, and descriptor_given reads that mask. For that reason it must
 * run first for the mask to mean anything.
 */
#include "rovial/sys/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace rovial {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Ours is closed only after other's descriptor has been taken out of it.
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) noexcept {
    // Errors from this close are dropped; a caller that needs them uses close().
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool Fd::close() noexcept {
    int fd = release();
    // An empty Fd counts as a successful close. Releasing first means a failing close still leaves
    // nothing to be closed a second time.
    return fd < 0 || ::close(fd) == 0;
}

bool same_place(int fd, int other_fd) noexcept {
    struct stat a {}, b {};
    if (::fstat(fd, &a) != 0 || ::fstat(other_fd, &b) != 0) return false;
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    // Two nodes of one device (a terminal reached through another /dev).
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

ssize_t read_some(int fd, void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        // Success, end of input, and every error but EINTR return at once, so errno still
        // describes the failure.
        if (n >= 0 || errno != EINTR) return n;
    }
}

std::string read_all(int fd, std::size_t limit) {
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = read_some(fd, buffer, sizeof buffer);
        if (n < 0) throw std::system_error(errno, std::generic_category());
        if (n == 0) return data;
        // data.size() never exceeds limit, so the subtraction cannot wrap even with the default
        // maximum. Example: limit 100 with 90 held and n 20 gives 20 > 10, so it throws.
        if (static_cast<std::size_t>(n) > limit - data.size()) throw std::length_error("input too large");
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        // An interrupted write consumed nothing and is simply repeated; a short write drops the
        // bytes it took and goes on with the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category());
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

// The standard streams that were closed when the run started.
unsigned g_closed_at_start = 0;

}  // namespace

unsigned open_null_on_closed_standard_fds() noexcept {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF marks a stream as closed; an open stream or any other error is left alone.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed |= 1u << fd;
        // The lowest free descriptor: this one, as those below it are open.
        int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // The new descriptor normally lands on fd itself. When open fails the bit stays set and
        // the stream stays closed.
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    // The bits are ORed in so a later call, which finds these streams open, keeps the earlier
    // record.
    g_closed_at_start |= closed;
    return closed;
}

bool descriptor_given(int fd) noexcept {
    // Example: stdout closed at start sets bit 1 << 1. It now holds /dev/null, which the run was
    // not given, so the answer is false.
    if (fd >= 0 && fd <= 2 && (g_closed_at_start & (1u << fd)) != 0) return false;
    const int flags = ::fcntl(fd, F_GETFD);
    // Standard streams count whatever their FD_CLOEXEC flag; others only without it. A closed
    // descriptor makes fcntl return -1, giving false.
    return flags >= 0 && (fd <= 2 || (flags & FD_CLOEXEC) == 0);
}

}  // namespace rovial
