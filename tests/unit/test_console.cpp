#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <termios.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "rovial/console/prompt.hpp"
#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/text.hpp"
#include "sys/thread_budget.hpp"
#include "test_support.hpp"

using namespace rovial;

using test_support::drain;
using test_support::peak_kib;
using test_support::with_stdio;
using test_support::with_thread_budget;

TEST(ConsoleOutput, StatusLineRedrawsOnTerminalAndPrintsLinesOnPipe) {
    unsetenv("NO_COLOR");
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
        term::Console tty(slave);
        EXPECT_TRUE(tty.is_terminal());
        term::StatusLine status(tty);
        status.update("[bold]1.0 Hz[/bold]");
        status.update("2.0 Hz");
    }
    std::string screen = drain(master);
    EXPECT_NE(screen.find("\r\033[2K\033[0m\033[1m1.0 Hz"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\r\033[2K2.0 Hz"), std::string::npos) << screen;

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        term::Console piped(p[1]);
        EXPECT_FALSE(piped.is_terminal());
        term::StatusLine status(piped);
        status.update("[bold]1.0 Hz[/bold]");
        status.update("2.0 Hz");
        term::Table table("T");
        table.add_column("a", "red").add_row({"[green]x[/green]"});
        term::print(piped, table);
        term::Spinner spinner(piped, "working");
        term::ProgressBar bar(piped, "download", 100);
        bar.advance(50);
    }
    close(p[1]);
    std::string text = drain(p[0]);
    close(p[0]);
    EXPECT_EQ(text.find('\033'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, 14), "1.0 Hz\n2.0 Hz\n");
    EXPECT_EQ(text.find("working"), std::string::npos);
    EXPECT_EQ(text.find("download"), std::string::npos);

    setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(term::Console(slave).is_terminal());
    unsetenv("NO_COLOR");
    close(master);
    close(slave);
}

TEST(Prompts, IntegerAsksAgainUntilANumber) {
    long long value = 0;
    std::string out = with_stdio("abc\n\n7\n", [&] { value = prompt::integer("Pick"); });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(out, "Pick: Error: 'abc' is not a valid integer.\nPick: Error: '' is not a valid integer.\nPick: ");
}

TEST(Prompts, ConfirmTakesDefaultOnEmptyAnswer) {
    struct Case {
        const char* input;
        bool default_answer;
        bool expected;
    };
    for (const Case& c : {Case{"\n", true, true}, Case{"\n", false, false}, Case{"y\n", false, true},
                          Case{"NO\n", true, false}, Case{"maybe\nyes\n", false, true}}) {
        bool answer = !c.expected;
        with_stdio(c.input, [&] { answer = prompt::confirm("Continue?", c.default_answer); });
        EXPECT_EQ(answer, c.expected) << c.input;
    }
}

TEST(Prompts, TextAndHiddenReadPipedLines) {
    std::string name, secret;
    std::string out = with_stdio("\nsecret\n", [&] {
        name = prompt::text("Name", std::string("robot"));
        secret = prompt::hidden("Password");
    });
    EXPECT_EQ(name, "robot");
    EXPECT_EQ(secret, "secret");
    EXPECT_EQ(out, "Name [robot]: Password: ");
}

TEST(Prompts, HiddenConfirmationRepeatsUntilEqual) {
    std::string secret;
    std::string out = with_stdio("a\nb\nc\nc\n", [&] { secret = prompt::hidden("Password", true); });
    EXPECT_EQ(secret, "c");
    EXPECT_NE(out.find("Error: The two entered values do not match."), std::string::npos);
}

TEST(Prompts, EndOfInputWithoutTerminalNamesTheQuestionAndTheWayAround) {
    struct Case {
        std::string input;
        std::function<void()> ask;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"", [] { prompt::integer("n", 3, "give it with --n"); }, "No terminal to ask \"n\"; give it with --n"},
        {"", [] { prompt::confirm("c?"); }, "No terminal to ask \"c?\"; answer y or n on standard input"},
        {"", [] { prompt::text("t"); }, "No terminal to ask \"t\"; give the answer on standard input"},
        {"", [] { prompt::hidden("h", true, "set H"); }, "No terminal to ask \"h\"; set H"},
        // The repeat is a question of its own.
        {"a\n", [] { prompt::hidden("h", true, "set H"); }, "No terminal to ask \"Repeat for confirmation\"; set H"},
        // Invalid answers then end of input: still ends.
        {"x\ny\n", [] { prompt::integer("n"); }, "No terminal to ask \"n\"; give the answer on standard input"},
    };
    for (const auto& c : cases) EXPECT_EQ(test_support::unanswered_line(c.input, c.ask), c.line);
}

