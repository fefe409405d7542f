/*
 * Turns the output of shell commands run on the SoC into the robot doctor's verdicts on a ping of
 * the MCU, `systemctl is-active` and `date`. Free functions do all the parsing and judging on
 * plain text. Each RobotDoctor check sends one command through run_on_soc and hands the output to
 * one of them. The SoC checks catch std::exception, log it escaped and return a failed result or
 * nullopt instead of throwing. check_time_sync chains parse_soc_time, local_utc_offset,
 * seconds_between and time_sync_verdict in that order.
 */
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/constants.hpp"
#include "rovial/doctor/robot_doctor.hpp"
#include "rovial/errors.hpp"
#include "rovial/robot_server/soc_password.hpp"
#include "rovial/sys/text.hpp"
#include "rovial/zenoh/config_choice.hpp"

namespace rovial {

namespace {

// Error texts quote at most this much of a number from the SoC.
constexpr std::size_t QUOTED_NUMBER = 32;

// The whole text must be consumed, so "1.2.3" parses 1.2 but leaves ".3" and throws. The quote is
// cut to QUOTED_NUMBER characters plus an ellipsis, so a long reply cannot flood the message.
double parse_number(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        std::string quoted(text.substr(0, QUOTED_NUMBER));
        if (text.size() > QUOTED_NUMBER) quoted += "…";
        throw ValueError(fmt::format("could not convert string to float: '{}'", quoted));
    }
    return value;
}

// The dot keeps a decimal time such as 0.045 as one run; a malformed run like "1.2.3" is caught
// later by parse_number.
bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The reply time of a ping line: at the first "time" that is followed by
// one of `signs`, a run of digits and dots and, when `unit` is given, white
// space and `unit`, that run. Plain scanning, so any length of text is safe.
std::optional<std::string_view> reply_time(std::string_view text, std::string_view signs, std::string_view unit) {
    constexpr std::string_view LABEL = "time";
    // Every "time" in the text is tried in turn, so one that fails, such as the summary's "time
    // 0ms" where a space follows, does not end the search.
    for (std::size_t at = text.find(LABEL); at != std::string_view::npos; at = text.find(LABEL, at + 1)) {
        // start is just past the sign, so text[start - 1] is the character after "time": in
        // "time=0.412 ms" it is '='. When start exceeds the size, "time" ends the text.
        std::size_t start = at + LABEL.size() + 1;
        if (start > text.size() || signs.find(text[start - 1]) == std::string_view::npos) continue;
        std::size_t end = start;
        while (end < text.size() && is_number_char(text[end])) ++end;
        // A sign with no digits after it, as in "time=ms", is no reply time.
        if (end == start) continue;
        std::size_t after = end;
        while (!unit.empty() && after < text.size() && is_whitespace(text[after])) ++after;
        // With unit "ms", "time=12.3 ms" yields "12.3", while "time=12.3 us" does not match and
        // the loop moves on.
        if (text.substr(after).starts_with(unit)) return text.substr(start, end - start);
    }
    return std::nullopt;
}

// The `count` digits of `text` at `pos` as a number, or -1.
int digits(std::string_view text, std::size_t pos, std::size_t count) {
    // Callers read every field first and then test them all with one "< 0" check; at most four
    // digits are read, so the int cannot overflow.
    int value = 0;
    for (std::size_t k = pos; k < pos + count; ++k) {
        // Running past the end counts as a non-digit, so a short text gives -1, not a read out of
        // range.
        if (k >= text.size() || text[k] < '0' || text[k] > '9') return -1;
        value = value * 10 + (text[k] - '0');
    }
    return value;
}

// Only quoted in the error text; parse_soc_time reads the fields by fixed positions.
const std::string_view TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

}  // namespace

ConnectivityResult connectivity_from_ping(const std::optional<std::string>& output) {
    // A missing answer and an empty one both fall through every test to "MCU not responding".
    const std::string text = output.value_or("");
    // The phrase matches the summary of a single-packet ping, as sent by check_connectivity with
    // "-c 1".
    if (!text.empty() && text.find("1 packets transmitted, 1 received") != std::string::npos) {
        // Latency is in microseconds; this value is kept when the ping succeeded but no reply time
        // could be read.
        double latency = 500.0;
        // Microseconds are tried first, then milliseconds; the bare form takes "<" too and counts
        // as milliseconds. "time<1 ms" fails the first two, whose only sign is '=', and the bare
        // form reads "1", giving 1000. parse_number may throw ValueError, which check_connectivity
        // catches.
        if (auto micro = reply_time(text, "=", "us"))
            latency = parse_number(*micro);
        else if (auto milli = reply_time(text, "=", "ms"))
            latency = parse_number(*milli) * 1000;
        else if (auto bare = reply_time(text, "<=", ""))
            latency = parse_number(*bare) * 1000;
        return {true, "MCU connection OK", latency};
    }
    // "Host Unreachable" is tested before "Network is unreachable"; any other failure text counts
    // as not responding.
    if (!text.empty() && text.find("Destination Host Unreachable") != std::string::npos)
        return {false, "MCU unreachable (network issue)", 0};
    if (!text.empty() && text.find("Network is unreachable") != std::string::npos)
        return {false, "MCU network unreachable", 0};
    return {false, "MCU not responding", 0};
}

