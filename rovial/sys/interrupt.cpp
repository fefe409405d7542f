#include "rovial/sys/interrupt.hpp"

#include <algorithm>
#include <csignal>
#include <thread>

namespace rovial {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;
int g_depth = 0;
struct sigaction g_previous {};
int g_term_depth = 0;
struct sigaction g_term_previous {};

extern "C" void on_sigint(int) { g_interrupted = 1; }

void catch_signal(int signal_number, struct sigaction& previous) {
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking reads return EINTR
    sigaction(signal_number, &sa, &previous);
}

}  // namespace

InterruptScope::InterruptScope() {
    if (g_depth++ > 0) return;
    g_interrupted = 0;
    catch_signal(SIGINT, g_previous);
}

InterruptScope::~InterruptScope() {
    if (--g_depth > 0) return;
    sigaction(SIGINT, &g_previous, nullptr);
}

TerminateScope::TerminateScope() {
    if (g_term_depth++ > 0) return;
    catch_signal(SIGTERM, g_term_previous);
}

TerminateScope::~TerminateScope() {
    if (--g_term_depth > 0) return;
    sigaction(SIGTERM, &g_term_previous, nullptr);
}

bool interrupted() { return g_interrupted != 0; }

void clear_interrupt() { g_interrupted = 0; }

bool sleep_interruptible(std::chrono::steady_clock::duration d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!interrupted()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
    }
    return false;
}

std::chrono::steady_clock::duration to_duration(double seconds) {
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 1e7)));
}

void sleep_seconds(double seconds) {
    if (!sleep_interruptible(to_duration(seconds))) throw Interrupted{};
}

}  // namespace rovial
