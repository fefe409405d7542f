#pragma once

// Local programs run as child processes: found on the search path, started
// with an argument list (never through a shell), waited for.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rovial/errors.hpp"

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
// inherited. The program runs in a process group of its own, which holds the
// terminal's foreground while it runs when this process held it: it can
// prompt there, and Ctrl+C typed there reaches its group. Such a Ctrl+C
// interrupts this process too, whatever the program made of it (it may trap
// it and end with status 0): SIGINT is raised here once the program has
// ended, which inside an InterruptScope raises the flag (callers look at
// interrupted() after the run) and outside one ends the process. A signal
// caught by an InterruptScope goes on to the program's whole group. After
// either, what is left of the group a second later is killed. Throws
// ProcessError("<reason>: '<program>'") when it cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, ProcessOutput output);

// Throws ProcessError("Command '<argv>' returned non-zero exit status N.")
// when `result` (of running `argv`) has a non-zero status.
void check_exit_status(const std::vector<std::string>& argv, const ProcessResult& result);

// run_process followed by check_exit_status.
ProcessResult check_process(const std::vector<std::string>& argv, ProcessOutput output);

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
