#include <gtest/gtest.h>

#include <string>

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
