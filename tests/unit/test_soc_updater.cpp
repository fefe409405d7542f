/*
 * Exercises the checks SOCUpdater makes on a firmware file before any upload. Each refused path
 * must make update_soc_firmware return false, print nothing, log exactly one error and record no
 * SSH attempt. A file of exactly one mebibyte that starts with the ELF magic passes
 * validate_executable without logging.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rovial/robot_server/soc_updater.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using test_support::CaptureLog;
using test_support::TempDir;

namespace {

// Pads `head` with NUL bytes up to `size`, or cuts it if it is longer, and returns the path so
// that a case can create its file inline.
fs::path write(const fs::path& path, const std::string& head, std::size_t size) {
    std::string data = head;
    data.resize(size, '\0');
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// This is 1024 × 1024. The size bound sits here, so MIB - 1 bytes is refused and MIB bytes passes.
constexpr std::size_t MIB = 1048576;

}  // namespace

TEST(SocUpdater, RefusedFilesGiveFalseWithOneLogLineAndNoConnection) {
    TempDir dir;
    struct Case {
        fs::path path;
        std::string line;
    };
    const Case cases[] = {
        {dir.path / "missing", "File does not exist: " + (dir.path / "missing").string()},
        {dir.path, "Path is not a file: " + dir.path.string()},
        {write(dir.path / "short", "\x7f" "ELF", MIB - 1), "File size too small for executable: 1048575 bytes"},
        {write(dir.path / "script", "#!/bin/sh\n", 2 * MIB), "File does not appear to be a valid Linux executable (ELF)"},
    };
    for (const Case& c : cases) {
        CaptureLog log;
        rovial::SOCUpdater updater;
        // Starts as true so that a call which never assigned it fails the check.
        bool result = true;
        std::string out = test_support::with_stdio("", [&] { result = updater.update_soc_firmware(c.path); });
        EXPECT_FALSE(result) << c.path;
        EXPECT_EQ(out, "") << c.path;
        ASSERT_EQ(log.records().size(), 1u) << c.path;
        EXPECT_EQ(log.records()[0].level, rovial::log::Level::error);
        EXPECT_EQ(log.records()[0].message, c.line);
        EXPECT_TRUE(updater.ssh_manager.attempts.empty()) << c.path;
    }
}

TEST(SocUpdater, ExactlyOneMebibyteStartingWithTheElfMagicPasses) {
    TempDir dir;
    CaptureLog log;
    rovial::SOCUpdater updater;
    EXPECT_TRUE(updater.validate_executable(write(dir.path / "robot-server", "\x7f" "ELF", MIB)));
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(updater.remote_path, "/opt/robot-server");
    EXPECT_EQ(updater.service_name, "robot-server.service");
}
