#include "rovial/console/console.hpp"

#include "rovial/errors.hpp"
#include "rovial/sys/fd.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/text.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

struct Glyph {
    std::string text;  // one code point
    std::string sgr;   // style in force, empty for none
    int width;
};

using Line = std::vector<Glyph>;

// Parses markup into styled glyphs; line breaks become separate lines.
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
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t start = i;
            char32_t cp = decode_utf8(text, i);
            if (cp == '\n') {
                lines.emplace_back();
            } else if (cp == INVALID_CODE_POINT) {
                lines.back().push_back({std::string(REPLACEMENT_CHARACTER), current(), 1});
            } else if (const auto shown = line_break_escape(cp)) {
                for (char c : *shown) lines.back().push_back({std::string(1, c), current(), 1});
            } else if (cp == '\t' || !is_control_character(cp)) {
                lines.back().push_back({std::string(text.substr(start, i - start)), current(), codepoint_width(cp)});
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

int line_width(const Line& line) {
    int w = 0;
    for (auto& g : line) w += g.width;
    return w;
}

std::string to_text(const Line& line, bool styled) {
    std::string out;
    std::string active;
    for (auto& g : line) {
        if (styled && g.sgr != active) {
            out += "\033[0m";
            if (!g.sgr.empty()) out += "\033[" + g.sgr + "m";
            active = g.sgr;
        }
        out += g.text;
    }
    if (styled && !active.empty()) out += "\033[0m";
    return out;
}

// Word-wraps one line to `width` columns; words longer than that are cut.
std::vector<Line> wrap(const Line& line, int width) {
    std::vector<Line> out;
    if (width <= 0 || line_width(line) <= width) {
        out.push_back(line);
        return out;
    }
    Line current;
    int current_w = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        // Next word with the spaces in front of it.
        std::size_t j = i;
        while (j < line.size() && line[j].text == " ") ++j;
        std::size_t spaces_end = j;
        while (j < line.size() && line[j].text != " ") ++j;
        Line word(line.begin() + spaces_end, line.begin() + j);
        int spaces = static_cast<int>(spaces_end - i);
        int word_w = line_width(word);
        if (current_w + spaces + word_w <= width) {
            current.insert(current.end(), line.begin() + i, line.begin() + j);
            current_w += spaces + word_w;
        } else {
            if (!current.empty()) {
                out.push_back(std::move(current));
                current.clear();
                current_w = 0;
            }
            for (auto& g : word) {
                if (current_w + g.width > width && !current.empty()) {
                    out.push_back(std::move(current));
                    current.clear();
                    current_w = 0;
                }
                current.push_back(g);
                current_w += g.width;
            }
        }
        i = j;
    }
    if (!current.empty() || out.empty()) out.push_back(std::move(current));
    return out;
}

Line pad(Line line, int width, Justify justify) {
    int gap = width - line_width(line);
    if (gap <= 0) return line;
    int left = justify == Justify::right ? gap : justify == Justify::center ? gap / 2 : 0;
    int right = gap - left;
    Line out;
    for (int k = 0; k < left; ++k) out.push_back({" ", "", 1});
    out.insert(out.end(), line.begin(), line.end());
    for (int k = 0; k < right; ++k) out.push_back({" ", "", 1});
    return out;
}

Line plain_line(std::string_view text, std::string_view style = {}) {
    auto lines = parse(escape(text), style);
    return lines.front();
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
    auto lines = parse(markup);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k) out += '\n';
        out += to_text(lines[k], styled);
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
    struct stat data {}, shown {};
    if (::fstat(STDOUT_FILENO, &data) == 0 && ::fstat(STDERR_FILENO, &shown) == 0 && data.st_dev == shown.st_dev &&
        data.st_ino == shown.st_ino)
        lines.styled_ = false;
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

