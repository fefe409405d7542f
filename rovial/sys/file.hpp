#pragma once

// Whole-file reads and writes with operating-system errors that name the path.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "rovial/errors.hpp"

namespace rovial {

// An operating-system failure on a path: "<system text>: '<path>'".
class OsError : public RuntimeError {
public:
    OsError(std::error_code code, const std::filesystem::path& path);
    const std::error_code& code() const { return code_; }

private:
    std::error_code code_;
};

// `path` made absolute, with symbolic links resolved as far as it exists.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// The whole content of `path`. Throws OsError.
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `data`: a temporary file in the same directory,
// created with `mode` (exactly, whatever the umask) so a secret is never
// readable by others, then renamed over `path`. Readers see the old or the
// new content, never a part. Throws OsError; on failure `path` is untouched.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// The streaming form of write_file_atomic, for content too large to hold:
// data goes to a temporary file beside `path` (created with `mode`), and
// only commit() puts it under `path`. Dropped without commit(), the
// temporary file is removed and `path` never sees a partial file.
class AtomicFileWriter {
public:
    // Throws OsError when the temporary file cannot be created (for example
    // a missing parent directory).
    AtomicFileWriter(std::filesystem::path path, mode_t mode);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Throws OsError.
    void write(std::string_view data);
    // fsync, close, rename over `path`. Throws OsError.
    void commit();

private:
    static constexpr std::uint64_t WRITEBACK_STEP = 8 << 20;
    std::filesystem::path path_;
    std::string temp_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
    std::uint64_t flushed_ = 0;
};

// Creates `path` with mode 0700 when missing; refuses (RuntimeError) a path that
// is a symbolic link, not a directory, or owned by another user: a fixed
// name in a shared directory such as /tmp may have been planted by someone.
void ensure_private_directory(const std::filesystem::path& path);

}  // namespace rovial
