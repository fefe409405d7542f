#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rovial::zip {

struct Member {
    std::string name;             // path inside the archive, "/" separated
    std::filesystem::path source; // file whose bytes are stored
};

// Writes a deflate-compressed zip with the members in order to `path`, an
// OutputFile: a new file has `mode`, an existing one keeps its own but
// never more than `mode` allows (a pack holds keys), and a file is replaced
// only once the archive is complete; a device or pipe takes it as it comes.
// A source must be a regular file of at most `max_member_size` bytes.
// Throws std::runtime_error on failure.
void write_archive(const std::filesystem::path& path, const std::vector<Member>& members, mode_t mode,
                   std::size_t max_member_size = SIZE_MAX);

// An archive of plain files, read whole in one pass.
struct PlainArchive {
    std::vector<std::string> names;               // every member, in archive order
    std::map<std::string, std::string> contents;  // the bytes of the members asked for
};

// Reads the archive at `path`, which must hold plain files only: a member
// that is a link, a directory or anything else but a regular file, a name
// borne by two members, or a member larger than `max_member_size` bytes is
// refused with a ValueError naming it. The members in `wanted` are read;
// the others are skipped unread. A damaged or non-zip file throws
// std::runtime_error.
PlainArchive read_plain_archive(const std::filesystem::path& path, const std::set<std::string>& wanted,
                                std::size_t max_member_size);

}  // namespace rovial::zip
