#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <string>

#include "rovial/sys/prefetch.hpp"
#include "thread_budget.hpp"

using namespace rovial;
using test_support::with_thread_budget;

// Without the threads it needs, a prefetcher gives one clear error and
// leaves no thread behind, whichever of its threads could not start.
TEST(Prefetcher, AShortThreadBudgetEndsInOneError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
    auto start = [] {
        int left = 1000;
        Prefetcher prefetcher([&](std::span<char> buffer) -> std::size_t {
            if (left == 0) return 0;
            --left;
            std::memset(buffer.data(), 'x', buffer.size());
            return buffer.size();
        }, 64, 2, [](std::string_view) {});
        while (!prefetcher.next().empty()) {
        }
    };
    for (int threads : {0, 1})
        EXPECT_EQ(with_thread_budget(threads, start, "Cannot start a thread: "), 10) << threads << " thread(s)";
    EXPECT_EQ(with_thread_budget(2, start, ""), 0);
}
