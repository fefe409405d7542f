#pragma once

// Installing an unpacked firmware package on the robot: the MCU boards one
// at a time through the robot server, then the SoC's robot-server.

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <string_view>

#include "rovial/robot_server_constants.hpp"

namespace rovial {

// A package's MCU image: its content key, the name the operator sees, and
// the board it must be for.
struct McuContent {
    std::string_view key;
    std::string_view display_name;
    McuBoardType board;
};

// The order in which the boards are flashed.
inline constexpr std::array<McuContent, 3> mcu_update_order = {{
    {"chassis", "Chassis", McuBoardType::chassis},
    {"head", "Head", McuBoardType::torso},
    {"arm", "ARM", McuBoardType::arm},
}};

// The path of the image `filename` in the package's image directory. Throws
// ValueError unless it is a bare name of a regular file inside that
// directory (no path, no link that leads elsewhere).
std::filesystem::path package_image_path(const std::filesystem::path& image_dir, std::string_view filename);

// Installs what `manifest` lists from `extract_path`: checks the robot's
// model against the package's supported robots, flashes each listed MCU
// board (a failure is recorded and the next board goes on), replaces the
// SoC executable, and prints a summary. Throws ValueError before anything
// is printed when validate_manifest refuses the manifest, ExitRequest{1}
// when the package does not support the robot or any part failed. The
// directory is left as it is.
void _perform_package_update(const nlohmann::ordered_json& manifest, const std::filesystem::path& extract_path);

}  // namespace rovial