ServiceStatus service_status_from_output(const std::optional<std::string>& output) {
    // Only the exact state "active" counts as running; "inactive", "failed" or "activating" are
    // quoted in the message, and an empty answer reads "unknown".
    std::string state = printable_text(strip_whitespace(output.value_or("")));
    if (state == "active") return {true, "robot-server is running"};
    return {false, "robot-server service is " + (state.empty() ? std::string("unknown") : state)};
}

SocTime parse_soc_time(std::string_view text) {
    // A text shorter than 19 characters gives a shorter head, so shaped is false and the parse
    // throws.
    std::string_view head = text.substr(0, 19);
    // The positions follow "YYYY-MM-DD HH:MM:SS": year at 0, month at 5, day at 8, hour at 11,
    // minute at 14, second at 17.
    int year = digits(head, 0, 4), month = digits(head, 5, 2), day = digits(head, 8, 2);
    int hour = digits(head, 11, 2), minute = digits(head, 14, 2), second = digits(head, 17, 2);
    bool shaped = head.size() == 19 && head[4] == '-' && head[7] == '-' && head[10] == ' ' && head[13] == ':' &&
                  head[16] == ':';
    using namespace std::chrono;
    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // The shape and sign tests come first, so date.ok() is reached only with real digits. It
    // rejects month 0 or 13 and days that do not exist in that month. Seconds up to 61 are
    // accepted and simply carry into the next minute.
    if (!shaped || year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || !date.ok() ||
        hour > 23 || minute > 59 || second > 61)
        throw ValueError(fmt::format("time data '{}' does not match format '{}'", head, TIME_FORMAT));

    // An offset makes the reading an instant, so a SoC in another time zone
    // is judged by its clock, not by its zone; without one the two wall
    // clocks are compared as they read.
    std::string_view zone = first_word(text.substr(19));
    // The zone must be exactly a sign and four digits: "+0900" gives 540 minutes, "-0530" gives
    // -330. Any other word leaves the offset empty, and its digit values are not range-checked.
    int zone_hours = digits(zone, 1, 2), zone_minutes = digits(zone, 3, 2);
    std::optional<minutes> offset;
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && zone_hours >= 0 && zone_minutes >= 0) {
        offset = hours(zone_hours) + minutes(zone_minutes);
        if (zone[0] == '-') *offset = -*offset;
    }
    // sys_days treats the SoC's reading as if it were UTC; the offset, kept apart, is what
    // seconds_between uses to make it a true instant.
    return {sys_days(date) + hours(hour) + minutes(minute) + seconds(second), offset, std::string(head)};
}

double seconds_between(const SocTime& soc, std::chrono::system_clock::time_point local,
                       std::chrono::seconds local_offset) {
    using namespace std::chrono;
    // Whole seconds apart first: any year of four digits fits in seconds,
    // not in the clock's nanoseconds.
    const sys_seconds local_seconds = floor<seconds>(local);
    // The local time carries a fraction of a second while the SoC's reading is whole, so the
    // fraction is subtracted separately.
    const double fraction = duration<double>(local - local_seconds).count();
    // Example: the SoC reads 12:00:00 with +0900, giving 03:00:00 UTC. Local 03:00:05.25 UTC gives
    // |(-5) - 0.25| = 5.25 seconds. Without an SoC offset, the local offset is used, as if the SoC
    // shared the local zone.
    const sys_seconds soc_instant = soc.offset ? soc.wall - *soc.offset : soc.wall - local_offset;
    return std::abs(static_cast<double>((soc_instant - local_seconds).count()) - fraction);
}

std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    // If the local time cannot be broken down, the offset is taken as zero, so wall clocks are
    // compared as if local were UTC.
    if (!::localtime_r(&t, &local)) return std::chrono::seconds(0);
    // tm_gmtoff is seconds east of UTC, e.g. 3600 for a zone one hour ahead.
    return std::chrono::seconds(local.tm_gmtoff);
}

TimeSyncResult time_sync_verdict(double time_diff, const std::string& soc_time) {
    // Only more than an hour apart fails. Exactly 3600 passes as "60.0 minutes", and 90 seconds
    // reads "1.5 minutes".
    if (time_diff > 3600) return {false, "SOC time: " + soc_time, time_diff, soc_time};
    if (time_diff > 60)
        return {true, fmt::format("Time difference: {:.1f} minutes", time_diff / 60), time_diff, soc_time};
    return {true, fmt::format("Time difference: {:.0f} seconds", time_diff), time_diff, soc_time};
}

