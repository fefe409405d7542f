#pragma once

#include <string_view>

#include "rovial/robot_server_constants.hpp"

namespace rovial {

// The board an MCU image is for, by its bare file name: it must begin with
// "upgrade", and the first of VALID_KEYWORDS found anywhere in it decides
// ("physical_head" is the torso). Throws ValueError with the operator's
// message when the name fits no board.
McuBoardType mcu_board_for_image(std::string_view filename);

}  // namespace rovial
