#include <gtest/gtest.h>

#include "rovial/sys/text.hpp"

using namespace rovial;

TEST(PrintableText, RemoteTextLosesControlsAndInvalidBytes) {
    EXPECT_EQ(printable_text("a\tb\x1b[31mc\r\x7f"), "a\tb[31mc");
    EXPECT_EQ(printable_text("\xc2\x9b" "31m ok \xc3\xa9"), "31m ok \xc3\xa9");
    EXPECT_EQ(printable_text("bad \xff\xc3 end"), "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
}
