/*
 * Tests two temporary-key helpers. temp_key_timestamp reads the number after the first temp-key
 * tag in a public key line. When generate_temp_ssh_key fails, it must throw ProcessError and leave
 * the temporary directory empty.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "rovial/sys/process.hpp"
#include "rovial/ssh/manager.hpp"
#include "test_support.hpp"

using namespace rovial;
using test_support::CaptureLog;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace fs = std::filesystem;

TEST(TempKeyTimestamp, TakesTheWholeNumberAfterTheFirstTag) {
    // Only the first tag counts, giving 17 and not 18, and a tab ends the number. Trailing
    // letters, an empty or signed number, a value beyond long long's range and a line without the
    // tag all give nullopt.
    const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
        {"ssh-ed25519 AAAAC3Nz rovial-temp-1765721000", 1765721000},
        {"ssh-ed25519 AAAAC3Nz rovial-temp-17 rovial-temp-18", 17},
        {"ssh-ed25519 AAAAC3Nz rovial-temp-42\tmore", 42},
        {"ssh-ed25519 AAAAC3Nz rovial-temp-12abc", std::nullopt},
        {"ssh-ed25519 AAAAC3Nz rovial-temp-", std::nullopt},
        {"ssh-ed25519 AAAAC3Nz rovial-temp--5", std::nullopt},
        {"ssh-ed25519 AAAAC3Nz rovial-temp-99999999999999999999999", std::nullopt},
        {"ssh-ed25519 AAAAC3Nz morvane-remote-pi", std::nullopt},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(temp_key_timestamp(line), expected) << line;
}

TEST(GenerateTempSshKey, FailuresLeaveNoDirectoryBehind) {
    TempDir tmp;
    const fs::path failing = tmp.path / "failing", missing = tmp.path / "missing", temp = tmp.path / "temp";
    for (const auto& d : {failing, missing, temp}) fs::create_directories(d);
    {
        // This is the ssh-keygen that PATH finds first here. It skips arguments up to -f, writes
        // into the file named after it, prints to stderr and exits with status 3.
        std::ofstream tool(failing / "ssh-keygen");
        // Writes the private key before failing, as a tool killed halfway might.
        tool << "#!/bin/sh\nwhile [ \"$1\" != -f ]; do shift; done\necho secret > \"$2\"\necho noise >&2\nexit 3\n";
    }
    fs::permissions(failing / "ssh-keygen", fs::perms(0755));
    // Points temporary files at `temp`, so the emptiness checks see whatever key generation left
    // there.
    ScopedEnv tmpdir("TMPDIR", temp.string());
    SSHManager manager;

    {
        ScopedEnv path("PATH", failing.string() + ":/usr/bin:/bin");
        CaptureLog log;
        try {
            manager.generate_temp_ssh_key();
            ADD_FAILURE() << "no error";
        } catch (const ProcessError& e) {
            const std::string text = e.what();
            EXPECT_TRUE(text.starts_with("Command 'ssh-keygen -t ed25519 -f ")) << text;
            EXPECT_TRUE(text.ends_with("' returned non-zero exit status 3.")) << text;
            EXPECT_EQ(text.find("noise"), std::string::npos) << "the tool's own output is not shown";
            ASSERT_EQ(log.records().size(), 1u);
            EXPECT_EQ(log.records()[0].level, log::Level::error);
            EXPECT_EQ(log.records()[0].message, "Failed to generate SSH key: " + text);
        }
        // The directory is empty even though the tool wrote the key file before exiting.
        EXPECT_TRUE(fs::is_empty(temp));
    }
    {
        // A tool that cannot be started passes on unlogged, and still leaves nothing.
        ScopedEnv path("PATH", missing.string());
        CaptureLog log;
        try {
            manager.generate_temp_ssh_key();
            ADD_FAILURE() << "no error";
        } catch (const ProcessError& e) {
            // A program that fails to start is named on its own, without its command line or an
            // exit status.
            EXPECT_STREQ(e.what(), "No such file or directory: 'ssh-keygen'");
            EXPECT_TRUE(log.records().empty());
        }
        EXPECT_TRUE(fs::is_empty(temp));
    }
}
