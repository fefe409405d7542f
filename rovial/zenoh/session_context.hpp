#pragma once

// The scoped Zenoh session every Zenoh user of rovial works in, key
// discovery and the topic rate meter.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rovial/zenoh/session.hpp"

namespace rovial {

// The scope of one Zenoh session:
//
//     ZenohSessionContext scope(config_path);
//     zenoh::Session& session = scope.enter();
//     ...  // the scope's end closes the session, also when an error leaves
//
// Entering takes `config_path` when set and not empty, else the file that
// get_default_zenoh_config_file chooses (it may print and ask), else the
// library's default configuration; opens the session, pauses 0.2 s and
// returns it. Errors of the choice, the load and the open reach the caller;
// Ctrl+C during the pause (inside an InterruptScope) throws Interrupted.
// Leaving closes the session on a background thread and waits at most
// `close_timeout` seconds, or INTERRUPTED_CLOSE_TIMEOUT once the run is
// interrupted; a close still running then is abandoned with the warning
// "Zenoh session close timed out after {the wait}s" (and the process must
// leave with std::_Exit, see zenoh::close_abandoned).
inline constexpr double INTERRUPTED_CLOSE_TIMEOUT = 0.5;

class ZenohSessionContext {
public:
    explicit ZenohSessionContext(std::optional<std::filesystem::path> config_path = std::nullopt,
                                 double close_timeout = 2.0);
    ~ZenohSessionContext();
    ZenohSessionContext(const ZenohSessionContext&) = delete;
    ZenohSessionContext& operator=(const ZenohSessionContext&) = delete;

    zenoh::Session& enter();
    // Runs once; the destructor calls it when the caller did not.
    void leave() noexcept;

    std::optional<std::filesystem::path> config_path;
    double close_timeout;
    // Set once entering succeeded; kept after leaving.
    std::optional<zenoh::Session> session;
    // The close run on the background thread: the library's close unless
    // replaced (tests stand in one that hangs or fails).
    std::function<void(const zenoh::Session&)> close_session;

private:
    void _close_session_with_timeout();
    bool left_ = false;
};

// One discovery run: subscribes to `topic_pattern` inside its own session
// scope, listens for about `timeout` seconds (a fixed 2 s settle, then an
// active phase that ends early once the key set is stable, then a wait to
// the time-out) and returns the distinct keys of the samples that arrived.
// Errors of the scope and of the subscription, and Interrupted, reach the
// caller after the subscriber is undeclared and the session closed.
std::set<std::string> discover_keys(double timeout = 5.0,
                                    const std::optional<std::filesystem::path>& config_path = std::nullopt,
                                    bool verbose = false, const std::string& topic_pattern = "kx/**");

// Up to `max_retries` + 1 runs of discover_keys, stopping at the first that
// finds a key; a failed run is logged and the next one tried. When every
// run failed, the last failure is thrown after "All discovery attempts
// failed" is logged; otherwise the result may be empty. A configuration the
// library refuses (zenoh::ConfigRefused) and Interrupted are not caught.
std::set<std::string> discover_keys_robust(double timeout = 5.0,
                                           const std::optional<std::filesystem::path>& config_path = std::nullopt,
                                           int max_retries = 2);

// The hosts of "tcp/" and "tls/" locators, in order; other schemes skipped.
std::vector<std::string> extract_ips_from_locators(const std::vector<std::string>& locators);

// What the rate meter's subscriber callback and poller share.
struct TopicRateCounters {
    std::atomic<std::uint64_t> message_count{0};
    // Seconds on the steady clock; NaN until the first sample.
    std::atomic<double> last_message_time;

    TopicRateCounters();
    void record(double now) noexcept;
};

// The reporting rules of the rate meter, apart from the clock and the
// screen: one poll at `current_time` gives the status to draw when it
// differs from the one drawn last.
class TopicRateReporter {
public:
    TopicRateReporter(std::string topic, double window, double start_time);
    std::optional<std::string> poll(double current_time, TopicRateCounters& counters);

    static constexpr double no_messages_threshold = 2.0;

private:
    std::string topic_;
    double window_;
    double last_report_time_;
    std::string last_status_;
};

// "Frequency: ..." figures: fewer decimals for higher rates.
std::string format_frequency(double frequency);
// "No messages for ..." with the silence in seconds, minutes or hours.
std::string format_silence(double time_since_last);

// The shortest rate window: the meter polls once per window, and a much
// shorter one would keep a core busy polling.
constexpr double MIN_RATE_WINDOW_SECONDS = 0.01;

// Shows the rate of samples on `topic` on a status line, one report per
// `window` seconds, until Ctrl+C (inside an InterruptScope) or until a write
// to standard output has failed (nobody reads the reports). Errors of the
// scope and a refused subscription reach the caller; Ctrl+C and other
// errors after the subscription are logged and the call returns. A `window`
// that is not a finite number of at least MIN_RATE_WINDOW_SECONDS is
// refused with a ValueError before anything is opened.
void measure_topic_frequency(const std::string& topic, double window = 1.0,
                             const std::optional<std::filesystem::path>& config_path = std::nullopt);

}  // namespace rovial
