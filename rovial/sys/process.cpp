#include "rovial/sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/text.hpp"

extern char** environ;

namespace rovial {

namespace fs = std::filesystem;

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Runs `change` with SIGTTOU held off: a process outside the terminal's
// foreground may then still hand the foreground on or take it back.
template <typename Change>
void with_sigttou_blocked(Change&& change) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    change();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The controlling terminal. A child runs in a process group of its own, so
// while it runs it gets the terminal's foreground whenever this process
// has it, also when the job comes to the foreground only later: the child
// can prompt there, and Ctrl+C typed there reaches the child's whole group.
class Terminal {
public:
    Terminal() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_ >= 0) have_modes_ = ::tcgetattr(fd_, &modes_) == 0;
    }
    ~Terminal() {
        if (fd_ >= 0) ::close(fd_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool in_foreground() const { return fd_ >= 0 && ::tcgetpgrp(fd_) == ::getpgrp(); }

    // The child takes the foreground itself before it runs, so it never
    // meets the terminal as a background process.
    void hand_over_at_spawn(posix_spawn_file_actions_t* actions, pid_t group) {
        posix_spawn_file_actions_addtcsetpgrp_np(actions, fd_);
        handed_to_ = group;
    }
    void hand_over(pid_t group) {
        with_sigttou_blocked([&] { ::tcsetpgrp(fd_, group); });
        handed_to_ = group;
    }
    // Takes the foreground back while the child's group still holds it (a
    // shell that took it meanwhile keeps it); with `restore_modes` also the
    // modes it had at the start, as a killed child may have left echo off.
    void take_back(bool restore_modes) {
        if (handed_to_ <= 0) return;
        with_sigttou_blocked([&] {
            if (::tcgetpgrp(fd_) == handed_to_) {
                ::tcsetpgrp(fd_, ::getpgrp());
                if (restore_modes && have_modes_) ::tcsetattr(fd_, TCSADRAIN, &modes_);
            }
        });
        handed_to_ = -1;
    }

private:
    int fd_;
    bool have_modes_ = false;
    pid_t handed_to_ = -1;
    termios modes_{};
};

constexpr auto KILL_GRACE = std::chrono::seconds(1);

// A helper process that leads the process group a child runs in. The
// terminal sends Ctrl+C to its whole foreground group, so while the child
// holds the terminal the witness learns of it whatever the child makes of
// the signal (a script may trap it and end with status 0), and tells this
// process through a pipe: one byte per SIGINT. Should this process die
// without ending the child (SIGKILL, the OOM killer), the witness ends the
// group and removes the temporary directories of the run: nothing of the
// run outlives it. It holds no other file open.
class InterruptWitness {
public:
    InterruptWitness() {
        Pipe report;
        // Every signal waits until the witness takes it with sigwaitinfo, so
        // none can end it before it is ready.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        const pid_t parent = ::getpid();
        // No fork handlers: the witness runs no code of any library.
        pid_ = ::_Fork();
        if (pid_ == 0) watch(parent, report.write);  // never returns
        const int fork_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (pid_ < 0) throw std::system_error(fork_error, std::generic_category(), "fork");
        // Both sides set the group, so it exists whichever runs first.
        ::setpgid(pid_, pid_);
        report.close_write();
        report_ = std::exchange(report.read, -1);
        ::fcntl(report_, F_SETFL, O_NONBLOCK);
    }
    ~InterruptWitness() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (report_ >= 0) ::close(report_);
    }
    InterruptWitness(const InterruptWitness&) = delete;
    InterruptWitness& operator=(const InterruptWitness&) = delete;

    pid_t group() const { return pid_; }

    // True once SIGINT has reached the group.
    bool saw_interrupt() {
        char buf[64];
        if (!seen_ && read_some(report_, buf, sizeof buf) > 0) seen_ = true;
        return seen_;
    }

    // Ends the witness once it has reported every SIGINT that reached it
    // before now (pending signals are taken lowest number first, so those
    // come before the SIGUSR1 that ends it); true when one did.
    bool finish() {
        ::kill(pid_, SIGUSR1);
        ::kill(pid_, SIGCONT);
        const auto deadline = std::chrono::steady_clock::now() + KILL_GRACE;
        char buf[64];
        while (report_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{report_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            ssize_t n = ::read(report_, buf, sizeof buf);
            if (n > 0) seen_ = true;
            if (n == 0) break;
        }
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return seen_;
    }

private:
    // The witness itself: only calls that are safe after fork in a program
    // with threads.
    [[noreturn]] static void watch(pid_t parent, int report) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, PARENT_GONE);
        if (report != 3) ::dup2(report, 3);
        ::close_range(0, 2, 0);
        ::close_range(4, ~0U, 0);
        if (::getppid() != parent) end_group();
        sigset_t wanted;
        sigemptyset(&wanted);
        sigaddset(&wanted, SIGINT);
        sigaddset(&wanted, SIGUSR1);
        sigaddset(&wanted, PARENT_GONE);
        for (;;) {
            const int signal = ::sigwaitinfo(&wanted, nullptr);
            if (signal == SIGUSR1) ::_exit(0);
            if (signal == PARENT_GONE) end_group();
            if (signal == SIGINT && ::write(3, "i", 1) < 0) ::_exit(1);
        }
    }

    // What the run would have done on SIGTERM: the group gets it and its
    // grace, the run's directories go, then what is left of the group is
    // killed, the witness with it.
    [[noreturn]] static void end_group() {
        ::kill(0, SIGTERM);
        ::kill(0, SIGCONT);
        const auto grace = std::chrono::duration_cast<std::chrono::seconds>(KILL_GRACE).count();
        timespec left{static_cast<time_t>(grace), 0};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        remove_registered_temporary_directories();
        ::kill(0, SIGKILL);
        ::_exit(1);
    }

    static constexpr int PARENT_GONE = SIGUSR2;

    pid_t pid_ = -1;
    int report_ = -1;
    bool seen_ = false;
};

