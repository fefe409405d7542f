#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "rovial/errors.hpp"
#include "rovial/sys/prefetch.hpp"

using namespace rovial;

namespace {

// How `body` ends in a child that may start at most `threads` threads
// besides its own: 0 when it returns, 10 when it throws a RuntimeError whose
// text starts with `expected` (11 another one, 12 anything else), 100 plus
// the signal that ended it.
int with_thread_budget(int threads, const std::function<void()>& body, const std::string& expected) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The limit counts the tasks of the real user and spares root: the
        // child becomes a user that nothing else on the machine runs as.
        const uid_t uid = 3'000'000 + static_cast<uid_t>(::getpid());
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
        const rlim_t tasks = static_cast<rlim_t>(threads) + 1;
        const rlimit limit{tasks, tasks};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(3);
        try {
            body();
        } catch (const RuntimeError& e) {
            ::_exit(std::string(e.what()).starts_with(expected) ? 10 : 11);
        } catch (...) {
            ::_exit(12);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 100 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace

// Without the threads it needs, a prefetcher gives one clear error and
// leaves no thread behind, whichever of its threads could not start.
TEST(Prefetcher, AShortThreadBudgetEndsInOneError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user of its own";
    auto start = [] {
        int left = 1000;
        Prefetcher prefetcher([&](std::span<char> buffer) -> std::size_t {
            if (left == 0) return 0;
            --left;
            std::memset(buffer.data(), 'x', buffer.size());
            return buffer.size();
        }, 64, 2, [](std::string_view) {});
        while (!prefetcher.next().empty()) {
        }
    };
    for (int threads : {0, 1})
        EXPECT_EQ(with_thread_budget(threads, start, "Cannot start a thread: "), 10) << threads << " thread(s)";
    EXPECT_EQ(with_thread_budget(2, start, ""), 0);
}
