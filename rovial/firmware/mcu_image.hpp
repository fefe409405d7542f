#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "rovial/robot_server_constants.hpp"

namespace rovial {

// Largest MCU image sent to a board: far above the flash of any of the
// robot's boards. The whole image travels in one update query, and is held
// a few times over in memory while that query is encoded and sent.
inline constexpr std::size_t MAX_MCU_IMAGE_SIZE = std::size_t{64} << 20;

// The board an MCU image is for, by its bare file name: it must begin with
// "upgrade", and the first of VALID_KEYWORDS found anywhere in it decides
// ("physical_head" is the torso). Throws ValueError with the operator's
// message when the name fits no board.
McuBoardType mcu_board_for_image(std::string_view filename);

// The content of the MCU image at `path`, a regular file of at most
// MAX_MCU_IMAGE_SIZE bytes. A larger one is refused before anything is read
// (ValueError naming the image and its size), and a lack of memory is a
// RuntimeError that says so; a file that cannot be read throws the file
// layer's error.
std::string read_mcu_image(const std::filesystem::path& path);

}  // namespace rovial