// A child in a process group of its own, led by an InterruptWitness. A
// signal caught by an InterruptScope goes on to the whole group (a shell
// script's own tools included, which a signal to the script alone would
// leave running), and so does Ctrl+C typed at the terminal; whatever of the
// group is still there after a short grace is killed.
class ChildGroup {
public:
    ChildGroup(pid_t pid, Terminal& terminal, InterruptWitness& witness)
        : pid_(pid), group_(witness.group()), terminal_(terminal), witness_(witness) {}

    // Call often while the child runs: passes an interrupt on, kills the
    // group once the grace has passed or the child has ended, hands the
    // terminal on when the job came to its foreground, and follows the
    // child's job-control stops. True once the child has ended.
    bool check() {
        if (state_ == State::running && witness_.saw_interrupt()) {
            // Ctrl+C reached the group already: the child has its grace to end.
            typed_interrupt_ = true;
            deadline_ = std::chrono::steady_clock::now() + KILL_GRACE;
            state_ = State::signalled;
        }
        if (state_ == State::running && interrupted()) {
            ::kill(-group_, interrupt_signal() ? interrupt_signal() : SIGINT);
            ::kill(-group_, SIGCONT);  // a stopped member acts on it too
            deadline_ = std::chrono::steady_clock::now() + KILL_GRACE;
            state_ = State::signalled;
        }
        if (state_ == State::running && terminal_.in_foreground()) give_terminal();
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) return false;
            throw std::system_error(errno, std::generic_category(), "waitid");
        }
        const bool changed = info.si_pid == pid_;
        if (changed && info.si_code == CLD_STOPPED) {
            int status = 0;
            ::waitpid(pid_, &status, WUNTRACED | WNOHANG);
            stop_with_child(info.si_status);
            return false;
        }
        // The rest of a group that was told to end goes with its leader.
        if (state_ == State::signalled && (changed || std::chrono::steady_clock::now() >= deadline_)) {
            ::kill(-group_, SIGKILL);
            state_ = State::killed;
        }
        return changed;
    }

    bool killed() const { return state_ == State::killed; }

    // Waits for the child and returns its status; takes the terminal back at
    // the end.
    int wait() {
        while (!check()) {
            // Sleeps whole slices once the group was signalled: the flag
            // stays raised and would end every wait at once.
            if (state_ == State::running)
                sleep_interruptible(POLL_SLICE);
            else
                std::this_thread::sleep_for(POLL_SLICE);
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        const bool signalled_by_us = state_ != State::running && !typed_interrupt_;
        terminal_.take_back(state_ != State::running);
        // Ctrl+C typed while the child had the terminal (up to the moment it
        // came back) reached only the child's group; this run takes it as its
        // own, whatever the child made of it.
        if (witness_.finish()) typed_interrupt_ = true;
        if (typed_interrupt_ && !signalled_by_us) ::raise(SIGINT);
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }

private:
    static constexpr auto POLL_SLICE = std::chrono::milliseconds(20);
    enum class State { running, signalled, killed };

    // The terminal's foreground is this job's: the child's group takes it
    // (a member stopped for wanting it goes on).
    void give_terminal() {
        terminal_.hand_over(group_);
        ::kill(-group_, SIGCONT);
    }

    // The child stopped for the terminal (Ctrl+Z, or it wants the terminal
    // while in the background): the whole job stops the same way, as the
    // terminal would have stopped it, so a shell running this process (bash
    // -c) stops too and the operator's shell sees the job stopped. Once
    // continued, the child gets the terminal when the job has it, and goes on.
    void stop_with_child(int stop_signal) {
        if (stop_signal != SIGTSTP && stop_signal != SIGTTIN && stop_signal != SIGTTOU) return;
        if (stop_signal != SIGTSTP && terminal_.in_foreground()) {
            give_terminal();
            return;
        }
        terminal_.take_back(false);
        ::kill(0, stop_signal);
        if (terminal_.in_foreground())
            give_terminal();
        else
            ::kill(-group_, SIGCONT);
    }

    pid_t pid_;
    pid_t group_;
    Terminal& terminal_;
    InterruptWitness& witness_;
    bool typed_interrupt_ = false;
    State state_ = State::running;
    std::chrono::steady_clock::time_point deadline_;
};

