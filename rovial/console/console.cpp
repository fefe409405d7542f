#include "rovial/console/console.hpp"

#include "rovial/errors.hpp"
#include "rovial/sys/fd.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/text.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <system_error>

namespace rovial::term {

namespace {

// ---- UTF-8 and widths ------------------------------------------------------

// Invalid bytes count as one code point each, so widths never fail.
char32_t next_codepoint(std::string_view s, std::size_t& i) { return decode_utf8(s, i, false); }

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

int codepoint_width(char32_t cp) {
    if (cp == 0) return 0;
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
    if ((cp >= 0x300 && cp <= 0x36f) || (cp >= 0x200b && cp <= 0x200f) || cp == 0x2060 ||
        (cp >= 0xfe00 && cp <= 0xfe0f) || (cp >= 0x1f3fb && cp <= 0x1f3ff))
        return 0;
    static constexpr std::pair<char32_t, char32_t> wide[] = {
        {0x1100, 0x115f}, {0x231a, 0x231b}, {0x23e9, 0x23ec}, {0x23f0, 0x23f0}, {0x23f3, 0x23f3},
        {0x25fd, 0x25fe}, {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267f, 0x267f}, {0x2693, 0x2693},
        {0x26a1, 0x26a1}, {0x26aa, 0x26ab}, {0x26bd, 0x26be}, {0x26c4, 0x26c5}, {0x26ce, 0x26ce},
        {0x26d4, 0x26d4}, {0x26ea, 0x26ea}, {0x26f2, 0x26f3}, {0x26f5, 0x26f5}, {0x26fa, 0x26fa},
        {0x26fd, 0x26fd}, {0x2705, 0x2705}, {0x270a, 0x270b}, {0x2728, 0x2728}, {0x274c, 0x274c},
        {0x274e, 0x274e}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27b0, 0x27b0},
        {0x27bf, 0x27bf}, {0x2b1b, 0x2b1c}, {0x2b50, 0x2b50}, {0x2b55, 0x2b55}, {0x2e80, 0xa4cf},
        {0xac00, 0xd7a3}, {0xf900, 0xfaff}, {0xfe30, 0xfe4f}, {0xff00, 0xff60}, {0xffe0, 0xffe6},
        {0x1f000, 0x1faff}, {0x20000, 0x3fffd}};
    for (auto [lo, hi] : wide)
        if (cp >= lo && cp <= hi) return 2;
    return 1;
}

// ---- markup ----------------------------------------------------------------

const std::map<std::string_view, int>& colour_codes() {
    static const std::map<std::string_view, int> codes = {
        {"black", 30},         {"red", 31},          {"green", 32},          {"yellow", 33},
        {"blue", 34},          {"magenta", 35},      {"cyan", 36},           {"white", 37},
        {"grey", 90},          {"gray", 90},         {"bright_black", 90},   {"bright_red", 91},
        {"bright_green", 92},  {"bright_yellow", 93}, {"bright_blue", 94},   {"bright_magenta", 95},
        {"bright_cyan", 96},   {"bright_white", 97}, {"default", 39}};
    return codes;
}

const std::map<std::string_view, int>& attribute_codes() {
    static const std::map<std::string_view, int> codes = {
        {"bold", 1},  {"b", 1},      {"dim", 2},    {"italic", 3}, {"i", 3},
        {"underline", 4}, {"u", 4}, {"blink", 5}, {"reverse", 7}, {"strike", 9}, {"s", 9}};
    return codes;
}

// SGR parameters of a style such as "bold cyan on black"; nullopt when a
// word is not a style, so the bracket is printed as text.
std::optional<std::string> style_to_sgr(std::string_view style) {
    std::string sgr;
    bool background = false;
    std::size_t pos = 0;
    bool any = false;
    while (pos < style.size()) {
        while (pos < style.size() && style[pos] == ' ') ++pos;
        std::size_t end = style.find(' ', pos);
        if (end == std::string_view::npos) end = style.size();
        std::string_view word = style.substr(pos, end - pos);
        pos = end;
        if (word.empty()) continue;
        if (word == "on") {
            background = true;
            continue;
        }
        int code;
        if (auto c = colour_codes().find(word); c != colour_codes().end()) {
            code = c->second + (background ? 10 : 0);
            background = false;
        } else if (auto a = attribute_codes().find(word); a != attribute_codes().end() && !background) {
            code = a->second;
        } else {
            return std::nullopt;
        }
        if (!sgr.empty()) sgr += ';';
        sgr += std::to_string(code);
        any = true;
    }
    if (!any || background) return std::nullopt;
    return sgr;
}

// A line of shown text: its bytes (valid UTF-8, no control character but
// tab), the styles in force over them and its width. It costs the text's
// own bytes and one entry per change of style, so a long text from outside
// costs what its bytes cost.
struct Line {
    struct Style {
        std::size_t begin;  // holds from this byte up to the next entry's
        std::string sgr;    // empty for none
    };
    std::string text;
    std::vector<Style> styles;
    long long width = 0;

