#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace rovial {

// Firmware-image keywords, in the order they are looked for in a file name.
inline constexpr std::array<std::string_view, 3> VALID_KEYWORDS = {"physical_head", "arm", "chassis"};

inline constexpr std::string_view UPDATE_QUERY_KEY = "update/firmware";
inline constexpr std::string_view VERSION_INFO_KEY = "info/version";

// MCU_BOARD_TYPE: one of "arm", "chassis", "torso".
enum class McuBoardType { arm, chassis, torso };

inline const std::map<std::string_view, McuBoardType> KEYWORD_TO_BOARD = {
    {"physical_head", McuBoardType::torso},
    {"arm", McuBoardType::arm},
    {"chassis", McuBoardType::chassis},
};

inline std::string_view to_string(McuBoardType board) {
    switch (board) {
        case McuBoardType::arm: return "arm";
        case McuBoardType::chassis: return "chassis";
        case McuBoardType::torso: return "torso";
    }
    return "";
}

}  // namespace rovial