// Reads both pipes to their end together, so a full one never stalls the
// other. Stops early once the child's group was killed.
void drain(Pipe& out, Pipe& err, ProcessResult& result, ChildGroup& child) {
    char buf[16384];
    while ((out.read >= 0 || err.read >= 0) && !child.killed()) {
        child.check();
        pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
        if (::poll(fds, 2, 50) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        Pipe* pipes[2] = {&out, &err};
        std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
        for (int i = 0; i < 2; ++i) {
            if (pipes[i]->read < 0 || fds[i].revents == 0) continue;
            ssize_t n = read_some(pipes[i]->read, buf, sizeof buf);
            if (n <= 0) {
                pipes[i]->close_read();
                continue;
            }
            sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
    }
}

std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty()) text += ' ';
        text += shell_quote(arg);
    }
    return text;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, ProcessOutput output) {
    if (argv.empty()) throw std::invalid_argument("run_process: empty argument list");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const bool capture = output == ProcessOutput::capture;
    std::optional<Pipe> out, err;
    SpawnActions actions;
    if (capture) {
        out.emplace();
        err.emplace();
        posix_spawn_file_actions_adddup2(actions.get(), out->write, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(actions.get(), err->write, STDERR_FILENO);
    }
    Terminal terminal;
    InterruptWitness witness;
    if (terminal.in_foreground()) terminal.hand_over_at_spawn(actions.get(), witness.group());
    SpawnAttributes attributes;
    posix_spawnattr_setpgroup(attributes.get(), witness.group());
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
    if (rc != 0) {
        terminal.take_back(false);
        throw ProcessError(fmt::format("{}: '{}'", std::strerror(rc), argv[0]), rc);
    }

    ProcessResult result;
    ChildGroup child(pid, terminal, witness);
    if (capture) {
        out->close_write();
        err->close_write();
        try {
            drain(*out, *err, result, child);
        } catch (...) {
            out->close_read();  // the program gets EPIPE instead of blocking
            err->close_read();
            child.wait();
            throw;
        }
        out->close_read();
        err->close_read();
    }
    result.exit_status = child.wait();
    return result;
}

void check_exit_status(const std::vector<std::string>& argv, const ProcessResult& result) {
    if (result.exit_status != 0)
        throw ProcessError(fmt::format("Command '{}' returned non-zero exit status {}.", command_text(argv),
                                       result.exit_status));
}

std::vector<std::string> naming(std::vector<std::string> argv, const std::string& path, const std::string& name) {
    std::replace(argv.begin(), argv.end(), path, name);
    return argv;
}

ProcessResult check_process(const std::vector<std::string>& argv, ProcessOutput output) {
    ProcessResult result = run_process(argv, output);
    check_exit_status(argv, result);
    return result;
}

MemoryFile::MemoryFile(const std::string& name, std::string_view content, mode_t mode)
    : fd_(::memfd_create(name.c_str(), MFD_CLOEXEC)) {
    if (!fd_) throw_os_error(name);
    // Made 0777: a tool that checks a key file's mode would refuse it.
    if (::fchmod(fd_.get(), mode) != 0) throw_os_error(name);
    try {
        write_all(fd_.get(), content);
    } catch (const std::system_error& e) {
        throw OsError(e.code(), name);
    }
}

std::string MemoryFile::path() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_.get()); }

TempDirectory::TempDirectory(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp creates the directory with mode 0700.
    if (!::mkdtemp(pattern.data())) throw OsError({errno, std::generic_category()}, pattern);
    path_ = pattern;
    signal_slot_ = register_temporary_directory(path_);
}

fs::path TempDirectory::release() {
    unregister_temporary_directory(std::exchange(signal_slot_, -1));
    return std::exchange(path_, fs::path());
}

void TempDirectory::remove() noexcept {
    unregister_temporary_directory(std::exchange(signal_slot_, -1));
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
}

void wipe_file(const fs::path& path, std::size_t size) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return;
        throw_os_error(path);
    }
    const std::string zeros(16384, '\0');
    try {
        for (std::size_t left = size; left > 0; left -= std::min(left, zeros.size()))
            write_all(fd.get(), std::string_view(zeros).substr(0, std::min(left, zeros.size())));
    } catch (const std::system_error& e) {
        throw OsError(e.code(), path);
    }
    if (::fsync(fd.get()) != 0 || !fd.close()) throw_os_error(path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error(path);
}

}  // namespace rovial
