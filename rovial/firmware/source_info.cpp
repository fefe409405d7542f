/*
 * Prints the firmware source banner, taking each address from installation settings with a
 * built-in default, and maps an MCU image name to its board, turning a refused name into an error
 * line and exit status 1.
 */
#include "rovial/firmware/source_info.hpp"

#include <fmt/format.h>

#include <string>

#include "rovial/cert/settings.hpp"
#include "rovial/console/console.hpp"
#include "rovial/errors.hpp"
#include "rovial/firmware/mcu_image.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

namespace {

std::string setting_or(const char* name, const char* fallback) {
    auto value = InstallationSettings::get().value(name);
    // An unset setting and an empty one both fall back to the default, so the banner never prints
    // a blank address.
    return value && !value->empty() ? *value : fallback;
}

}  // namespace

void _show_firmware_source_info(std::string_view action) {
    term::echo(fmt::format("🌐 {} from Morvane firmware repository...", printable_text(action)));
    term::echo("   Source: " + printable_text(setting_or(FIRMWARE_SITE_URL_SETTING, DEFAULT_FIRMWARE_SITE_URL)));
    term::echo("   Repository: " + printable_text(setting_or(FIRMWARE_REPO_URL_SETTING, DEFAULT_FIRMWARE_REPO_URL)));
}

McuBoardType _validate_mcu_firmware_filename(std::string_view filename) {
    try {
        return mcu_board_for_image(filename);
    } catch (const ValueError& e) {
        term::echo_err(fmt::format("Error: {}", printable_text(error_text(e))));
        // run catches ExitRequest and returns its status, here 1.
        throw ExitRequest{1};
    }
}

}  // namespace rovial
