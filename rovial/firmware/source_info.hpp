#pragma once

// What every firmware command shares: where firmware comes from, and the
// board an MCU image is for.

#include <string_view>

#include "rovial/robot_server_constants.hpp"

namespace rovial {

// Installation settings that hold the firmware source banner's addresses.
inline constexpr const char* FIRMWARE_SITE_URL_SETTING = "firmware_site_url";
inline constexpr const char* FIRMWARE_REPO_URL_SETTING = "firmware_repo_url";
inline constexpr const char* DEFAULT_FIRMWARE_SITE_URL = "https://firmware.morvane.com";
inline constexpr const char* DEFAULT_FIRMWARE_REPO_URL = "https://github.com/morvane/firmware";

// The firmware source banner, three lines on standard output: the action,
// the firmware site and the release repository's page.
void _show_firmware_source_info(std::string_view action = "Fetching firmware information");

// The board of an MCU image by its bare file name; a name that fits no
// board prints its error line on standard error and ends the run with
// status 1.
McuBoardType _validate_mcu_firmware_filename(std::string_view filename);

}  // namespace rovial
