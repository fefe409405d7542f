#pragma once

// File descriptors: one owner type and the read/write loops that retry when
// a signal interrupts them, so no caller writes its own EINTR loop.

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace rovial {

// The user and group that a file or directory made through a descriptor goes to.
struct FileOwner {
    uid_t uid;
    gid_t gid;
};

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() noexcept;
    void reset(int fd = -1) noexcept;
    // Closes now, so that a failing close (a full disk on NFS) is seen.
    bool close() noexcept;

private:
    int fd_ = -1;
};

// One read(2) of at most `size` bytes, repeated while a signal interrupts
// it. Returns the byte count (0 at the end), or -1 with errno set.
ssize_t read_some(int fd, void* buffer, std::size_t size);

// Everything up to the end of input. Throws std::system_error, and
// std::length_error when more than `limit` bytes arrive.
std::string read_all(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all of `data`. Throws std::system_error.
void write_all(int fd, std::string_view data);

// Whether the two descriptors lead to one place: the same file or pipe, or
// the same terminal or other device (2>&1, both on one terminal). False when
// either cannot be looked at.
bool same_place(int fd, int other_fd) noexcept;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// the next file the program opens cannot take its place (and be written as
// standard output). Returns the descriptors that were closed, as bits
// (1 << fd). Call it before anything opens a file.
unsigned open_null_on_closed_standard_fds() noexcept;

// Whether descriptor `fd` is one the run was given: a standard stream that
// open_null_on_closed_standard_fds found open, or another descriptor open
// without close-on-exec. None that came through exec has close-on-exec, and
// the program opens its own files, directories and pipes with it.
bool descriptor_given(int fd) noexcept;

}  // namespace rovial
