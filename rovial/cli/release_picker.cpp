/*
 * Prints a numbered list of up to PICKER_RELEASES firmware records, then reads one answer and maps
 * it back to a record. Each entry shows its version and a time line, and can add a size, a robots
 * line and a shortened changelog. The labels, the cancel line and what to show all come from
 * ReleasePickerText, so the commands that offer the choice differ only in that struct. A q answer
 * returns none; other answers that pick nothing end the run through ExitRequest{1}, except
 * prompt::Unanswered, which is rethrown after the cancel line.
 */
#include "rovial/cli/release_picker.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "rovial/console/console.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/errors.hpp"
#include "rovial/firmware/package.hpp"
#include "rovial/sys/text.hpp"

namespace rovial::cli {

namespace {

// Prefers the package's creation time, when it is a non-empty string, with the build label;
// otherwise the upload time with the upload label, or an empty string when there is no upload time
// and the text asks not to label it.
std::string time_info(const FirmwareInfo& info, const ReleasePickerText& text) {
    if (info.package_info && info.package_info->is_object()) {
        const auto& created = info.package_info->value("created_at", nlohmann::ordered_json());
        if (created.is_string() && !created.get<std::string>().empty())
            return text.build_label + format_timestamp(created.get<std::string>());
    }
    std::string upload = info.upload_time.value_or("");
    if (upload.empty() && !text.label_empty_upload_time) return "";
    return text.upload_label + format_timestamp(upload);
}

// Anything but an object for metadata, or an array for supported_robots, gives an empty list,
// which hides the Robots line.
std::vector<std::string> supported_robots(const FirmwareInfo& info) {
    std::vector<std::string> robots;
    if (info.metadata && info.metadata->is_object()) {
        const auto& list = info.metadata->value("supported_robots", nlohmann::ordered_json::array());
        if (list.is_array())
            for (const auto& robot : list) robots.push_back(robot.get<std::string>());
    }
    return robots;
}

}  // namespace

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx) and cuts before the lead byte
// of character limit+1. For "héllo" with limit 2, the cut falls at byte 3, giving "hé...". A text
// of exactly limit characters comes back whole.
std::string cut_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Count lead bytes only, so a character is never split.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count++ == limit) return std::string(text.substr(0, i)) + "...";
    }
    return std::string(text);
}

void cancel_pick(const ReleasePickerText& text) {
    term::echo(text.cancel_line);
    throw ExitRequest{1};
}

std::optional<FirmwareInfo> pick_release(const std::vector<FirmwareInfo>& firmwares, const ReleasePickerText& text) {
    term::echo("📦 Available firmware versions:");
    // Only these first entries are numbered, so an answer above shown is refused even when more
    // records exist.
    const std::size_t shown = std::min(firmwares.size(), PICKER_RELEASES);
    for (std::size_t i = 0; i < shown; ++i) {
        const FirmwareInfo& info = firmwares[i];
        term::echo_row(fmt::format("  {}. v{} - {}", i + 1, info.version, time_info(info, text)));
        if (info.size) term::echo(fmt::format("     Size: {} MB", term::format_mb(info.size)));
        if (auto robots = supported_robots(info); text.show_robots && !robots.empty())
            term::echo("     Robots: " + shown_robots(robots));
        if (info.changelog && !info.changelog->empty())
            term::echo_row("     " + cut_characters(*info.changelog, text.changelog_cut));
        term::echo("");
    }

    std::string answer;
    try {
        answer = prompt::text(fmt::format("Select firmware to {} (1-{}) or 'q' to quit", text.action, shown), "q",
                              "give the version with --version, or --latest");
    } catch (const prompt::EndOfInput&) {
        cancel_pick(text);
    } catch (const prompt::Unanswered&) {
        // Cancelled as on a terminal, then the line on how to choose without the list.
        term::echo(text.cancel_line);
        throw;
    } catch (const Interrupted&) {
        cancel_pick(text);
    }
    // Whitespace around the answer is ignored. q or Q returns none without ending the run, unlike
    // the other cancel paths, which exit with status 1.
    std::string_view selection = strip_whitespace(answer);
    if (selection == "q" || selection == "Q") {
        term::echo(text.cancel_line);
        return std::nullopt;
    }
    // A non-number such as "abc" goes through cancel_pick, while a number out of range, such as 7
    // with five shown, prints the range message instead.
    auto number = parse_decimal_integer(selection);
    if (!number) cancel_pick(text);
    if (*number < 1 || static_cast<std::size_t>(*number) > shown) {
        term::echo(fmt::format("Invalid selection. Please choose 1-{}", shown));
        throw ExitRequest{1};
    }
    // Answers are 1-based: answer 3 returns firmwares[2].
    return firmwares[static_cast<std::size_t>(*number - 1)];
}

}  // namespace rovial::cli
