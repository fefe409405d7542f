#pragma once

// Whole-file reads and writes with operating-system errors that name the path.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "rovial/errors.hpp"

namespace rovial {

// Owns one open file descriptor and closes it when it goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();
    // Closes now, so that a failing close is reported: false with errno set.
    bool close();

private:
    int fd_;
};

// An operating-system failure on a path: "<system text>: '<path>'".
class OsError : public RuntimeError {
public:
    OsError(std::error_code code, const std::filesystem::path& path);
    const std::error_code& code() const { return code_; }

private:
    std::error_code code_;
};

// The names in `path` the way the operator means them: empty and "." parts
// carry no name ("dir/" is "dir", "." has no name at all).
std::vector<std::string> path_components(std::string_view path);

// `path` as the operator means it: repeated "/", "." parts and a final "/"
// dropped ("./a//b/" is "a/b", "" is ".").
std::filesystem::path tidy_path(std::string_view path);

// The last of path_components(path), or "" when there is none.
std::string last_component(const std::filesystem::path& path);

// `path` made absolute, with symbolic links resolved as far as it exists.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// The whole content of `path`. Throws OsError.
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `data`: a temporary file in the same directory,
// created with `mode` (exactly, whatever the umask) so a secret is never
// readable by others, then renamed over `path`. Readers see the old or the
// new content, never a part. Throws OsError; on failure `path` is untouched.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// write_file_atomic for content written in pieces: the temporary file is
// made at construction and renamed over `path` by commit(). A writer that
// goes without commit() (an error, an interrupt) removes its temporary file
// and leaves `path` untouched. Every method throws OsError naming `path`.
class AtomicFileWriter {
public:
    AtomicFileWriter(std::filesystem::path path, mode_t mode);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    void write(std::string_view data);
    // Flushes the data to disk, closes the file and renames it over `path`.
    void commit();

private:
    std::filesystem::path path_;
    std::string temp_path_;  // empty once renamed
    UniqueFd fd_;
};

}  // namespace rovial
