#pragma once

// The program's one signal path for SIGINT, SIGTERM and SIGHUP (and
// SIGPIPE, which ends a run as SIGTERM does unless it is ending already).
//
// Inside an InterruptScope such a signal only raises a flag that waits and
// prompts see; the code then unwinds (Interrupted), and destructors remove
// what they own. Every command of the program runs inside one, so each wait
// must look at the flag (or be short). Outside any scope the signal ends the
// process as it always would, but first removes every registered temporary
// directory, so no secret is left behind whichever signal came and wherever
// it landed.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <utility>

namespace rovial {

// Thrown when Ctrl+C ends a wait. Like ExitRequest it is not a
// std::exception, so handlers of ordinary errors let it pass.
struct Interrupted {};

// While alive, SIGINT, SIGTERM and SIGHUP only raise a flag that waits and
// prompts poll. Scopes nest; the outermost one starts with the flag clear.
// A signal ignored when the program started stays ignored.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// While alive, SIGINT, SIGTERM and SIGHUP wait on this thread until let in,
// so a library call that gives up on an interrupted wait (libssh drops the
// whole connection then) runs to its end. Use inside an InterruptScope.
class DeferredSignals {
public:
    DeferredSignals();
    ~DeferredSignals();
    DeferredSignals(const DeferredSignals&) = delete;
    DeferredSignals& operator=(const DeferredSignals&) = delete;

    // Lets a waiting signal in to raise the flag; true when interrupted.
    bool let_in();

private:
    sigset_t previous_;
};

// While alive, a change to stored files is made whole (see commit_step).
// Throws Interrupted, changing nothing, when the flag is already raised.
class CommitScope {
public:
    CommitScope();
    ~CommitScope();
    CommitScope(const CommitScope&) = delete;
    CommitScope& operator=(const CommitScope&) = delete;

private:
    bool outermost_;
};

// Runs `commit`, a change to stored files together with what must follow it
// (the other file of a pair, the lines that report it), as one step: after
// an interrupt it does not start (Interrupted), and an interrupt that lands
// while it runs waits until it has returned or thrown. Then, inside an
// InterruptScope, the flag stays raised for the caller; outside one, the
// process ends by that signal as it would have. Waits inside `commit` still
// end on the flag: take them before the first write.
template <typename Commit>
decltype(auto) commit_step(Commit&& commit) {
    CommitScope scope;
    return std::forward<Commit>(commit)();
}

// True once a signal raised the flag, or once the time of a CleanUpTime has
// run out.
bool interrupted();
void clear_interrupt();

// While alive, an interrupt that already came is set aside, so that work
// which must talk to a peer before the run ends (removing what it left
// there) can wait again; but only for `limit`: once that has passed, or a
// further signal came, interrupted() is true again and the clean-up's waits
// end. The interrupt set aside is raised again when the object goes. Nested
// ones never outlast the outer one.
//
// With Start::at_first_signal and no interrupt yet, the clean-up's waits run
// as usual until a signal comes; that first one is set aside in the same
// way and `limit` runs from its arrival, so an operator's Ctrl+C during a
// clean-up lets it finish and a second one cuts it short. With an interrupt
// already there, or inside another clean-up time, it is Start::now.
class CleanUpTime {
public:
    enum class Start { now, at_first_signal };

    explicit CleanUpTime(std::chrono::steady_clock::duration limit, Start start = Start::now);
    ~CleanUpTime();
    CleanUpTime(const CleanUpTime&) = delete;
    CleanUpTime& operator=(const CleanUpTime&) = delete;

private:
    int set_aside_;
    std::chrono::steady_clock::rep previous_end_;
    bool waits_for_signal_;
};

// The signal that raised the flag (SIGINT, SIGTERM, SIGHUP or SIGPIPE), or 0.
int interrupt_signal();

// SIGTERM, SIGHUP or SIGPIPE when one was caught during the run (never
// cleared), so the program can end by it once everything is cleaned up;
// else 0.
int termination_signal();

// Ends the process by `signal` with its default action.
[[noreturn]] void die_by_signal(int signal);

// Blocks until the flag is raised; returns at once when it already is. The
// signal may land on any thread: the handler wakes this wait directly.
void wait_for_interrupt();

// Sleeps for `d`; false when interrupted before or meanwhile.
bool sleep_interruptible(std::chrono::steady_clock::duration d);

// Waits until `fd` is ready for `events` (poll's; an error or hang-up
// counts as ready, for the call that follows to report) or the flag is
// raised; true when ready.
bool wait_for_fd(int fd, short events);

// `seconds` as a duration: negative and NaN give zero, absurd lengths are
// clamped.
std::chrono::steady_clock::duration to_duration(double seconds);

// Sleeps `seconds`, or throws Interrupted when Ctrl+C comes first.
void sleep_seconds(double seconds);

// A directory removed with its contents when a fatal signal ends the
// process outside an InterruptScope. Returns a slot for
// unregister_temporary_directory, or -1 when every slot is taken (the
// directory is then removed only by its owner).
int register_temporary_directory(const std::filesystem::path& dir);
void unregister_temporary_directory(int slot) noexcept;

// Removes every registered directory with its contents now. Safe in a
// signal handler, and in a child forked from this process after its parent
// died (it sees the directories registered when it was forked).
void remove_registered_temporary_directories() noexcept;

}  // namespace rovial
