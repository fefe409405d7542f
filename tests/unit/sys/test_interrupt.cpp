#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/process.hpp"
#include "sys_support.hpp"

using namespace rovial;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace fs = std::filesystem;

namespace {

struct ChildEnd {
    int status = 0;
    double seconds = 0;  // from the signal to the end
    bool left_nothing = false;  // in the child's temporary directory
};

using Ready = std::function<void()>;

// Runs `body` in a child process that has made a temporary directory with a
// key file in it; the body calls its argument once ready for the signal,
// and its result is the exit status after the directory's owner is gone.
// Sends `signal` when the child is ready and waits for the end.
ChildEnd run_child_and_signal(const std::function<int(const Ready&)>& body, int signal) {
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path.string());
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        int code = 0;
        {
            TempDirectory dir("rovial_gen_key_");
            std::ofstream(dir.path() / "temp_key") << "plain key";
            fs::create_directory(dir.path() / "sub");
            std::ofstream(dir.path() / "sub" / "temp_key.pub") << "public";
            code = body([&] {
                if (::write(ready[1], "r", 1) != 1) ::_exit(90);
            });
        }
        ::_exit(code);
    }
    ::close(ready[1]);
    pollfd pfd{ready[0], POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 10000), 1);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    auto sent = std::chrono::steady_clock::now();
    ::kill(pid, signal);
    ChildEnd end;
    // Bounded: the child is killed when it does not end in 10 s.
    for (int k = 0; k < 1000 && ::waitpid(pid, &end.status, WNOHANG) == 0; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid, &end.status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &end.status, 0);
        ADD_FAILURE() << "child did not end";
    }
    end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    end.left_nothing = fs::is_empty(tmp.path);
    return end;
}

}  // namespace

TEST(SignalPath, AFatalSignalOutsideAnyScopeRemovesTemporaryDirectoriesThenEndsTheProcess) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal));
        ChildEnd end = run_child_and_signal(
            [](const Ready& ready) -> int {
                ready();
                for (;;) ::pause();
            },
            signal);
        ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
        EXPECT_EQ(WTERMSIG(end.status), signal);
        EXPECT_TRUE(end.left_nothing) << "a plain key was left behind";
    }
}

TEST(SignalPath, InsideAScopeEverySignalUnwindsAndWakesAWaitAtOnce) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal));
        // The signal lands on another thread, as with Zenoh's threads in the
        // process: the wait must still wake, not poll its way there.
        ChildEnd end = run_child_and_signal(
            [](const Ready& ready) -> int {
                InterruptScope scope;
                sigset_t set;
                sigemptyset(&set);
                for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, s);
                std::thread taker([] { ::pause(); });
                taker.detach();
                ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
                ready();
                try {
                    sleep_seconds(60);
                } catch (const Interrupted&) {
                    // Caught, not fatal: the owners' destructors run. Only
                    // SIGTERM, SIGHUP and SIGPIPE are kept for the program's end.
                    const int kept = termination_signal() == (interrupt_signal() == SIGINT ? 0 : interrupt_signal());
                    return 100 + interrupt_signal() + (kept ? 0 : 50);
                }
                return 98;
            },
            signal);
        ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
        EXPECT_EQ(WEXITSTATUS(end.status), 100 + signal);
        EXPECT_LT(end.seconds, 2.0);
        EXPECT_TRUE(end.left_nothing);
    }
}

TEST(SignalPath, AReaderGoneWhileTheRunEndsNeitherChangesHowItEndsNorCutsItsCleanUp) {
    // `| tee` ended by the same Ctrl+C: each later line of the run fails.
    ChildEnd end = run_child_and_signal(
        [](const Ready& ready) -> int {
            InterruptScope scope;
            ready();
            ::raise(SIGINT);
            ::raise(SIGPIPE);
            if (interrupt_signal() != SIGINT || termination_signal() != 0) return 1;
            CleanUpTime clean_up(std::chrono::seconds(20));
            ::raise(SIGPIPE);
            return interrupted() ? 2 : 0;
        },
        SIGCONT);
    ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
}

TEST(SignalPath, AThreadThatSeesTheFlagAlsoSeesItsSignal) {
    // The handler runs on one thread, the flag is read on another: the flag
    // must never be seen raised without the signal that raised it (a child
    // would be sent the wrong one).
    ChildEnd end = run_child_and_signal(
        [](const Ready& ready) -> int {
            InterruptScope scope;
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            std::thread taker([] {
                for (;;) ::pause();
            });
            taker.detach();
            ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
            ready();
            int wrong = 0;
            for (int round = 0; round < 200; ++round) {
                clear_interrupt();
                ::kill(::getpid(), SIGINT);  // taken by the other thread
                while (!interrupted()) {
                }
                if (interrupt_signal() != SIGINT) ++wrong;
            }
            return wrong == 0 ? 0 : 97;
        },
        SIGCONT);
    ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
}

