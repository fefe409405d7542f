#include "rovial/sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

// Passes a signal caught by an InterruptScope on to the program, once. The
// flag is polled, so an interrupt that came before the wait began counts too.
struct InterruptForwarder {
    pid_t pid;
    bool forwarded = false;
    void check() {
        if (forwarded || !interrupted()) return;
        ::kill(pid, interrupt_signal() ? interrupt_signal() : SIGINT);
        forwarded = true;
    }
};

// Reads both pipes to their end together, so a full one never stalls the other.
void drain(Pipe& out, Pipe& err, ProcessResult& result, InterruptForwarder& forwarder) {
    char buf[16384];
    while (out.read >= 0 || err.read >= 0) {
        forwarder.check();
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

// Waits for `pid`; an interrupt that arrives meanwhile is passed on once.
int wait_for(pid_t pid, InterruptForwarder& forwarder) {
    int status = 0;
    for (;;) {
        forwarder.check();
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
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
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    if (rc != 0) throw ProcessError(fmt::format("{}: '{}'", std::strerror(rc), argv[0]), rc);

    ProcessResult result;
    InterruptForwarder forwarder{pid};
    if (capture) {
        out->close_write();
        err->close_write();
        try {
            drain(*out, *err, result, forwarder);
        } catch (...) {
            out->close_read();  // the program gets EPIPE instead of blocking
            err->close_read();
            wait_for(pid, forwarder);
            throw;
        }
    }
    result.exit_status = wait_for(pid, forwarder);
    return result;
}

void check_exit_status(const std::vector<std::string>& argv, const ProcessResult& result) {
    if (result.exit_status != 0)
        throw ProcessError(fmt::format("Command '{}' returned non-zero exit status {}.", command_text(argv),
                                       result.exit_status));
}

ProcessResult check_process(const std::vector<std::string>& argv, ProcessOutput output) {
    ProcessResult result = run_process(argv, output);
    check_exit_status(argv, result);
    return result;
}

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
    Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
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
