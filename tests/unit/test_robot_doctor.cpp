/*
 * Checks the robot doctor's separate pieces: turning ping output, service state and clock answers
 * into verdicts, shortening and colouring log lines, and building the rows of the diagnostic
 * table. Every check feeds fixed text or numbers straight into a function and compares the result.
 * Results pass from the readers (connectivity_from_ping, service_status_from_output,
 * parse_soc_time with seconds_between, time_sync_verdict) into verdict structs, and from those
 * structs into the row builders checked at the end. Input that cannot be read is expected to throw
 * ValueError.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "rovial/console/console.hpp"
#include "rovial/doctor/diagnostics.hpp"
#include "rovial/doctor/robot_doctor.hpp"
#include "rovial/errors.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/sys/process.hpp"
#include "rovial/sys/text.hpp"

using namespace rovial;

// Latency is in microseconds: a 'time=0.45 ms' reply reads as 450, 'time=850 us' as 850, 'time<1
// ms' takes the bound as 1000, and a summary that counts a reply but shows no time line gives 500.
TEST(DoctorPing, OutputsGiveVerdictAndReplyTime) {
    const std::string sent = "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n";
    struct Case {
        std::optional<std::string> output;
        bool connected;
        std::string message;
        double latency;
    };
    // Failed pings carry latency 0; a reply from another host reporting the destination
    // unreachable and a local 'Network is unreachable' get separate messages, while absent and
    // empty output both read as not responding.
    const std::vector<Case> cases = {
        {"64 bytes from 192.168.50.2: icmp_seq=1 ttl=64 time=0.45 ms\n" + sent, true, "MCU connection OK", 450.0},
        {"64 bytes: time=850 us\n" + sent, true, "MCU connection OK", 850.0},
        {"64 bytes: time<1 ms\n" + sent, true, "MCU connection OK", 1000.0},
        {sent, true, "MCU connection OK", 500.0},
        {"1 packets transmitted, 0 received, 100% packet loss, time 0ms\n", false, "MCU not responding", 0},
        {"From 192.168.50.21 icmp_seq=1 Destination Host Unreachable\n1 packets transmitted, 0 received\n", false,
         "MCU unreachable (network issue)", 0},
        {"ping: connect: Network is unreachable\n", false, "MCU network unreachable", 0},
        {std::nullopt, false, "MCU not responding", 0},
        {"", false, "MCU not responding", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output.value_or("<none>"));
        ConnectivityResult r = connectivity_from_ping(c.output);
        EXPECT_EQ(r.is_connected, c.connected);
        EXPECT_EQ(r.conn_msg, c.message);
        EXPECT_DOUBLE_EQ(r.latency, c.latency);
    }
    // A time value with two decimal points is malformed and is refused with ValueError instead of
    // being read in part.
    EXPECT_THROW(connectivity_from_ping("time=1.2.3 ms\n" + sent), ValueError);
}

// Feeds outputs padded with tens of thousands of characters to check that a number is read by its
// value however many leading zeros it carries, and that a number too large or made only of dots is
// refused with a short message.
TEST(DoctorPing, HostileOutputsAreReadOrRefusedWithoutACrash) {
    const std::string sent = "\n1 packets transmitted, 1 received\n";
    const std::string zeros(60000, '0');
    struct Case {
        std::string output;
        std::optional<double> latency;  // nullopt: refused
    };
    // A run of 60000 zeros leaves the value unchanged: '0...07 us' is 7, '0....5' is 500 even with
    // tabs and a newline before 'ms', and 'time<0...2' with no unit is taken as 2 ms, 2000; 60000
    // '=' signs before the field do not hide it.
    const std::vector<Case> cases = {
        {"time=" + zeros + "7 us" + sent, 7.0},
        {"time=" + zeros + ".5\t\n ms" + sent, 500.0},
        {"time<" + zeros + "2" + sent, 2000.0},
        {std::string(60000, '=') + "time=3 us" + sent, 3.0},
        {"time=" + std::string(60000, '9') + " ms" + sent, std::nullopt},
        {"time=" + std::string(60000, '.') + " ms" + sent, std::nullopt},
    };
    for (const auto& c : cases) {
        // Only the first 12 characters go into the trace, so a failure report stays readable.
        SCOPED_TRACE(c.output.substr(0, 12));
        if (c.latency) {
            EXPECT_DOUBLE_EQ(connectivity_from_ping(c.output).latency, *c.latency);
        } else {
            try {
                connectivity_from_ping(c.output);
                ADD_FAILURE() << "not refused";
            } catch (const ValueError& e) {
                // The refusal's message stays under 100 characters, so the 60000-character number
                // is not echoed back whole.
                EXPECT_LT(std::string(e.what()).size(), 100u);
            }
        }
    }
}

// The trailing newline is cut from the state word before it goes into the message; 'active' counts
// as running, 'failed' does not, and absent or blank output reads as unknown.
TEST(DoctorService, StatesGiveMessages) {
    EXPECT_TRUE(service_status_from_output("active\n").is_running);
    EXPECT_EQ(service_status_from_output("active\n").status_msg, "robot-server is running");
    EXPECT_EQ(service_status_from_output("inactive\n").status_msg, "robot-server service is inactive");
    EXPECT_EQ(service_status_from_output("failed").status_msg, "robot-server service is failed");
    EXPECT_FALSE(service_status_from_output("failed").is_running);
    EXPECT_EQ(service_status_from_output(std::nullopt).status_msg, "robot-server service is unknown");
    EXPECT_EQ(service_status_from_output(" \n").status_msg, "robot-server service is unknown");
    // Terminal controls from the SoC never reach the screen.
    EXPECT_EQ(service_status_from_output("act\x1b[2Jive").status_msg, "robot-server service is act[2Jive");
}

// The verdict stays synced up to 3600 seconds apart; from 3601 on it is unsynced and the message
// names the remote clock instead. Up to 60 seconds the gap is shown in whole seconds (30.4 shows
// as 30), above that in minutes with one decimal (3540 seconds is 59.0).
TEST(DoctorTime, DifferencesGiveVerdicts) {
    struct Case {
        double diff;
        bool synced;
        std::string message;
    };
    const std::vector<Case> cases = {
        {30.4, true, "Time difference: 30 seconds"},
        {60, true, "Time difference: 60 seconds"},
        {61, true, "Time difference: 1.0 minutes"},
        {3540, true, "Time difference: 59.0 minutes"},
        {3600, true, "Time difference: 60.0 minutes"},
        {3601, false, "SOC time: 2026-01-05 10:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diff);
        TimeSyncResult r = time_sync_verdict(c.diff, "2026-01-05 10:00:00");
        EXPECT_EQ(r.is_synced, c.synced);
        EXPECT_EQ(r.time_msg, c.message);
        // The raw difference and the clock text pass through unchanged whatever the verdict.
        EXPECT_DOUBLE_EQ(r.time_diff, c.diff);
        EXPECT_EQ(r.soc_time, "2026-01-05 10:00:00");
    }
}

// With a numeric offset the answer is turned into UTC: '22:40:24 +0000' against 13:40:24 UTC is
// 32400 seconds apart whatever the local offset. Without one, or with 'UTC', '+09' or '0900', the
// answer's wall clock is compared with the local wall clock: at offset -30 minutes that reads
// 13:10:24, so 22:40:24 lies 34200 seconds, nine and a half hours, later.
TEST(DoctorTime, ClockFormsAreReadWithTheirOffsetOrAsWallClocks) {
    using namespace std::chrono;
    // 2026-12-14 13:40:24 UTC, the SoC's clock at 22:40:24 in UTC+9.
    const system_clock::time_point now = sys_days(year(2026) / 12 / 14) + hours(13) + minutes(40) + seconds(24);
    struct Case {
        const char* answer;
        seconds local_offset;
        double apart;
    };
    const std::vector<Case> cases = {
        // With a numeric offset the local zone plays no part.
        {"2026-12-14 22:40:24 +0900", seconds(0), 0},
        {"2026-12-14 22:40:24 +0900", hours(-5), 0},
        {"2026-12-14 22:40:24+0900", hours(3), 0},
        {"2026-12-14 22:40:24 +0900 JST", hours(3), 0},
        {"2026-12-14 10:10:24 -0330", seconds(0), 0},
        {"2026-12-14 22:40:24 +0000", hours(9), 32400},
        // Without one the wall clocks are compared as they read.
        {"2026-12-14 22:40:24", hours(9), 0},
        {"2026-12-14 22:40:24 UTC", hours(9), 0},
        {"2026-12-14 22:40:24 +09", hours(9), 0},
        {"2026-12-14 22:40:24 0900", hours(9), 0},
        {"2026-12-14 22:40:24", seconds(0), 32400},
        {"2026-12-14 22:40:24 UTC", minutes(-30), 34200},
        {"2026-12-14 13:40:24 UTC", seconds(0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        SocTime soc = parse_soc_time(c.answer);
        // wall_clock keeps exactly the first 19 characters, date and time, whatever follows them.
        EXPECT_EQ(soc.wall_clock, std::string_view(c.answer).substr(0, 19));
        EXPECT_DOUBLE_EQ(seconds_between(soc, now, c.local_offset), c.apart);
    }
    // Refused: free text, a clock without seconds, month 13, a day past the end of its month, a
    // 'T' separator and hour 24.
    for (const char* bad : {"Tuesday noon", "2026-01-05 10:00", "2026-13-05 10:00:00 +0000",
                            "2026-02-30 10:00:00 +0000", "2026-01-05T10:00:00 +0000", "2026-01-05 24:00:00"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_soc_time(bad), ValueError);
    }
}

// Stretches the comparison over the whole four-digit year range with the local clock at the epoch;
// the distance comes out without sign, positive for clocks both before and after the local one.
TEST(DoctorTime, ClocksOfAnyFourDigitYearAreComparedInSeconds) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    struct Case {
        const char* answer;
        system_clock::time_point local;
        double seconds;
    };
    // 62167219200 is the distance from the earliest four-digit clock to the epoch and 253402300799
    // from the epoch to the latest. The two 9223372037 cases lie just past 2^63 nanoseconds on
    // either side, beyond what a signed 64-bit nanosecond count holds. An offset of -2359 puts the
    // UTC instant 23 h 59 min, 86340 s, later; the local wall clock five hours ahead moves the two
    // bare answers 18000 s. Fractions of a second on the local side are kept.
    const std::vector<Case> cases = {
        {"0000-01-01 00:00:00 +0000", epoch, 62167219200.0},
        {"1677-09-21 00:12:43 +0000", epoch, 9223372037.0},
        {"2262-04-11 23:47:17 +0000", epoch, 9223372037.0},
        {"9999-12-31 23:59:59 +0000", epoch, 253402300799.0},
        {"9999-12-31 23:59:59 -2359", epoch, 253402300799.0 + 86340},
        // Wall clocks, the local one 5 hours ahead of UTC.
        {"0000-01-01 00:00:00", epoch, 62167219200.0 + 18000},
        {"9999-12-31 23:59:59", epoch, 253402300799.0 - 18000},
        {"1970-01-01 00:00:00 +0000", epoch + milliseconds(500), 0.5},
        {"2026-01-05 10:00:01 +0000", sys_days(year(2026) / 1 / 5) + hours(10) + milliseconds(250), 0.75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Every case uses a local zone five hours ahead, which only the answers without an offset
        // feel.
        EXPECT_DOUBLE_EQ(seconds_between(parse_soc_time(c.answer), c.local, std::chrono::hours(5)), c.seconds);
    }
    // Even the widest possible gap gives the unsynced message naming the remote clock.
    EXPECT_EQ(time_sync_verdict(253402300799.0, "9999-12-31 23:59:59").time_msg, "SOC time: 9999-12-31 23:59:59");
}

// Only lines shaped 'time | LEVEL | file:func:line - message' are rewritten: the location goes,
// the level is padded to 8 characters (a longer one is kept whole) and the text after the first '
// - ' stays as the message, later separators included. A location without a colon leaves the line
// as it was; a location with nothing after it shows '[message]', while an empty text after ' - '
// stays empty.
TEST(DoctorLogLine, FormatShortensOnlyTheKnownShape) {
    struct Case {
        std::string line;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"2026-01-05 10:00:00 | INFO | app.main:run:42 - Server started",
         "2026-01-05 10:00:00 | INFO     | Server started"},
        {"t | CRITICAL | a:b:1 - boom", "t | CRITICAL | boom"},
        {"t | VERYLONGLEVEL | a:b:1 - boom", "t | VERYLONGLEVEL | boom"},
        {"t | INFO | a:b:1 - one | two - three", "t | INFO     | one | two - three"},
        {"t | INFO | nocolon - later: x - y", "t | INFO | nocolon - later: x - y"},
        {"t | INFO | a:b:1", "t | INFO     | [message]"},
        {"t | INFO | a:b:1 - ", "t | INFO     | "},
        {"t | INFO | plain words", "t | INFO | plain words"},
        {"t | INFO", "t | INFO"},
        {"   ", "   "},
        {"", ""},
        {"no separators  ", "no separators  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(RobotDoctor::format_log_line(c.line), c.shown);
    }
}

// The whole line is wrapped in one colour tag: ERROR or CRITICAL red, WARNING yellow, INFO cyan
// (INFORMATION too), DEBUG dim. ERROR in the message makes the line red even after an INFO level,
// and lowercase 'info' gets no tag.
TEST(DoctorLogLine, ColourFollowsTheFirstLevelWordAndKeepsTextLiteral) {
    EXPECT_EQ(RobotDoctor::colorize_log_line("x | ERROR | y"), "[red]x | ERROR | y[/red]");
    EXPECT_EQ(RobotDoctor::colorize_log_line("x | CRITICAL | y"), "[red]x | CRITICAL | y[/red]");
    EXPECT_EQ(RobotDoctor::colorize_log_line("x | INFO | saw ERROR"), "[red]x | INFO | saw ERROR[/red]");
    EXPECT_EQ(RobotDoctor::colorize_log_line("x | WARNING | y"), "[yellow]x | WARNING | y[/yellow]");
    EXPECT_EQ(RobotDoctor::colorize_log_line("x | INFORMATION | y"), "[cyan]x | INFORMATION | y[/cyan]");
    EXPECT_EQ(RobotDoctor::colorize_log_line("x | DEBUG | y"), "[dim]x | DEBUG | y[/dim]");
    EXPECT_EQ(RobotDoctor::colorize_log_line("x | info | y"), "x | info | y");
    // The line's own brackets print as they are; only the colour tags style.
    std::string markup = RobotDoctor::colorize_log_line("t | INFO     | [message] [bold]x[/] \\");
    // Rendered without colour the markup gives back the line byte for byte, so its own brackets
    // and trailing backslash come out as text rather than as tags.
    EXPECT_EQ(term::render(markup, false), "t | INFO     | [message] [bold]x[/] \\");
    // With colour the literal text sits between a reset plus cyan and a closing reset.
    EXPECT_EQ(term::render(markup, true), "\x1b[0m\x1b[36mt | INFO     | [message] [bold]x[/] \\\x1b[0m");
}

// Equal folder names pass and different ones fail; an absent or empty local name warns first,
// naming the remote one or 'none', and only a present local name with no remote one warns about
// the remote side.
TEST(DoctorTable, ZenohRowsCompareBothFolders) {
    using O = std::optional<std::string>;
    struct Case {
        O local, soc;
        std::string_view status;
        std::string details;
    };
    const std::vector<Case> cases = {
        {"robot-a", "robot-a", STATUS_PASS, "Using config: robot-a"},
        {"robot-b", "robot-a", STATUS_FAIL, "Local: robot-b | SOC: robot-a"},
        {std::nullopt, std::nullopt, STATUS_WARNING, "Local config missing (SOC: none)"},
        {"", "robot-a", STATUS_WARNING, "Local config missing (SOC: robot-a)"},
        {"robot-a", std::nullopt, STATUS_WARNING, "SOC config missing (Local: robot-a)"},
        {"[red]x", "[red]x", STATUS_PASS, "Using config: [red]x"},
    };
    for (const auto& c : cases) {
        DiagnosticRow row = zenoh_config_row(c.local, c.soc);
        EXPECT_EQ(row.check, "Zenoh Config");
        EXPECT_EQ(row.status, c.status);
        // Details are markup, so rendering them without colour must give back a name such as
        // '[red]x' as written.
        EXPECT_EQ(term::render(row.details, false), c.details);
    }
}

// Rows take their status from the verdict structs: 449.6 microseconds shows as '450μs', a stopped
// service gets STATUS_STOPPED, and a time check fails when no remote clock was read but only warns
// when one was read and is out of sync.
TEST(DoctorTable, CheckRowsPickTheirStatus) {
    EXPECT_EQ(connectivity_row({true, "MCU connection OK", 449.6}).details, "MCU connection OK (ping: 450μs)");
    EXPECT_EQ(connectivity_row({false, "MCU not responding", 0}).status, STATUS_FAIL);
    EXPECT_EQ(robot_server_row({true, "robot-server is running"}).status, STATUS_PASS);
    EXPECT_EQ(robot_server_row({false, "robot-server service is failed"}).status, STATUS_STOPPED);
    EXPECT_EQ(time_sync_row({true, "Time difference: 3 seconds", 3, "t"}).status, STATUS_PASS);
    EXPECT_EQ(time_sync_row({false, "Failed to retrieve SOC time", 0, std::nullopt}).status, STATUS_FAIL);
    EXPECT_EQ(time_sync_row({false, "SOC time: t", 7200, "t"}).status, STATUS_WARNING);
}