namespace {

// Seconds that `wait` took.
template <typename Wait>
double seconds_of(Wait&& wait) {
    const auto start = std::chrono::steady_clock::now();
    wait();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A thread that sends `signal` to this process 100 ms from now.
std::thread signal_soon(int signal) {
    return std::thread([signal] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(::getpid(), signal);
    });
}

}  // namespace

TEST(CleanUpTime, LetsWaitsRunAgainUntilItsLimitOrAFurtherSignal) {
    // In a child, as the handlers it installs stay for the whole process.
    // Its status names the first check that failed.
    ChildEnd end = run_child_and_signal(
        [](const Ready& ready) -> int {
            using namespace std::chrono;
            InterruptScope scope;
            ready();
            ::raise(SIGINT);
            if (!interrupted()) return 1;
            {
                CleanUpTime clean_up(milliseconds(400));
                if (interrupted()) return 2;
                if (!sleep_interruptible(milliseconds(20))) return 3;
                // A long wait ends when the time is up, not when it would have.
                bool slept = true;
                double waited = seconds_of([&] { slept = sleep_interruptible(seconds(20)); });
                if (slept || waited < 0.3 || waited > 2.0 || !interrupted()) return 4;
            }
            // The interrupt that was set aside stands again.
            if (interrupt_signal() != SIGINT) return 5;
            {
                CleanUpTime clean_up(seconds(20));
                if (interrupted()) return 6;
                std::thread sender = signal_soon(SIGINT);
                double waited = seconds_of([] { wait_for_interrupt(); });
                sender.join();
                if (waited > 2.0 || !interrupted()) return 7;
            }
            return interrupt_signal() == SIGINT ? 0 : 8;
        },
        SIGCONT);
    ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
}

TEST(CleanUpTime, ThatWaitsForItsFirstSignalLetsOnlyThatOneThroughAndOnlyForItsLimit) {
    ChildEnd end = run_child_and_signal(
        [](const Ready& ready) -> int {
            using namespace std::chrono;
            InterruptScope scope;
            ready();
            {
                CleanUpTime clean_up(milliseconds(400), CleanUpTime::Start::at_first_signal);
                // Before a signal the limit does not count.
                if (interrupted() || !sleep_interruptible(milliseconds(600))) return 1;
                // The signal ends no wait; the limit runs from it.
                std::thread sender = signal_soon(SIGTERM);
                bool slept = true;
                double waited = seconds_of([&] { slept = sleep_interruptible(seconds(20)); });
                sender.join();
                if (slept || waited < 0.4 || waited > 2.0 || !interrupted()) return 2;
            }
            // Afterwards that signal stands, as any other.
            if (interrupt_signal() != SIGTERM || termination_signal() != SIGTERM) return 3;
            clear_interrupt();
            {
                CleanUpTime clean_up(seconds(20), CleanUpTime::Start::at_first_signal);
                ::raise(SIGINT);
                if (interrupted()) return 4;
                // A second one ends the waits at once.
                std::thread sender = signal_soon(SIGINT);
                double waited = seconds_of([] { wait_for_interrupt(); });
                sender.join();
                if (waited > 2.0 || !interrupted()) return 5;
            }
            clear_interrupt();
            // One that came before starts the limit at once.
            ::raise(SIGINT);
            {
                CleanUpTime clean_up(milliseconds(300), CleanUpTime::Start::at_first_signal);
                if (interrupted()) return 6;
                bool slept = true;
                double waited = seconds_of([&] { slept = sleep_interruptible(seconds(20)); });
                if (slept || waited > 2.0) return 7;
            }
            return interrupt_signal() == SIGINT ? 0 : 8;
        },
        SIGCONT);
    ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
}

TEST(CommitStep, AnInterruptMeanwhileWaitsForItsEndAndNoneStartsAfterOne) {
    // In a child: the handlers that the scope installs stay out of this
    // process, whose other tests fork children that expect none.
    pid_t pid = ::fork();
    if (pid == 0) {
        InterruptScope scope;
        std::string done;
        commit_step([&] {
            ::raise(SIGINT);
            done += "first ";
            commit_step([&] { done += "within "; });  // part of the first: not stopped halfway
        });
        const bool raised = interrupted();
        try {
            commit_step([&] { done += "after "; });
        } catch (const Interrupted&) {
            done += "refused";
        }
        std::fprintf(stderr, "%s %d\n", done.c_str(), raised);
        ::_exit(done == "first within refused" && raised ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(CommitStep, OutsideAnyScopeTheSignalEndsTheProcessOnceTheStepIsDone) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir out;
        const fs::path written = out.path / "written";
        ChildEnd end = run_child_and_signal(
            [&](const Ready& ready) -> int {
                commit_step([&] {
                    ready();
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    std::ofstream(written) << "whole";
                });
                std::ofstream(written, std::ios::app) << " and more";
                return 0;
            },
            signal);
        ASSERT_TRUE(WIFSIGNALED(end.status)) << end.status;
        EXPECT_EQ(WTERMSIG(end.status), signal);
        EXPECT_EQ(read_file(written), "whole");
        EXPECT_TRUE(end.left_nothing);
    }
}