    // `bytes` (one or more whole characters, never empty) under `sgr`.
    void append(std::string_view bytes, const std::string& sgr, int columns) {
        if (styles.empty() || styles.back().sgr != sgr) styles.push_back({text.size(), sgr});
        text += bytes;
        width += columns;
    }
};

// Bytes [begin, end) of a line, `width` columns wide: one part of a wrapped
// line, or the whole of it.
struct Span {
    const Line* line = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
    long long width = 0;
};

Span whole(const Line& line) { return {&line, 0, line.text.size(), line.width}; }

// Parses markup into styled lines; line breaks become separate lines.
std::vector<Line> parse(std::string_view markup, std::string_view base_style = {}) {
    struct Open {
        std::string tag;
        std::string sgr;
    };
    std::vector<Open> stack;
    if (!base_style.empty())
        if (auto sgr = style_to_sgr(base_style)) stack.push_back({std::string(base_style), *sgr});
    auto current = [&] {
        std::string s;
        for (auto& o : stack) {
            if (!s.empty()) s += ';';
            s += o.sgr;
        }
        return s;
    };
    std::vector<Line> lines(1);
    // Every text shown passes here: invalid UTF-8 shows as U+FFFD, a line
    // break other than the markup's own line feeds as its escape, and no
    // other control character but tab reaches the terminal, whatever the
    // caller put in the text.
    auto emit = [&](std::string_view text) {
        const std::string sgr = current();
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t start = i;
            char32_t cp = decode_utf8(text, i);
            if (cp == '\n') {
                lines.emplace_back();
            } else if (cp == INVALID_CODE_POINT) {
                lines.back().append(REPLACEMENT_CHARACTER, sgr, 1);
            } else if (const auto shown = line_break_escape(cp)) {
                lines.back().append(*shown, sgr, static_cast<int>(shown->size()));
            } else if (cp == '\t' || !is_control_character(cp)) {
                lines.back().append(text.substr(start, i - start), sgr, codepoint_width(cp));
            }
        }
    };
    std::size_t i = 0;
    while (i < markup.size()) {
        char c = markup[i];
        if (c == '\\') {
            // A doubled backslash is one backslash and a backslash before "[" a
            // literal bracket; any other backslash is itself.
            if (i + 1 < markup.size() && (markup[i + 1] == '\\' || markup[i + 1] == '[')) {
                emit(markup.substr(i + 1, 1));
                i += 2;
                continue;
            }
            emit("\\");
            ++i;
            continue;
        }
        if (c == '[') {
            std::size_t close = markup.find(']', i + 1);
            std::size_t reopen = markup.find('[', i + 1);
            if (close != std::string_view::npos && (reopen == std::string_view::npos || reopen > close)) {
                std::string_view tag = markup.substr(i + 1, close - i - 1);
                if (tag == "/") {
                    if (!stack.empty()) stack.pop_back();
                    i = close + 1;
                    continue;
                }
                if (!tag.empty() && tag[0] == '/') {
                    std::string_view name = tag.substr(1);
                    auto it = std::find_if(stack.rbegin(), stack.rend(), [&](const Open& o) { return o.tag == name; });
                    if (it != stack.rend()) {
                        stack.erase(std::next(it).base());
                        i = close + 1;
                        continue;
                    }
                } else if (auto sgr = style_to_sgr(tag)) {
                    stack.push_back({std::string(tag), *sgr});
                    i = close + 1;
                    continue;
                }
            }
            emit("[");
            ++i;
            continue;
        }
        std::size_t next = markup.find_first_of("[\\", i);
        if (next == std::string_view::npos) next = markup.size();
        emit(markup.substr(i, next - i));
        i = next;
    }
    return lines;
}

