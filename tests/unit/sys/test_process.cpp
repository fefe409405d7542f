#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/process.hpp"
#include "rovial/sys/text.hpp"
#include "sys_support.hpp"

using namespace rovial;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace fs = std::filesystem;

TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
    auto result = run_process({"printf", "%s|%s", "a;b $(touch x) *", ""}, ProcessOutput::capture);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.stdout_text, "a;b $(touch x) *|");
    EXPECT_EQ(result.stderr_text, "");
}

TEST(RunProcess, CapturesBothStreamsWithoutStalling) {
    // More than a pipe holds on standard error before anything on standard output.
    auto result = run_process({"sh", "-c", "head -c 1000000 /dev/zero >&2; echo out; exit 3"}, ProcessOutput::capture);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.stdout_text, "out\n");
    EXPECT_EQ(result.stderr_text.size(), 1000000u);
}

TEST(RunProcess, FailuresNameTheProgramItsArgumentsAndStatus) {
    try {
        check_process({"sh", "-c", "exit 4", "it's"}, ProcessOutput::capture);
        FAIL() << "no error";
    } catch (const ProcessError& e) {
        EXPECT_STREQ(e.what(), "Command 'sh -c 'exit 4' 'it'\"'\"'s'' returned non-zero exit status 4.");
    }
    try {
        run_process({"rovial-no-such-tool", "x"}, ProcessOutput::inherit);
        FAIL() << "no error";
    } catch (const ProcessError& e) {
        EXPECT_STREQ(e.what(), "No such file or directory: 'rovial-no-such-tool'");
    }
}

TEST(TempDirectory, IsPrivateAndGoesWithItsContentsUnlessReleased) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path.string());
    fs::path gone, kept;
    {
        TempDirectory dir("rovial_x_");
        gone = dir.path();
        EXPECT_EQ(gone.parent_path(), tmp.path);
        EXPECT_TRUE(gone.filename().string().starts_with("rovial_x_"));
        struct stat st {};
        ASSERT_EQ(::stat(gone.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        fs::create_directories(gone / "sub");
        std::ofstream(gone / "sub" / "f") << "data";

        TempDirectory other("rovial_y_");
        kept = other.release();
    }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::is_directory(kept));
}

TEST(WipeFile, OverwritesTheContentBeforeDeleting) {
    TempDir tmp;
    const fs::path file = tmp.path / "key", link = tmp.path / "other-name";
    std::ofstream(file) << "secret key text";
    // A second name for the same data shows what was left on disk.
    ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
    wipe_file(file, 15);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(link), std::string(15, '\0'));
    EXPECT_NO_THROW(wipe_file(file, 15));
}