std::string Table::render(bool styled, int max_width) const {
    const std::size_t n = columns_.size();
    if (n == 0) return {};
    std::vector<std::vector<Line>> header_cells(n);
    std::vector<std::vector<std::vector<Line>>> body(rows_.size(), std::vector<std::vector<Line>>(n));
    std::vector<int> widths(n, 0);
    for (std::size_t c = 0; c < n; ++c) {
        header_cells[c] = parse(escape(columns_[c].header), "bold");
        for (auto& l : header_cells[c]) widths[c] = std::max(widths[c], line_width(l));
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            body[r][c] = parse(rows_[r][c], columns_[c].style);
            for (auto& l : body[r][c]) widths[c] = std::max(widths[c], line_width(l));
        }
        if (columns_[c].width) widths[c] = *columns_[c].width;
    }
    // Shrink the widest columns until the table fits.
    auto total = [&] {
        int t = 1;
        for (int w : widths) t += w + 3;
        return t;
    };
    while (total() > max_width) {
        auto widest = std::max_element(widths.begin(), widths.end());
        if (*widest <= 4) break;
        --*widest;
    }
    auto border = [&](std::string_view left, std::string_view fill, std::string_view mid, std::string_view right) {
        std::string s(left);
        for (std::size_t c = 0; c < n; ++c) {
            for (int k = 0; k < widths[c] + 2; ++k) s += fill;
            s += c + 1 < n ? mid : right;
        }
        return s;
    };
    auto row_lines = [&](const std::vector<std::vector<Line>>& cells, std::string_view bar) {
        std::vector<std::vector<Line>> wrapped(n);
        std::size_t height = 1;
        for (std::size_t c = 0; c < n; ++c) {
            for (auto& l : cells[c])
                for (auto& w : wrap(l, widths[c])) wrapped[c].push_back(std::move(w));
            height = std::max(height, wrapped[c].size());
        }
        std::string out;
        for (std::size_t h = 0; h < height; ++h) {
            out += bar;
            for (std::size_t c = 0; c < n; ++c) {
                Line l = h < wrapped[c].size() ? wrapped[c][h] : Line{};
                out += ' ';
                out += to_text(pad(std::move(l), widths[c], columns_[c].justify), styled);
                out += ' ';
                out += bar;
            }
            out += '\n';
        }
        return out;
    };
    std::string out;
    if (!title_.empty()) {
        int table_w = total();
        Line title = parse(title_, "italic").front();
        out += to_text(pad(title, std::max(table_w, line_width(title)), Justify::center), styled);
        // Trailing spaces of the centred title carry no information.
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += '\n';
    }
    out += border("┏", "━", "┳", "┓") + '\n';
    out += row_lines(header_cells, "┃");
    out += border("┡", "━", "╇", "┩") + '\n';
    for (auto& row : body) out += row_lines(row, "│");
    out += border("└", "─", "┴", "┘") + '\n';
    return out;
}

std::string Panel::render(bool styled, int max_width) const {
    std::vector<Line> lines;
    int inner = 0;
    for (auto& l : parse(body)) {
        lines.push_back(l);
        inner = std::max(inner, line_width(l));
    }
    Line title_line = title.empty() ? Line{} : parse(title).front();
    inner = std::max(inner, line_width(title_line) + 2);
    inner = std::min(inner, std::max(max_width - 4, 10));
    std::vector<Line> wrapped;
    for (auto& l : lines)
        for (auto& w : wrap(l, inner)) wrapped.push_back(std::move(w));
    Line edge = plain_line("╭─", border_style);
    if (!title_line.empty()) {
        edge.push_back({" ", "", 1});
        edge.insert(edge.end(), title_line.begin(), title_line.end());
        edge.push_back({" ", "", 1});
    }
    Line fill = plain_line("─", border_style);
    while (line_width(edge) < inner + 3) edge.push_back(fill.front());
    Line corner = plain_line("╮", border_style);
    edge.push_back(corner.front());
    std::string out = to_text(edge, styled) + '\n';
    std::string side = to_text(plain_line("│", border_style), styled);
    for (auto& l : wrapped) out += side + " " + to_text(pad(l, inner, Justify::left), styled) + " " + side + '\n';
    Line bottom = plain_line("╰", border_style);
    while (line_width(bottom) < inner + 3) bottom.push_back(fill.front());
    bottom.push_back(plain_line("╯", border_style).front());
    out += to_text(bottom, styled) + '\n';
    return out;
}

void print(Console& console, const Table& table) {
    console.write_raw(table.render(console.is_terminal(), console.width()));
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