// Shown text with the styles' escapes between its runs (on a terminal):
// a run whose style differs from the one in force ends that one first.
class StyledWriter {
public:
    StyledWriter(std::string& out, bool styled) : out_(out), styled_(styled) {}

    void put(std::string_view text, const std::string& sgr) {
        if (text.empty()) return;
        switch_to(sgr);
        out_ += text;
    }

    void spaces(long long count) {
        if (count <= 0) return;
        switch_to(NO_STYLE);
        out_.append(static_cast<std::size_t>(count), ' ');
    }

    void put(const Span& span) {
        if (span.begin >= span.end) return;
        const auto& styles = span.line->styles;
        // The style in force at the span's first byte, then each that follows.
        auto k = static_cast<std::size_t>(
            std::upper_bound(styles.begin(), styles.end(), span.begin,
                             [](std::size_t at, const Line::Style& s) { return at < s.begin; }) -
            styles.begin() - 1);
        for (std::size_t at = span.begin; at < span.end; ++k) {
            const std::size_t next = k + 1 < styles.size() ? styles[k + 1].begin : span.line->text.size();
            const std::size_t stop = std::min(next, span.end);
            put(std::string_view(span.line->text).substr(at, stop - at), styles[k].sgr);
            at = stop;
        }
    }

    // `span` padded with spaces to `width` columns as `justify` says.
    void put(const Span& span, long long width, Justify justify) {
        const long long gap = std::max(width - span.width, 0LL);
        const long long left = justify == Justify::right ? gap : justify == Justify::center ? gap / 2 : 0;
        spaces(left);
        put(span);
        spaces(gap - left);
    }

    // Ends the style in force.
    void finish() {
        if (styled_ && !active_.empty()) out_ += "\033[0m";
        active_.clear();
    }

private:
    static inline const std::string NO_STYLE;

    void switch_to(const std::string& sgr) {
        if (!styled_ || sgr == active_) return;
        out_ += "\033[0m";
        if (!sgr.empty()) {
            out_ += "\033[";
            out_ += sgr;
            out_ += 'm';
        }
        active_ = sgr;
    }

    std::string& out_;
    bool styled_;
    std::string active_;
};

// The parts of a line word-wrapped to `width` columns, one at a time (a
// long text in a narrow column never holds all its parts at once); words
// longer than that are cut. A line that fits, or a width of 0 or less, is
// one part.
class Wrapper {
public:
    Wrapper(const Line& line, long long width) : line_(line), width_(width), whole_(width <= 0 || line.width <= width) {}