namespace {

// /proc/<pid>/<name>, or as much of it as was read before the process
// ended: a process that ends after being listed reads as empty (or cut
// short), which matches nothing, instead of failing the test.
std::string proc_text(const std::string& pid, const std::string& name) {
    std::string text;
    const int fd = ::open(("/proc/" + pid + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::string text = proc_text(std::to_string(pid), "stat");
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits up to `seconds` for `path` to hold `lines` lines; returns them.
std::vector<std::string> wait_for_lines(const fs::path& path, std::size_t lines, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::vector<std::string> found;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) found.push_back(line);
        if (found.size() >= lines || std::chrono::steady_clock::now() > end) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

TEST(RunProcess, ASignalEndsTheProgramsWholeGroupWithinTheGrace) {
    // A script that defers the signal to its trap until its own tool ends,
    // and one whose tools ignore it: both end, all their tools with them.
    const std::vector<std::pair<std::string, int>> cases = {
        {"trap 'exit 3' TERM; echo $$ > \"$0\"; sleep 30 & echo $! >> \"$0\"; wait", 3},
        {"trap '' TERM; echo $$ > \"$0\"; sleep 30 & echo $! >> \"$0\"; wait", 128 + SIGKILL},
    };
    for (const auto& [script, status] : cases) {
        SCOPED_TRACE(script);
        TempDir tmp;
        const fs::path pids = tmp.path / "pids", result = tmp.path / "result";
        pid_t runner = ::fork();
        if (runner == 0) {
            InterruptScope scope;
            int code = run_process({"sh", "-c", script, pids.string()}, ProcessOutput::inherit).exit_status;
            std::ofstream(result) << code << ' ' << interrupt_signal() << '\n';
            ::_exit(0);
        }
        auto tools = wait_for_lines(pids, 2, 10);
        ASSERT_EQ(tools.size(), 2u);
        const auto sent = std::chrono::steady_clock::now();
        ::kill(runner, SIGTERM);
        int runner_status = 0;
        for (int k = 0; k < 500 && ::waitpid(runner, &runner_status, WNOHANG) == 0; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        if (alive(runner)) {
            ::kill(runner, SIGKILL);
            ::waitpid(runner, &runner_status, 0);
        }
        EXPECT_LT(seconds, 2.0);
        EXPECT_EQ(wait_for_lines(result, 1, 0).at(0), std::to_string(status) + " " + std::to_string(SIGTERM));
        for (const auto& pid : tools) {
            EXPECT_FALSE(alive(std::stoi(pid))) << "tool " << pid << " left running";
            if (alive(std::stoi(pid))) ::kill(std::stoi(pid), SIGKILL);
        }
    }
}

namespace {

// The fields of /proc/<pid>/stat after the command name: state, parent,
// group, session, terminal, the terminal's foreground group, ...
std::vector<std::string> stat_fields(const std::string& pid) {
    std::string text = proc_text(pid, "stat");
    std::vector<std::string> fields;
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// Waits up to 10 s for `ready`.
bool eventually(const std::function<bool()>& ready) {
    for (int k = 0; k < 1000; ++k) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(RunProcess, AProgramGetsTheTerminalAndCtrlZOrCtrlCTypedThereReachTheRunToo) {
    int master = -1;
    pid_t runner = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        // A shell with job control, as on an operator's terminal: the job
        // is a process group of its own, in the foreground.
        for (int signal : {SIGINT, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(signal, SIG_IGN);
        pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
            for (int signal : {SIGINT, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(signal, SIG_DFL);
            InterruptScope scope;
            auto read = run_process({"sh", "-c", "read line < /dev/tty; echo \"read $line\""}, ProcessOutput::capture);
            const bool foreground_back = ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
            auto typed = run_process({"sleep", "30"}, ProcessOutput::capture);
            const int typed_signal = interrupt_signal();
            clear_interrupt();
            // A script that takes Ctrl+C for a normal end (its own tool
            // ignores it): the run is interrupted all the same, and the tool
            // goes with the group.
            auto trapped = run_process({"sh", "-c", "trap 'exit 0' INT; sleep 30 & wait"},
                                       ProcessOutput::inherit);
            std::printf("result %s|%d|%d|%d|%d|%d\n", std::string(strip_whitespace(read.stdout_text)).c_str(),
                        foreground_back, typed.exit_status, typed_signal, trapped.exit_status, interrupt_signal());
            std::fflush(stdout);
            ::_exit(0);
        }
        ::setpgid(job, job);
        int status = 0;
        while (::waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status)) {
            ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
            std::printf("job stopped\n");
            std::fflush(stdout);
            ::tcsetpgrp(STDIN_FILENO, job);  // fg
            ::kill(-job, SIGCONT);
        }
        ::_exit(0);
    }
    std::string screen;
    auto read_until = [&](std::string_view text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (screen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd pfd{master, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            screen.append(buf, static_cast<std::size_t>(n));
        }
        return screen.find(text) != std::string::npos;
    };
    // The first program waits at the terminal (stopped, were it not in the
    // foreground), the second until Ctrl+C.
    ASSERT_EQ(::write(master, "typed\n", 6), 6);
    // Every process below `pid`, children first.
    std::function<std::vector<std::string>(const std::string&)> descendants = [&](const std::string& pid) {
        std::vector<std::string> found;
        std::istringstream children(proc_text(pid, fmt::format("task/{}/children", pid)));
        for (std::string child; children >> child;) {
            found.push_back(child);
            for (auto& grandchild : descendants(child)) found.push_back(grandchild);
        }
        return found;
    };
    std::set<std::string> seen_sleeps;
    auto new_sleep_in_foreground = [&] {
        for (const auto& pid : descendants(std::to_string(runner))) {
            if (seen_sleeps.count(pid) || strip_whitespace(proc_text(pid, "comm")) != "sleep") continue;
            auto fields = stat_fields(pid);
            if (fields.size() > 5 && fields[0] == "S" && fields[5] == fields[2]) {
                seen_sleeps.insert(pid);
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(eventually(new_sleep_in_foreground)) << screen;
    // Ctrl+Z stops the program and the run with it, as the shell expects of
    // a job; continued by the shell, the run gives the terminal back to the
    // program.
    ASSERT_EQ(::write(master, "\x1a", 1), 1);
    EXPECT_TRUE(read_until("job stopped")) << screen;
    seen_sleeps.clear();
    ASSERT_TRUE(eventually(new_sleep_in_foreground)) << screen;
    ASSERT_EQ(::write(master, "\x03", 1), 1);
    ASSERT_TRUE(eventually(new_sleep_in_foreground)) << screen;
    ASSERT_EQ(::write(master, "\x03", 1), 1);
    read_until("the end of the run");  // up to the closed terminal, or 10 s
    int status = 0;
    for (int k = 0; k < 500 && ::waitpid(runner, &status, WNOHANG) == 0; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(runner, &status, WNOHANG) == 0) {
        ::kill(runner, SIGKILL);
        ::waitpid(runner, &status, 0);
    }
    ::close(master);
    EXPECT_NE(screen.find("result read typed|1|130|2|0|2"), std::string::npos) << screen;
    for (const auto& pid : seen_sleeps) {
        EXPECT_FALSE(alive(std::stoi(pid))) << "tool " << pid << " left running";
        if (alive(std::stoi(pid))) ::kill(std::stoi(pid), SIGKILL);
    }
}

TEST(MemoryFile, AProgramReadsItByName) {
    MemoryFile file("temp_key", "key text", 0600);
    // The mode is the key's own: ssh refuses a key file that others may read.
    auto read = run_process({"sh", "-c", "stat -L -c %a \"$0\" && cat \"$0\"", file.path()}, ProcessOutput::capture);
    EXPECT_EQ(read.exit_status, 0) << read.stderr_text;
    EXPECT_EQ(read.stdout_text, "600\nkey text");
}

TEST(RunProcess, ARunKilledMeanwhileTakesItsProgramsAndTemporaryDirectoriesWithIt) {
    TempDir tmp;
    const fs::path temp_root = tmp.path / "tmp", pids = tmp.path / "pids";
    fs::create_directory(temp_root);
    ScopedEnv tmpdir("TMPDIR", temp_root.string());
    pid_t runner = ::fork();
    if (runner == 0) {
        TempDirectory dir("rovial_key_copy_");
        std::ofstream(dir.path() / "temp_key.pub") << "public";
        // A script that ignores SIGTERM, and its own tool.
        run_process({"sh", "-c", "trap '' TERM; echo $$ > \"$0\"; sleep 30 & echo $! >> \"$0\"; wait", pids.string()},
                    ProcessOutput::inherit);
        ::_exit(0);
    }
    auto tools = wait_for_lines(pids, 2, 10);
    ASSERT_EQ(tools.size(), 2u);
    ASSERT_FALSE(fs::is_empty(temp_root));
    ::kill(runner, SIGKILL);
    ::waitpid(runner, nullptr, 0);
    auto gone = [&] {
        return !alive(std::stoi(tools[0])) && !alive(std::stoi(tools[1])) && fs::is_empty(temp_root);
    };
    EXPECT_TRUE(eventually(gone));
    for (const auto& pid : tools)
        if (alive(std::stoi(pid))) ::kill(std::stoi(pid), SIGKILL);
}
