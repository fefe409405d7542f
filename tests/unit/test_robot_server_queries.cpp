/*
 * Exercises the robot-server queries against a programmable peer that answers a heartbeat,
 * firmware-update and version-query key as each test scripts it, and checks the results, exit
 * statuses, timings, queries received and exact log lines. RobotNet brings up the peer and a
 * connected session and waits until the peer answers before any test queries it. The quick retry
 * settings keep time-outs in tenths of a second, so the elapsed-time bounds in the tests add up
 * from the pauses and time-outs the log lines report. The last test runs the peer as its own
 * program through PeerProcess and reads its standard output line by line.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protoc.hpp"
#include "robot_server_peer.hpp"
#include "rovial/errors.hpp"
#include "rovial/robot_server/queries.hpp"
#include "test_support.hpp"
#include "zenoh_fixture.hpp"

using namespace std::chrono_literals;
using robot_server_peer::Outcome;
using robot_server_peer::RobotServerPeer;
using robot_server_peer::error;
using robot_server_peer::reply;
using robot_server_peer::sample;
using robot_server_peer::silence;
using rovial::McuBoardType;
using rovial::QueryRetry;
using rovial::RobotServerTiming;
using rovial::zenoh::Session;
using test_support::CaptureLog;
using test_support::ScopedEnv;

namespace {

// ROBOT serves both as the ROBOT_NAME the code under test reads and as the name expected in the
// printed header; UPDATE and VERSION are the keys the peer is programmed and queried under.
const std::string ROBOT = "kx/zt0123456789-1";
const std::string UPDATE = "update/firmware";
const std::string VERSION = "info/version";

// The robot server's peer listening, and the session under test connected
// to it, with the peer's queryables reachable.
struct RobotNet {
    // Members are built in declaration order, so ROBOT_NAME is set before the peer and session
    // exist, and the listener before the peer and session that use it.
    ScopedEnv robot_name{"ROBOT_NAME", ROBOT};
    zenoh_fixture::Listener net;
    RobotServerPeer peer{net.a, ROBOT};
    Session session = Session::open(net.client_config);

    RobotNet() {
        // Waits up to 20 s for a get on the peer's ready key to return a reply, each try waiting
        // up to 1 s; without this a test's first query could go out before the peer's queryables
        // are reachable.
        EXPECT_TRUE(zenoh_fixture::wait_until(
            [&] {
                auto get = session.get(RobotServerPeer::READY_KEY, std::nullopt, 1s, SIZE_MAX);
                return get.next().has_value();
            },
            20s));
    }
};

// Quick retries: time-outs of tenths of a second and no jitter.
QueryRetry quick(int max_retries, double initial_timeout = 0.2) { return {max_retries, initial_timeout, 0.5, 2.0, 0.0}; }
// The 0.3 here is the heartbeat wait the silence test counts in its 2.3 s; the time-outs and
// pauses of 0.2, 0.4 and 0.5 s that the tests add up come from the values quick passes.
RobotServerTiming quick_timing(int max_retries) { return {0.3, 1, quick(max_retries)}; }

std::string level_and_text(const rovial::log::Record& r) {
    // Records are compared as level name, a space and the message, e.g. "INFO Firmware update for
    // arm MCU successful".
    return std::string(rovial::log::level_name(r.level)) + " " + r.message;
}

std::vector<std::string> log_lines(const CaptureLog& log) {
    std::vector<std::string> lines;
    for (const auto& r : log.records()) lines.push_back(level_and_text(r));
    return lines;
}

std::string update_reply(bool success) {
    // The old and new versions differ in software version, compile time and hashes, so the success
    // test can find each in the printed output and tell which section it sits in.
    return protoc::encode("soc_internal.UpdateReply",
                          std::string("board: ARM\nsuccess: ") + (success ? "true" : "false") +
                              "\nold_version { hardware_version: 3 software_version: 7 compile_time: 1700000000 "
                              "main_hash: \"0ld\" sub_hash: \"s0\" }\n"
                              "new_version { hardware_version: 3 software_version: 8 compile_time: 1700000500 "
                              "main_hash: \"n3w\" sub_hash: \"s1\" }\n");
}

// The image holds a zero byte and a 0xff byte; the escaped packet_bytes checks below show it
// reaches the peer byte for byte.
const std::vector<std::uint8_t> IMAGE = {0x7f, 'E', 'L', 'F', 0x00, 0xff, 0x10};

// The status of the exit request that `body` ends with; -1 when it returns.
int exit_status(const std::function<void()>& body) {
    try {
        body();
    } catch (const rovial::ExitRequest& e) {
        return e.status;
    }
    return -1;
}

// The peer program, started with `args` and its standard output on a pipe.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> args) {
        // Built beside this program, wherever the run shows the build.
        args.insert(args.begin(), (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                                   "rovial_robot_server_peer").string());
        std::vector<char*> argv;
        // argv points into the strings of the by-value args, which outlive the execv call below.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // O_CLOEXEC closes both pipe ends at exec, but the copy dup2 makes on standard output does
        // not carry the flag, so the child keeps the pipe as its output.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            // Reached only if execv fails; _exit leaves the forked copy without running the test's
            // destructors, and 127 marks the failed start.
            _exit(127);
        }
        // The parent drops its write end, so once the child exits read returns 0 and line() gives
        // "" at once instead of waiting out its limit.
        close(out[1]);
        out_ = out[0];
    }
    ~PeerProcess() {
        // A peer not yet stopped is stopped here, so no child outlives the test.
        if (pid_ > 0) stop();
        close(out_);
    }

    // The next line it writes, or "" when none comes within `limit`.
    std::string line(std::chrono::milliseconds limit) {
        // One deadline covers every poll and read of this call, however many partial chunks
        // arrive.
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Whole lines come from the buffer first: after a read of "ready\nquery ..." the first
            // call returns "ready" and keeps the rest for the next call without reading again.
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            // A spent limit, a poll error or no data in time all give "", as does end of file
            // below.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[512];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, n);
        }
    }

    // SIGTERM, then its exit status.
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // A normal exit gives its status; a death by signal gives 128 plus the signal number, e.g.
        // 143 for an unhandled SIGTERM, so the last test's 0 shows the peer exited on its own.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Elapsed seconds as a double, for the lower and upper bounds on how long retries took.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(HeartbeatWait, TrueOnceTheRobotServerBeatsFalseWhenItIsSilent) {
    RobotNet robot;
    auto start = std::chrono::steady_clock::now();
    // No heartbeat is running yet, so both tries time out.
    EXPECT_FALSE(rovial::ensure_connection_established(robot.session, 0.2, 2));
    // Two tries of 0.2 s with 0.5 s between them.
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 5.0);

    start = std::chrono::steady_clock::now();
    // With zero tries the call returns false at once, even with a 5 s time-out.
    EXPECT_FALSE(rovial::ensure_connection_established(robot.session, 5.0, 0));
    EXPECT_LT(seconds_since(start), 0.1);

    robot.peer.start_heartbeat();
    EXPECT_TRUE(rovial::ensure_connection_established(robot.session, 5.0, 3));

    // The key follows ROBOT_NAME at the call: another robot's beat is no beat.
    ScopedEnv other("ROBOT_NAME", "kx/zt9999999999-2");
    // Running after start_heartbeat, this shows the beat alone is not enough when ROBOT_NAME names
    // another robot.
    EXPECT_FALSE(rovial::ensure_connection_established(robot.session, 0.3, 1));
}

TEST(McuUpdate, SuccessSendsTheImageOnceAndPrintsTheVersionsBeforeAndAfter) {
    RobotNet robot;
    robot.peer.start_heartbeat();
    // One reply step answers the update query with a successful UpdateReply.
    robot.peer.program(UPDATE, {reply(sample(update_reply(true)))});
    CaptureLog log;
    // A wide terminal width is set for the printed version table whose contents are searched
    // below.
    ScopedEnv columns("COLUMNS", "200");
    const std::string out = test_support::with_stdio(
        "", [&] { rovial::update_mcu_firmware(IMAGE, McuBoardType::chassis, robot.session, quick_timing(3)); });

    auto received = robot.peer.received(UPDATE);
    // Exactly one query shows success needs no retry, and the check below shows the image went
    // whole in that one query.
    ASSERT_EQ(received.size(), 1u);
    ASSERT_TRUE(received[0]);
    EXPECT_EQ(protoc::decode("soc_internal.UpdateQuery", *received[0]),
              "board: CHASSIS\npacket_bytes: \"\\177ELF\\000\\377\\020\"\n");
    EXPECT_EQ(log_lines(log), (std::vector<std::string>{
                                  "INFO Establishing connection to robot for chassis firmware update...",
                                  "INFO Firmware update for chassis MCU successful",
                              }));
    EXPECT_NE(out.find("Firmware Version Information for Robot: " + ROBOT), std::string::npos) << out;
    // The version before the update must be printed before the version after it, and the new hash
    // only after "after_update".
    auto before = out.find("before_update"), after = out.find("after_update");
    ASSERT_NE(before, std::string::npos) << out;
    ASSERT_NE(after, std::string::npos) << out;
    EXPECT_LT(before, after);
    EXPECT_NE(out.find("0ld"), std::string::npos);
    EXPECT_NE(out.find("1700000500"), std::string::npos);
    EXPECT_GT(out.find("n3w"), after);
}

TEST(McuUpdate, NegativeReplyEndsAtOnceWithStatusOne) {
    RobotNet robot;
    // An empty payload decodes as success false.
    for (const std::string& payload : {update_reply(false), std::string()}) {
        // Each loop programs a successful second reply that must never be used: the count grows by
        // exactly one, so a negative answer ends without a retry although five attempts are
        // allowed.
        robot.peer.program(UPDATE, {reply(sample(payload)), reply(sample(update_reply(true)))});
        const std::size_t before = robot.peer.received(UPDATE).size();
        CaptureLog log;
        EXPECT_EQ(exit_status([&] {
                      rovial::update_mcu_firmware(IMAGE, McuBoardType::arm, robot.session, quick_timing(5));
                  }),
                  1);
        EXPECT_EQ(robot.peer.received(UPDATE).size(), before + 1);
        EXPECT_EQ(log_lines(log), (std::vector<std::string>{
                                      "INFO Establishing connection to robot for arm firmware update...",
                                      "ERROR Firmware update for arm MCU failed",
                                  }));
    }
}

TEST(McuUpdate, SilenceUsesEveryAttemptWithGrowingPausesThenStatusOne) {
    RobotNet robot;
    // With no reply the update uses all three attempts; no heartbeat was started, yet the queries
    // still go out, so a failed heartbeat wait does not stop the update.
    robot.peer.program(UPDATE, {silence()});
    CaptureLog log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exit_status([&] {
                  rovial::update_mcu_firmware(IMAGE, McuBoardType::torso, robot.session, quick_timing(3));
              }),
              1);
    // Heartbeat 0.3; queries 0.2 + 0.4 + 0.5; pauses 0.4 + 0.5.
    EXPECT_GE(seconds_since(start), 2.3);
    EXPECT_EQ(robot.peer.received(UPDATE).size(), 3u);
    EXPECT_EQ(log_lines(log), (std::vector<std::string>{
                                  "INFO Establishing connection to robot for torso firmware update...",
                                  "WARNING Communication error with robot (attempt 1/3)",
                                  "INFO Retrying firmware update (attempt 2/3) after 0.4s...",
                                  "WARNING Communication error with robot (attempt 2/3)",
                                  "INFO Retrying firmware update (attempt 3/3) after 0.5s...",
                                  "ERROR Communication error with robot after 3 attempts",
                              }));
}

TEST(McuUpdate, ErrorRepliesAndMalformedRepliesAreRetriedUntilSuccess) {
    RobotNet robot;
    // The third step answers with a successful sample and then a failing one; the call still
    // returns true, after an error reply and a reply that does not decode were each retried.
    robot.peer.program(UPDATE, {reply(error("flash busy")), reply(sample("\xff\xff\xff")),
                                {{sample(update_reply(true)), sample(update_reply(false))}, false}});
    CaptureLog log;
    test_support::with_stdio("", [&] {
        EXPECT_TRUE(rovial::update_mcu_firmware_with_retry(IMAGE, McuBoardType::arm, robot.session, quick(5)));
    });
    // Three queries show that each failure cost exactly one attempt.
    EXPECT_EQ(robot.peer.received(UPDATE).size(), 3u);
    EXPECT_EQ(log_lines(log),
              (std::vector<std::string>{
                  "WARNING Update attempt 1/5 failed: error reply from the robot server: flash busy",
                  "INFO Retrying firmware update (attempt 2/5) after 0.4s...",
                  "WARNING Update attempt 2/5 failed: the reply is not a valid UpdateReply message",
                  "INFO Retrying firmware update (attempt 3/5) after 0.5s...",
                  "INFO Firmware update for arm MCU successful",
              }));
}

TEST(McuUpdate, ErrorOfTheLastAttemptReachesTheCaller) {
    RobotNet robot;
    robot.peer.program(UPDATE, {reply(error("flash busy"))});
    CaptureLog log;
    // When every attempt ends in an error reply, update_mcu_firmware throws the last error instead
    // of exiting with status 1 as it does on silence.
    EXPECT_THROW(rovial::update_mcu_firmware(IMAGE, McuBoardType::arm, robot.session, quick_timing(2)),
                 rovial::RuntimeError);
    EXPECT_EQ(log_lines(log), (std::vector<std::string>{
                                  "INFO Establishing connection to robot for arm firmware update...",
                                  "WARNING Update attempt 1/2 failed: error reply from the robot server: flash busy",
                                  "INFO Retrying firmware update (attempt 2/2) after 0.4s...",
                                  "ERROR All 2 attempts to update firmware failed",
                              }));

    // No attempt at all: false without a word.
    CaptureLog quiet;
    // Zero attempts send no query and log nothing.
    EXPECT_FALSE(rovial::update_mcu_firmware_with_retry(IMAGE, McuBoardType::arm, robot.session, quick(0)));
    EXPECT_TRUE(quiet.records().empty());
}

TEST(FirmwareVersion, ComponentsComeBackSortedByName) {
    RobotNet robot;
    robot.peer.start_heartbeat();
    // The components are sent out of name order: torso, arm, chassis.
    robot.peer.program(VERSION, {reply(sample(protoc::encode("haskard.SoftwareVersion",
                                                             "firmware_version { key: \"torso\" value { "
                                                             "software_version: 3 } }\n"
                                                             "firmware_version { key: \"arm\" value { "
                                                             "software_version: 1 main_hash: \"a1\" } }\n"
                                                             "firmware_version { key: \"chassis\" value { "
                                                             "software_version: 2 } }\n")))});
    CaptureLog log;
    rovial::VersionInfo versions = rovial::get_firmware_version(robot.session, quick_timing(3));
    std::vector<std::string> names;
    for (const auto& [name, version] : versions) names.push_back(name);
    // The names come back in name order although the reply listed them otherwise.
    EXPECT_EQ(names, (std::vector<std::string>{"arm", "chassis", "torso"}));
    EXPECT_EQ(versions["arm"].main_hash(), "a1");
    EXPECT_EQ(versions["torso"].software_version(), 3);
    auto received = robot.peer.received(VERSION);
    ASSERT_EQ(received.size(), 1u);
    // An empty optional records a query sent with no payload.
    EXPECT_FALSE(received[0]);  // the query carries no payload
    EXPECT_EQ(log_lines(log), (std::vector<std::string>{"INFO Establishing connection to robot..."}));
}

TEST(FirmwareVersion, ErrorAndMalformedRepliesBeforeAValidOneInTheSameAttempt) {
    RobotNet robot;
    const std::string valid =
        protoc::encode("haskard.SoftwareVersion", "firmware_version { key: \"arm\" value { software_version: 9 } }");
    const std::string other =
        protoc::encode("haskard.SoftwareVersion", "firmware_version { key: \"head\" value { software_version: 1 } }");
    // A truncated message, and a component name that is not UTF-8.
    robot.peer.program(VERSION, {{{error("not ready"), sample("\x0a\x05garbage"), sample("\x0a\x03\x0a\x01\xff"),
                                   sample(valid), sample(other)}}});
    CaptureLog log;
    auto versions = rovial::get_firmware_version_with_retry(robot.session, quick(3));
    ASSERT_TRUE(versions);
    // Only the first valid answer is used; the later "head" entry is dropped and no second query
    // is sent.
    ASSERT_EQ(versions->size(), 1u);
    EXPECT_EQ(versions->at("arm").software_version(), 9);
    EXPECT_EQ(robot.peer.received(VERSION).size(), 1u);
    const std::string malformed =
        "WARNING Failed to parse firmware version reply: the payload is not a valid SoftwareVersion message";
    auto lines = log_lines(log);
    // Four lines: the error reply at debug level, one warning per bad payload, and between those
    // warnings the parsing library's own message.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "DEBUG Received error reply on attempt 1: not ready");
    EXPECT_EQ(lines[1], malformed);
    // The library's own complaint goes to the debug log, not to standard error.
    EXPECT_EQ(lines[2].rfind("DEBUG Protocol Buffers: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], malformed);
}

TEST(FirmwareVersion, SilenceAndErrorRepliesUseEveryAttemptAndGiveNone) {
    RobotNet robot;
    robot.peer.program(VERSION, {silence()});
    CaptureLog log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rovial::get_firmware_version_with_retry(robot.session, quick(3)));
    // Queries 0.2 + 0.4 + 0.5; pauses 0.4 + 0.5.
    EXPECT_GE(seconds_since(start), 2.0);
    EXPECT_EQ(log_lines(log), (std::vector<std::string>{
                                  "WARNING No replies received on attempt 1/3",
                                  "WARNING No replies received on attempt 2/3",
                                  "WARNING No replies received on attempt 3/3",
                              }));

    // Two error replies in one step: the empty error text is logged as "Unknown error", and each
    // attempt ends with a count of replies that held no version data.
    robot.peer.program(VERSION, {{{error("busy"), error("")}}});
    CaptureLog errors;
    // After both attempts fail this way, get_firmware_version ends the command with status 1.
    EXPECT_EQ(exit_status([&] { rovial::get_firmware_version(robot.session, quick_timing(2)); }), 1);
    EXPECT_EQ(log_lines(errors), (std::vector<std::string>{
                                     "INFO Establishing connection to robot...",
                                     "DEBUG Received error reply on attempt 1: busy",
                                     "DEBUG Received error reply on attempt 1: Unknown error",
                                     "WARNING Received 2 replies but none contained valid firmware version data",
                                     "DEBUG Received error reply on attempt 2: busy",
                                     "DEBUG Received error reply on attempt 2: Unknown error",
                                     "WARNING Received 2 replies but none contained valid firmware version data",
                                 }));
}

TEST(FirmwareVersion, EmptyVersionMapEndsTheCommandAfterOneQuery) {
    RobotNet robot;
    robot.peer.program(VERSION, {reply(sample(""))});
    // An empty payload decodes as a valid message with no components, so the retrying call returns
    // an empty map after one query.
    auto versions = rovial::get_firmware_version_with_retry(robot.session, quick(3));
    ASSERT_TRUE(versions);
    EXPECT_TRUE(versions->empty());
    // The command treats that empty map as a failure with status 1, again after one query, which
    // makes two in all.
    EXPECT_EQ(exit_status([&] { rovial::get_firmware_version(robot.session, quick_timing(3)); }), 1);
    EXPECT_EQ(robot.peer.received(VERSION).size(), 2u);
}

namespace {

// One encoded entry of a SoftwareVersion: the name and its software version.
std::string version_entry(const std::string& name, int software_version, const std::string& main_hash = "") {
    // Each call serializes a message with a single map entry; concatenating such encodings is
    // parsed by the library as a merge, a later entry for the same name replacing an earlier one.
    haskard::SoftwareVersion message;
    auto& version = (*message.mutable_firmware_version())[name];
    version.set_software_version(software_version);
    version.set_main_hash(main_hash);
    return message.SerializeAsString();
}

}  // namespace

// A version reply is read an entry at a time: whatever its bytes, it gives
// what the decoder of the whole message gives, the judge here; past
// MAX_VERSION_COMPONENTS names, the first ones by name, with a warning.
TEST(FirmwareVersion, AReplyReadAnEntryAtATimeGivesWhatTheWholeMessageGives) {
    RobotNet robot;
    const std::string arm = version_entry("arm", 1), chassis = version_entry("chassis", 2);
    std::string many;
    // 300 entries, c299 down to c000, so the limit of 256 must keep c000 to c255 even though they
    // arrive last.
    for (int k = 299; k >= 0; --k) many += version_entry(fmt::format("c{:03}", k), k);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a name twice: the later one", arm + chassis + version_entry("arm", 7)},
        {"fields the schema lacks, and the map's number with another wire type",
         "\x10\x05" + arm + "\x1a\x02hi" + std::string("\x08\x07") + chassis},
        {"a group", "\x13\x18\x01\x14" + arm},
        {"no entry", ""},
        {"a zero tag at the end", arm + std::string(1, '\0')},
        {"a length cut short", arm + "\x0a\x80"},
        {"an entry longer than the reply", arm + "\x0a\x05\x0a\x01x"},
        {"a group that never ends", arm + "\x13"},
        {"an end of group alone", arm + "\x0c"},
        {"more names than are shown", many},
    };
    for (const auto& [what, payload] : cases) {
        SCOPED_TRACE(what);
        robot.peer.program(VERSION, {reply(sample(payload))});
        CaptureLog log;
        auto versions = rovial::get_firmware_version_with_retry(robot.session, quick(1));
        haskard::SoftwareVersion whole;
        // The library's parse of the whole payload decides the expected outcome: where it fails,
        // the reply must give nothing and log the malformed-reply warning.
        if (!whole.ParseFromString(payload)) {
            EXPECT_FALSE(versions);
            EXPECT_EQ(log_lines(log).at(0),
                      "WARNING Failed to parse firmware version reply: the payload is not a valid SoftwareVersion "
                      "message");
            continue;
        }
        ASSERT_TRUE(versions);
        rovial::VersionInfo expected(whole.firmware_version().begin(), whole.firmware_version().end());
        const bool cut = expected.size() > rovial::MAX_VERSION_COMPONENTS;
        while (expected.size() > rovial::MAX_VERSION_COMPONENTS) expected.erase(std::prev(expected.end()));
        ASSERT_EQ(versions->size(), expected.size());
        for (const auto& [name, version] : expected) {
            ASSERT_TRUE(versions->contains(name)) << name;
            // Each entry is compared by its serialized form, so a field that differs anywhere
            // fails the case.
            EXPECT_EQ(versions->at(name).SerializeAsString(), version.SerializeAsString()) << name;
        }
        // The warning about too many components is the only line allowed, and only in the case
        // that passes the limit.
        EXPECT_EQ(log_lines(log), cut ? std::vector<std::string>{"WARNING The robot server reported more than 256 "
                                                                 "components; only the first 256 by name are shown"}
                                      : std::vector<std::string>{});
    }
}

// A text of a reply is cut where it enters, at a character, with the mark
// that answers from the SoC carry.
TEST(FirmwareVersion, TextsOfAReplyAreCutWhereTheyEnter) {
    RobotNet robot;
    std::string long_text;
    while (long_text.size() < 70000) long_text += "\xc3\xa9";  // "é"
    // The cut at 65536 bytes falls between characters, keeping 32768 of them, and the mark is
    // appended after it.
    const std::string cut = std::string(long_text, 0, 65536) + "… [answer cut at 64 KiB]";
    robot.peer.program(VERSION, {reply(sample(version_entry(long_text, 1, long_text) + version_entry("arm", 2, "a1")))});
    auto versions = rovial::get_firmware_version_with_retry(robot.session, quick(1));
    ASSERT_TRUE(versions);
    ASSERT_EQ(versions->size(), 2u);
    EXPECT_EQ(versions->at("arm").main_hash(), "a1");
    ASSERT_TRUE(versions->contains(cut));
    // Both the component name and its main_hash are cut to the same text, while the short arm
    // entry is untouched.
    EXPECT_EQ(versions->at(cut).main_hash(), cut);
}

TEST(FirmwareVersion, QueryThatCannotBeIssuedFailsEveryAttemptAndThrowsTheLastError) {
    RobotNet robot;
    ScopedEnv empty_name("ROBOT_NAME", "");  // "/info/version" is no key expression
    CaptureLog log;
    // The query cannot be issued at all, so each attempt throws; both attempts are logged, and the
    // last error reaches the caller.
    EXPECT_THROW(rovial::get_firmware_version_with_retry(robot.session, quick(2)), rovial::zenoh::Error);
    auto lines = log_lines(log);
    ASSERT_EQ(lines.size(), 3u);
    // Only the start of each line is checked; the rest is the library's error text.
    EXPECT_EQ(lines[0].rfind("ERROR Exception during firmware version query attempt 1: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("ERROR Exception during firmware version query attempt 2: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "ERROR All 2 attempts to get firmware version failed");
}

TEST(RobotServerPeerProgram, BeatsAnswersAsProgrammedAndRecordsTheQueries) {
    ScopedEnv robot_name("ROBOT_NAME", ROBOT);
    test_support::TempDir dir;
    const int port = zenoh_fixture::free_port();
    const auto peer_config = zenoh_fixture::write_config(dir.path, "peer", port);
    const auto reply_file = dir.path / "reply.bin";
    std::ofstream(reply_file, std::ios::binary) << update_reply(true);
    // The peer beats every 50 ms, answers its first update query with the error "busy" and its
    // second with the encoded reply in reply_file, and writes what it receives to dir.
    PeerProcess peer({"--config", peer_config.string(), "--heartbeat-ms", "50", "--update", "err:busy+none", "--update",
                      "file:" + reply_file.string(), "--record-dir", dir.path.string()});
    // The peer prints "ready" before anything else; nothing is queried until it does.
    ASSERT_EQ(peer.line(20s), "ready");

    Session session = Session::open(zenoh_fixture::write_config(dir.path, "client", 0, {port}));
    // As in RobotNet, waits until the peer's queryables answer before the heartbeat check and the
    // update.
    ASSERT_TRUE(zenoh_fixture::wait_until(
        [&] { return session.get(RobotServerPeer::READY_KEY, std::nullopt, 1s, SIZE_MAX).next().has_value(); }, 20s));
    EXPECT_TRUE(rovial::ensure_connection_established(session, 5.0, 1));
    CaptureLog log;
    test_support::with_stdio("", [&] {
        EXPECT_TRUE(rovial::update_mcu_firmware_with_retry(IMAGE, McuBoardType::arm, session, quick(3)));
    });
    EXPECT_EQ(log_lines(log), (std::vector<std::string>{
                                  "WARNING Update attempt 1/3 failed: error reply from the robot server: busy",
                                  "INFO Retrying firmware update (attempt 2/3) after 0.4s...",
                                  "INFO Firmware update for arm MCU successful",
                              }));
    // The peer reports each update query on its standard output, numbering them 1 and 2.
    EXPECT_EQ(peer.line(5s), "query update/firmware 1 11");
    EXPECT_EQ(peer.line(5s), "query update/firmware 2 11");
    // The second recorded query is the one that succeeded; it must carry the same board and image
    // as the first.
    std::ifstream recorded(dir.path / "update-firmware-2.bin", std::ios::binary);
    EXPECT_EQ(protoc::decode("soc_internal.UpdateQuery", std::string(std::istreambuf_iterator<char>(recorded), {})),
              "board: ARM\npacket_bytes: \"\\177ELF\\000\\377\\020\"\n");
    // The session is closed before the peer is stopped; SIGTERM must end the peer with exit status
    // 0, after which it prints "bye".
    session.close();
    EXPECT_EQ(peer.stop(), 0);
    EXPECT_EQ(peer.line(5s), "bye");
}
