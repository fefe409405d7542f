#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "rovial/console/prompt.hpp"
#include "rovial/console/console.hpp"
#include "test_support.hpp"

using namespace rovial;

using test_support::drain;
using test_support::with_stdio;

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
        {"a\n", [] { prompt::hidden("h", true, "set H"); }, "No terminal to ask \"h\"; set H"},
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
