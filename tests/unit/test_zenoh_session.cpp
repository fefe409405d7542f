#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rovial/sys/interrupt.hpp"
#include "rovial/zenoh/session.hpp"
#include "zenoh_fixture.hpp"

// After the C++ header, whose forward declarations the C names would hide.
#include <rovial_zenoh.h>

using namespace std::chrono_literals;
using rovial::zenoh::Bytes;
using rovial::zenoh::Session;
using rovial::zenoh::Query;
using rovial::zenoh::SampleView;
using zenoh_fixture::Listener;
using zenoh_fixture::wait_until;

namespace {

// Samples seen by a subscriber; owned by its callback through a shared_ptr.
struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> samples;
    std::size_t size() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
};

rovial::zenoh::SampleCallback keep_into(const std::shared_ptr<Seen>& seen) {
    return [seen](const SampleView& s) {
        std::lock_guard lock(seen->mutex);
        seen->samples.emplace_back(std::string(s.key), std::string(s.payload.begin(), s.payload.end()));
    };
}

struct Connected : Listener {
    Session b = Session::open(client_config);
    Connected() { EXPECT_TRUE(wait_until([&] { return b.connected_count() > 0; }, 10s)); }
};

// A reply as kept: its views last only until the next poll.
struct Got {
    bool is_error = false;
    bool too_large = false;
    std::string key;
    std::string payload;
    std::size_t size = 0;
};

std::vector<Got> all_replies(rovial::zenoh::Get& get) {
    std::vector<Got> replies;
    for (int i = 0; i < 100; ++i) {
        auto reply = get.next();
        if (!reply) break;
        replies.push_back({reply->is_error, reply->too_large, std::string(reply->key),
                           std::string(reply->payload_text()), reply->size});
    }
    return replies;
}

}  // namespace

TEST(ZenohFixture, ParallelTestsGetPortsOfTheirOwnThatTheKernelNeverPicks) {
    // The kernel's range for sockets that name no port (a bind to port 0,
    // a connection's source port).
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    ASSERT_GT(high, 0);
    std::set<int> mine;
    for (int i = 0; i < 32; ++i) mine.insert(zenoh_fixture::free_port());
    ASSERT_EQ(mine.size(), 32u);
    for (int port : mine) EXPECT_TRUE(port < low || port > high) << port;

    // Every other port claimed already, by a helper of any language: eight
    // threads at once get exactly these, then there is none left.
    test_support::TempDir run;
    std::filesystem::create_directory(run.path / "ports");
    for (int port = zenoh_fixture::TEST_PORT_FIRST; port <= zenoh_fixture::TEST_PORT_LAST; ++port)
        if (!mine.count(port)) std::ofstream(run.path / "ports" / std::to_string(port));
    test_support::ScopedEnv in_run("ROVIAL_TEST_RUN_DIR", run.path.string());
    std::mutex mutex;
    std::multiset<int> given;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                int port = zenoh_fixture::free_port();
                std::lock_guard lock(mutex);
                given.insert(port);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(given, std::multiset<int>(mine.begin(), mine.end()));
    EXPECT_THROW(zenoh_fixture::free_port(), std::runtime_error);
}

TEST(ZenohSession, SubscriberGetsMatchingSamplesFromThePeer) {
    Connected net;
    auto seen = std::make_shared<Seen>();
    auto subscriber = net.b.subscribe("kx/**", keep_into(seen));
    // Samples on one link arrive in order, so once kx/a/b is seen an
    // other/x sent before it would have been seen too.
    EXPECT_TRUE(wait_until(
        [&] {
            net.a.put("other/x", "no");
            net.a.put("kx/a/b", "payload");
            return seen->size() > 0;
        },
        10s));
    std::lock_guard lock(seen->mutex);
    ASSERT_FALSE(seen->samples.empty());
    for (const auto& [key, payload] : seen->samples) {
        EXPECT_EQ(key, "kx/a/b");
        EXPECT_EQ(payload, "payload");
    }
}

TEST(ZenohSession, NoCallbackRunsAfterUndeclareAndTheCallbackIsReleased) {
    Connected net;
    auto seen = std::make_shared<Seen>();
    auto subscriber = net.b.subscribe("kx/u", keep_into(seen));
    zenoh_fixture::Repeater publisher([&] { net.a.put("kx/u", "x"); });
    ASSERT_TRUE(wait_until([&] { return seen->size() > 0; }, 10s));
    subscriber.undeclare();
    EXPECT_EQ(seen.use_count(), 1);  // the callback and its copy of `seen` are gone
    std::size_t after = seen->size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen->size(), after);
    EXPECT_FALSE(subscriber);
}