    bool next(Span& out) {
        const std::string& text = line_.text;
        if (done_) return false;
        if (whole_) {
            done_ = true;
            out = whole(line_);
            return true;
        }
        for (;;) {
            if (in_word_) {
                // A word wider than the line: cut where it fills one.
                while (word_at_ < word_end_) {
                    const Glyph g = glyph_at(word_at_);
                    if (part_width_ + g.width > width_ && part_end_ > part_begin_) {
                        take(out, word_at_);
                        return true;
                    }
                    if (part_end_ == part_begin_) part_begin_ = word_at_;
                    part_end_ = word_at_ + g.size;
                    part_width_ += g.width;
                    word_at_ += g.size;
                }
                in_word_ = false;
                at_ = word_end_;
                continue;
            }
            if (at_ >= text.size()) {
                done_ = true;
                if (part_end_ > part_begin_ || !taken_) {
                    take(out, part_end_);
                    return true;
                }
                return false;
            }
            // The next word with the spaces in front of it.
            std::size_t j = at_;
            while (j < text.size() && text[j] == ' ') ++j;
            const std::size_t spaces_end = j;
            long long word_width = 0;
            while (j < text.size() && text[j] != ' ') {
                const Glyph g = glyph_at(j);
                word_width += g.width;
                j += g.size;
            }
            const auto spaces = static_cast<long long>(spaces_end - at_);
            if (part_width_ + spaces + word_width <= width_) {
                if (part_end_ == part_begin_) part_begin_ = at_;
                part_end_ = j;
                part_width_ += spaces + word_width;
                at_ = j;
                continue;
            }
            // The spaces before a word that starts a new part are dropped.
            in_word_ = true;
            word_at_ = spaces_end;
            word_end_ = j;
            if (part_end_ > part_begin_) {
                take(out, spaces_end);
                return true;
            }
            part_begin_ = part_end_ = spaces_end;
        }
    }

private:
    struct Glyph {
        std::size_t size;
        int width;
    };

    Glyph glyph_at(std::size_t at) const {
        std::size_t i = at;
        const char32_t cp = decode_utf8(line_.text, i);
        return {i - at, codepoint_width(cp)};
    }

    // Hands out the part built so far; the next one starts at `next`.
    void take(Span& out, std::size_t next) {
        out = {&line_, part_begin_, part_end_, part_width_};
        part_begin_ = part_end_ = next;
        part_width_ = 0;
        taken_ = true;
    }

    const Line& line_;
    long long width_;
    bool whole_;
    bool done_ = false;
    bool taken_ = false;
    std::size_t at_ = 0;
    std::size_t part_begin_ = 0;
    std::size_t part_end_ = 0;
    long long part_width_ = 0;
    bool in_word_ = false;
    std::size_t word_at_ = 0;
    std::size_t word_end_ = 0;
};

// The style of a border or other text of the console's own, as parse
// gives it: none when `style` is not one.
std::string own_style(std::string_view style) {
    if (style.empty()) return {};
    return style_to_sgr(style).value_or("");
}


}  // namespace

// Every backslash is doubled, not only those before a "[": text that ends in
// a backslash must not swallow the "[" of a tag that follows it. A line
// break becomes its escape, itself escaped, so the markup shows it as the
// escape and the log file keeps it so.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        // Strict: a stray byte 0x85 is no NEL; the console shows it as U+FFFD.
        if (const auto shown = line_break_escape(decode_utf8(text, i))) {
            out += '\\';
            out += *shown;
            continue;
        }
        for (char c : text.substr(start, i - start)) {
            if (c == '[' || c == '\\') out += '\\';
            out += c;
        }
    }
    return out;
}

std::string unescape(std::string_view markup) {
    std::string out;
    out.reserve(markup.size());
    for (std::size_t i = 0; i < markup.size(); ++i) {
        if (markup[i] == '\\' && i + 1 < markup.size() && (markup[i + 1] == '\\' || markup[i + 1] == '[')) ++i;
        out += markup[i];
    }
    return out;
}

std::string printable_markup(std::string_view text) { return escape(printable_text(text)); }

std::string render(std::string_view markup, bool styled) {
    std::string out;
    const std::vector<Line> lines = parse(markup);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k) out += '\n';
        StyledWriter writer(out, styled);
        writer.put(whole(lines[k]));
        writer.finish();
    }
    return out;
}

std::size_t display_width(std::string_view text) {
    std::size_t i = 0, w = 0;
    while (i < text.size()) w += codepoint_width(next_codepoint(text, i));
    return w;
}

// ---- console ---------------------------------------------------------------

Console::Console(int fd) : fd_(fd) {
    const char* no_color = std::getenv("NO_COLOR");
    styled_ = ::isatty(fd) == 1 && !(no_color && *no_color);
}

namespace {

// Where out() shows its lines once the data took standard output.
std::atomic<Console*> g_out_lines{nullptr};

// The console of standard output itself, whose failed writes fail the run.
Console& standard_output() {
    static Console console(STDOUT_FILENO);
    return console;
}

}  // namespace

