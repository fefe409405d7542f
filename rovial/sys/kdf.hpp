#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rovial {

// Rounds of every password-derived key the program makes.
inline constexpr int PBKDF2_SHA256_ITERATIONS = 600000;

// `length` bytes of PBKDF2-HMAC-SHA256. Throws std::runtime_error.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, std::size_t length,
                          int iterations = PBKDF2_SHA256_ITERATIONS);

}  // namespace rovial
