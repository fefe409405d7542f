#pragma once

#include <string>
#include <string_view>

namespace rovial {

// Holds a secret (bytes or text, both as std::string) for one scope and
// overwrites it when the scope ends, on every way out. Move it in, so that
// no other copy stays behind.
class secure_bytes {
public:
    secure_bytes() = default;
    explicit secure_bytes(std::string data) : data_(std::move(data)) {}
    ~secure_bytes() { wipe(); }
    secure_bytes(secure_bytes&& other) noexcept;
    secure_bytes& operator=(secure_bytes&& other) noexcept;
    secure_bytes(const secure_bytes&) = delete;
    secure_bytes& operator=(const secure_bytes&) = delete;

    const std::string& get() const { return data_; }
    std::string_view view() const { return data_; }
    void wipe() noexcept;

private:
    std::string data_;
};
using secure_string = secure_bytes;

// Overwrites the whole buffer of `s` and empties it.
void wipe_string(std::string& s) noexcept;

}  // namespace rovial
