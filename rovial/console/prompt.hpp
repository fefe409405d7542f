#pragma once

// Operator prompts. On a terminal they read the terminal (hidden input turns
// echo off); otherwise they read plain lines from standard input, so answers
// can come through a pipe. The prompt text goes to standard output.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rovial::prompt {

enum class AbortKind { interrupt, end_of_input };

// Ctrl+C or end of input at a prompt; callers treat the two differently.
class PromptAborted : public std::runtime_error {
public:
    explicit PromptAborted(AbortKind kind)
        : std::runtime_error(kind == AbortKind::interrupt ? "interrupted" : "end of input"), kind_(kind) {}
    AbortKind kind() const { return kind_; }

private:
    AbortKind kind_;
};

// "text: " with echo off. With `confirm`, asks "Repeat for confirmation: "
// and starts over while the two answers differ.
std::string hidden(std::string_view text, bool confirm = false);

// "text [y/N]: " (or "[Y/n]"); an empty answer takes the default.
bool confirm(std::string_view text, bool default_answer = false);

// "text: " until the answer is an integer.
long long integer(std::string_view text, std::optional<long long> default_value = {});

// "text [default]: "; an empty answer takes the default when there is one.
std::string text(std::string_view text, std::optional<std::string> default_value = {});

}  // namespace rovial::prompt
