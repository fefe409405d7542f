#include "rovial/sys/interrupt.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>

namespace rovial {

namespace {

// SIGPIPE too: by its default action a line written after the reader of
// the output went (`| tee` ended by the same Ctrl+C) would end the process
// in the middle of its clean-up.
constexpr int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : HANDLED_SIGNALS) sigaddset(&set, signal);
    return set;
}

std::atomic<int> g_depth{0};
// The signal that raised the flag, or 0: one value, so no thread sees the
// flag raised without its signal.
std::atomic<int> g_signal{0};
std::atomic<int> g_termination{0};
// End of the time a CleanUpTime grants, in steady_clock ticks; 0 for none.
// Negative while one waits for its first signal: minus the time it grants.
std::atomic<std::chrono::steady_clock::rep> g_clean_up_end{0};
// The signal that started such a waiting time, raised again when it goes.
std::atomic<int> g_starter{0};
// The handler writes a byte here, so a wait on the read end wakes whichever
// thread took the signal.
int g_wake[2] = {-1, -1};

// ---- temporary directories removed on a fatal signal ----------------------------

struct Slot {
    std::atomic<bool> claimed{false};
    std::atomic<bool> ready{false};
    char path[PATH_MAX] = {};
};
Slot g_slots[16];
// A handler may only touch atomics that need no lock.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Only calls that are safe in a signal handler from here on: no allocation,
// no stdio, no opendir.
bool is_dot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

void clear_directory(int dir, int depth) {
    struct linux_dirent64 {
        ino64_t d_ino;
        off64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[];
    };
    alignas(8) char buf[4096];
    // Removing entries while listing may hide some from the listing: list
    // again until a pass removes nothing.
    for (int pass = 0; pass < 8; ++pass) {
        bool removed = false;
        if (::lseek(dir, 0, SEEK_SET) != 0) return;
        for (;;) {
            long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                auto* entry = reinterpret_cast<linux_dirent64*>(buf + at);
                at += entry->d_reclen;
                if (is_dot(entry->d_name)) continue;
                if (::unlinkat(dir, entry->d_name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (errno != EISDIR && errno != EPERM) continue;
                int sub = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) continue;
                if (depth < 8) clear_directory(sub, depth + 1);
                ::close(sub);
                if (::unlinkat(dir, entry->d_name, AT_REMOVEDIR) == 0) removed = true;
            }
        }
        if (!removed) return;
    }
}

void remove_registered_directories() {
    for (Slot& slot : g_slots) {
        if (!slot.ready.load(std::memory_order_acquire)) continue;
        int dir = ::open(slot.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) continue;
        clear_directory(dir, 0);
        ::close(dir);
        ::rmdir(slot.path);
    }
}

std::chrono::steady_clock::rep now_ticks() {
    // clock_gettime underneath: safe in a signal handler.
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Starts a clean-up time that waits for its first signal, with `signal` as
// that one; false when none waits, or another signal is starting it (this
// one is then a further signal).
bool start_waiting_clean_up_time(int signal) {
    auto waiting = g_clean_up_end.load();
    if (waiting >= 0) return false;
    int none = 0;
    // Named before the time starts, so whoever sees it started finds it.
    if (!g_starter.compare_exchange_strong(none, signal)) return false;
    if (g_clean_up_end.compare_exchange_strong(waiting, now_ticks() - waiting)) return true;
    // The time went meanwhile: the signal counts as any other.
    g_starter.store(0);
    return false;
}

void wake_waiters() {
    if (g_wake[1] >= 0) {
        ssize_t written = ::write(g_wake[1], "x", 1);
        (void)written;  // a full pipe already wakes every waiter
    }
}

extern "C" void on_signal(int signal) {
    const int saved_errno = errno;
    if (g_depth.load() > 0) {
        // A reader gone ends the run like SIGTERM, but once the run is ending
        // already the write only fails: the clean-up's own lines must not
        // cut the clean-up short.
        if (signal == SIGPIPE && (g_signal.load() != 0 || g_clean_up_end.load() > 0)) {
            errno = saved_errno;
            return;
        }
        if (signal != SIGINT) g_termination.store(signal);
        // Waits wake to see that their clean-up time now has an end.
        if (!start_waiting_clean_up_time(signal)) g_signal.store(signal);
        wake_waiters();
        errno = saved_errno;
        return;
    }
    // Outside a scope nobody unwinds: clean up here, then end as the
    // default action would.
    remove_registered_directories();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    ::raise(signal);  // delivered once this handler returns
    errno = saved_errno;
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
        for (int signal : HANDLED_SIGNALS) {
            struct sigaction previous {};
            ::sigaction(signal, nullptr, &previous);
            // nohup and background jobs ignore some signals on purpose.
            if (previous.sa_handler == SIG_IGN) continue;
            struct sigaction sa {};
            sa.sa_handler = on_signal;
            sa.sa_mask = handled_set();
            sa.sa_flags = 0;  // no SA_RESTART: blocking reads return EINTR
            ::sigaction(signal, &sa, nullptr);
        }
    });
}