Console& Console::out() {
    Console* lines = g_out_lines.load();
    return lines ? *lines : standard_output();
}

void Console::leave_out_to_data() {
    static Console lines(STDERR_FILENO);
    if (same_place(STDOUT_FILENO, STDERR_FILENO)) lines.styled_ = false;
    if (err().closed_) lines.closed_ = true;
    g_out_lines = &lines;
}

Console& Console::err() {
    static Console console(STDERR_FILENO);
    return console;
}

int Console::width() const {
    winsize ws{};
    if (::isatty(fd_) == 1 && ::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    if (const char* cols = std::getenv("COLUMNS")) {
        int n = std::atoi(cols);
        if (n > 0) return n;
    }
    return 80;
}

void Console::print(std::string_view markup) { write_raw(render(markup, styled_) + "\n"); }

void Console::print_plain(std::string_view text) { write_raw(printable_lines(text) + "\n"); }

void Console::print_row(std::string_view text) { write_raw(printable_text(text) + "\n"); }

void Console::write(std::string_view text) { write_raw(printable_lines(text)); }

void Console::rewrite_line(std::string_view text) {
    if (!styled_) return;
    std::string line = "\r";
    line += printable_text(text);
    write_raw(line);
}

namespace {

// How long a write waits for room once the run is ending: a reader that
// takes nothing (a pager left alone, a stopped terminal) must not hold the
// run's end.
constexpr int ENDING_WRITE_WAIT_MS = 500;

// Writes all of `bytes` to `fd`, whose reader may stop taking them. Each
// piece waits for room first, so no write blocks past a signal; once the
// run is ending, that wait lasts ENDING_WRITE_WAIT_MS at most. Throws
// std::system_error (ETIMEDOUT when the reader took nothing for so long).
void write_to_reader(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        if (!wait_for_fd(fd, POLLOUT)) {
            pollfd pfd{fd, POLLOUT, 0};
            int ready;
            do ready = ::poll(&pfd, 1, ENDING_WRITE_WAIT_MS);
            while (ready < 0 && errno == EINTR);
            if (ready == 0) throw std::system_error(ETIMEDOUT, std::generic_category());
        }
        // With room, a pipe takes PIPE_BUF bytes without waiting.
        const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category());
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void Console::write_raw(std::string_view raw) {
    if (raw.empty()) return;
    std::lock_guard guard(mutex_);
    int error = EBADF;
    if (!closed_) {
        try {
            write_to_reader(fd_, raw);
            return;
        } catch (const std::system_error& e) {
            error = e.code().value();
        }
        // The run is ending and nobody takes the output: later lines would
        // only wait again.
        if (error == ETIMEDOUT) closed_ = true;
    }
    int none = 0;
    write_error_.compare_exchange_strong(none, error);
}

void print(std::string_view markup) { Console::out().print(markup); }
void print_err(std::string_view markup) { Console::err().print(markup); }

void echo(std::string_view line) { Console::out().print_plain(line); }
void echo_err(std::string_view line) { Console::err().print_plain(line); }
void echo_row(std::string_view line) { Console::out().print_row(line); }

namespace {

std::string output_error_text(int error) {
    return "cannot write the output: " + std::generic_category().message(error);
}

}  // namespace

void claim_standard_streams() {
    const unsigned closed = open_null_on_closed_standard_fds();
    if (closed & (1u << STDOUT_FILENO)) standard_output().treat_as_closed();
    if (closed & (1u << STDERR_FILENO)) Console::err().treat_as_closed();
}

void require_output_written() {
    const int error = standard_output().write_error();
    if (error == 0) return;
    if (interrupted()) throw Interrupted{};
    throw RuntimeError(output_error_text(error));
}

int finish_output(int status) {
    // Lines moved to standard error for the data's sake fail nothing, as
    // standard error's own do not.
    int error = standard_output().write_error();
    // Whatever a library wrote through stdio goes out now.
    errno = 0;
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && error == 0) error = errno != 0 ? errno : EIO;
    if (error == 0 || status != 0 || termination_signal() != 0) return status;
    // Standard error may be gone as well: then nobody can be told.
    Console::err().print_plain("Error: " + output_error_text(error));
    return 1;
}

// ---- tables and panels -----------------------------------------------------

Table::Table(std::string title) : title_(printable_text(title)) {}

Table& Table::add_column(Column column) {
    column.header = printable_text(column.header);
    columns_.push_back(std::move(column));
    return *this;
}

Table& Table::add_column(std::string header, std::string style, std::optional<int> width) {
    return add_column(Column{std::move(header), std::move(style), width});
}

Table& Table::add_row(std::vector<std::string> cells) {
    cells.resize(std::max(cells.size(), columns_.size()));
    for (auto& cell : cells) cell = printable_text(cell);
    rows_.push_back(std::move(cells));
    return *this;
}

namespace {

// Narrows the widest column by one, the leftmost of equals first, until
// the table of `widths` fits `max_width` or no column is wider than 4: a
// level at a time, so a column as wide as a long text costs no more.
void fit_widths(std::vector<long long>& widths, long long max_width) {
    long long total = 1;
    for (long long w : widths) total += w + 3;
    long long excess = total - max_width;
    while (excess > 0) {
        const long long top = *std::max_element(widths.begin(), widths.end());
        if (top <= 4) break;
        long long below = 4;
        long long count = 0;
        for (long long w : widths) {
            if (w == top)
                ++count;
            else if (w > below)
                below = w;
        }
        if (excess >= (top - below) * count) {
            for (long long& w : widths)
                if (w == top) w = below;
            excess -= (top - below) * count;
            continue;
        }
        long long extra = excess % count;
        for (long long& w : widths)
            if (w == top) w -= excess / count + (extra-- > 0 ? 1 : 0);
        break;
    }
}

// Output is handed on in pieces of about this many bytes, whole lines each.
constexpr std::size_t TABLE_CHUNK = 64 * 1024;

}  // namespace

void Table::render_to(bool styled, int max_width, const std::function<void(std::string_view)>& sink) const {
    const std::size_t n = columns_.size();
    if (n == 0) return;
    // Cells are parsed once to measure them and again, a row at a time, to
    // print them: only one row is ever held parsed.
    auto parse_header = [&](std::size_t c) { return parse(escape(columns_[c].header), "bold"); };
    auto parse_cell = [&](std::size_t r, std::size_t c) { return parse(rows_[r][c], columns_[c].style); };
    std::vector<long long> widths(n, 0);
    for (std::size_t c = 0; c < n; ++c) {
        for (const Line& l : parse_header(c)) widths[c] = std::max(widths[c], l.width);
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            // Long cells take seconds to measure before the first line goes
            // out: an interrupt need not wait for them.
            if (interrupted()) throw Interrupted{};
            for (const Line& l : parse_cell(r, c)) widths[c] = std::max(widths[c], l.width);
        }
        if (columns_[c].width) widths[c] = *columns_[c].width;
    }
    fit_widths(widths, max_width);
    long long table_width = 1;
    for (long long w : widths) table_width += w + 3;

    std::string out;
    auto hand_on = [&](bool last) {
        if (out.empty() || (!last && out.size() < TABLE_CHUNK)) return;
        sink(out);
        out.clear();
    };
    auto border = [&](std::string_view left, std::string_view fill, std::string_view mid, std::string_view right) {
        out += left;
        for (std::size_t c = 0; c < n; ++c) {
            for (long long k = 0; k < widths[c] + 2; ++k) out += fill;
            out += c + 1 < n ? mid : right;
        }
        out += '\n';
    };
    auto row_lines = [&](const std::vector<std::vector<Line>>& cells, std::string_view bar) {
        // Each cell's lines, wrapped to its column, a part at a time.
        std::vector<std::size_t> line_of(n, 0);
        std::vector<std::optional<Wrapper>> wrappers(n);
        auto next_part = [&](std::size_t c, Span& part) {
            for (;;) {
                if (wrappers[c] && wrappers[c]->next(part)) return true;
                if (line_of[c] >= cells[c].size()) return false;
                wrappers[c].emplace(cells[c][line_of[c]++], widths[c]);
            }
        };
        for (bool first = true;; first = false) {
            std::vector<std::optional<Span>> parts(n);
            bool any = false;
            for (std::size_t c = 0; c < n; ++c) {
                Span part;
                if (next_part(c, part)) {
                    parts[c] = part;
                    any = true;
                }
            }
            if (!any && !first) break;
            out += bar;
            for (std::size_t c = 0; c < n; ++c) {
                out += ' ';
                StyledWriter writer(out, styled);
                writer.put(parts[c].value_or(Span{}), widths[c], columns_[c].justify);
                writer.finish();
                out += ' ';
                out += bar;
            }
            out += '\n';
            hand_on(false);
        }
    };
    if (!title_.empty()) {
        const std::vector<Line> title = parse(title_, "italic");
        StyledWriter writer(out, styled);
        writer.put(whole(title.front()), std::max(table_width, title.front().width), Justify::center);
        writer.finish();
        // Trailing spaces of the centred title carry no information.
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += '\n';
    }
    border("┏", "━", "┳", "┓");
    std::vector<std::vector<Line>> cells(n);
    for (std::size_t c = 0; c < n; ++c) cells[c] = parse_header(c);
    row_lines(cells, "┃");
    border("┡", "━", "╇", "┩");
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        for (std::size_t c = 0; c < n; ++c) cells[c] = parse_cell(r, c);
        row_lines(cells, "│");
    }
    border("└", "─", "┴", "┘");
    hand_on(true);
}

