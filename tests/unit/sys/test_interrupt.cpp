#include <gtest/gtest.h>

#include <csignal>

#include "rovial/sys/interrupt.hpp"

namespace {

bool default_disposition(int signal_number) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

}  // namespace

TEST(TerminateScope, SigtermOnlyRaisesTheFlagWhileTheScopeLives) {
    ASSERT_TRUE(default_disposition(SIGTERM));
    {
        rovial::InterruptScope interrupts;
        rovial::TerminateScope terminations;
        {
            rovial::TerminateScope nested;
        }
        EXPECT_FALSE(rovial::interrupted());
        std::raise(SIGTERM);
        EXPECT_TRUE(rovial::interrupted());
        EXPECT_FALSE(rovial::sleep_interruptible(std::chrono::seconds(5)));
    }
    rovial::clear_interrupt();
    EXPECT_TRUE(default_disposition(SIGTERM));
}
