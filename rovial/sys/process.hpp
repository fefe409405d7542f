#pragma once

// Local programs run as child processes: found on the search path, started
// with an argument list (never through a shell), waited for.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "rovial/errors.hpp"
#include "rovial/sys/fd.hpp"

namespace rovial {

// A program that could not be started, or that ended with a non-zero status;
// the text names the program (and then its argument list and status).
class ProcessError : public RuntimeError {
public:
    explicit ProcessError(const std::string& what, int error_number = 0)
        : RuntimeError(what), error_number_(error_number) {}
    // The errno value when the program could not be started, else 0.
    int error_number() const { return error_number_; }

private:
    int error_number_;
};

enum class ProcessOutput {
    inherit,  // the program writes to our terminal and reads from it
    capture,  // standard output and standard error are collected
};

struct ProcessResult {
    int exit_status = -1;  // 128 + N when the program died of signal N
    std::string stdout_text;
    std::string stderr_text;
};

// Runs `argv` (argv[0] looked up on PATH) and waits for it; standard input is
// inherited.
// The program runs in a process group of its own, which holds the
// terminal's foreground while it runs whenever this process's job holds it
// (also when the job comes to the foreground only later): it can prompt
// there, and Ctrl+C typed there reaches its group. Such a Ctrl+C interrupts
// this process too, whatever the program made of it (it may trap it and end
// with status 0): SIGINT is raised here once the program has ended, which
// inside an InterruptScope raises the flag (callers look at interrupted()
// after the run) and outside one ends the process. A signal caught by an
// InterruptScope goes on to the program's whole group. After either, what
// is left of the group a second later is killed. When the program stops for
// the terminal (Ctrl+Z), this process's whole job stops with it. Should this
// process die while the program runs (SIGKILL), the program's group gets
// SIGTERM, and a second later SIGKILL, and the registered temporary
// directories are removed. Throws ProcessError("<reason>: '<program>'") when
// it cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, ProcessOutput output);

// Throws ProcessError("Command '<argv>' returned non-zero exit status N.")
// when `result` (of running `argv`) has a non-zero status.
void check_exit_status(const std::vector<std::string>& argv, const ProcessResult& result);

// `argv` with each word that is `path` shown as `name`: how a failure names
// a command given a temporary file, which is gone by the time the failure
// is read. For check_exit_status's message.
std::vector<std::string> naming(std::vector<std::string> argv, const std::string& path, const std::string& name);

// run_process followed by check_exit_status.
ProcessResult check_process(const std::vector<std::string>& argv, ProcessOutput output);

// A file that lives in memory only (memfd), for a program that reads a
// secret from a named file: it is never on a disk, and goes with its
// descriptor, also when this process is killed. A program of the same user
// (or root) opens it by path() while this object lives; nothing else needs
// to be passed on (ssh closes every inherited descriptor first). Throws
// OsError naming `name`.
class MemoryFile {
public:
    MemoryFile(const std::string& name, std::string_view content, mode_t mode);
    int fd() const { return fd_.get(); }
    // "/proc/<this process>/fd/<fd>".
    std::string path() const;

private:
    Fd fd_;
};

// A new directory in the system's temporary directory, named `prefix` and a
// random suffix, mode 0700 from the start; removed with its contents when
// the object goes (errors while removing are ignored), and by the signal
// path when SIGINT, SIGTERM or SIGHUP ends the process first.
class TempDirectory {
public:
    explicit TempDirectory(std::string_view prefix);
    ~TempDirectory() { remove(); }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Keeps the directory: it is the caller's from now on.
    std::filesystem::path release();
    void remove() noexcept;

private:
    std::filesystem::path path_;
    int signal_slot_ = -1;
};

// Overwrites the file at `path` with `size` zero bytes from its start, then
// deletes it. A missing file is no error.
void wipe_file(const std::filesystem::path& path, std::size_t size);

}  // namespace rovial