TEST(Prompts, EndOfInputOnATerminalAborts) {
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int saved_in = dup(STDIN_FILENO);
    dup2(slave, STDIN_FILENO);
    ASSERT_EQ(::write(master, "\x04", 1), 1);  // Ctrl+D
    EXPECT_THROW(prompt::text("t"), prompt::EndOfInput);
    dup2(saved_in, STDIN_FILENO);
    close(saved_in);
    close(slave);
    close(master);
}

namespace {

// Text from outside that a terminal would act on, and what of it stays readable.
struct Hostile {
    std::string text;
    std::string readable;
};

const std::vector<Hostile>& hostile_texts() {
    static const std::vector<Hostile> texts = {
        {"<<\x1b]0;owned\x07>>", "]0;owned"},             // window title
        {"<<\x1b[2J\x1b[Hcleared>>", "[2J[Hcleared"},    // screen clear
        {"<<\x1b[31mred\x1b[0m>>", "[31mred[0m"},
        {"<<\xc2\x9b" "31mcsi>>", "31mcsi"},              // C1 CSI as a character
        {"<<\x9b" "31mlone>>", "\xEF\xBF\xBD" "31mlone"},  // C1 CSI as a lone byte
        {"<<\xc3\x1b[31mhid>>", "\xEF\xBF\xBD[31mhid"},    // a broken sequence before ESC
        {"<<\xc0\x1b[2Jnext>>", "\xEF\xBF\xBD[2Jnext"},
        {std::string("<<a\rb\bc\x7f\0d>>", 12), "a\\rbcd"},  // a line break shows as its escape
    };
    return texts;
}

// What in `out` a terminal would act on, other than the console's own
// styles ("ESC [ digits m"), line clears ("ESC [2K") and carriage returns
// (when `styled`); invalid UTF-8 counts too. Empty when nothing.
std::string stray_controls(std::string_view out, bool styled) {
    for (std::size_t i = 0; i < out.size();) {
        const std::size_t at = i;
        char32_t cp = decode_utf8(out, i);
        if (cp == INVALID_CODE_POINT) return "invalid UTF-8 at " + std::to_string(at);
        if (cp == '\t' || cp == '\n' || !is_control_character(cp)) continue;
        if (styled && cp == '\r') continue;
        if (styled && cp == 0x1b && i < out.size() && out[i] == '[') {
            std::size_t end = out.find_first_not_of("0123456789;", i + 1);
            if (end != std::string_view::npos && (out[end] == 'm' || out.substr(i, 3) == "[2K")) {
                i = end + 1;
                continue;
            }
        }
        return "control U+" + std::to_string(static_cast<unsigned>(cp)) + " at " + std::to_string(at);
    }
    return {};
}

// Every way the console shows text, each given `text` as its caller's text.
const std::vector<std::pair<std::string, std::function<void(term::Console&, const std::string&)>>>& entries() {
    static const std::vector<std::pair<std::string, std::function<void(term::Console&, const std::string&)>>> all = {
        {"print", [](term::Console& c, const std::string& t) { c.print("[bold]" + t + "[/bold]"); }},
        {"print_plain", [](term::Console& c, const std::string& t) { c.print_plain(t); }},
        {"write", [](term::Console& c, const std::string& t) { c.write(t + "\n"); }},
        {"rewrite_line", [](term::Console& c, const std::string& t) { c.rewrite_line(t); }},
        {"table", [](term::Console& c, const std::string& t) {
             term::Table table(t);
             table.add_column(t, "cyan").add_row({t});
             term::print(c, table);
         }},
        {"panel", [](term::Console& c, const std::string& t) { term::print(c, term::Panel{t, t, "blue"}); }},
        {"status line", [](term::Console& c, const std::string& t) { term::StatusLine(c).update(t); }},
        {"progress label", [](term::Console& c, const std::string& t) {
             term::ProgressBar bar(c, t, 10);
             bar.set(5);
         }},
        {"spinner", [](term::Console& c, const std::string& t) {
             term::Spinner spinner(c, "start");
             spinner.update(t);
             // The spinner draws at least every 80 ms.
             if (c.is_terminal()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
         }},
    };
    return all;
}

}  // namespace

// Whatever text a caller hands the console, only the console's own styles
// and redraws reach a terminal; the readable part of the text stays.
TEST(ConsoleBoundary, OutsideTextNeverReachesTheTerminalAsControls) {
    unsetenv("NO_COLOR");
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    term::Console tty(slave), piped(p[1]);
    ASSERT_TRUE(tty.is_terminal());
    for (const auto& [name, show] : entries()) {
        for (const Hostile& h : hostile_texts()) {
            const std::string label = name + " " + testing::PrintToString(h.text);
            show(tty, h.text);
            std::string screen = drain(master);
            EXPECT_EQ(stray_controls(screen, true), "") << label << testing::PrintToString(screen);
            EXPECT_NE(screen.find(h.readable), std::string::npos) << label << testing::PrintToString(screen);
            show(piped, h.text);
            std::string text = drain(p[0]);
            // Transient lines show nothing off a terminal.
            if (name == "spinner" || name == "progress label" || name == "rewrite_line") {
                EXPECT_EQ(text, "") << label;
                continue;
            }
            EXPECT_EQ(stray_controls(text, false), "") << label << testing::PrintToString(text);
            EXPECT_NE(text.find(h.readable), std::string::npos) << label << testing::PrintToString(text);
        }
    }
    close(p[0]);
    close(p[1]);
    close(master);
    close(slave);
}

// The logger is the same boundary: its console lines and the records every
// sink receives, the SSH log file's included.
TEST(ConsoleBoundary, LogRecordsAreCleanInEverySink) {
    test_support::TempDir dir;
    for (const Hostile& h : hostile_texts()) {
        const std::string label = testing::PrintToString(h.text);
        std::filesystem::remove(dir.path / "rovial_ssh.log");
        std::string shown = with_stdio("", [&] {
            std::vector<std::unique_ptr<log::Sink>> sinks;
            sinks.push_back(std::make_unique<log::ConsoleSink>());
            sinks.push_back(std::make_unique<log::RotatingFileSink>(dir.path.string(), "rovial_ssh.log"));
            log::configure(std::move(sinks));
            log::info("info {}", h.text);
            log::error("error {}", h.text);
        });
        log::configure({});
        std::ifstream in(dir.path / "rovial_ssh.log");
        std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const std::string& out : {shown, file}) {
            EXPECT_EQ(stray_controls(out, false), "") << label << testing::PrintToString(out);
            EXPECT_NE(out.find(h.readable), std::string::npos) << label << testing::PrintToString(out);
        }
        test_support::CaptureLog capture;
        log::warning("{}", h.text);
        EXPECT_EQ(stray_controls(capture.records().at(0).message, false), "") << label;
    }
}