std::string Table::render(bool styled, int max_width) const {
    std::string out;
    render_to(styled, max_width, [&](std::string_view piece) { out += piece; });
    return out;
}

std::string Panel::render(bool styled, int max_width) const {
    const std::vector<Line> lines = parse(body);
    long long inner = 0;
    for (const Line& l : lines) inner = std::max(inner, l.width);
    const Line title_line = title.empty() ? Line{} : parse(title).front();
    inner = std::max(inner, title_line.width + 2);
    inner = std::min(inner, std::max(static_cast<long long>(max_width) - 4, 10LL));
    const std::string border = own_style(border_style);
    auto repeat = [](std::string_view text, long long count) {
        std::string s;
        for (long long k = 0; k < count; ++k) s += text;
        return s;
    };
    std::string out;
    {
        StyledWriter writer(out, styled);
        writer.put("╭─", border);
        long long used = 2;
        if (!title_line.text.empty()) {
            writer.spaces(1);
            writer.put(whole(title_line));
            writer.spaces(1);
            used += title_line.width + 2;
        }
        writer.put(repeat("─", inner + 3 - used), border);
        writer.put("╮", border);
        writer.finish();
        out += '\n';
    }
    std::string side;
    {
        StyledWriter writer(side, styled);
        writer.put("│", border);
        writer.finish();
    }
    for (const Line& l : lines) {
        Wrapper wrapper(l, inner);
        for (Span part; wrapper.next(part);) {
            out += side;
            out += ' ';
            StyledWriter writer(out, styled);
            writer.put(part, inner, Justify::left);
            writer.finish();
            out += ' ';
            out += side;
            out += '\n';
        }
    }
    StyledWriter writer(out, styled);
    writer.put("╰", border);
    writer.put(repeat("─", inner + 2), border);
    writer.put("╯", border);
    writer.finish();
    out += '\n';
    return out;
}

