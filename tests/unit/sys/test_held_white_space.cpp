#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rovial/errors.hpp"
#include "rovial/sys/held_white_space.hpp"
#include "sys_support.hpp"

using namespace rovial;

namespace {

std::string released(HeldWhiteSpace& held) {
    std::string out;
    held.release([&](std::string_view piece) {
        EXPECT_LE(piece.size(), 64u * 1024);
        out += piece;
    });
    return out;
}

std::string runs(std::initializer_list<std::pair<char, std::size_t>> list, std::size_t times = 1) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        for (const auto& [kind, count] : list) text.append(count, kind);
    return text;
}

}  // namespace

// What is released is what was added, byte for byte: runs of every length
// around the record's limits, many short runs that go to the file, and long
// counts whose records straddle the file's reads.
TEST(HeldWhiteSpace, GivesBackEveryByteInOrder) {
    test_support::TempDir dir;
    test_support::ScopedEnv tmpdir("TMPDIR", dir.path.string());
    const std::vector<std::string> cases = {
        " ",
        " \t\n\r\f\v",
        runs({{' ', 31}, {'\n', 32}, {'\t', 127}, {' ', 128}, {'\n', 16384}, {' ', 3u << 20}}),
        runs({{' ', 1}, {'\n', 1}}, 200000),
        runs({{' ', 200}, {'\n', 3}, {'\t', 129}}, 10000),
    };
    HeldWhiteSpace held;
    for (const std::string& text : cases) {
        // Added in pieces of changing sizes, so runs continue across them.
        for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step * 7 % 65537 + 1)
            held.add(std::string_view(text).substr(at, step));
        EXPECT_FALSE(held.empty());
        // Held beyond memory, and still no file by any name.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path));
        const std::string out = released(held);
        EXPECT_EQ(out.size(), text.size());
        EXPECT_TRUE(out == text);
        EXPECT_TRUE(held.empty());
        EXPECT_EQ(released(held), "");
    }
}

TEST(HeldWhiteSpace, ClearDropsAllThatIsHeld) {
    HeldWhiteSpace held;
    held.add(runs({{' ', 1}, {'\n', 1}}, 100000));
    held.clear();
    EXPECT_TRUE(held.empty());
    held.add("\t");
    EXPECT_EQ(released(held), "\t");
}

// Where no file can be made, the run that needs one fails in one clear error;
// a run that fits in memory never needs it.
TEST(HeldWhiteSpace, NoPlaceForTheFileIsOneClearError) {
    test_support::TempDir dir;
    const std::filesystem::path not_a_directory = dir.path / "file";
    { std::ofstream(not_a_directory) << "x"; }
    test_support::ScopedEnv tmpdir("TMPDIR", not_a_directory.string());
    HeldWhiteSpace held;
    held.add(std::string(10000000, '\n'));
    EXPECT_EQ(released(held).size(), 10000000u);
    try {
        held.add(runs({{' ', 1}, {'\n', 1}}, 100000));
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot hold back white space in '" + not_a_directory.string() +
                                             "': Not a directory");
    }
}
