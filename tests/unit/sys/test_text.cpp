#include <gtest/gtest.h>

#include <vector>

#include "rovial/sys/text.hpp"

using namespace rovial;

TEST(PrintableText, RemoteTextLosesControlsAndInvalidBytes) {
    EXPECT_EQ(printable_text("a\tb\x1b[31mc\r\x7f"), "a\tb[31mc");
    EXPECT_EQ(printable_text("\xc2\x9b" "31m ok \xc3\xa9"), "31m ok \xc3\xa9");
    EXPECT_EQ(printable_text("bad \xff\xc3 end"), "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(printable_text("one\ntwo"), "onetwo");
    EXPECT_EQ(printable_lines("one\r\ntwo\n\x1b[2J"), "one\ntwo\n[2J");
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