// A value from outside that holds a line feed stays within its row: a
// list row is one line, a table row one line between the borders.
TEST(ConsoleRows, ALineFeedNeverStartsARowOfItsOwn) {
    const std::string forged = "kx/lf/x\n  kx/forged";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    term::Console piped(p[1]);
    piped.print_row("  " + forged);
    EXPECT_EQ(drain(p[0]), "  kx/lf/x\\n  kx/forged\n");
    close(p[0]);
    close(p[1]);

    term::Table table(forged);
    table.add_column(forged).add_column("Status");
    table.add_row({term::escape(forged), "ok"});
    const std::string shown = table.render(false, 200);
    // Title, top border, header, rule, the one row, bottom border.
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = shown.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(shown.substr(start, end - start));
    ASSERT_EQ(lines.size(), 6u) << shown;
    EXPECT_NE(lines[0].find("kx/lf/x\\n  kx/forged"), std::string::npos) << shown;
    EXPECT_NE(lines[2].find("kx/lf/x\\n  kx/forged"), std::string::npos) << shown;
    EXPECT_NE(lines[4].find("kx/lf/x\\n  kx/forged │ ok"), std::string::npos) << shown;
}

// Outside text in a line of markup, or in a log record, escaped or not, shows
// its line breaks as escapes: each line and each record stays one line, on
// the console and in the SSH log file. The Unicode separators end no line on
// a terminal, but do in an editor: only the file shows them as escapes.
TEST(ConsoleRows, ALineBreakInOutsideTextNeverStartsALine) {
    struct Break {
        std::string text, on_console, in_file;
    };
    const std::vector<Break> breaks = {
        {"\n", "\\n", "\\n"},
        {"\r", "\\r", "\\r"},
        {"\v", "\\v", "\\v"},
        {"\f", "\\f", "\\f"},
        {"\xc2\x85", "\\u0085", "\\u0085"},
        {"\xe2\x80\xa8", "\xe2\x80\xa8", "\\u2028"},
        {"\xe2\x80\xa9", "\xe2\x80\xa9", "\\u2029"},
    };
    test_support::TempDir dir;
    for (const auto& [line_break, escaped, in_file] : breaks) {
        SCOPED_TRACE(testing::PrintToString(line_break));
        const std::string tag = "v1.0.0" + line_break + "9. FAKE [red]x\\";
        const std::string tag_shown = "v1.0.0" + escaped + "9. FAKE [red]x\\";
        const std::string answer = "12:00" + line_break + "FAKE | Time Sync | PASS";
        const std::string answer_shown = "12:00" + escaped + "FAKE | Time Sync | PASS";
        const std::string tag_filed = "v1.0.0" + in_file + "9. FAKE [red]x\\";
        const std::string answer_filed = "12:00" + in_file + "FAKE | Time Sync | PASS";

        int p[2];
        ASSERT_EQ(pipe(p), 0);
        term::Console piped(p[1]);
        piped.print("[yellow]Release " + term::escape(tag) + ": ignored[/yellow]");
        piped.print(term::printable_markup(tag));
        EXPECT_EQ(drain(p[0]), "Release " + tag_shown + ": ignored\n" + tag_shown + "\n");
        close(p[0]);
        close(p[1]);

        std::filesystem::remove(dir.path / "rovial_ssh.log");
        const std::string shown = with_stdio("", [&] {
            std::vector<std::unique_ptr<log::Sink>> sinks;
            sinks.push_back(std::make_unique<log::ConsoleSink>());
            sinks.push_back(std::make_unique<log::RotatingFileSink>(dir.path.string(), "rovial_ssh.log"));
            log::configure(std::move(sinks));
            log::warning("Release {}: ignored", term::escape(tag));
            log::error("Failed to parse SOC time: {}", answer);
        });
        log::configure({});
        EXPECT_EQ(shown, "Release " + tag_shown + ": ignored\nFailed to parse SOC time: " + answer_shown + "\n");
        std::ifstream in(dir.path / "rovial_ssh.log");
        std::vector<std::string> records;
        for (std::string line; std::getline(in, line);) records.push_back(line);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_TRUE(records[0].ends_with(" | WARNING | Release " + tag_filed + ": ignored")) << records[0];
        EXPECT_TRUE(records[1].ends_with(" | ERROR | Failed to parse SOC time: " + answer_filed)) << records[1];
    }
}