TEST(ZenohSession, SubscriptionLeftToTheSessionEndsWithTheClose) {
    Connected net;
    auto seen = std::make_shared<Seen>();
    net.b.subscribe_until_close("kx/k", keep_into(seen));
    ASSERT_TRUE(wait_until(
        [&] {
            net.a.put("kx/k", "x");
            return seen->size() > 0;
        },
        10s));
    EXPECT_EQ(seen.use_count(), 2);
    net.b.close();
    EXPECT_EQ(seen.use_count(), 1);
    net.b.close();  // a second close does nothing
}

TEST(ZenohSession, QueryCarriesItsPayloadAndGetsEveryReplyInOrder) {
    Connected net;
    auto requests = std::make_shared<Seen>();
    auto queryable = net.a.declare_queryable("kx/q/**", [requests](const Query& q) {
        {
            std::lock_guard lock(requests->mutex);
            auto payload = q.payload();
            requests->samples.emplace_back(std::string(q.key()),
                                           payload ? std::string(payload->begin(), payload->end()) : "<none>");
        }
        if (q.key() == "kx/q/quiet") return;  // finishes without a reply
        q.reply("first");
        static const std::uint8_t binary[] = {0, 1};
        q.reply(Bytes(binary, 2), "kx/q/other");
        q.reply_err("went wrong");
        // Over the querier's bound: told by their size alone.
        q.reply(std::string(2000, 'x'));
        q.reply_err(std::string(1500, 'e'));
    });
    const std::string body = "request";
    Bytes payload(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());

    // Declarations travel asynchronously: ask until the queryable answers.
    std::vector<Got> replies;
    ASSERT_TRUE(wait_until(
        [&] {
            auto get = net.b.get("kx/q/*", payload, 2s, 1000);
            replies = all_replies(get);
            return !replies.empty();
        },
        10s));
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_FALSE(replies[0].is_error);
    EXPECT_EQ(replies[0].key, "kx/q/*");  // the query's own key expression
    EXPECT_EQ(replies[0].payload, "first");
    EXPECT_EQ(replies[1].key, "kx/q/other");
    EXPECT_EQ(replies[1].payload, std::string("\0\1", 2));
    EXPECT_TRUE(replies[2].is_error);
    EXPECT_EQ(replies[2].payload, "went wrong");
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(replies[i].too_large);
        EXPECT_EQ(replies[i].size, replies[i].payload.size());
    }
    EXPECT_TRUE(replies[3].too_large && !replies[3].is_error && replies[3].payload.empty() && replies[3].key.empty());
    EXPECT_EQ(replies[3].size, 2000u);
    EXPECT_TRUE(replies[4].too_large && replies[4].is_error && replies[4].payload.empty());
    EXPECT_EQ(replies[4].size, 1500u);

    auto quiet = net.b.get("kx/q/quiet", std::nullopt, 2s, SIZE_MAX);
    EXPECT_TRUE(all_replies(quiet).empty());
    auto empty = net.b.get("kx/q/quiet", Bytes{}, 2s, SIZE_MAX);
    EXPECT_TRUE(all_replies(empty).empty());

    std::lock_guard lock(requests->mutex);
    ASSERT_GE(requests->samples.size(), 3u);
    EXPECT_EQ(requests->samples.front(), (std::pair<std::string, std::string>{"kx/q/*", "request"}));
    auto n = requests->samples.size();
    EXPECT_EQ(requests->samples[n - 2], (std::pair<std::string, std::string>{"kx/q/quiet", "<none>"}));
    EXPECT_EQ(requests->samples[n - 1], (std::pair<std::string, std::string>{"kx/q/quiet", ""}));
}

TEST(ZenohSession, QueryNotFinishedInTimeEndsWithTimeout) {
    Connected net;
    auto release = std::make_shared<std::atomic<bool>>(false);
    // A stand-in that holds the query past the querier's time-out.
    auto queryable = net.a.declare_queryable("kx/slow", [release](const Query& q) {
        for (int i = 0; i < 200 && !*release; ++i) std::this_thread::sleep_for(10ms);
        q.reply("late");
    });
    std::vector<Got> replies;
    ASSERT_TRUE(wait_until(
        [&] {
            auto get = net.b.get("kx/slow", std::nullopt, 300ms, SIZE_MAX);
            replies = all_replies(get);
            return !replies.empty();
        },
        10s));
    *release = true;
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].is_error);
    EXPECT_EQ(replies[0].payload, "Timeout");
}

