/*
 * Checks the robot server's protobuf messages and two users of the robot name: get_robot_model,
 * which reads ROBOT_NAME from the environment, and print_version_table, which prints firmware
 * versions as a table on standard output. Wire checks compare serialized bytes directly and pass
 * messages both ways through protoc::decode and protoc::encode. The table tests capture the
 * printed text with COLUMNS set wide and read cells back with cells_of_row, which splits lines on
 * box-drawing or ASCII column bars.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protoc.hpp"
#include "rovial/errors.hpp"
#include "rovial/robot_server/queries.hpp"
#include "rovial/robot_server/version_table.hpp"
#include "test_support.hpp"

using rovial::get_robot_model;
using test_support::ScopedEnv;

namespace {

// Builds a haskard::FirmwareVersion field by field so tests can serialize it or store it in a
// VersionInfo.
haskard::FirmwareVersion haskard_version(int hw, int sw, int compile_time, std::string main_hash,
                                         std::string sub_hash) {
    haskard::FirmwareVersion v;
    v.set_hardware_version(hw);
    v.set_software_version(sw);
    v.set_compile_time(compile_time);
    v.set_main_hash(std::move(main_hash));
    v.set_sub_hash(std::move(sub_hash));
    return v;
}

// Splits on '\n' and adds no empty entry after a final newline; a last line without one is still
// kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The table's cells of the line that holds `label`, trimmed.
std::vector<std::string> cells_of_row(const std::string& table, const std::string& label) {
    for (const std::string& line : lines_of(table)) {
        // The label must stand between spaces, so it does not match inside a longer word.
        if (line.find(" " + label + " ") == std::string::npos) continue;
        std::vector<std::string> cells;
        std::string cell;
        // Runs one step past the end so the last cell is closed even without a closing separator.
        for (std::size_t i = 0; i <= line.size(); ++i) {
            // Box-drawing and ASCII column separators both end a cell.
            bool separator = i == line.size() || line[i] == '|' || line.compare(i, 3, "│") == 0 ||
                             line.compare(i, 3, "┃") == 0;
            if (!separator) {
                cell += line[i];
                continue;
            }
            auto first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
            cell.clear();
            // A box-drawing bar takes three bytes in UTF-8, so two more are skipped; an ASCII '|'
            // is one byte.
            if (i < line.size() && line[i] != '|') i += 2;
        }
        // Drop what lies outside the outer borders.
        if (!cells.empty()) cells.erase(cells.begin());
        if (!cells.empty()) cells.pop_back();
        return cells;
    }
    // No line holds the label: an empty vector.
    return {};
}

}  // namespace

// Encodings are pinned byte for byte: a field at its default, such as the BROADCAST board or an
// empty image, is not written, and an empty string parses into a reply with success false, no old
// version and a default new version.
TEST(RobotServerMessages, EncodeAsTheWireFormatSays) {
    soc_internal::UpdateQuery query;
    query.set_board(soc_internal::ARM);
    EXPECT_EQ(query.SerializeAsString(), std::string("\x08\x02", 2));  // empty image left out

    soc_internal::UpdateReply refusal;
    refusal.set_board(soc_internal::CHASSIS);
    EXPECT_EQ(refusal.SerializeAsString(), std::string("\x08\x04", 2));
    refusal.set_board(soc_internal::BROADCAST);
    EXPECT_EQ(refusal.SerializeAsString(), "");

    soc_internal::UpdateReply empty;
    ASSERT_TRUE(empty.ParseFromString(""));
    EXPECT_FALSE(empty.success());
    EXPECT_FALSE(empty.has_old_version());
    EXPECT_EQ(empty.new_version().software_version(), 0);

    // One encoding, either FirmwareVersion.
    soc_internal::FirmwareVersion same;
    // Bytes of a haskard FirmwareVersion parse as a soc_internal one with every field intact,
    // negative hardware version included, so both messages agree on these fields' numbers and
    // types.
    ASSERT_TRUE(same.ParseFromString(haskard_version(-3, 7, 1700000000, "abc", "def").SerializeAsString()));
    EXPECT_EQ(same.hardware_version(), -3);
    EXPECT_EQ(same.software_version(), 7);
    EXPECT_EQ(same.compile_time(), 1700000000);
    EXPECT_EQ(same.main_hash(), "abc");
    EXPECT_EQ(same.sub_hash(), "def");
}

// protoc prints the query in text format with its binary bytes as octal escapes, and bytes protoc
// builds from text format parse into the map of versions keyed by component.
TEST(RobotServerMessages, ProtocReadsOurMessagesAndWeReadProtocs) {
    soc_internal::UpdateQuery query;
    query.set_board(soc_internal::TORSO);
    query.set_packet_bytes(std::string("\x00\xffimage", 7));
    EXPECT_EQ(protoc::decode("soc_internal.UpdateQuery", query.SerializeAsString()),
              "board: TORSO\npacket_bytes: \"\\000\\377image\"\n");

    haskard::SoftwareVersion versions;
    ASSERT_TRUE(versions.ParseFromString(protoc::encode(
        "haskard.SoftwareVersion",
        "firmware_version { key: \"torso\" value { software_version: 3 main_hash: \"t\" } }\n"
        "firmware_version { key: \"arm\" value { hardware_version: -1 } }\n")));
    ASSERT_EQ(versions.firmware_version().size(), 2u);
    EXPECT_EQ(versions.firmware_version().at("torso").software_version(), 3);
    EXPECT_EQ(versions.firmware_version().at("torso").main_hash(), "t");
    EXPECT_EQ(versions.firmware_version().at("arm").hardware_version(), -1);
}

// The name must be 'kx/', letters for the model, exactly 10 hex digits of either case, '-' and
// digits or 'rc' plus digits. The model letters 'zt' map to 'zelto-' plus the suffix; 'ZT' and
// 'ab' pass the format but are unknown models. An unset variable and a malformed name get their
// own messages, the name echoed as it is, trailing newline included.
TEST(RobotModel, FollowsTheRobotName) {
    struct Case {
        std::optional<std::string> name;
        std::string result;  // the model, or the error's text
    };
    const std::vector<Case> cases = {
        {"kx/zt0123456789-1", "zelto-1"},
        {"kx/ztABCDEF1234-42", "zelto-42"},
        {"kx/zt0123456789-rc7", "zelto-rc7"},
        {std::nullopt, "Robot name is not set, please set the environment variable ROBOT_NAME"},
        {"", "Robot name is not in the correct format: "},
        {"kx/zt012345678-1", "Robot name is not in the correct format: kx/zt012345678-1"},
        {"kx/zt01234567890-1", "Robot name is not in the correct format: kx/zt01234567890-1"},
        {"robot-fallback-abcd", "Robot name is not in the correct format: robot-fallback-abcd"},
        {"kx/zt0123456789-rc", "Robot name is not in the correct format: kx/zt0123456789-rc"},
        {"kx/zt0123456789-ab", "Robot name is not in the correct format: kx/zt0123456789-ab"},
        {"kx/zt0123456789-1\n", "Robot name is not in the correct format: kx/zt0123456789-1\n"},
        {"kx/zt01234_6789-1", "Robot name is not in the correct format: kx/zt01234_6789-1"},
        {"kx/ZT0123456789-1", "Unknown robot model: ZT"},
        {"kx/ab0123456789-1", "Unknown robot model: ab"},
        // Long names are read in one pass, however they end.
        {"kx/zt0123456789-" + std::string(200000, '7'), "zelto-" + std::string(200000, '7')},
        {"kx/zt0123456789-rc" + std::string(200000, '7'), "zelto-rc" + std::string(200000, '7')},
        {"kx/zt0123456789-" + std::string(200000, '7') + "x",
         "Robot name is not in the correct format: kx/zt0123456789-" + std::string(200000, '7') + "x"},
    };
    for (const Case& c : cases) {
        ScopedEnv name("ROBOT_NAME", c.name);
        std::string got;
        try {
            got = get_robot_model();
        } catch (const rovial::ValueError& e) {
            got = e.what();
        }
        // Only the first 40 characters go into the failure note, so the 200000-digit names do not
        // flood it.
        EXPECT_EQ(got, c.result) << (c.name ? c.name->substr(0, 40) : "<unset>");
    }
}

// The title names ROBOT_NAME and the table has six columns with one row per component in the map's
// order, so 'arm' comes before 'torso'; values print as stored, negative numbers and empty hashes
// included.
TEST(VersionTable, TitleColumnsAndCellsInTheMapsOrder) {
    ScopedEnv name("ROBOT_NAME", "kx/zt0123456789-1");
    // A width of 200 gives every row room on one line, which cells_of_row needs.
    ScopedEnv columns("COLUMNS", "200");
    rovial::VersionInfo info;
    info["torso"] = haskard_version(2, 11, 1700000001, "aa11", "bb22");
    info["arm"] = haskard_version(-4, 0, 0, "", "");
    const std::string out = test_support::with_stdio("", [&] { rovial::print_version_table(info); });

    EXPECT_NE(out.find("Firmware Version Information for Robot: kx/zt0123456789-1"), std::string::npos) << out;
    auto header = cells_of_row(out, "Component");
    EXPECT_EQ(header, (std::vector<std::string>{"Component", "Hardware Version", "Software Version", "Compile Time",
                                                "Main Hash", "Sub Hash"}))
        << out;
    EXPECT_EQ(cells_of_row(out, "arm"), (std::vector<std::string>{"arm", "-4", "0", "0", "", ""})) << out;
    EXPECT_EQ(cells_of_row(out, "torso"),
              (std::vector<std::string>{"torso", "2", "11", "1700000001", "aa11", "bb22"}))
        << out;
    EXPECT_LT(out.find(" arm "), out.find(" torso "));
    EXPECT_EQ(out.find('\x1b'), std::string::npos);  // plain off a terminal

    // The update's two rows keep their order.
    soc_internal::FirmwareVersion old_version, new_version;
    old_version.set_software_version(1);
    new_version.set_software_version(2);
    const std::string update = test_support::with_stdio("", [&] {
        // The update's rows follow the order of the pairs given, before then after.
        rovial::print_version_table(rovial::UpdateVersions{{"before_update", old_version}, {"after_update", new_version}});
    });
    ASSERT_NE(update.find("before_update"), std::string::npos) << update;
    EXPECT_LT(update.find("before_update"), update.find("after_update"));
    // Index 2 is the Software Version cell, counting from the row label.
    EXPECT_EQ(cells_of_row(update, "after_update")[2], "2");
}

// The title shows ROBOT_NAME as it is: 'None' when unset, nothing after the colon when empty, and
// '[b]' as literal text. An empty map draws only the six header cells, and no line holds the light
// bar '│' that body rows use.
TEST(VersionTable, TitleNamesTheRobotOrNoneAndAnEmptyMapHasOnlyTheHeader) {
    struct Case {
        std::optional<std::string> name;
        std::string title;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, "Firmware Version Information for Robot: None"},
                                           {"", "Firmware Version Information for Robot:"},
                                           {"kx/[b]x", "Firmware Version Information for Robot: kx/[b]x"}}) {
        ScopedEnv name("ROBOT_NAME", c.name);
        ScopedEnv columns("COLUMNS", "200");
        const std::string out = test_support::with_stdio("", [] { rovial::print_version_table(rovial::VersionInfo{}); });
        const std::vector<std::string> lines = lines_of(out);
        ASSERT_FALSE(lines.empty());
        // The title may start after spaces, which are cut before comparing.
        EXPECT_EQ(lines[0].substr(lines[0].find_first_not_of(' ')), c.title) << out;
        EXPECT_EQ(cells_of_row(out, "Component").size(), 6u) << out;
        for (const std::string& line : lines) EXPECT_EQ(line.find("│"), std::string::npos) << out;  // no body row
    }
}
