#pragma once

// The frame every command body runs in: one error line on standard error and
// status 1 for any failure; exit requests and interrupts pass untouched.

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string_view>

#include "rovial/console/console.hpp"
#include "rovial/errors.hpp"

namespace rovial::cli {

// Prints `line` on standard error and ends the run with status 1.
[[noreturn]] inline void fail(std::string_view line) {
    term::echo_err(line);
    throw ExitRequest{1};
}

// Runs `body`. A ValueError prints `value_error_prefix` and its text when
// that prefix is given; any other error prints `prefix` and its text. Both
// end the run with status 1.
template <typename Body>
void run_command(std::string_view prefix, Body&& body,
                 std::optional<std::string_view> value_error_prefix = std::nullopt) {
    try {
        body();
    } catch (const ValueError& e) {
        fail(fmt::format("{}{}", value_error_prefix.value_or(prefix), e.what()));
    } catch (const std::exception& e) {
        fail(fmt::format("{}{}", prefix, e.what()));
    }
}

// Ends the run with status 1 unless the effective user is root: prints
// "This command requires root privileges." and the `sudo` line to repeat
// the command ("Please run: <sudo> `which rovial` <command_line>") on
// standard output.
void require_root(std::string_view command_line, std::string_view sudo = "sudo");

}  // namespace rovial::cli
