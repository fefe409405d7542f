#pragma once

// What `firmware pack` decides before it builds a package: which files of a
// directory are the four images, where the package goes, which robots it
// supports.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovial {

struct RequiredImage {
    std::string_view key;      // also the label in the missing-image error
    std::string_view pattern;  // "*" stands for any run of characters
};

// Searched in this order; the server's name has no wildcard.
inline constexpr std::array<RequiredImage, 4> REQUIRED_IMAGES{{
    {"SOC", "robot-server"},
    {"ARM", "upgrade_arm*.bin"},
    {"Chassis", "upgrade_chassis*.bin"},
    {"Head", "upgrade_physical_head*.bin"},
}};

// The entries directly in `directory` whose names match `pattern` (case
// counts), in name order. Throws std::filesystem::filesystem_error.
std::vector<std::filesystem::path> find_images(const std::filesystem::path& directory, std::string_view pattern);

// Where a package named `filename` goes for the --output value `output`:
// none gives the working directory; an existing directory, or a path whose
// last component has no extension (created with its parents), gets the
// package inside it; a path ending in ".morvane", or naming a device or
// pipe, is used as it is; any other extension is replaced by ".morvane".
// Throws std::filesystem::filesystem_error when the directory cannot be
// created.
std::filesystem::path package_output_path(const std::optional<std::filesystem::path>& output,
                                          const std::string& filename);

// The comma-separated robot models, each trimmed of white space, empty
// ones dropped; order and duplicates stay.
std::vector<std::string> parse_robots_list(std::string_view text);

// "ARM", "Chassis", "Head" or "Unknown", by what the file name contains.
std::string_view image_label(std::string_view filename);

}  // namespace rovial
