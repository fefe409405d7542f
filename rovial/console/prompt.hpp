#pragma once

// Operator prompts. On a terminal they read the terminal (hidden input turns
// echo off); otherwise they read plain lines from standard input, so answers
// can come through a pipe. The prompt text goes to standard output.
//
// Each prompt takes `instead`: how to give its answer without a prompt
// ("give it with --password", "set ROVIAL_ADMIN_KEY"). When standard input
// is no terminal and ends before the answer, the prompt throws Unanswered.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rovial::prompt {

// End of input at a prompt. Ctrl+C throws Interrupted (sys/interrupt.hpp)
// instead, which, like an exit request, is no std::exception.
class EndOfInput : public std::runtime_error {
public:
    EndOfInput() : std::runtime_error("end of input") {}
};

// End of input at a prompt with no terminal: `line` names the question and
// how to answer it without a prompt. Not a std::exception, like Interrupted,
// so failure handlers let it pass to the entry, which prints the line and
// ends with status 1.
struct Unanswered {
    std::string line;
};

// An answer to numbered_choice outside the numbers offered.
class InvalidChoice : public std::runtime_error {
public:
    // `number`: the integer typed, in decimal without "+" or leading zeros;
    // it may be too large for any type.
    explicit InvalidChoice(const std::string& number) : std::runtime_error(number) {}
    std::string_view number() const { return what(); }
};

// "text: " with echo off. With `confirm`, asks "Repeat for confirmation: "
// and starts over while the two answers differ.
std::string hidden(std::string_view text, bool confirm = false, std::string_view instead = {});

// "text [y/N]: " (or "[Y/n]"); an empty answer takes the default.
bool confirm(std::string_view text, bool default_answer = false, std::string_view instead = {});

// "text: " until the answer is an integer.
long long integer(std::string_view text, std::optional<long long> default_value = {}, std::string_view instead = {});

// "text [default]: "; an empty answer takes the default when there is one.
std::string text(std::string_view text, std::optional<std::string> default_value = {},
                 std::string_view instead = {});

// Prints each of `labels` as "  N. label" (N from 1), then asks `question`
// for a number. Returns the index of the label chosen; throws InvalidChoice
// for a number outside 1..labels.size().
std::size_t numbered_choice(const std::vector<std::string>& labels, std::string_view question,
                            std::string_view instead = {});

}  // namespace rovial::prompt
