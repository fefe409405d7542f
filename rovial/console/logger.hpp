#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovial/sys/fd.hpp"

namespace rovial::log {

enum class Level { debug = 10, info = 20, success = 25, warning = 30, error = 40 };

std::string_view level_name(Level level);

struct Record {
    Level level;
    std::chrono::system_clock::time_point time;
    std::string message;  // one line; may hold console markup
};

class Sink {
public:
    explicit Sink(Level min_level) : min_level_(min_level) {}
    virtual ~Sink() = default;
    Level min_level() const { return min_level_; }
    virtual void write(const Record& record) = 0;

private:
    Level min_level_;
};

// Replaces every sink of the process-wide logger.
void configure(std::vector<std::unique_ptr<Sink>> sinks);
void add_sink(std::unique_ptr<Sink> sink);

// Hands the record to every sink whose level it reaches as one line: invalid
// UTF-8 shown as U+FFFD, line breaks as their escapes (printable_text) and
// other control characters but tab removed. A message of several lines is
// several records.
void write(Level level, std::string message);

// Text from outside of several lines (a tool's output), one record of
// `level` per line that is not empty, each shown literally.
void write_lines(Level level, std::string_view text);

template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void success(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::success, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warning(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::warning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::error, fmt::format(f, std::forward<Args>(args)...));
}

// Renders the message's markup on standard output (or plain text off a terminal).
class ConsoleSink : public Sink {
public:
    explicit ConsoleSink(Level min_level = Level::info) : Sink(min_level) {}
    void write(const Record& record) override;
};

// "YYYY-MM-DD HH:mm:ss | LEVEL | message" lines in `dir`/`name`, started anew
// once a week; rotated files are gzip-compressed and removed after a month.
// The message is stored as logged, with the escapes of outside text undone,
// and each record whole or not at all (a full disk). Every file operation
// goes through a handle on `dir` and never follows a symlink, because root
// may write into a directory the user owns; a FIFO or device there is
// refused without waiting on it. Runs that share the directory take turns on
// a lock of the directory: a run writes only to the file that holds the
// name, and rotates only while it holds the lock.
class RotatingFileSink : public Sink {
public:
    using Clock = std::chrono::system_clock;
    static constexpr auto ROTATION = std::chrono::hours(24 * 7);
    static constexpr auto RETENTION = std::chrono::hours(24 * 30);

    // Throws std::system_error when the directory or file cannot be opened.
    RotatingFileSink(const std::string& dir, std::string name, Level min_level = Level::info);
    // The same in the directory open as `dir`, whose path is no longer looked
    // at; the files it makes there (the log, its compressed copies) go to
    // `owner` when given.
    RotatingFileSink(Fd dir, std::string name, Level min_level = Level::info,
                     std::optional<FileOwner> owner = std::nullopt);
    ~RotatingFileSink() override;
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    void write(const Record& record) override;

private:
    void open_current();
    bool is_current() const;
    void rotate();
    void sweep_old();
    void append(std::string_view line);

    int dir_fd_ = -1;
    int file_fd_ = -1;
    std::string name_;
    std::optional<FileOwner> owner_;
    Clock::time_point started_;
};

}  // namespace rovial::log
