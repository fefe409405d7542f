#pragma once

// The console kit: markup, tables, panels, spinners, progress bars and a
// status line. Styling, carriage-return redraws and animation happen only on
// a terminal with NO_COLOR unset; elsewhere the same calls give plain lines.
//
// The console is the one way text reaches the operator: every text it shows,
// however the caller built it, has invalid UTF-8 shown as U+FFFD, its line
// breaks other than the line feed shown as escapes (a backslash and "r",
// "u0085", ...) and its other control characters but tab removed before the
// console adds its own styles; the Unicode line and paragraph separators,
// which no terminal breaks a line on, show as they are. Only the console's
// own redraw bytes and write_raw pass as they are. Text from outside goes
// into a line through escape() or printable_markup() (markup) or
// printable_text() (plain text), which show its line feeds as escapes too:
// it never starts a line of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rovial::term {

// Markup: "[bold]", "[red]", "[bold cyan]", "[dim]", "[on blue]", closed by
// "[/red]" or "[/]". A "[" that does not open a known style prints as it is;
// a backslash makes the "[" or backslash after it literal. escape() makes any
// outside text print literally, wherever it stands in the markup, and on the
// line it stands on: its line breaks show as their escapes.
std::string escape(std::string_view text);
// `markup` with the escapes of escape() undone and its tags kept: the text
// as it was logged, outside text in it as it came.
std::string unescape(std::string_view markup);
// Text from outside (a SoC, a package, a release server) as markup that
// prints it literally on one line: printable_text, then escaped.
std::string printable_markup(std::string_view text);
// Renders markup as ANSI styles (styled) or strips it (plain).
std::string render(std::string_view markup, bool styled);
// Display width in terminal columns of already-rendered plain text.
std::size_t display_width(std::string_view text);

class Console {
public:
    explicit Console(int fd);
    // Standard output and standard error consoles of the process.
    static Console& out();
    static Console& err();
    // For a run whose data goes into standard output itself (an output
    // path that names it): from here on out() shows its lines on standard
    // error, so that no line or redraw lands among the data; plainly (no
    // styles, no redraws) where standard error is that same file (a
    // terminal, 2>&1). A line that cannot be shown there then fails the run
    // no more than one on standard error does.
    static void leave_out_to_data();

    int fd() const { return fd_; }
    // A terminal with NO_COLOR unset: styles, redraws and animation allowed.
    bool is_terminal() const { return styled_; }
    int width() const;

    // Markup text followed by a line break.
    void print(std::string_view markup);
    // Text as it is (no markup) followed by a line break.
    void print_plain(std::string_view text);
    // One row of a list: text as it is (no markup) on a line of its own,
    // its line feeds shown as escapes, so that a value from outside cannot
    // add a row.
    void print_row(std::string_view text);
    // Text as it is (no markup), no line break: a prompt, a line begun.
    void write(std::string_view text);
    // On a terminal: `text` (no markup) over the current line from its start,
    // without clearing the rest; nothing elsewhere.
    void rewrite_line(std::string_view text);
    // Bytes exactly as given: the console's own rendered output, and output
    // of a remote command passed through as ssh would show it. Never text
    // that a caller built. A write that fails is recorded (write_error), not
    // thrown: the run goes on, and its end reports it.
    void write_raw(std::string_view bytes);

    // The cause (an errno value) of the first write to this stream that
    // failed, or 0.
    int write_error() const { return write_error_.load(); }
    // For a stream that was closed when the program started: every later
    // write fails as on the closed descriptor (EBADF), writing nothing.
    void treat_as_closed() { closed_ = true; }

    // Serialises writes from the spinner thread and the caller.
    std::mutex& lock() { return mutex_; }

private:
    int fd_;
    bool styled_;
    std::atomic<bool> closed_{false};
    std::atomic<int> write_error_{0};
    std::mutex mutex_;
};

// print(markup) on standard output / standard error.
void print(std::string_view markup);
void print_err(std::string_view markup);

