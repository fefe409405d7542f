#include "rovial/console/prompt.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <fmt/format.h>

#include "rovial/sys/fd.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/console/console.hpp"
#include "rovial/sys/text.hpp"

namespace rovial::prompt {

namespace {

// Turns terminal echo off for its lifetime.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(STDIN_FILENO, TCSADRAIN, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// What was asked, and how to answer without a prompt.
struct Question {
    std::string_view text;
    std::string_view instead;
};

// Reads one line byte by byte, so nothing past the line is consumed and an
// interrupt is seen as soon as it arrives.
std::string read_line(std::string_view prompt_text, bool hide, const Question& question) {
    auto& out = term::Console::out();
    // Catch Ctrl+C and turn echo off before the prompt shows, so nothing the
    // operator types after seeing it is lost or echoed.
    InterruptScope scope;
    bool terminal = ::isatty(STDIN_FILENO) == 1;
    std::optional<EchoOff> echo_off;
    if (hide && terminal) echo_off.emplace();
    out.write(prompt_text);
    std::string line;
    for (;;) {
        // Poll in short slices: a Ctrl+C that lands just before a blocking
        // read would otherwise go unnoticed until the next key press.
        if (interrupted()) {
            echo_off.reset();
            out.write("\n");
            throw Interrupted{};
        }
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&pfd, 1, 100);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        char c;
        ssize_t n = read_some(STDIN_FILENO, &c, 1);
        if (n <= 0) {
            if (hide && terminal) out.write("\n");
            if (line.empty()) {
                if (!terminal || !hide) out.write("\n");
                if (terminal) throw EndOfInput();
                throw Unanswered{fmt::format("No terminal to ask \"{}\"; {}", question.text,
                                             question.instead.empty() ? "give the answer on standard input"
                                                                      : question.instead)};
            }
            break;
        }
        if (c == '\n') break;
        line += c;
    }
    if (hide && terminal) out.write("\n");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string hidden(std::string_view text, bool confirm, std::string_view instead) {
    static constexpr std::string_view REPEAT = "Repeat for confirmation";
    for (;;) {
        std::string first = read_line(fmt::format("{}: ", text), true, {text, instead});
        if (!confirm) return first;
        std::string second = read_line(fmt::format("{}: ", REPEAT), true, {REPEAT, instead});
        if (first == second) return first;
        term::Console::out().print_plain("Error: The two entered values do not match.");
    }
}

bool confirm(std::string_view text, bool default_answer, std::string_view instead) {
    const Question question{text, instead.empty() ? "answer y or n on standard input" : instead};
    for (;;) {
        std::string answer = lower(
            trim(read_line(fmt::format("{} [{}]: ", text, default_answer ? "Y/n" : "y/N"), false, question)));
        if (answer.empty()) return default_answer;
        if (answer == "y" || answer == "yes") return true;
        if (answer == "n" || answer == "no") return false;
        term::Console::out().print_plain("Error: invalid input");
    }
}

namespace {

// The answer to "text: " once it is an integer, as typed (trimmed), with
// its value.
std::pair<std::string, long long> read_integer(std::string_view text, std::optional<long long> default_value,
                                               std::string_view instead) {
    std::string prompt_text =
        default_value ? fmt::format("{} [{}]: ", text, *default_value) : fmt::format("{}: ", text);
    for (;;) {
        std::string answer = trim(read_line(prompt_text, false, {text, instead}));
        if (answer.empty() && default_value) return {std::to_string(*default_value), *default_value};
        if (auto value = parse_decimal_integer(answer)) return {answer, *value};
        term::Console::out().print_plain(fmt::format("Error: '{}' is not a valid integer.", printable_text(answer)));
    }
}

}  // namespace

long long integer(std::string_view text, std::optional<long long> default_value, std::string_view instead) {
    return read_integer(text, default_value, instead).second;
}

std::string text(std::string_view text, std::optional<std::string> default_value, std::string_view instead) {
    std::string prompt_text =
        default_value ? fmt::format("{} [{}]: ", text, *default_value) : fmt::format("{}: ", text);
    for (;;) {
        std::string answer = read_line(prompt_text, false, {text, instead});
        if (!answer.empty()) return answer;
        if (default_value) return *default_value;
    }
}

namespace {

// An integer as read_integer took it ("+04", "-0"), written as the integer
// it is ("4", "0"), whatever its size.
std::string integer_text(std::string_view answer) {
    const bool negative = answer.starts_with('-');
    if (answer.starts_with('+') || negative) answer.remove_prefix(1);
    const std::size_t digits = std::min(answer.find_first_not_of('0'), answer.size() - 1);
    const std::string_view number = answer.substr(digits);
    return (negative && number != "0" ? "-" : "") + std::string(number);
}

}  // namespace

std::size_t numbered_choice(const std::vector<std::string>& labels, std::string_view question,
                            std::string_view instead) {
    for (std::size_t i = 0; i < labels.size(); ++i) term::echo_row(fmt::format("  {}. {}", i + 1, labels[i]));
    const auto [answer, choice] = read_integer(question, std::nullopt, instead);
    if (choice < 1 || static_cast<unsigned long long>(choice) > labels.size())
        throw InvalidChoice(integer_text(answer));
    return static_cast<std::size_t>(choice - 1);
}

}  // namespace rovial::prompt
