/*
 * Randomised test of TailRing: for capacities 0, 1, 5 and 64, with 200 trials each, random pieces
 * go into the ring and into one string, then text and byte_before are compared with the end of
 * that string.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "rovial/sys/tail_ring.hpp"

using namespace rovial;

// Whatever the pieces the bytes come in, the ring holds the last bytes of
// the stream and knows the one before them.
TEST(TailRing, KeepsTheEndOfAnyStreamAndTheByteBeforeIt) {
    // A fixed seed makes each run repeat the same streams.
    std::mt19937 random(7);
    for (std::size_t capacity : {0, 1, 5, 64}) {
        for (int trial = 0; trial < 200; ++trial) {
            TailRing ring(capacity);
            std::string all;
            const int pieces = static_cast<int>(random() % 12);
            for (int p = 0; p < pieces; ++p) {
                // Lengths run up to 2 * capacity + 2, e.g. 0 to 12 for capacity 5, so one piece
                // can overrun the whole ring.
                std::string piece(random() % (2 * capacity + 3), '\0');
                for (char& c : piece) c = static_cast<char>('a' + random() % 26);
                ring.append(piece);
                all += piece;
            }
            const std::size_t kept = std::min(all.size(), capacity);
            ASSERT_EQ(ring.text(), all.substr(all.size() - kept)) << capacity << " " << trial;
            const std::optional<char> before =
                all.size() > kept ? std::optional(all[all.size() - kept - 1]) : std::nullopt;
            ASSERT_EQ(ring.byte_before(), before) << capacity << " " << trial;
        }
    }
}