void drain_wake_pipe() {
    if (g_wake[0] < 0) return;
    char buf[64];
    while (::read(g_wake[0], buf, sizeof buf) > 0) {
    }
}

// Waits until the wake pipe is readable or `timeout` (null: no limit) has
// passed.
void wait_for_wake(const timespec* timeout) {
    if (g_wake[0] < 0) {
        // Without the pipe (none made yet, or none could be) a signal taken
        // by another thread cannot wake this one: look again now and then.
        timespec slice{0, 20'000'000};
        if (timeout && (timeout->tv_sec == 0 && timeout->tv_nsec < slice.tv_nsec)) slice = *timeout;
        ::nanosleep(g_depth.load() > 0 || !timeout ? &slice : timeout, nullptr);
        return;
    }
    pollfd pfd{g_wake[0], POLLIN, 0};
    if (::ppoll(&pfd, 1, timeout, nullptr) > 0 && !interrupted()) drain_wake_pipe();  // a stale byte
}

}  // namespace

InterruptScope::InterruptScope() {
    install_handlers();
    if (g_depth.fetch_add(1) > 0) return;
    g_signal.store(0);
    drain_wake_pipe();
}

InterruptScope::~InterruptScope() { g_depth.fetch_sub(1); }

// Commits in progress on this thread: one inside another is part of it and
// never stops it halfway.
thread_local int t_commits = 0;

CommitScope::CommitScope() {
    install_handlers();
    outermost_ = g_depth.fetch_add(1) == 0;
    if (outermost_) {
        g_signal.store(0);
        drain_wake_pipe();
    } else if (t_commits == 0 && interrupted()) {
        g_depth.fetch_sub(1);
        throw Interrupted{};
    }
    ++t_commits;
}

CommitScope::~CommitScope() {
    --t_commits;
    g_depth.fetch_sub(1);
    // No scope of the caller's takes the flag: the signal now does what it
    // would have done on arrival.
    if (const int signal = g_signal.load(); outermost_ && signal != 0) ::raise(signal);
}