RobotDoctor::RobotDoctor()
    : soc_ip(REMOTE_IP_ADDRESS), mcu_ip(MCU_IP_ADDRESS), remote_user(REMOTE_SSH), log_path(ROBOT_SERVER_LOG_PATH) {}

// The login is by password, to the SoC address and user held in the members at the time of the
// call, so changing soc_ip or remote_user affects the next command.
ConnectOptions RobotDoctor::connect_options() const {
    ConnectOptions options;
    options.use_password_auth = true;
    options.hostname = soc_ip;
    options.username = remote_user;
    return options;
}

std::optional<std::string> RobotDoctor::run_on_soc(const std::string& command, const OutputBound& bound) {
    // The password is fetched anew for each command and held in a secure_string only for its
    // length.
    secure_string password(_validate_config(_get_protocol_prefix, _get_protocol_suffix));
    return ssh_manager.execute_command(password.get(), command, connect_options(), bound);
}

ConnectivityResult RobotDoctor::check_connectivity() {
    try {
        // One packet with a two-second wait, sent from the SoC, since the MCU is reached from
        // there. The catch covers both the SSH errors and parse_number's ValueError.
        return connectivity_from_ping(run_on_soc("ping -c 1 -W 2 " + mcu_ip));
    } catch (const std::exception& e) {
        log::error("MCU connectivity check failed: {}", term::escape(e.what()));
        return {false, std::string("Failed to check MCU connectivity: ") + e.what(), 0};
    }
}

ServiceStatus RobotDoctor::check_robot_server_status() {
    try {
        return service_status_from_output(run_on_soc("systemctl is-active robot-server.service"));
    } catch (const std::exception& e) {
        log::error("Failed to check robot-server status: {}", term::escape(e.what()));
        return {false, std::string("Failed to check service status: ") + e.what()};
    }
}

std::optional<std::string> RobotDoctor::get_local_zenoh_config_name() {
    std::optional<std::filesystem::path> file = get_default_zenoh_config_file();
    std::error_code ec;
    // exists with an error code makes a path that cannot be checked count as missing, with a
    // warning rather than an exception.
    if (!file || !std::filesystem::exists(*file, ec)) {
        log::warning("No default Zenoh config file found");
        return std::nullopt;
    }
    // The folder name, not the file's: a file at "/x/lab/config.json5" gives "lab".
    return file->parent_path().filename().string();
}

TimeSyncResult RobotDoctor::check_time_sync() {
    try {
        // The local time is read before the SSH round trip, so the time the command takes adds to
        // the measured difference.
        const auto local = std::chrono::system_clock::now();
        // %z makes the SoC add its zone offset, so parse_soc_time can compare instants.
        const std::string output = run_on_soc("date '+%Y-%m-%d %H:%M:%S %z'").value_or("");
        std::string_view answer = strip_whitespace(output);
        if (answer.empty()) {
            log::warning("Failed to get SOC time");
            return {false, "Failed to retrieve SOC time", 0, std::nullopt};
        }
        SocTime soc;
        // Only a parse failure gets this specific message; any other error reaches the outer
        // catch.
        try {
            soc = parse_soc_time(answer);
        } catch (const ValueError& e) {
            log::error("Failed to parse SOC time: {}, error: {}", term::escape(answer),
                       term::escape(e.what()));
            return {false, "Failed to parse SOC time format", 0, std::nullopt};
        }
        return time_sync_verdict(seconds_between(soc, local, local_utc_offset(local)), soc.wall_clock);
    } catch (const std::exception& e) {
        log::error("Time sync check failed: {}", term::escape(e.what()));
        return {false, std::string("Failed to check time sync: ") + e.what(), 0, std::nullopt};
    }
}

std::optional<std::string> RobotDoctor::get_soc_zenoh_config_name() {
    try {
        // The first match's folder name, from the SoC's own shell. `xargs -r` runs nothing on an
        // empty list, so no match gives empty output, and errors of find are dropped.
        std::optional<std::string> output =
            run_on_soc(fmt::format("find {} -name 'zenoh_peer_config.json5' 2>/dev/null | head -1 | xargs -r dirname "
                                   "| xargs -r basename",
                                   SOC_ZENOH_CONFIG_ROOT));
        std::string name = printable_text(strip_whitespace(output.value_or("")));
        if (name.empty()) return std::nullopt;
        return name;
    } catch (const std::exception& e) {
        // Without the password the SoC side simply counts as missing.
        log::error("Failed to look up the SOC Zenoh config: {}", term::escape(e.what()));
        return std::nullopt;
    }
}

}  // namespace rovial
