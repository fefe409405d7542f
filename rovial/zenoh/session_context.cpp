/*
 * Opens one Zenoh session per scope and closes it on a detached thread whose wait is bounded, so a
 * hung close cannot hold the caller past its time-out. Key discovery and the topic rate meter each
 * run inside such a scope. In each, a subscriber callback on a library thread writes into state
 * held by a shared_ptr, and the calling thread polls that state. Discovery guards its state with a
 * mutex and polls it in timed phases; the rate meter uses atomics that a TopicRateReporter turns
 * into status lines. A caller must use the session only between enter and leave; leave runs at
 * most once and the destructor calls it.
 */
#include "rovial/zenoh/session_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "rovial/errors.hpp"
#include "rovial/zenoh/config_choice.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/console/console.hpp"

namespace rovial {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One clock for every time stamp here, as seconds.
double now_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Seconds in their shortest decimal form, a whole number keeping one decimal
// place: 2.0, 0.5, 3.25.
std::string format_seconds(double seconds) {
    // fmt's "{}" gives the shortest form that reads back the same value, so 2.0 prints as "2" and
    // gets ".0", while "0.5" already has a point. Texts like "1e-05", "inf" and "nan" contain one
    // of "eni" and are kept as they are.
    std::string text = fmt::format("{}", seconds);
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// ---- session scope ---------------------------------------------------------------

ZenohSessionContext::ZenohSessionContext(std::optional<fs::path> config_path, double close_timeout)
    : config_path(std::move(config_path)),
      close_timeout(close_timeout),
      close_session([](const zenoh::Session& s) { s.close(); }) {}

// leave is noexcept and marks itself done, so this call is harmless after an explicit leave and
// still closes the session when an exception ends the scope.
ZenohSessionContext::~ZenohSessionContext() { leave(); }

// An empty path counts as no path, the same as nullopt.
zenoh::Session& ZenohSessionContext::enter() {
    std::optional<fs::path> chosen;
    if (config_path && !config_path->empty())
        chosen = config_path;
    else
        chosen = get_default_zenoh_config_file();
    // The session is stored before the pause, so if the pause throws Interrupted, the destructor's
    // leave still closes it.
    session = zenoh::Session::open(chosen);
    sleep_seconds(0.2);
    return *session;
}

void ZenohSessionContext::leave() noexcept {
    // left_ is set before anything else, so a leave after a failed enter (no session) or after a
    // throwing close still counts as done.
    if (left_) return;
    left_ = true;
    if (!session) return;
    try {
        _close_session_with_timeout();
    } catch (const std::exception& e) {
        // Only starting the thread can fail here.
        try {
            log::warning("Error while closing Zenoh session: {}", term::escape(e.what()));
        } catch (...) {
        }
    }
}

void ZenohSessionContext::_close_session_with_timeout() {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
    };
    // The state is shared because the waiter may give up and return while the detached thread
    // still locks and signals it.
    auto done = std::make_shared<Done>();
    // The thread owns everything it touches, since it may outlive the scope.
    std::thread([done, task = close_session, target = std::optional<zenoh::Session>(*session)]() mutable noexcept {
        try {
            task(*target);
        } catch (const std::exception& e) {
            std::string text = e.what();
            // A failure whose text holds "close operation timed out" is dropped without a warning;
            // any other std::exception text is warned about, and non-standard exceptions are
            // swallowed.
            if (text.find("close operation timed out") == std::string::npos) {
                try {
                    log::warning("Error while closing Zenoh session: {}", term::escape(text));
                } catch (...) {
                }
            }
        } catch (...) {
        }
        // The thread's session handle is released before finished is set, so a waiter that sees
        // the close finish knows this handle is gone too.
        target.reset();
        {
            // The flag is set under the mutex so the wait's predicate cannot miss it between its
            // check and its sleep.
            std::lock_guard lock(done->mutex);
            done->finished = true;
        }
        done->cv.notify_all();
    }).detach();

    // Once the run is interrupted the close gets less time: a close takes
    // milliseconds, unless the library first flushes what it still holds for
    // a link that stopped forwarding (seconds), which must not hold the end
    // of an interrupted run.
    const auto start = Clock::now();
    std::unique_lock lock(done->mutex);
    // The wait runs in slices of at most 50 ms and recomputes the limit on each pass, so an
    // interrupt that comes mid-wait shortens it. With close_timeout 2.0 and an interrupt at 0.3 s,
    // the limit becomes 0.5 and the wait ends at 0.5 s. If the interrupt comes at 0.8 s, the
    // deadline has already passed and the next pass abandons the close.
    for (;;) {
        const double limit = interrupted() ? std::min(close_timeout, INTERRUPTED_CLOSE_TIMEOUT) : close_timeout;
        const auto deadline = start + to_duration(limit);
        const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
        if (done->cv.wait_until(lock, slice, [&] { return done->finished; })) return;
        // A slice can end before the deadline, or the wait can wake spuriously; both loop again.
        if (Clock::now() < deadline) continue;
        // The close is left running on its thread with the state it owns.
        zenoh::note_abandoned_close();
        log::warning("Zenoh session close timed out after {}s", format_seconds(limit));
        return;
    }
}

// ---- key discovery -----------------------------------------------------------------

namespace {

// Shared by the subscriber callback and the polling thread; the mutex guards every field.
struct DiscoveryState {
    std::mutex mutex;
    std::set<std::string, std::less<>> discovered_keys;
    double last_discovery_time = 0;
    // New keys not yet logged; filled only when verbose, logged by the
    // poller so the callback never waits on the logger.
    std::vector<std::string> unlogged;
};

// Errors from std::exception are only logged, so this can run in the catch-all path without
// replacing the exception being rethrown.
void undeclare_quietly(std::optional<zenoh::Subscriber>& subscriber) {
    if (!subscriber) return;
    try {
        subscriber->undeclare();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (const std::exception& e) {
        log::warning("Warning: Error undeclaring subscriber: {}", term::escape(e.what()));
    }
}

}  // namespace

std::set<std::string> discover_keys(double timeout, const std::optional<fs::path>& config_path, bool verbose,
                                    const std::string& topic_pattern) {
    auto state = std::make_shared<DiscoveryState>();
    const double start_time = now_seconds();
    state->last_discovery_time = start_time;

    // Takes the pending keys under the lock and logs them after releasing it. It returns the key
    // count as of that swap.
    auto key_count = [&] {
        std::vector<std::string> fresh;
        std::size_t n;
        {
            std::lock_guard lock(state->mutex);
            n = state->discovered_keys.size();
            fresh.swap(state->unlogged);
        }
        for (const auto& key : fresh) log::debug(" Discovered key: {}", term::escape(key));
        return n;
    };
    // The callback also stamps new keys; the poller stamps again when it sees the count grow.
    auto stamp_discovery = [&] {
        std::lock_guard lock(state->mutex);
        state->last_discovery_time = now_seconds();
    };

    // The scope is declared before the subscriber, so on every exit the subscriber is undeclared
    // while the session is still open.
    ZenohSessionContext scope(config_path);
    zenoh::Session& session = scope.enter();
    std::optional<zenoh::Subscriber> subscriber;
    try {
        // A repeated key returns at once and does not restamp the time, so only new keys count as
        // discovery.
        subscriber = session.subscribe(topic_pattern, [state, verbose](const zenoh::SampleView& sample) {
            std::lock_guard lock(state->mutex);
            if (state->discovered_keys.contains(sample.key)) return;
            state->discovered_keys.emplace(sample.key);
            state->last_discovery_time = now_seconds();
            if (verbose) state->unlogged.emplace_back(sample.key);
        });
        log::info("Waiting up to {} seconds for key discovery (pattern: '{}')...", format_seconds(timeout),
                  term::escape(topic_pattern));

        sleep_seconds(2.0);  // lets the subscription reach the network
        std::size_t last_count = key_count();
        if (verbose) log::debug("Initial network establishment phase complete. Found {} keys so far.", last_count);

        int stable_count = 0;
        // For example, a timeout of 5 gives a phase of 3.5 s, and 10 gives 4.0. The phase starts
        // after the 2 s settle, so with a timeout of 5 it can run to about 5.5 s, and phase 2 is
        // then skipped.
        const double phase1_duration = std::min(0.7 * timeout, 4.0);
        const double phase1_start = now_seconds();
        if (verbose) log::debug("Entering Phase 1 (active discovery) for up to {:.2f} seconds.", phase1_duration);
        while (now_seconds() - phase1_start < phase1_duration) {
            sleep_seconds(0.1);
            std::size_t current_count = key_count();
            if (current_count > last_count) {
                stamp_discovery();
                last_count = current_count;
                stable_count = 0;
                if (verbose) log::debug(" New key(s) discovered. Total: {}", current_count);
            } else {
                ++stable_count;
            }
            // This needs 16 polls of 0.1 s in a row without growth (about 1.6 s) and at least one
            // key; with no keys, phase 1 always runs to its full length.
            if (current_count > 0 && stable_count > 15) {
                if (verbose) log::debug("Key set stable for >1.5s, exiting Phase 1 early.");
                break;
            }
        }

        // Measured from start_time, so the settle and phase 1 count against the timeout.
        double remaining_time = timeout - (now_seconds() - start_time);
        if (remaining_time > 0) {
            if (verbose) log::debug("Entering Phase 2 (extended wait), remaining time: {:.2f}s", remaining_time);
            bool recent;
            {
                std::lock_guard lock(state->mutex);
                // Recent means a new key came within the last 2 s.
                recent = now_seconds() - state->last_discovery_time < 2.0 && !state->discovered_keys.empty();
            }
            if (recent) {
                // For example, 1.0 s left gives an extra wait of 1.0; 3.0 s left gives 1.5.
                const double extended_wait = std::min(remaining_time, 1.5);
                if (verbose) log::debug("Recent discovery, waiting extra {:.2f}s for late arrivals.", extended_wait);
                sleep_seconds(extended_wait);
                remaining_time -= extended_wait;
            }
            // The remainder is recomputed from the clock on each pass, so oversleeping a slice
            // does not add up.
            while (remaining_time > 0 && now_seconds() - start_time < timeout) {
                sleep_seconds(std::min(0.2, remaining_time));
                remaining_time = timeout - (now_seconds() - start_time);
            }
        }
        if (verbose) log::debug("{}", term::escape("[DEBUG] Discovery phases complete."));
    } catch (...) {
        undeclare_quietly(subscriber);
        throw;
    }
    undeclare_quietly(subscriber);
    key_count();  // logs what arrived since the last poll
    std::set<std::string> result;
    {
        std::lock_guard lock(state->mutex);
        result.insert(state->discovered_keys.begin(), state->discovered_keys.end());
    }
    // Closing before elapsed is measured makes the reported time include the close.
    scope.leave();

    const double elapsed = now_seconds() - start_time;
    log::info("Key discovery finished in {:.2f} seconds. {} key(s) found.", elapsed, result.size());
    return result;
}

std::set<std::string> discover_keys_robust(double timeout, const std::optional<fs::path>& config_path,
                                           int max_retries) {
    std::set<std::string> all_discovered_keys;
    bool any_listened = false;
    std::exception_ptr last_failure;
    // max_retries 2 gives three runs; a negative value gives none and an empty result.
    for (int attempt = 0; attempt <= max_retries; ++attempt) {
        try {
            if (attempt > 0) {
                log::info("Retry attempt {}/{}...", attempt, max_retries);
                sleep_seconds(1.0);
            }
            std::set<std::string> keys = discover_keys(timeout, config_path);
            // Set only when a run returned, even with no keys. After that, a failed run no longer
            // makes the call throw.
            any_listened = true;
            all_discovered_keys.insert(keys.begin(), keys.end());
            // Earlier runs found nothing, so the result is this run's keys.
            if (!keys.empty()) return all_discovered_keys;
        } catch (const zenoh::ConfigRefused&) {
            throw;  // no attempt can read it otherwise
        } catch (const std::exception& e) {
            log::warning("Discovery attempt {} failed: {}", attempt + 1, term::escape(e.what()));
            last_failure = std::current_exception();
        }
    }
    // Nothing heard because nothing could listen is a failure, not a quiet
    // network.
    if (!any_listened && last_failure) {
        log::error("All discovery attempts failed");
        std::rethrow_exception(last_failure);
    }
    return all_discovered_keys;
}

std::vector<std::string> extract_ips_from_locators(const std::vector<std::string>& locators) {
    std::vector<std::string> ips;
    for (const std::string& locator_str : locators) {
        if (!locator_str.starts_with("tcp/") && !locator_str.starts_with("tls/")) continue;
        std::string address = locator_str.substr(4);
        std::size_t close = address.find(']');
        if (address.starts_with("[") && close != std::string::npos)
            ips.push_back(address.substr(1, close - 1));
        else
            ips.push_back(address.substr(0, address.find(':')));
    }
    return ips;
}

// ---- topic rate meter ----------------------------------------------------------------

TopicRateCounters::TopicRateCounters() : last_message_time(std::numeric_limits<double>::quiet_NaN()) {}

// Both updates are relaxed and independent, so a poll may see the new count before the new time,
// or the reverse.
void TopicRateCounters::record(double now) noexcept {
    message_count.fetch_add(1, std::memory_order_relaxed);
    last_message_time.store(now, std::memory_order_relaxed);
}

std::string format_frequency(double frequency) {
    // Strict bounds, first match wins: 10 samples per second show as 10.0.
    static constexpr std::pair<double, int> precision[] = {{0.001, 6}, {0.01, 5}, {0.1, 4}, {1, 3}, {10, 2}};
    int decimals = 1;
    for (const auto& [below, places] : precision) {
        if (frequency < below) {
            decimals = places;
            break;
        }
    }
    return fmt::format("{:.{}f}", frequency, decimals);
}

std::string format_silence(double time_since_last) {
    // For example, 45 gives "45.0s", 90 gives "1.5m" and 7200 gives "2.0h".
    if (time_since_last < 60) return fmt::format("No messages for {:.1f}s", time_since_last);
    if (time_since_last < 3600) return fmt::format("No messages for {:.1f}m", time_since_last / 60);
    return fmt::format("No messages for {:.1f}h", time_since_last / 3600);
}

TopicRateReporter::TopicRateReporter(std::string topic, double window, double start_time)
    : topic_(std::move(topic)), window_(window), last_report_time_(start_time) {}

// Before the first sample, a status comes once 2 s have passed since the last report. After it, a
// status comes once a full window has passed: the count is taken and reset, then divided by the
// time since the last report. For example, 25 samples in 1.02 s give "Frequency: 24.5 Hz". A last
// sample more than 2 s old gives the silence text instead, and its count is reset anyway.
std::optional<std::string> TopicRateReporter::poll(double current_time, TopicRateCounters& counters) {
    std::string status;
    const double last_message_time = counters.last_message_time.load(std::memory_order_relaxed);
    if (std::isnan(last_message_time)) {
        if (current_time - last_report_time_ < no_messages_threshold) return std::nullopt;
        status = fmt::format("No messages received on topic '{}'", topic_);
    } else {
        const double elapsed_time = current_time - last_report_time_;
        if (elapsed_time < window_) return std::nullopt;
        const double frequency =
            static_cast<double>(counters.message_count.exchange(0, std::memory_order_relaxed)) / elapsed_time;
        const double time_since_last = current_time - last_message_time;
        status = time_since_last > no_messages_threshold ? format_silence(time_since_last)
                                                         : "Frequency: " + format_frequency(frequency) + " Hz";
    }
    // Updated even when the status is suppressed below, so the next window starts here.
    last_report_time_ = current_time;
    // An unchanged status is not drawn again; for example, "No messages received" shows once.
    if (status == last_status_) return std::nullopt;
    last_status_ = status;
    return status;
}

namespace {

// On a terminal the status is drawn first with 50 trailing spaces, then without them; elsewhere
// each status becomes its own row.
void draw_status(const std::string& status) {
    auto& out = term::Console::out();
    if (out.is_terminal()) {
        out.rewrite_line(status + std::string(50, ' '));
        out.rewrite_line(status);
    } else {
        out.print_row(status);
    }
}

}  // namespace

// The negated comparison also refuses NaN, since every comparison with NaN is false.
void measure_topic_frequency(const std::string& topic, double window, const std::optional<fs::path>& config_path) {
    // A window of zero or less would divide by zero, a tiny one poll
    // without pause; an endless one would never report.
    if (!(window >= MIN_RATE_WINDOW_SECONDS) || !std::isfinite(window))
        throw ValueError(fmt::format("The window must be a finite number of seconds from {}, not {}",
                                     MIN_RATE_WINDOW_SECONDS, window));
    auto counters = std::make_shared<TopicRateCounters>();
    // The reporter's clock starts before the session opens, so the time spent entering counts
    // toward the first no-message report.
    TopicRateReporter reporter(topic, window, now_seconds());

    ZenohSessionContext scope(config_path);
    zenoh::Session& session = scope.enter();
    // Not undeclared here: the subscription ends with the session, and the
    // callback owns the counters in case the close is abandoned. A refused
    // subscription reaches the caller: nothing would ever be measured.
    session.subscribe_until_close(topic, [counters](const zenoh::SampleView&) { counters->record(now_seconds()); });
    try {
        log::info("Waiting for messages on topic '{}'...", term::escape(topic));
        // Until Ctrl+C, or until the reports can no longer be written.
        while (term::Console::out().write_error() == 0) {
            // Polls at most every 0.1 s. A window of 0.05 polls every 0.05 s; a window of 5 polls
            // every 0.1 s but reports only once 5 s have passed.
            sleep_seconds(std::min(window, 0.1));
            if (auto status = reporter.poll(now_seconds(), *counters)) draw_status(*status);
        }
    } catch (const Interrupted&) {
        // The empty line ends a status drawn in place; a record is one line.
        term::echo("");
        log::info("Stopped monitoring.");
    } catch (const std::exception& e) {
        // Other errors are logged and the call returns; the scope's destructor then closes the
        // session.
        term::echo("");
        log::error("Error monitoring topic: {}", term::escape(e.what()));
    }
}

}  // namespace rovial