TEST(ZenohSession, ReplyPollingStopsAtCtrlC) {
    Connected net;
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto queryable = net.a.declare_queryable("kx/held", [release](const Query&) {
        for (int i = 0; i < 200 && !*release; ++i) std::this_thread::sleep_for(10ms);
    });
    rovial::InterruptScope scope;
    auto get = net.b.get("kx/held", std::nullopt, 5s, SIZE_MAX);
    std::raise(SIGINT);
    EXPECT_THROW(get.next(), rovial::Interrupted);
    rovial::clear_interrupt();
    *release = true;
}

TEST(ZenohSession, OpenReportsTheLibrarysErrorForAnUnusableConfiguration) {
    test_support::TempDir dir;
    std::ofstream(dir.path / "config.toml") << "mode = 'peer'\n";
    std::ofstream(dir.path / "bad.json5") << "{ mode: \"peer\", no_such_key: 1 }\n";
    for (auto path : {dir.path / "missing.json5", dir.path / "config.toml", dir.path / "bad.json5"}) {
        SCOPED_TRACE(path.string());
        try {
            Session::open(path);
            ADD_FAILURE() << "opened";
        } catch (const rovial::zenoh::Error& e) {
            EXPECT_STRNE(e.what(), "");
        }
    }
}

TEST(ZenohSession, RefusedSubscriptionThrows) {
    Listener net;
    EXPECT_THROW((void)net.a.subscribe("kx//bad", [](const SampleView&) {}), rovial::zenoh::Error);
}

namespace {

// Leaves this process `free` descriptors, for good: the hard limit too.
void leave_descriptors(rlim_t free) {
    rlim_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    const rlimit limit{open + free, open + free};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
}

// Leaves this process no room for another thread: a user of its own (root
// has no thread limit) that may run no more tasks than this one.
void leave_no_threads() {
    const uid_t uid = 200000 + static_cast<uid_t>(getpid());
    const rlimit limit{1, 1};
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 ||
        setrlimit(RLIMIT_NPROC, &limit) != 0)
        std::_Exit(2);
}

// Opens a session straight through the library's C interface, past the
// checks of Session::open.
std::string raw_open_error(const std::filesystem::path& config) {
    const std::string path = config.string();
    rz_session_t* session = rz_open(path.data(), path.size());
    return session ? "opened" : rz_last_error();
}

std::string session_open_error(const std::filesystem::path& config) {
    try {
        Session::open(config).close();
        return "opened";
    } catch (const rovial::zenoh::Error& e) {
        return e.what();
    }
}

}  // namespace

// Zenoh starts its runtimes with the first session of a process, so each
// case runs in a fresh process. Short of descriptors or threads, that start
// used to panic inside zenoh and abort the process.
TEST(ZenohSessionDeathTest, ShortOfDescriptorsOrThreadsTheOpenFailsWithoutAborting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each case's child runs this body again from its start and ends in
    // _Exit, which removes nothing: the children take the directory that the
    // parent alone makes and removes, named in the environment they inherit.
    static constexpr const char* SHARED_DIR = "ROVIAL_TEST_DEATH_DIR";
    std::optional<test_support::TempDir> own;
    std::optional<test_support::ScopedEnv> shared;
    std::filesystem::path dir;
    if (const char* parents = std::getenv(SHARED_DIR)) {
        dir = parents;
    } else {
        dir = own.emplace().path;
        shared.emplace(SHARED_DIR, dir.string());
        // Readable by the unprivileged user of the thread cases.
        std::filesystem::permissions(dir, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        zenoh_fixture::write_config(dir, "solo", 0);
    }
    const std::filesystem::path config = dir / "solo.json5";
    struct Case {
        std::string name;
        std::function<void()> limit;
        std::function<std::string(const std::filesystem::path&)> open;
        std::string error;  // a regular expression
    };
    std::vector<Case> cases = {
        {"descriptors, session", [] { leave_descriptors(8); }, session_open_error,
         "^Cannot open a Zenoh session: too few file descriptors \\(limit [0-9]+\\)\n"},
        {"threads, library", leave_no_threads, raw_open_error, "^cannot start Zenoh's runtime: [^\n]*thread"},
        {"threads, session", leave_no_threads, session_open_error,
         "^Cannot open a Zenoh session: too few threads \\(limit 1\\)\n"},
    };
    // Fewer than the five runtimes take (about three each), so the
    // shortage meets each of them in turn.
    for (rlim_t free = 1; free <= 12; ++free)
        cases.push_back({"descriptors, library, " + std::to_string(free), [free] { leave_descriptors(free); },
                         raw_open_error, "^cannot start Zenoh's runtime: Failed to init [a-z]+\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                c.limit();
                std::fprintf(stderr, "%s\n", c.open(config).c_str());
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), c.error);
    }
}
