/*
 * Draws secure randomness from the kernel's getrandom and builds on it: byte strings, unbiased
 * numbers below a bound, and random words made of RANDOM_WORD_LETTERS.
 */
#include "rovial/sys/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace rovial {

void secure_random_fill(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < size) {
        // getrandom may hand back fewer bytes than asked for, so the loop asks again for the rest;
        // a call interrupted with EINTR is retried.
        ssize_t n = ::getrandom(bytes + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
}

std::string secure_random_bytes(std::size_t size) {
    std::string out(size, '\0');
    secure_random_fill(out.data(), size);
    return out;
}

std::uint32_t secure_random_below(std::uint32_t bound) {
    // For bound 36: UINT32_MAX % 36 is 3, so limit is 4294967292 and exactly 36 × 119304647 draws
    // are kept. The 4 draws at the top are redrawn. bound must be above 0.
    const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    for (;;) {
        std::uint32_t draw = 0;
        secure_random_fill(&draw, sizeof draw);
        if (draw < limit) return draw % bound;
    }
}

std::string secure_random_word(std::size_t length) {
    std::string word;
    word.reserve(length);
    for (std::size_t k = 0; k < length; ++k)
        word += RANDOM_WORD_LETTERS[secure_random_below(static_cast<std::uint32_t>(RANDOM_WORD_LETTERS.size()))];
    return word;
}

}  // namespace rovial
