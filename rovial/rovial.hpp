#pragma once

// What the package root offers to every part of the program.

#include <filesystem>
#include <optional>

#include "rovial/utils/config_utils.hpp"
#include "rovial/utils/key_utils.hpp"

namespace rovial {

// The same choice as get_default_zenoh_config_file.
inline std::optional<std::filesystem::path> get_default_config_path() { return get_default_zenoh_config_file(); }

}  // namespace rovial
