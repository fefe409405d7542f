#pragma once

// Whole-file reads and writes with operating-system errors that name the path.

#include <sys/types.h>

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

}  // namespace rovial
