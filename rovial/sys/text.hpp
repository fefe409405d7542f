#pragma once

// Text helpers that know nothing of robots: UTF-8 and shell quoting.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rovial {

// The code point at s[i], advancing i past it. A malformed sequence (bad
// lead or continuation byte, overlong form, surrogate, beyond U+10FFFF, cut
// short) advances by its first byte only, so the bytes after it are decoded
// on their own: with `strict` it gives U+FFFFFFFF, otherwise that byte's own
// value (0x80 to 0xFF).
inline constexpr char32_t INVALID_CODE_POINT = 0xFFFFFFFF;
char32_t decode_utf8(std::string_view s, std::size_t& i, bool strict = true);

bool is_valid_utf8(std::string_view s);

// A C0 control, DEL or a C1 control: a character that moves the cursor or
// starts a terminal sequence instead of printing.
bool is_control_character(char32_t cp);

// The first control character in `text`, or none. A byte that starts no
// valid UTF-8 sequence counts as itself: 8-bit terminals take 0x9B for CSI.
std::optional<char32_t> first_control_character(std::string_view text);

// How line break `cp` shows within a line: a backslash and "n" for a line
// feed; "r", "v" or "f" after it for the other C0 breaks; "u0085" for NEL,
// which a terminal that takes C1 controls moves to a new line on. None for
// any other character: the Unicode line and paragraph separators show as
// they are, as no terminal breaks a line on them.
std::optional<std::string_view> line_break_escape(char32_t cp);

// `text` with the Unicode line and paragraph separators shown as "\u2028"
// and "\u2029": for a file that editors and log viewers read, which end a
// line at them.
std::string escape_unicode_separators(std::string_view text);

// Text made safe for a terminal: invalid UTF-8 becomes U+FFFD, line breaks
// other than the line feed show as their escapes, and the other control
// characters but tab are dropped.
std::string printable_lines(std::string_view text);

// Text from outside (a SoC, a release server, a name or path) made safe for
// a terminal as one line: printable_lines with the line feeds shown as
// escapes too, so that it never starts a line of its own.
std::string printable_text(std::string_view text);

// The length of the longest start of `text` of at most `limit` bytes that
// splits no UTF-8 sequence (only whole, valid sequences count: a stray or
// broken byte after the cut splits nothing).
std::size_t utf8_prefix_length(std::string_view text, std::size_t limit);

// One of the white-space bytes " \t\n\r\f\v", whatever the locale.
bool is_whitespace(char c);

// `text` without white space (" \t\n\r\f\v") at either end.
std::string_view strip_whitespace(std::string_view text);

// The first run of non-white-space bytes in `text`, or "" when there is none.
std::string_view first_word(std::string_view text);

// `text` read as a decimal integer: one optional "+" or "-", then ASCII
// digits and nothing else; none for any other text. A value beyond the
// range of long long is held at the nearer end of it, so that it still lies
// outside any range of choices.
std::optional<long long> parse_decimal_integer(std::string_view text);

// `text` as one single-quoted POSIX shell word, always quoted: "'" around it
// and every "'" inside written as '\''. Any byte passes through unchanged.
std::string single_quote(std::string_view text);

// `text` as one word for a POSIX shell: unchanged when it holds only safe
// characters, otherwise in single quotes with each "'" written as '"'"'.
// A NUL byte is no safe character: a command is cut at one, and cut inside
// the quotes it leaves an open quote that the shell refuses whole.
std::string shell_quote(std::string_view text);

enum class Quoting { when_needed, always };

// `text` as one word of a command for the operator to paste into bash (or
// zsh, ksh): it reads back as the same bytes, and it shows on one line with
// nothing a terminal acts on. Printable text is quoted as shell_quote does
// (with Quoting::always, always in single quotes); a control character (a
// line break, a tab) and a byte of invalid UTF-8 are written as $'\xHH'
// ($'\n', $'\t', $'\r' for those).
std::string pasteable_shell_word(std::string_view text, Quoting quoting = Quoting::when_needed);

}  // namespace rovial
