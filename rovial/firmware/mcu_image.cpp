/*
 * Picks the MCU board an update image is for from its file name, and reads an image into memory
 * under a size cap. Errors meant for the operator come out as ValueError or RuntimeError.
 */
#include "rovial/firmware/mcu_image.hpp"

#include <sys/stat.h>

#include <new>

#include <fmt/format.h>

#include "rovial/console/console.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"

namespace rovial {

McuBoardType mcu_board_for_image(std::string_view filename) {
    if (!filename.starts_with("upgrade")) throw ValueError("MCU firmware filename must start with 'upgrade'");
    // The order of VALID_KEYWORDS breaks ties: a name holding two keywords maps to whichever comes
    // first there.
    for (std::string_view keyword : VALID_KEYWORDS)
        if (filename.find(keyword) != std::string_view::npos) return KEYWORD_TO_BOARD.at(keyword);
    throw ValueError("MCU firmware filename must contain one of: 'physical_head', 'arm', or 'chassis'");
}

std::string read_mcu_image(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    try {
        // The callback sees the file's stat before any byte is read, so an oversized file is
        // refused by its size alone.
        return read_regular_file(path, MAX_MCU_IMAGE_SIZE, [&](const struct stat& st) {
            // MAX_MCU_IMAGE_SIZE >> 20 gives the limit in MiB, 64.
            if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > MAX_MCU_IMAGE_SIZE)
                throw ValueError(fmt::format("MCU image too large: {} holds {} MB, more than the {} MB one "
                                             "update can carry",
                                             name, term::format_mb_up(static_cast<std::uint64_t>(st.st_size)),
                                             MAX_MCU_IMAGE_SIZE >> 20));
        });
    } catch (const std::bad_alloc&) {
        // An allocation failure while reading becomes a message naming the image.
        throw RuntimeError(fmt::format("Not enough memory to read the MCU image {}", name));
    }
}

}  // namespace rovial
