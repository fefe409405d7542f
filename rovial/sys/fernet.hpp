#pragma once

// The Fernet token format: AES-128-CBC under the second half of a 32-byte
// key, HMAC-SHA256 under the first half, written as URL-safe base64 text.
// Tokens made here open in every other Fernet implementation and back.

#include <stdexcept>
#include <string>
#include <string_view>

namespace rovial::fernet {

// A token that does not decode, does not verify or does not decrypt under
// the key. Its text says no more, so as not to help a guesser.
class InvalidToken : public std::runtime_error {
public:
    InvalidToken() : std::runtime_error("Invalid token") {}
};

// URL-safe base64 with "=" padding, and its reverse (which throws
// std::invalid_argument on anything but that form).
std::string urlsafe_b64encode(std::string_view data);
std::string urlsafe_b64decode(std::string_view text);

// `key` is the 44-character base64 form of the 32 key bytes. The token's
// time stamp is the current time; nothing reads it back (tokens never expire).
// Throws std::invalid_argument for a malformed key.
std::string encrypt(std::string_view key, std::string_view plaintext);

// The plaintext of `token`. Throws InvalidToken, or std::invalid_argument for
// a malformed key.
std::string decrypt(std::string_view key, std::string_view token);

}  // namespace rovial::fernet
