/*
 * Derives `length` key bytes from a password and salt with OpenSSL's PBKDF2-HMAC-SHA256, returned
 * as a string of raw bytes.
 */
#include "rovial/sys/kdf.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace rovial {

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, std::size_t length, int iterations) {
    std::string key(length, '\0');
    // OpenSSL reports success as 1; any other result throws instead of returning the zero-filled
    // buffer.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(length),
                          reinterpret_cast<unsigned char*>(key.data())) != 1)
        throw std::runtime_error("key derivation failed");
    return key;
}

}  // namespace rovial