// One plain line (no markup) on standard output / standard error: the
// commands' own messages.
void echo(std::string_view line);
void echo_err(std::string_view line);
// Console::print_row on standard output.
void echo_row(std::string_view line);

// First thing at start-up, before any file is opened: /dev/null on each of
// descriptors 0-2 that is closed, so that no file the program opens takes
// its place, and the console of a closed output then fails every write.
void claim_standard_streams();

// For what must reach the reader before the run goes on (a secret or a key
// shown once): throws when any write to standard output has failed so far.
// Interrupted when a signal is ending the run already (the reader went
// away: SIGPIPE); else RuntimeError("cannot write the output: <cause>").
void require_output_written();

// The run's exit status once standard output is flushed and checked: a
// write to it that failed turns a status of 0 into 1, after the line
// "Error: cannot write the output: <cause>" on standard error. A run that
// fails with its own status, or ends by a signal (SIGPIPE included), keeps
// it.
int finish_output(int status);

enum class Justify { left, right, center };

struct Column {
    std::string header;
    std::string style;           // markup style words for the cells, e.g. "cyan"
    std::optional<int> width;    // fixed width; longer cells wrap
    Justify justify = Justify::left;
};

// Every cell, header and the title is one line of markup: line feeds in
// them show as escapes, so that a value from outside cannot show as a row.
class Table {
public:
    explicit Table(std::string title = {});
    Table& add_column(Column column);
    Table& add_column(std::string header, std::string style = {}, std::optional<int> width = {});
    // Cells are markup; missing cells are empty.
    Table& add_row(std::vector<std::string> cells);
    std::string render(bool styled, int max_width) const;
    // render() a piece of whole lines at a time, each handed to `sink` as
    // it is made: only one row is held rendered at once. Throws Interrupted
    // when the run is interrupted while the cells are measured.
    void render_to(bool styled, int max_width, const std::function<void(std::string_view)>& sink) const;
    std::size_t row_count() const { return rows_.size(); }

private:
    std::string title_;
    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

struct Panel {
    std::string body;          // markup, may hold several lines
    std::string title;         // markup
    std::string border_style;  // markup style words
    std::string render(bool styled, int max_width) const;
};

// A table goes out a piece at a time; an interrupt stops it while it is
// measured or between two pieces (Interrupted).
void print(Console& console, const Table& table);
void print(Console& console, const Panel& panel);

// A transient spinner beside a message, drawn on a background thread while
// it lives; nothing at all off a terminal.
class Spinner {
public:
    Spinner(Console& console, std::string message);
    ~Spinner();
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;
    void update(std::string message);
    void stop();

private:
    void start_drawing();

    Console& console_;
    std::mutex mutex_;
    std::string message_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

enum class ProgressLayout {
    labelled,  // description, bar, percentage, MB done/total, speed
    transfer,  // bar • percentage • MB done/total • speed • time left
};

// A transient byte-count progress bar; nothing at all off a terminal.
class ProgressBar {
public:
    ProgressBar(Console& console, std::string description, std::uint64_t total,
                ProgressLayout layout = ProgressLayout::labelled);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    void advance(std::uint64_t bytes);
    void set(std::uint64_t done);
    void finish();

private:
    void draw(bool force);
    Console& console_;
    std::string description_;
    std::uint64_t total_;
    ProgressLayout layout_;
    std::uint64_t done_ = 0;
    bool active_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_draw_{};
};

// One line redrawn in place on a terminal; off a terminal each update is a
// line of its own.
class StatusLine {
public:
    explicit StatusLine(Console& console) : console_(console) {}
    ~StatusLine();
    void update(std::string_view markup);
    // Ends the line (a terminal keeps the last text).
    void finish();

private:
    Console& console_;
    bool drawn_ = false;
};

// "12.3" for 12_345_678 bytes: sizes are shown in MB.
std::string format_mb(std::uint64_t bytes);
// The same rounded up, for a size over a bound: one just over never reads
// as the bound.
std::string format_mb_up(std::uint64_t bytes);

}  // namespace rovial::term