// A tool's output of several lines is logged line by line, each literally.
TEST(ConsoleRows, OutputOfSeveralLinesIsARecordPerLine) {
    test_support::CaptureLog capture;
    log::write_lines(log::Level::error, "● unit [red]failed\n\n  Main PID: 42\r\nlast");
    std::vector<std::string> messages;
    for (const auto& record : capture.records()) messages.push_back(term::render(record.message, false));
    EXPECT_EQ(messages, (std::vector<std::string>{"● unit [red]failed", "  Main PID: 42\\r", "last"}));
}

// A spinner that cannot have its thread leaves the work to go on without it.
TEST(ConsoleOutput, ASpinnerWithoutAThreadIsNoError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
    auto spin = [] {
        int master, slave;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ::_exit(4);
        term::Console tty(slave);
        if (!tty.is_terminal()) ::_exit(5);
        term::Spinner spinner(tty, "working");
        spinner.update("still working");
        spinner.stop();
    };
    EXPECT_EQ(with_thread_budget(0, spin, ""), 0);
    EXPECT_EQ(with_thread_budget(1, spin, ""), 0);
}

// A long text costs the console about what its bytes cost, in a table cell
// as on a line, and a table goes out a piece at a time.
TEST(ConsoleMemory, ALongTextCostsWhatItsBytesCost) {
    const std::string hash(4 << 20, 'f');
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    term::Console sink(null);
    const long before = peak_kib();
    {
        term::Table table("Versions");
        table.add_column("Component", "cyan").add_column("Main Hash").add_column("Sub Hash");
        table.add_row({"arm", hash, "[bold]" + term::escape(hash) + "[/bold]"});
        term::print(sink, table);
        sink.print("[red]" + term::escape(hash) + "[/red]");
    }
    EXPECT_LT(peak_kib() - before, 48 * 1024) << "KiB of peak memory added";
    EXPECT_EQ(sink.write_error(), 0);
    ::close(null);
}

// Printing a table looks at the interrupt between its pieces, as any wait
// does: a run interrupted meanwhile prints no more of it. Measuring its
// cells, before the first piece, looks at it too.
TEST(ConsoleOutput, AnInterruptStopsATableBetweenItsPieces) {
    term::Table table;
    table.add_column("Component").add_column("Hash");
    for (int r = 0; r < 20000; ++r) table.add_row({"c" + std::to_string(r), std::string(40, 'a')});
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    term::Console piped(p[1]);
    {
        InterruptScope scope;
        std::raise(SIGINT);
        EXPECT_THROW(term::print(piped, table), Interrupted);
        std::size_t pieces = 0;
        EXPECT_THROW(table.render_to(false, 80, [&](std::string_view) { ++pieces; }), Interrupted);
        EXPECT_EQ(pieces, 0u);
        clear_interrupt();
    }
    close(p[1]);
    EXPECT_EQ(drain(p[0]), "");
    close(p[0]);
}
