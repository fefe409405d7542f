#pragma once

// The numbered choice among the newest releases that `firmware download`
// and `firmware update` offer when no version is given.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovial/firmware/client.hpp"

namespace rovial::cli {

// What differs between the commands that offer the choice.
struct ReleasePickerText {
    std::string action;        // "download": "Select firmware to download (1-N) or 'q' to quit"
    std::string cancel_line;   // "Download cancelled"
    std::string build_label;   // before a package's creation time: "Created: "
    std::string upload_label;  // before the upload time: "Upload: "
    // Whether a record without any time keeps the upload label.
    bool label_empty_upload_time = true;
    bool show_robots = false;  // a "Robots: " line from the release metadata
    std::size_t changelog_cut = 80;
};

inline constexpr std::size_t PICKER_RELEASES = 5;

// `text` cut to `limit` characters (not bytes) with "..." appended when it
// was longer.
std::string cut_characters(std::string_view text, std::size_t limit);

// Lists the first PICKER_RELEASES of `firmwares` (newest first) and asks for
// one. Returns the chosen record, or none when the operator answered q (the
// cancel line is printed). An answer that is no listed number ends the run
// with status 1 after its line; so does an aborted prompt, and input that
// ends before an answer without a terminal (prompt::Unanswered passes on
// after the cancel line).
std::optional<FirmwareInfo> pick_release(const std::vector<FirmwareInfo>& firmwares, const ReleasePickerText& text);

// Prints the cancel line and ends the run with status 1: the choice was
// interrupted or the chosen release could not be fetched.
[[noreturn]] void cancel_pick(const ReleasePickerText& text);

}  // namespace rovial::cli
