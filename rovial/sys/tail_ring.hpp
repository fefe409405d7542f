#pragma once

// The end of a stream of any length, held in bounded memory.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rovial {

// Keeps the last `capacity` bytes appended, in memory of that size at most
// (taken as the bytes come, so a large capacity costs nothing unused).
class TailRing {
public:
    explicit TailRing(std::size_t capacity) : capacity_(capacity) {}

    void append(std::string_view bytes);

    // The bytes kept, oldest first.
    std::string text() const;

    // The last byte dropped from the start, just before the kept ones;
    // none while nothing was dropped.
    std::optional<char> byte_before() const { return before_; }

private:
    std::size_t capacity_;
    std::string data_;       // a ring once full: the oldest byte at start_
    std::size_t start_ = 0;
    std::optional<char> before_;
};

}  // namespace rovial
