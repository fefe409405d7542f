#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "rovial/errors.hpp"
#include "rovial/sys/json.hpp"

using namespace rovial;
using json = nlohmann::ordered_json;

TEST(DumpJson, TextThatIsNotUtf8IsNamedWhereverItSits) {
    const std::string bad = "/srv/caf\xff/key.pem";
    const std::string message = "Cannot write the doc: '/srv/caf\xEF\xBF\xBD/key.pem' is not valid UTF-8";
    const json cases[] = {
        {{"tls", {{"ok", "fine"}, {"path", bad}}}},
        {{"list", json::array({"fine", json::array({bad})})}},
        {{bad, 1}},
    };
    for (const json& doc : cases) {
        try {
            dump_json(doc, "the doc", 2);
            ADD_FAILURE() << "no error for " << doc.dump(-1, ' ', true, json::error_handler_t::replace);
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(DumpJson, ValidTextIsWrittenInAsciiAndLongBadTextShortened) {
    EXPECT_EQ(dump_json(json{{"name", "caf\xc3\xa9"}, {"n", 1}}, "x"), R"({"name":"caf\u00e9","n":1})");
    try {
        dump_json(json{{"body", std::string(5000, 'a') + "\xff"}}, "the release");
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_LT(std::string(e.what()).size(), 300u);
        EXPECT_TRUE(std::string(e.what()).starts_with("Cannot write the release: 'aaa"));
    }
}

namespace {

// `depth` times `open`, then `inner`, then as many `close`.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

}  // namespace

// Deep nesting is refused while the text is read, before any value exists
// that copying, comparing or writing would walk level by level.
TEST(ParseOutsideJson, NestingBeyondTheBoundIsRefused) {
    const std::string too_deep = "Invalid JSON from the server: nested too deeply";
    struct Case {
        std::string text;
        bool refused;
    };
    const std::string deep_object = nested(MAX_JSON_DEPTH, R"({"a":)", "}", "0");
    const std::vector<Case> cases = {
        {nested(MAX_JSON_DEPTH), false},
        {nested(MAX_JSON_DEPTH + 1), true},
        {nested(MAX_JSON_DEPTH / 2, R"([{"k":)", "}]", "0"), false},
        {"[" + nested(MAX_JSON_DEPTH / 2, R"([{"k":)", "}]", "0") + "]", true},
        {R"({"contents":{},"version":)" + nested(200000) + "}", true},
        {R"({"package_info":{"x":)" + nested(150000, R"({"y":)", "}", "0") + "}}", true},
        {"[" + nested(MAX_JSON_DEPTH), true},  // refused before its missing end is found
        // Brackets inside strings, escaped quotes included, are text.
        {R"(["[[[[\"[[[[", "\\", ")" + std::string(1000, '{') + R"("])", false},
    };
    for (const auto& c : cases) {
        try {
            parse_outside_json(c.text, "the server");
            EXPECT_FALSE(c.refused) << c.text.substr(0, 80);
        } catch (const ValueError& e) {
            EXPECT_TRUE(c.refused) << c.text.substr(0, 80) << ": " << e.what();
            if (c.refused) EXPECT_EQ(e.what(), too_deep);
        }
    }
    // Depth counts levels, not brackets seen: siblings do not add up.
    std::string wide = "[";
    for (int i = 0; i < 1000; ++i) wide += nested(MAX_JSON_DEPTH - 1) + ",";
    wide += "0]";
    EXPECT_EQ(parse_outside_json(wide, "the server").size(), 1001u);
    EXPECT_EQ(parse_outside_json(deep_object, "the server").dump().size(), deep_object.size());
}

// The JSON library takes a NUL byte for the end of its input, while the depth
// check reads on: a document, a NUL, then anything, is no JSON at all.
TEST(ParseOutsideJson, ANulByteIsASyntaxErrorWhereverItStands) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"contents": {}})"s + '\0' + R"({"contents": not json at all [[[[)", "syntax error at byte 17"},
        {"[1]\0"s, "syntax error at byte 4"},
        {"\0[1]"s, "syntax error at byte 1"},
        {"[\"a\0b\"]"s, "syntax error at byte 4"},
        // Past the NUL, nesting the depth check would refuse.
        {"{}\0"s + nested(MAX_JSON_DEPTH + 1), "syntax error at byte 3"},
    };
    for (const auto& c : cases) {
        try {
            parse_outside_json(c.text, "manifest.json");
            ADD_FAILURE() << "accepted: " << testing::PrintToString(c.text);
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), "Invalid JSON from manifest.json: " + c.error) << testing::PrintToString(c.text);
        }
    }
}
