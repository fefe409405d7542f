#pragma once

// What the package root offers to every part of the program.

#include <filesystem>
#include <optional>

#include "rovial/zenoh/config_choice.hpp"
#include "rovial/robot/name_keys.hpp"

namespace rovial {

// The same choice as get_default_zenoh_config_file.
inline std::optional<std::filesystem::path> get_default_config_path() { return get_default_zenoh_config_file(); }

}  // namespace rovial
