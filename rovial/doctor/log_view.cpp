#include <fmt/format.h>

#include <array>
#include <utility>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/doctor/robot_doctor.hpp"
#include "rovial/robot_server/soc_password.hpp"
#include "rovial/ssh/command_stream.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

namespace {

constexpr std::string_view SEPARATOR = " | ";
constexpr std::size_t LEVEL_WIDTH = 8;

std::string padded_level(std::string_view level) {
    std::size_t characters = 0;
    for (char c : level)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++characters;
    std::string out(level);
    if (characters < LEVEL_WIDTH) out.append(LEVEL_WIDTH - characters, ' ');
    return out;
}

std::string latest_log_command(std::string_view folder) {
    return fmt::format("ls -t {}/*.log 2>/dev/null | head -1", folder);
}

struct LevelColour {
    std::array<std::string_view, 2> words;
    std::string_view style;
};
constexpr std::array<LevelColour, 4> LEVEL_COLOURS = {{
    {{"ERROR", "CRITICAL"}, "red"},
    {{"WARNING", ""}, "yellow"},
    {{"INFO", ""}, "cyan"},
    {{"DEBUG", ""}, "dim"},
}};

}  // namespace

std::string RobotDoctor::format_log_line(const std::string& line) {
    if (strip_whitespace(line).empty()) return line;
    std::size_t first = line.find(SEPARATOR);
    if (first == std::string::npos) return line;
    std::size_t second = line.find(SEPARATOR, first + SEPARATOR.size());
    if (second == std::string::npos) return line;
    std::string_view text = line;
    std::string_view timestamp = text.substr(0, first);
    std::string_view level = strip_whitespace(text.substr(first + SEPARATOR.size(), second - first - SEPARATOR.size()));
    std::string_view rest = text.substr(second + SEPARATOR.size());
    auto shortened = [&](std::string_view message) {
        return fmt::format("{}{}{}{}{}", timestamp, SEPARATOR, padded_level(level), SEPARATOR, message);
    };

    std::size_t dash = rest.find(" - ");
    if (dash != std::string_view::npos) {
        if (rest.substr(0, dash).find(':') == std::string_view::npos) return line;
        return shortened(strip_whitespace(rest.substr(dash + 3)));
    }
    if (first_word(rest).find(':') != std::string_view::npos) return shortened("[message]");
    return line;
}

std::string RobotDoctor::colorize_log_line(const std::string& line) {
    for (const auto& colour : LEVEL_COLOURS) {
        for (std::string_view word : colour.words) {
            if (!word.empty() && line.find(word) != std::string::npos)
                return fmt::format("[{}]{}[/{}]", colour.style, term::escape(line), colour.style);
        }
    }
    return term::escape(line);
}

std::string RobotDoctor::render_log_line(const std::string& line) {
    return colorize_log_line(format_log_line(printable_text(line)));
}

std::optional<std::string> RobotDoctor::find_latest_log_file() {
    std::optional<std::string> answer = run_on_soc(latest_log_command(log_path));
    if (!answer || answer->empty()) return std::nullopt;
    return std::string(strip_whitespace(*answer));
}

std::optional<std::string> RobotDoctor::get_recent_logs(int lines) {
    try {
        auto blank = [](const std::optional<std::string>& s) { return !s || strip_whitespace(*s).empty(); };
        std::optional<std::string> answer = run_on_soc(latest_log_command(log_path));
        if (blank(answer)) answer = run_on_soc(latest_log_command(ROBOT_SERVER_LOG_PATH));
        if (blank(answer)) {
            log::warning("No log files found in robot_server directory");
            return std::nullopt;
        }
        std::string log_file(strip_whitespace(*answer));
        log::debug("Found latest log file: {}", term::escape(log_file));
        // The newest lines are the ones worth showing of a long answer.
        std::optional<std::string> output =
            run_on_soc(fmt::format("tail -n {} {}", lines, shell_quote(log_file)), SOC_ANSWER_END);
        if (!output || output->empty()) {
            log::error("Failed to read log file");
            return std::nullopt;
        }
        return output;
    } catch (const std::exception& e) {
        log::error("Failed to retrieve logs: {}", term::escape(e.what()));
        return std::nullopt;
    }
}

void RobotDoctor::follow_log(const std::string& log_file, const std::function<void(const std::string&)>& on_line) {
    SSHClient client = [&] {
        secure_string password(_validate_config(_get_protocol_prefix, _get_protocol_suffix));
        return ssh_manager.get_ssh_client(password.get(), connect_options());
    }();
    // Sent as it stands: only the login shell reads it.
    RemoteCommandStream stream(client, "tail -f " + shell_quote(log_file), SOC_ANSWER_LIMIT);
    InterruptScope interrupts;
    // Until Ctrl+C, or until the lines can no longer be written.
    while (term::Console::out().write_error() == 0) {
        std::string line = stream.read_line();
        if (line.empty()) return;
        while (!line.empty() && is_whitespace(line.back())) line.pop_back();
        if (stream.line_cut()) line += SOC_ANSWER_CUT_MARK;
        on_line(line);
    }
}

}  // namespace rovial