DeferredSignals::DeferredSignals() {
    const sigset_t set = handled_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

DeferredSignals::~DeferredSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool DeferredSignals::let_in() {
    // A pending signal is delivered as the mask opens.
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    const sigset_t set = handled_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return interrupted();
}

bool interrupted() {
    if (g_signal.load() != 0) return true;
    const auto clean_up_end = g_clean_up_end.load();
    return clean_up_end > 0 && now_ticks() >= clean_up_end;
}

CleanUpTime::CleanUpTime(std::chrono::steady_clock::duration limit, Start start)
    : set_aside_(g_signal.exchange(0)),
      previous_end_(g_clean_up_end.load()),
      waits_for_signal_(start == Start::at_first_signal && set_aside_ == 0 && previous_end_ == 0) {
    drain_wake_pipe();
    const auto ticks = std::max<std::chrono::steady_clock::rep>(limit.count(), 1);
    if (waits_for_signal_) {
        g_clean_up_end.store(-ticks);
        // A signal that landed before the time was waiting for it is its
        // first one all the same.
        if (g_signal.load() == 0) return;
        auto waiting = -ticks;
        if (!g_clean_up_end.compare_exchange_strong(waiting, now_ticks() + ticks)) return;  // and a second one
        set_aside_ = g_signal.exchange(0);
        waits_for_signal_ = false;
        return;
    }
    auto end = now_ticks() + ticks;
    if (previous_end_ > 0) end = std::min(end, previous_end_);
    g_clean_up_end.store(end);
}

CleanUpTime::~CleanUpTime() {
    const auto state = g_clean_up_end.exchange(previous_end_);
    int raised = set_aside_;
    if (waits_for_signal_ && state > 0) raised = g_starter.exchange(0);
    int none = 0;
    if (raised != 0) g_signal.compare_exchange_strong(none, raised);
}

void clear_interrupt() {
    g_signal.store(0);
    drain_wake_pipe();
}

int interrupt_signal() { return g_signal.load(); }

int termination_signal() { return g_termination.load(); }

void die_by_signal(int signal) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

namespace {

// A wait's timeout for ppoll: until `end`, or no later than a clean-up
// time ends; none when neither is set.
std::optional<timespec> wait_timeout(std::optional<std::chrono::steady_clock::time_point> end) {
    using namespace std::chrono;
    if (const auto clean_up_end = g_clean_up_end.load(); clean_up_end > 0) {
        const steady_clock::time_point limit{steady_clock::duration(clean_up_end)};
        if (!end || limit < *end) end = limit;
    }
    if (!end) return std::nullopt;
    const auto ns = std::max<std::int64_t>(duration_cast<nanoseconds>(*end - steady_clock::now()).count(), 0);
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Waits for a wake until `end`, or no later than a clean-up time ends.
void wait_for_wake_until(std::optional<std::chrono::steady_clock::time_point> end) {
    const std::optional<timespec> timeout = wait_timeout(end);
    wait_for_wake(timeout ? &*timeout : nullptr);
}

}  // namespace

void wait_for_interrupt() {
    while (!interrupted()) wait_for_wake_until(std::nullopt);
}

bool sleep_interruptible(std::chrono::steady_clock::duration d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (!interrupted()) {
        if (std::chrono::steady_clock::now() >= end) return true;
        wait_for_wake_until(end);
    }
    return false;
}

bool wait_for_fd(int fd, short events) {
    while (!interrupted()) {
        pollfd fds[2] = {{fd, events, 0}, {g_wake[0], POLLIN, 0}};
        // Without the wake pipe a signal taken by another thread cannot wake
        // this wait: look again now and then.
        std::optional<std::chrono::steady_clock::time_point> end;
        if (g_wake[0] < 0) end = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        const std::optional<timespec> timeout = wait_timeout(end);
        const int ready = ::ppoll(fds, g_wake[0] < 0 ? 1 : 2, timeout ? &*timeout : nullptr, nullptr);
        if (ready < 0 && errno != EINTR) return true;
        if (ready > 0 && fds[0].revents != 0) return true;
        if (ready > 0 && fds[1].revents != 0 && !interrupted()) drain_wake_pipe();  // a stale byte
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

int register_temporary_directory(const std::filesystem::path& dir) {
    const std::string& text = dir.native();
    if (text.size() >= PATH_MAX) return -1;
    install_handlers();
    for (int k = 0; k < static_cast<int>(std::size(g_slots)); ++k) {
        Slot& slot = g_slots[k];
        bool expected = false;
        if (!slot.claimed.compare_exchange_strong(expected, true)) continue;
        std::memcpy(slot.path, text.c_str(), text.size() + 1);
        slot.ready.store(true, std::memory_order_release);
        return k;
    }
    return -1;
}

void remove_registered_temporary_directories() noexcept { remove_registered_directories(); }

void unregister_temporary_directory(int slot) noexcept {
    if (slot < 0 || slot >= static_cast<int>(std::size(g_slots))) return;
    g_slots[slot].ready.store(false, std::memory_order_release);
    g_slots[slot].claimed.store(false, std::memory_order_release);
}

}  // namespace rovial
