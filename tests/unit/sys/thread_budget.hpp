#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "rovial/errors.hpp"

namespace test_support {

// How `body` ends in a child that may start at most `threads` threads
// besides its own: 0 when it returns, 10 when it throws a RuntimeError whose
// text starts with `expected` (11 another one, 12 anything else), 100 plus
// the signal that ended it.
inline int with_thread_budget(int threads, const std::function<void()>& body, const std::string& expected) {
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
        } catch (const rovial::RuntimeError& e) {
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

}  // namespace test_support
