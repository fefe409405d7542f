#include "rovial/sys/secure_bytes.hpp"

#include <openssl/crypto.h>

namespace rovial {

void wipe_string(std::string& s) noexcept {
    // Widen to the whole buffer first, so the bytes past the end go as well.
    s.resize(s.capacity());
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

secure_bytes::secure_bytes(secure_bytes&& other) noexcept : data_(std::move(other.data_)) { other.wipe(); }

secure_bytes& secure_bytes::operator=(secure_bytes&& other) noexcept {
    if (this != &other) {
        wipe();
        data_ = std::move(other.data_);
        other.wipe();
    }
    return *this;
}

void secure_bytes::wipe() noexcept { wipe_string(data_); }

}  // namespace rovial
