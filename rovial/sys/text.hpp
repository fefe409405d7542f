#pragma once

// Text helpers that know nothing about robots.

#include <string>
#include <string_view>

namespace rovial {

// `text` as one single-quoted POSIX shell word, always quoted: "'" around it
// and every "'" inside written as '\''. Any byte passes through unchanged.
std::string single_quote(std::string_view text);

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace rovial