// A long table goes out a piece at a time and stops at an interrupt, as
// every other wait of the run does.
void print(Console& console, const Table& table) {
    table.render_to(console.is_terminal(), console.width(), [&](std::string_view piece) {
        if (interrupted()) throw Interrupted{};
        console.write_raw(piece);
    });
}

void print(Console& console, const Panel& panel) {
    console.write_raw(panel.render(console.is_terminal(), console.width()));
}

// ---- spinner ---------------------------------------------------------------

Spinner::Spinner(Console& console, std::string message) : console_(console), message_(std::move(message)) {
    if (!console_.is_terminal()) return;
    running_ = true;
    // The animation is decoration: without a thread for it the work goes on
    // unadorned.
    try {
        start_drawing();
    } catch (const std::system_error&) {
        running_ = false;
    }
}

void Spinner::start_drawing() {
    thread_ = std::thread([this] {
        static constexpr std::string_view frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
        std::size_t k = 0;
        while (running_) {
            std::string msg;
            {
                std::lock_guard guard(mutex_);
                msg = message_;
            }
            console_.write_raw("\r\033[2K" + render(fmt::format("[green]{}[/green] ", frames[k++ % 10]), true) +
                               render(msg, true));
            for (int t = 0; t < 8 && running_; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

Spinner::~Spinner() { stop(); }

void Spinner::update(std::string message) {
    std::lock_guard guard(mutex_);
    message_ = std::move(message);
}

void Spinner::stop() {
    if (!thread_.joinable()) return;
    running_ = false;
    thread_.join();
    console_.write_raw("\r\033[2K");
}

// ---- progress bar ----------------------------------------------------------

std::string format_mb(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / (1024.0 * 1024.0)); }

std::string format_mb_up(std::uint64_t bytes) {
    return fmt::format("{:.1f}", std::ceil(static_cast<double>(bytes) * 10 / (1024.0 * 1024.0)) / 10);
}

ProgressBar::ProgressBar(Console& console, std::string description, std::uint64_t total, ProgressLayout layout)
    : console_(console),
      description_(std::move(description)),
      total_(total),
      layout_(layout),
      active_(console.is_terminal()),
      started_(std::chrono::steady_clock::now()) {
    draw(true);
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::advance(std::uint64_t bytes) {
    done_ += bytes;
    draw(false);
}

void ProgressBar::set(std::uint64_t done) {
    done_ = done;
    draw(false);
}

void ProgressBar::draw(bool force) {
    if (!active_) return;
    auto now = std::chrono::steady_clock::now();
    // Redraw at most ten times a second, and once more on completion.
    if (!force && now - last_draw_ < std::chrono::milliseconds(100) && (total_ == 0 || done_ < total_)) return;
    last_draw_ = now;
    double fraction = total_ ? std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_)) : 0.0;
    const int bar_w = layout_ == ProgressLayout::transfer ? 40 : 30;
    int filled = static_cast<int>(fraction * bar_w);
    std::string bar;
    for (int k = 0; k < bar_w; ++k) bar += k < filled ? "━" : " ";
    double secs = std::chrono::duration<double>(now - started_).count();
    double bytes_per_sec = secs > 0 ? static_cast<double>(done_) / secs : 0.0;
    double rate = bytes_per_sec / (1024.0 * 1024.0);
    std::string line;
    if (layout_ == ProgressLayout::transfer) {
        std::string left = "-:--:--";
        if (total_ && bytes_per_sec > 0 && done_ <= total_) {
            auto s = static_cast<long long>(static_cast<double>(total_ - done_) / bytes_per_sec);
            left = fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
        }
        line = fmt::format("[magenta]{}[/magenta] {:>3.1f}% • {}/{} MB • {:.1f} MB/s • {}", bar, fraction * 100,
                           format_mb(done_), format_mb(total_), rate, left);
    } else {
        line = fmt::format("{} [magenta]{}[/magenta] {:3.0f}% {}/{} MB {:.1f} MB/s", escape(description_), bar,
                           fraction * 100, format_mb(done_), format_mb(total_), rate);
    }
    console_.write_raw("\r\033[2K" + render(line, true));
}

void ProgressBar::finish() {
    if (!active_) return;
    active_ = false;
    console_.write_raw("\r\033[2K");
}

// ---- status line -----------------------------------------------------------

void StatusLine::update(std::string_view markup) {
    if (console_.is_terminal()) {
        console_.write_raw("\r\033[2K" + render(markup, true));
        drawn_ = true;
    } else {
        console_.print(markup);
    }
}

void StatusLine::finish() {
    if (drawn_) console_.write_raw("\n");
    drawn_ = false;
}

StatusLine::~StatusLine() { finish(); }

}  // namespace rovial::term
