/*
 * Unit tests for rovial's Zenoh helpers. They cover the session scope, which opens a session on
 * enter and closes it with a bounded wait on leave; key discovery and its retrying variant;
 * extraction of hosts from locators; and the topic rate meter's formatting and reports. Each test
 * writes its own config into a temporary directory through the zenoh_fixture helpers. Logs are
 * checked through CaptureLog records and durations through the steady clock. Tests that raise
 * SIGINT hold an InterruptScope and call clear_interrupt afterwards, so the interrupt flag stays
 * raised for no later code.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rovial/errors.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/zenoh/session_context.hpp"
#include "test_support.hpp"
#include "zenoh_fixture.hpp"

using namespace std::chrono_literals;
using rovial::ZenohSessionContext;
using rovial::log::Level;
using test_support::CaptureLog;
using zenoh_fixture::Listener;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time in seconds on the monotonic clock, so changes to the system clock cannot move the
// timing bounds the tests assert.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Flattens the captured records, in order, into (level, message) pairs, so a whole log can be
// compared with one EXPECT_EQ.
std::vector<std::pair<Level, std::string>> lines(const CaptureLog& log) {
    std::vector<std::pair<Level, std::string>> out;
    for (const auto& r : log.records()) out.emplace_back(r.level, r.message);
    return out;
}

// Matches whole messages only; a prefix or substring does not count, which is why the " Discovered
// key" checks keep their leading space.
bool logged(const CaptureLog& log, const std::string& text) {
    for (const auto& r : log.records())
        if (r.message == text) return true;
    return false;
}

// A session configuration that talks to nobody.
struct Solo {
    // Declared before config because members initialize in declaration order, so the directory
    // exists when write_config runs.
    test_support::TempDir dir;
    // Listen port 0 with an empty connect list, so the session takes any free port and has no
    // peers.
    std::filesystem::path config = zenoh_fixture::write_config(dir.path, "solo", 0);
};

// Holds a stand-in close until opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // Returns once release has run or once limit has passed, whichever comes first; the predicate
    // form also absorbs spurious wakeups.
    void wait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, limit, [&] { return open; });
    }
    void release() {
        {
            // open is set under the lock, so a waiter checking the predicate cannot miss it
            // between its check and its sleep.
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

}  // namespace

// ---- session scope ---------------------------------------------------------------

TEST(ZenohSessionContext, ExplicitPathSkipsTheLookupAndEnterSettles) {
    Solo solo;
    // The lookup would refuse this file, so reaching it would throw.
    test_support::ScopedEnv env("ZENOH_CONFIG", (solo.dir.path / "missing.json5").string());
    CaptureLog log;
    // The explicit path is used as given, so the ZENOH_CONFIG value pointing at a missing file is
    // never read.
    ZenohSessionContext scope(solo.config);
    double took = 0;
    std::string printed = test_support::with_stdio("", [&] {
        auto start = Clock::now();
        rovial::zenoh::Session& session = scope.enter();
        took = seconds_since(start);
        EXPECT_EQ(&session, &*scope.session);
    });
    // Entering the scope must write nothing to standard output.
    EXPECT_EQ(printed, "");
    // enter waits at least 0.2 s before returning, the settle time the test's name refers to.
    EXPECT_GE(took, 0.2);
    scope.leave();
    EXPECT_TRUE(log.records().empty());  // a close within the time-out logs nothing
    // leave does not reset the optional; the closed session stays stored.
    EXPECT_TRUE(scope.session.has_value());
}

TEST(ZenohSessionContext, LookupErrorReachesTheCallerWithoutASession) {
    Solo solo;
    auto missing = solo.dir.path / "missing.json5";
    test_support::ScopedEnv env("ZENOH_CONFIG", missing.string());
    // With no path the scope looks up ZENOH_CONFIG; a missing file makes enter throw ValueError
    // naming the path, and no session is stored.
    ZenohSessionContext scope;
    try {
        scope.enter();
        ADD_FAILURE() << "entered";
    } catch (const rovial::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid config file specified in ZENOH_CONFIG: " + missing.string() +
                                             ". File does not exist or is not readable.");
    }
    EXPECT_FALSE(scope.session.has_value());
}

// A hanging close is abandoned after the time-out, or sooner once the run
// is interrupted: a link that stopped forwarding would hold its end for the
// whole time-out.
TEST(ZenohSessionContext, HangingCloseIsAbandonedAfterTheTimeout) {
    struct Case {
        double close_timeout;
        bool interrupt;  // Ctrl+C 0.3 s into the wait
        double least, most;
        std::string warning;
    };
    // First case: a 1.0 s time-out without interrupt ends between 1.0 and 1.8 s. Second case: a
    // 5.0 s time-out with Ctrl+C at 0.3 s ends between 0.5 and 1.3 s, and the warning reports
    // 0.5s, the time actually waited, not 5 s.
    for (const Case& c : {Case{1.0, false, 1.0, 1.8, "Zenoh session close timed out after 1.0s"},
                          Case{5.0, true, 0.5, 1.3, "Zenoh session close timed out after 0.5s"}}) {
        SCOPED_TRACE(c.warning);
        Solo solo;
        CaptureLog log;
        // Shared so that the abandoned close, which can outlive this iteration, still owns a live
        // gate.
        auto gate = std::make_shared<Gate>();
        ZenohSessionContext scope(solo.config, c.close_timeout);
        // The replacement close blocks on the gate for up to 30 s, so it hangs past either
        // time-out until release is called.
        scope.close_session = [gate](const rovial::zenoh::Session& s) {
            gate->wait(30s);
            s.close();
        };
        scope.enter();
        rovial::InterruptScope interrupts;
        std::thread ctrl_c([&] {
            std::this_thread::sleep_for(300ms);
            if (c.interrupt) std::raise(SIGINT);
        });
        auto start = Clock::now();
        scope.leave();
        double took = seconds_since(start);
        ctrl_c.join();
        rovial::clear_interrupt();
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.most);
        EXPECT_EQ(lines(log), (std::vector<std::pair<Level, std::string>>{{Level::warning, c.warning}}));
        // close_abandoned reports that a close was left running.
        EXPECT_TRUE(rovial::zenoh::close_abandoned());
        // Lets the abandoned close finish now instead of holding the gate for its full 30 s.
        gate->release();
    }
}

TEST(ZenohSessionContext, FailedCloseIsOnlyAWarning) {
    struct Case {
        std::string error;
        std::vector<std::pair<Level, std::string>> expected;
    };
    // A generic close error is logged as a warning with its text; one with the library's own
    // "close operation timed out" text logs nothing.
    const std::vector<Case> cases = {
        {"link broken", {{Level::warning, "Error while closing Zenoh session: link broken"}}},
        {"Error: close operation timed out after 10s", {}},
    };
    Solo solo;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        CaptureLog log;
        {
            ZenohSessionContext scope(solo.config);
            scope.close_session = [error = c.error](const rovial::zenoh::Session&) {
                throw rovial::zenoh::Error(error);
            };
            scope.enter();
        }
        EXPECT_EQ(lines(log), c.expected);
    }
}

TEST(ZenohSessionContext, ErrorInsideTheScopePassesAfterTheClose) {
    Solo solo;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    try {
        ZenohSessionContext scope(solo.config);
        scope.close_session = [closed](const rovial::zenoh::Session& s) {
            s.close();
            *closed = true;
        };
        scope.enter();
        // Thrown while the scope is alive, so its destructor closes the session before the catch
        // runs; closed is already true there.
        throw std::runtime_error("inside");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "inside");
        EXPECT_TRUE(*closed);
    }
}

// ---- key discovery -----------------------------------------------------------------

TEST(DiscoverKeys, FindsTheLiveKeysUnderThePattern) {
    Listener net;
    // Republishes every 20 ms until destroyed. other/x lies outside the pattern, and the repeated
    // kx/a appears once in the returned set.
    zenoh_fixture::Repeater publisher([&] {
        for (const char* key : {"kx/a", "kx/b/c", "kx/a", "other/x"}) net.a.put(key, "x");
    });
    CaptureLog log;
    auto start = Clock::now();
    std::set<std::string> keys = rovial::discover_keys(1.0, net.client_config, true);
    double took = seconds_since(start);
    EXPECT_EQ(keys, (std::set<std::string>{"kx/a", "kx/b/c"}));
    // The 2 s settle and 0.7 s of active discovery outlast a 1 s budget.
    EXPECT_GE(took, 2.9);
    // Upper bound on the whole discovery, well above the expected 2.9 s.
    EXPECT_LT(took, 6.0);
    EXPECT_TRUE(logged(log, "Waiting up to 1.0 seconds for key discovery (pattern: 'kx/**')..."));
    EXPECT_TRUE(logged(log, " Discovered key: kx/a"));
    EXPECT_TRUE(logged(log, " Discovered key: kx/b/c"));
    EXPECT_TRUE(logged(log, "Entering Phase 1 (active discovery) for up to 0.70 seconds."));
    EXPECT_FALSE(logged(log, " Discovered key: other/x"));
    ASSERT_FALSE(log.records().empty());
    const auto& last = log.records().back();
    EXPECT_EQ(last.level, Level::info);
    EXPECT_TRUE(last.message.starts_with("Key discovery finished in ")) << last.message;
    // The final info line reports the count of distinct keys found, here 2.
    EXPECT_TRUE(last.message.ends_with(" seconds. 2 key(s) found.")) << last.message;
}

TEST(DiscoverKeys, RobustVariantLogsEachFailedAttemptThenThrowsTheLast) {
    Solo solo;
    auto missing = solo.dir.path / "missing.json5";
    CaptureLog log;
    auto start = Clock::now();
    try {
        // Two retries make three attempts: each failure logs a warning, each retry an info line,
        // the end an error, and the last failure is rethrown.
        rovial::discover_keys_robust(3.0, missing, 2);
        ADD_FAILURE() << "every attempt failed, yet no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    }
    EXPECT_LT(seconds_since(start), 4.0);  // two 1 s pauses, no discovery window
    auto got = lines(log);
    ASSERT_EQ(got.size(), 6u);
    const std::vector<std::pair<Level, std::string>> expected = {
        {Level::warning, "Discovery attempt 1 failed: "}, {Level::info, "Retry attempt 1/2..."},
        {Level::warning, "Discovery attempt 2 failed: "}, {Level::info, "Retry attempt 2/2..."},
        {Level::warning, "Discovery attempt 3 failed: "}, {Level::error, "All discovery attempts failed"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i].first, expected[i].first) << i;
        EXPECT_TRUE(got[i].second.starts_with(expected[i].second)) << got[i].second;
    }
    EXPECT_GT(got[0].second.size(), expected[0].second.size());  // the library's reason follows

    CaptureLog none;
    // A negative retry count returns an empty set at once and logs nothing.
    EXPECT_TRUE(rovial::discover_keys_robust(3.0, missing, -1).empty());
    EXPECT_TRUE(none.records().empty());
}

TEST(DiscoverKeys, CtrlCEndsTheRunAndEveryRetry) {
    Solo solo;
    CaptureLog log;
    rovial::InterruptScope scope;
    std::thread ctrl_c([] {
        std::this_thread::sleep_for(700ms);
        std::raise(SIGINT);
    });
    auto start = Clock::now();
    // Ctrl+C at 0.7 s into a 5 s discovery ends it with Interrupted well under 3 s, with no
    // "finished" or "Retry" line logged.
    EXPECT_THROW(rovial::discover_keys_robust(5.0, solo.config, 2), rovial::Interrupted);
    double took = seconds_since(start);
    ctrl_c.join();
    rovial::clear_interrupt();
    EXPECT_LT(took, 3.0);
    for (const auto& r : log.records()) {
        EXPECT_FALSE(r.message.starts_with("Key discovery finished")) << r.message;
        EXPECT_FALSE(r.message.starts_with("Retry attempt")) << r.message;
    }
}

TEST(DiscoverKeys, HostsOfLocators) {
    // The port is dropped, IPv6 brackets are removed, a host without a port is kept whole and udp
    // counts too. The unterminated "tcp/[::1" yields "[", and duplicates stay in input order.
    EXPECT_EQ(rovial::extract_ips_from_locators({"tcp/192.0.2.10:7447", "tls/[fe80::1]:7447", "tcp/host-a",
                                                 "udp/192.0.2.10:7447", "tcp/[::1", "tcp/192.0.2.10:7447"}),
              (std::vector<std::string>{"192.0.2.10", "fe80::1", "host-a", "[", "192.0.2.10"}));
}

// ---- topic rate meter ----------------------------------------------------------------

TEST(TopicRate, FrequencyDecimalsFollowTheRate) {
    // The decimal count falls as the rate grows: six below 0.001, five from 0.001, down to one
    // from 10. 9.999 is still below 10, so it gets two decimals and rounds to "10.00".
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0.000000"}, {0.0005, "0.000500"}, {0.001, "0.00100"}, {0.005, "0.00500"}, {0.05, "0.0500"},
        {0.5, "0.500"},  {5, "5.00"},          {9.999, "10.00"},   {10, "10.0"},      {123.44, "123.4"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(rovial::format_frequency(rate), text) << rate;
}

TEST(TopicRate, SilenceIsShownInSecondsMinutesOrHours) {
    // Below 60 s silence is shown in seconds, then in minutes, from 3600 s in hours. 3599 s is
    // 59.98 minutes, which rounds to "60.0m".
    const std::vector<std::pair<double, std::string>> cases = {
        {2.04, "No messages for 2.0s"}, {59.94, "No messages for 59.9s"}, {60, "No messages for 1.0m"},
        {90, "No messages for 1.5m"},   {3599, "No messages for 60.0m"},  {3600, "No messages for 1.0h"},
    };
    for (const auto& [silence, text] : cases) EXPECT_EQ(rovial::format_silence(silence), text) << silence;
}

TEST(TopicRate, ReportsFollowTheWindowAndTheSilence) {
    // At `at`: `samples` samples arrive (the last at `at`), or, with
    // samples 0, a poll that must draw `draws` ("" for nothing).
    struct Step {
        double at;
        int samples;
        std::string draws;
    };
    struct Case {
        std::string name;
        double window;
        std::vector<Step> steps;
    };
    const std::string none = "No messages received on topic 'kx/t'";
    // "longer silence": 3 samples by 1.0 give 1.00 Hz over the 3 s window at 3.0; at 6.0 the last
    // sample is 5.0 s old, so silence is shown. "first report…": 10 samples between the check at
    // 2.0 and 5.0 give 10/3 = 3.33 Hz. In "steady 50 Hz" the unchanged 50.0 Hz at 6.0 is not drawn
    // again.
    const std::vector<Case> cases = {
        {"nothing published", 3.0, {{1.9, 0, ""}, {2.0, 0, none}, {4.0, 0, ""}, {4.1, 0, ""}}},
        {"steady 50 Hz, drawn once", 3.0,
         {{1.0, 50, ""}, {2.9, 0, ""}, {2.99, 100, ""}, {3.0, 0, "Frequency: 50.0 Hz"}, {5.99, 150, ""},
          {6.0, 0, ""}}},
        {"0.5 Hz", 2.0, {{1.0, 1, ""}, {2.0, 0, "Frequency: 0.500 Hz"}}},
        {"exactly 10 per second", 3.0, {{2.9, 30, ""}, {3.0, 0, "Frequency: 10.0 Hz"}}},
        {"window counted no sample", 1.0,
         {{0.5, 1, ""}, {1.0, 0, "Frequency: 1.00 Hz"}, {2.0, 0, "Frequency: 0.000000 Hz"}}},
        {"2.0 s of silence still shows the rate", 1.0,
         {{0.5, 2, ""}, {1.0, 0, "Frequency: 2.00 Hz"}, {2.5, 0, "Frequency: 0.000000 Hz"}}},
        {"longer silence", 3.0, {{1.0, 3, ""}, {3.0, 0, "Frequency: 1.00 Hz"}, {6.0, 0, "No messages for 5.0s"},
                                 {9.0, 0, "No messages for 8.0s"}}},
        {"first report covers the time since the last check", 3.0,
         {{2.0, 0, none}, {4.5, 10, ""}, {4.9, 0, ""}, {5.0, 0, "Frequency: 3.33 Hz"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rovial::TopicRateCounters counters;
        rovial::TopicRateReporter reporter("kx/t", c.window, 0.0);
        for (const auto& step : c.steps) {
            if (step.samples > 0) {
                // Every sample of a step carries the same timestamp, the step's at.
                for (int i = 0; i < step.samples; ++i) counters.record(step.at);
                continue;
            }
            // An empty optional means the poll drew nothing, compared here as "".
            EXPECT_EQ(reporter.poll(step.at, counters).value_or(""), step.draws) << "at " << step.at;
        }
    }
}

TEST(TopicRate, WindowTooShortToPollIsRefusedBeforeAnythingOpens) {
    // A session opened from this file would fail with the library's error.
    for (double window : {0.0, -1.0, std::nan(""), 1e-9, 0.0099})
        EXPECT_THROW(rovial::measure_topic_frequency("kx/t", window, "/nonexistent/config.json5"), rovial::ValueError)
            << window;
}
