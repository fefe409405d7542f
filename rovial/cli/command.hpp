#pragma once

// The frame every command body runs in: one error line on standard error and
// status 1 for any failure; exit requests and interrupts pass untouched.

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovial/console/console.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/text.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace rovial::cli {

// Prints `line` on standard error as one line, whatever text from outside
// it quotes, and ends the run with status 1.
[[noreturn]] inline void fail(std::string_view line) {
    term::echo_err(printable_text(line));
    throw ExitRequest{1};
}

// Runs `body`. A ValueError prints `value_error_prefix` and its text when
// that prefix is given; any other error prints `prefix` and its text, then
// `hint` as a line of its own when there is one. All end the run with
// status 1. The error's text stays on its line, but for the program's own
// steps of a ValueErrorWithSteps.
template <typename Body>
void run_command(std::string_view prefix, Body&& body,
                 std::optional<std::string_view> value_error_prefix = std::nullopt, std::string_view hint = {}) {
    try {
        body();
    } catch (const std::exception& e) {
        const bool value_error = value_error_prefix && dynamic_cast<const ValueError*>(&e) != nullptr;
        const bool steps = dynamic_cast<const ValueErrorWithSteps*>(&e) != nullptr;
        term::echo_err(fmt::format("{}{}", value_error ? *value_error_prefix : prefix,
                                   steps ? std::string(e.what()) : printable_text(error_text(e))));
        if (!value_error && !hint.empty()) term::echo_err(hint);
        throw ExitRequest{1};
    }
}

// Before a command writes the file `output` that the operator named: when
// that is standard output itself (-o /dev/stdout), the command's lines go to
// standard error from here on, so they never mix into the file's bytes.
void keep_lines_out_of(const std::filesystem::path& output);

// Ends the run with status 1 unless the effective user is root: prints
// "This command requires root privileges." and the `sudo` line to repeat
// the command ("Please run: <sudo> `which rovial` <command_line>") on
// standard output.
void require_root(std::string_view command_line, std::string_view sudo = "sudo");

// `arguments` as the positional arguments of a command line that a shell
// and the command parse back to the same values: each a shell word, after
// "--" when one of them would be read as an option.
std::string positional_words(const std::vector<std::string>& arguments);

// Makes every option and argument of a number type, in `app` and all its
// commands, refuse as a usage error an empty value, which CLI11 would take
// as 0 (a time-out of 0 s, 0 log lines), and an integer beyond its type's
// range, which it would take as the nearest one ("Could not convert", as
// for any other text that is no number of that type).
void refuse_unusable_numbers(CLI::App& app);

// "give it with --name": how a prompt's answer is given without the prompt.
std::string give_with(const CLI::Option& option);

// A `--password` option that asks for itself, with hidden input, when it was
// not given.
struct PasswordOption {
    std::string value;
    CLI::Option* option = nullptr;

    void add_to(CLI::App& command, const std::string& help);
    std::string get(const char* prompt_text, bool confirm = false) const;
};

// The Zenoh configuration file of a topic or node command: `config` as typed
// when given, else the file the default lookup chooses when it exists;
// otherwise a warning on standard output and no file. The lookup's errors
// pass.
std::optional<std::filesystem::path> choose_zenoh_config(const std::optional<std::string>& config);

}  // namespace rovial::cli
