/*
 * Text helpers built on one UTF-8 decoder: checking validity, finding and escaping control and
 * line-break characters for display, cutting at a sequence boundary, trimming whitespace, parsing
 * decimal integers and quoting words for a POSIX shell. Each loop walks the text by passing a
 * running index to decode_utf8. The decoder always moves the index on by at least one byte, so
 * even invalid input ends every walk.
 */
#include "rovial/sys/text.hpp"

#include <algorithm>
#include <cctype>
#include <climits>

#include <fmt/format.h>

namespace rovial {


char32_t decode_utf8(std::string_view s, std::size_t& i, bool strict) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4.
    // A continuation byte or 0xF8 and above gets 0, which means invalid. For example, C3 A9 gives
    // length 2, then cp = (0x03 << 6) | 0x29 = 0xE9.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    auto invalid = [&]() -> char32_t {
        ++i;
        // An invalid sequence consumes only its first byte, so the following bytes are decoded
        // afresh. In strict mode it yields INVALID_CODE_POINT; otherwise it yields the raw byte
        // value.
        return strict ? INVALID_CODE_POINT : c;
    };
    if (len == 0 || i + len > s.size()) return invalid();
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) return invalid();
        cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    // This rejects overlong forms, values past 0x10FFFF and UTF-16 surrogates. For example, C0 80
    // decodes to 0, which is below 0x80 for length 2, so it is invalid.
    if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return invalid();
    i += len;
    return cp;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (decode_utf8(s, i) == INVALID_CODE_POINT) return false;
    return true;
}

// Counts the C0 range, DEL and the C1 range 0x80–0x9F.
bool is_control_character(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

std::optional<std::string_view> line_break_escape(char32_t cp) {
    switch (cp) {
        case U'\n': return "\\n";
        case U'\r': return "\\r";
        case U'\v': return "\\v";
        case U'\f': return "\\f";
        case 0x85: return "\\u0085";
        default: return std::nullopt;
    }
}

std::string escape_unicode_separators(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t cp = decode_utf8(text, i);
        if (cp == 0x2028)
            out += "\\u2028";
        else if (cp == 0x2029)
            out += "\\u2029";
        else
            out += text.substr(start, i - start);
    }
    return out;
}

std::optional<char32_t> first_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (const char32_t cp = decode_utf8(text, i, false); is_control_character(cp)) return cp;
    return std::nullopt;
}

namespace {

enum class LineFeeds { keep, escape };

std::string printable(std::string_view text, LineFeeds line_feeds) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t cp = decode_utf8(text, i);
        // Invalid bytes become a fixed three-byte sequence. Newline is tested before
        // line_break_escape, so keep mode leaves it raw. Tab is tested before the control test
        // because it lies below 0x20. Every other control character is dropped.
        if (cp == INVALID_CODE_POINT)
            out += "\xEF\xBF\xBD";
        else if (cp == '\n' && line_feeds == LineFeeds::keep)
            out += '\n';
        else if (const auto shown = line_break_escape(cp))
            out += *shown;
        else if (cp == '\t' || !is_control_character(cp))
            out += text.substr(start, i - start);
    }
    return out;
}

}  // namespace

std::string printable_lines(std::string_view text) { return printable(text, LineFeeds::keep); }

std::string printable_text(std::string_view text) { return printable(text, LineFeeds::escape); }

std::size_t utf8_prefix_length(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // Only the nearest byte before the cut that is no continuation byte can
    // start a sequence that the cut splits: a valid sequence holds nothing
    // else, and none is longer than four bytes.
    for (std::size_t start = limit; start > 0 && limit - start < 4;) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
        std::size_t end = start;
        const bool whole = decode_utf8(text, end) != INVALID_CODE_POINT;
        // For "aé" (61 C3 A9) with limit 2: start is 1, C3 decodes whole to end 3 > 2, so 1 is
        // returned. An invalid sequence is cut at limit.
        return whole && end > limit ? start : limit;
    }
    return limit;
}

namespace {
constexpr std::string_view WHITESPACE = " \t\n\r\f\v";
}  // namespace

bool is_whitespace(char c) { return WHITESPACE.find(c) != std::string_view::npos; }

std::string_view strip_whitespace(std::string_view text) {
    auto first = text.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return {};
    // First found a non-whitespace byte, so find_last_not_of cannot be npos here.
    return text.substr(first, text.find_last_not_of(WHITESPACE) - first + 1);
}

std::string_view first_word(std::string_view text) {
    auto first = text.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return {};
    // When no whitespace follows, npos - first is huge and substr clamps it, so a word running to
    // the end comes back whole.
    return text.substr(first, text.find_first_of(WHITESPACE, first) - first);
}

std::optional<long long> parse_decimal_integer(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    // An empty text, a lone sign or any non-digit gives nullopt. "-0" gives 0.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        const int digit = c - '0';
        // Counted towards the sign, so the most negative value fits too.
        if (negative ? value < (LLONG_MIN + digit) / 10 : value > (LLONG_MAX - digit) / 10)
            return negative ? LLONG_MIN : LLONG_MAX;
        value = value * 10 + (negative ? -digit : digit);
    }
    return value;
}

namespace {

// `text` in single quotes, each "'" inside written as `escaped_quote`.
std::string quote_with(std::string_view text, std::string_view escaped_quote) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += escaped_quote;
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

// Each quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string single_quote(std::string_view text) { return quote_with(text, "'\\''"); }

std::string shell_quote(std::string_view text) {
    static constexpr std::string_view SAFE = "@%+=:,./-_";
    bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || SAFE.find(c) != std::string_view::npos;
    });
    // A non-empty word made only of letters, digits and SAFE comes back bare. An empty word
    // becomes '' and it's becomes 'it'"'"'s'.
    return plain ? std::string(text) : quote_with(text, "'\"'\"'");
}

std::string pasteable_shell_word(std::string_view text, Quoting quoting) {
    std::string word, printable, escaped;
    auto flush = [&] {
        if (!printable.empty())
            word += quoting == Quoting::always ? single_quote(printable) : shell_quote(printable);
        if (!escaped.empty()) word += "$'" + escaped + "'";
        printable.clear();
        escaped.clear();
    };
    // The text is split into runs of printable characters, quoted as usual, and runs of other
    // bytes, written as $'…' with \n, \t, \r or \xHH per byte. Adjacent parts join into one shell
    // word: "a\nb" becomes a$'\n'b.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t cp = decode_utf8(text, i);
        if (cp != INVALID_CODE_POINT && !is_control_character(cp)) {
            if (!escaped.empty()) flush();
            printable += text.substr(start, i - start);
            continue;
        }
        if (!printable.empty()) flush();
        for (const char c : text.substr(start, i - start)) {
            switch (c) {
                case '\n': escaped += "\\n"; break;
                case '\t': escaped += "\\t"; break;
                case '\r': escaped += "\\r"; break;
                default: escaped += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
            }
        }
    }
    flush();
    // word stays empty only for empty text, which shell_quote renders as ''.
    return word.empty() ? shell_quote(text) : word;
}


}  // namespace rovial
