#pragma once

// What writing and reading a package share, for the package files alone:
// the package or an image opened for reading, and libarchive's handles and
// errors.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>

#include "rovial/sys/fd.hpp"
#include "rovial/sys/interrupt.hpp"

namespace rovial::package_io {

// The size of one read or write of package data.
inline constexpr std::size_t IO_CHUNK = 1 << 20;

inline void check_interrupt() {
    if (interrupted()) throw Interrupted{};
}

// `path` opened for reading, its status in `st`; it must be a regular file
// (a directory is an OsError of EISDIR, anything else a RuntimeError).
Fd open_regular_file(const std::filesystem::path& path, struct stat& st);

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;
using EntryPtr = std::unique_ptr<archive_entry, void (*)(archive_entry*)>;

// Throws libarchive's error, or `callback_error`: libarchive's callbacks are
// C, so an error of ours is kept while libarchive returns, then thrown here.
[[noreturn]] void archive_failure(archive* a, const std::exception_ptr& callback_error = nullptr);

}  // namespace rovial::package_io
