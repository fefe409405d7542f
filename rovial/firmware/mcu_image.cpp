#include "rovial/firmware/mcu_image.hpp"

#include "rovial/errors.hpp"

namespace rovial {

McuBoardType mcu_board_for_image(std::string_view filename) {
    if (!filename.starts_with("upgrade")) throw ValueError("MCU firmware filename must start with 'upgrade'");
    for (std::string_view keyword : VALID_KEYWORDS)
        if (filename.find(keyword) != std::string_view::npos) return KEYWORD_TO_BOARD.at(keyword);
    throw ValueError("MCU firmware filename must contain one of: 'physical_head', 'arm', or 'chassis'");
}

}  // namespace rovial
