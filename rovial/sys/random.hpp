#pragma once

// The one source of secure random bytes: the kernel's CSPRNG (getrandom),
// which needs no library start-up.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rovial {

// Fills `size` bytes at `out`. Throws std::system_error.
void secure_random_fill(void* out, std::size_t size);

// `size` random bytes.
std::string secure_random_bytes(std::size_t size);

// A uniform number below `bound` (> 0): draws at or above the largest
// multiple of `bound` are thrown away, so no value is favoured.
std::uint32_t secure_random_below(std::uint32_t bound);

// The letters of secure_random_word.
inline constexpr std::string_view RANDOM_WORD_LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789";

// `length` random RANDOM_WORD_LETTERS: a part of a name that needs no
// quoting anywhere.
std::string secure_random_word(std::size_t length);

}  // namespace rovial
