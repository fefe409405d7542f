#pragma once

#include <sys/types.h>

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

// Writes a deflate-compressed zip with the members in order. The archive is
// written to a temporary file beside `path`, created with `mode`, and renamed
// into place only once complete. Throws std::runtime_error on failure.
void write_archive(const std::filesystem::path& path, const std::vector<Member>& members, mode_t mode);

// Names of every member, in the archive's order. Throws on a damaged or
// non-zip file.
std::vector<std::string> member_names(const std::filesystem::path& path);

// The bytes of the named members (a later member of the same name wins);
// other members are skipped unread. Throws on a damaged member.
std::map<std::string, std::string> read_members(const std::filesystem::path& path, const std::set<std::string>& names);

}  // namespace rovial::zip
