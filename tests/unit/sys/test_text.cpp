#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <vector>

#include "rovial/sys/process.hpp"
#include "rovial/sys/text.hpp"

using namespace rovial;

TEST(PrintableText, RemoteTextLosesControlsAndInvalidBytes) {
    EXPECT_EQ(printable_text("a\tb\x1b[31mc\x7f"), "a\tb[31mc");
    EXPECT_EQ(printable_text("\xc2\x9b" "31m ok \xc3\xa9"), "31m ok \xc3\xa9");
    EXPECT_EQ(printable_text("bad \xff\xc3 end"), "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(printable_lines("one\ntwo\n\x1b[2J"), "one\ntwo\n[2J");
}

// Every character that ends a line on a terminal is shown as an escape: text
// from outside never starts a line of its own. printable_lines keeps the line
// feeds of text that is lines.
TEST(PrintableText, LineBreaksAreShownAsEscapes) {
    struct Case {
        std::string text, one_line, lines;
    };
    const std::vector<Case> cases = {
        {"a\nb", "a\\nb", "a\nb"},
        {"a\rb", "a\\rb", "a\\rb"},
        {"a\r\nb", "a\\r\\nb", "a\\r\nb"},
        {"a\vb\fc", "a\\vb\\fc", "a\\vb\\fc"},
        {"a\xc2\x85" "b", "a\\u0085b", "a\\u0085b"},
        // No terminal ends a line at the Unicode separators.
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\xe2\x80\xa8" "b\xe2\x80\xa9"},
        // A lone byte of a broken sequence is no line break.
        {"a\x85\xe2\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable_text(c.text), c.one_line) << testing::PrintToString(c.text);
        EXPECT_EQ(printable_lines(c.text), c.lines) << testing::PrintToString(c.text);
    }
}

namespace {

std::vector<char32_t> decode_all(std::string_view s, bool strict) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t before = i;
        out.push_back(decode_utf8(s, i, strict));
        EXPECT_GT(i, before);
    }
    return out;
}

}  // namespace

// A broken sequence costs only its first byte: whatever follows it, an ESC
// above all, is decoded on its own. Lenient decoding gives that byte's value.
TEST(DecodeUtf8, AnInvalidSequenceNeverSwallowsTheBytesAfterIt) {
    constexpr char32_t X = INVALID_CODE_POINT;
    struct Case {
        std::string_view text;
        std::vector<char32_t> strict, lenient;
    };
    const std::vector<Case> cases = {
        {"\xc3\x1b[", {X, 0x1b, '['}, {0xc3, 0x1b, '['}},
        {"\xc0" "A", {X, 'A'}, {0xc0, 'A'}},
        {"\xc0\x80", {X, X}, {0xc0, 0x80}},                  // overlong NUL
        {"\xe0\x80\xaf", {X, X, X}, {0xe0, 0x80, 0xaf}},     // overlong "/"
        {"\xed\xa0\x80", {X, X, X}, {0xed, 0xa0, 0x80}},     // surrogate
        {"\xf4\x90\x80\x80", {X, X, X, X}, {0xf4, 0x90, 0x80, 0x80}},  // beyond U+10FFFF
        {"\xe2\x82", {X, X}, {0xe2, 0x82}},                  // cut short
        {"\xe2\x1b\x82\xac", {X, 0x1b, X, X}, {0xe2, 0x1b, 0x82, 0xac}},
        {"\x9b" "1", {X, '1'}, {0x9b, '1'}},                 // a lone C1 byte
        {"\xc2\x9b\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {0x9b, 0xe9, 0x20ac, 0x1f600},
         {0x9b, 0xe9, 0x20ac, 0x1f600}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_all(c.text, true), c.strict) << testing::PrintToString(std::string(c.text));
        EXPECT_EQ(decode_all(c.text, false), c.lenient) << testing::PrintToString(std::string(c.text));
    }
}

// A cut keeps every whole character before it: it moves back only to the
// start of a sequence that it would split, never past a stray byte.
TEST(Utf8PrefixLength, KeepsTheLongestStartThatSplitsNoSequence) {
    struct Case {
        std::string_view text;
        std::size_t limit, kept;
    };
    const std::vector<Case> cases = {
        {"abc", 5, 3},
        {"abcdef", 3, 3},
        {"\xc3\xa9\xc3\xa9", 3, 2},
        {"a\xe2\x82\xac", 2, 1},
        {"a\xe2\x82\xac", 3, 1},
        {"\xf0\x9f\x98\x80!", 3, 0},
        {"\xf0\x9f\x98\x80!", 4, 4},
        // Stray continuation bytes after the cut split nothing.
        {"abc\x80", 3, 3},
        {"\xc3\xa9\x80", 2, 2},
        {"a\x80\x80", 1, 1},
        {"\x80\x80\x80\x80\x80", 4, 4},
        // Nor do broken sequences: only whole ones count.
        {"\xe2\x82x", 2, 2},
        {"\xc0\x80", 1, 1},
        {"\xed\xa0\x80", 2, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8_prefix_length(c.text, c.limit), c.kept)
            << testing::PrintToString(std::string(c.text)) << " at " << c.limit;
}

TEST(ParseDecimalInteger, TakesOneSignAndDigitsAndHoldsWhatDoesNotFitAtTheEnd) {
    struct Case {
        std::string_view text;
        std::optional<long long> value;
    };
    const std::vector<Case> cases = {
        {"7", 7},
        {"+007", 7},
        {"-0", 0},
        {"9223372036854775807", LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN},
        // Too large to hold: still an integer, at the nearer end.
        {"9223372036854775808", LLONG_MAX},
        {"-9223372036854775809", LLONG_MIN},
        {"123456789012345678901234567890", LLONG_MAX},
        {"-00000000000000000000000000001", -1},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {"1 ", std::nullopt},
        {"1_000", std::nullopt},
        {"0x10", std::nullopt},
        {"2.0", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // an Arabic-Indic three
    };
    for (const Case& c : cases) EXPECT_EQ(parse_decimal_integer(c.text), c.value) << c.text;
}

TEST(ShellQuote, OnlySafeCharactersGoUnquoted) {
    using namespace std::string_literals;
    struct Case {
        std::string text, quoted;
    };
    const std::vector<Case> cases = {
        {"robot-1.log", "robot-1.log"},
        {"/var/log/a_b,c:d@e%f+g=h", "/var/log/a_b,c:d@e%f+g=h"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\"'\"'s'"},
        {"$(reboot)", "'$(reboot)'"},
        // A command is cut at a NUL: inside quotes, what is left is an open
        // quote that the shell refuses, never a shorter command it runs.
        {"abc\0def"s, "'abc\0def'"s},
        {"\0"s, "'\0'"s},
    };
    for (const Case& c : cases) EXPECT_EQ(shell_quote(c.text), c.quoted) << testing::PrintToString(c.text);
}

// Files that editors read show the separators that they end a line at as
// escapes; every other byte stays.
TEST(EscapeUnicodeSeparators, OnlyTheTwoSeparatorsChange) {
    EXPECT_EQ(escape_unicode_separators("a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\n\xff\xe2\x80"),
              "a\\u2028b\\u2029c\n\xff\xe2\x80");
}

// A word to paste shows on one line with nothing a terminal acts on, and bash
// reads it back as the same bytes.
TEST(PasteableShellWord, ShowsOnOneLineAndPastesBackExactly) {
    using namespace std::string_literals;
    struct Case {
        std::string text, needed, always;
    };
    const std::vector<Case> cases = {
        {"kx/zt-1", "kx/zt-1", "'kx/zt-1'"},
        {"", "''", "''"},
        {"it's a\xe2\x80\xa8" "b", "'it'\"'\"'s a\xe2\x80\xa8" "b'", "'it'\\''s a\xe2\x80\xa8" "b'"},
        {"a\nb", "a$'\\n'b", "'a'$'\\n''b'"},
        {"\r\t\x1b[2J", "$'\\r\\t\\x1b''[2J'", "$'\\r\\t\\x1b''[2J'"},
        {"kx/\xff\xc3(\xc2\x9b", "kx/$'\\xff\\xc3''('$'\\xc2\\x9b'", "'kx/'$'\\xff\\xc3''('$'\\xc2\\x9b'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(pasteable_shell_word(c.text), c.needed);
        EXPECT_EQ(pasteable_shell_word(c.text, Quoting::always), c.always);
        EXPECT_FALSE(first_control_character(c.needed));
        EXPECT_TRUE(is_valid_utf8(c.needed));
        for (const std::string& word : {c.needed, c.always}) {
            const ProcessResult pasted =
                run_process({"bash", "-c", "printf %s " + word}, ProcessOutput::capture);
            EXPECT_EQ(pasted.stdout_text, c.text);
        }
    }
}
