#pragma once

#include <chrono>

namespace rovial {

// Thrown when Ctrl+C ends a wait. Like ExitRequest it is not a
// std::exception, so handlers of ordinary errors let it pass.
struct Interrupted {};

// While alive, Ctrl+C only raises a flag that waits and prompts poll; the
// previous disposition comes back when the scope ends. Outside such scopes
// SIGINT keeps its default effect. Scopes nest.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// While alive, SIGTERM raises the same flag as Ctrl+C instead of ending the
// process, for work that must undo what it started before it leaves. Scopes
// nest.
class TerminateScope {
public:
    TerminateScope();
    ~TerminateScope();
    TerminateScope(const TerminateScope&) = delete;
    TerminateScope& operator=(const TerminateScope&) = delete;
};

bool interrupted();
void clear_interrupt();

// Sleeps for `d` in small steps; false when interrupted meanwhile.
bool sleep_interruptible(std::chrono::steady_clock::duration d);

// `seconds` as a duration: negative and NaN give zero, absurd lengths are
// clamped.
std::chrono::steady_clock::duration to_duration(double seconds);

// Sleeps `seconds`, or throws Interrupted when Ctrl+C comes first.
void sleep_seconds(double seconds);

}  // namespace rovial
