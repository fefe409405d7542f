#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "rovial/errors.hpp"
#include "rovial/robot_server/soc_password.hpp"
#include "test_support.hpp"

using namespace rovial;
using test_support::CaptureLog;
using test_support::TempDir;

namespace {

#define SECRET "Zq9-not-shown-Zq9"

std::filesystem::path write_secrets(const TempDir& dir, const std::string& text, mode_t mode = 0600,
                                    uid_t owner = 0) {
    auto file = dir.path / "secrets.conf";
    std::ofstream(file) << text;
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
    EXPECT_EQ(::chown(file.c_str(), owner, 0), 0);
    return file;
}

}  // namespace

TEST(SocPassword, JoinsBothHalvesInOrderAndGivesTheSameValueEachCall) {
    if (::geteuid() != 0) GTEST_SKIP() << "the file must be owned by root";
    TempDir dir;
    auto file = write_secrets(dir, "# SoC\nother = x\nsoc_password = s3cr3t!pw\n");
    std::vector<std::string> calls;
    auto prefix = [&] {
        calls.push_back("prefix");
        return read_soc_password_half(file, PasswordHalf::first);
    };
    auto suffix = [&] {
        calls.push_back("suffix");
        return read_soc_password_half(file, PasswordHalf::second);
    };
    CaptureLog log;
    EXPECT_EQ(_validate_config(prefix, suffix), "s3cr3t!pw");
    EXPECT_EQ(_validate_config(prefix, suffix), "s3cr3t!pw");
    EXPECT_EQ(calls, (std::vector<std::string>{"prefix", "suffix", "prefix", "suffix"}));
    // Neither half alone is the password.
    EXPECT_EQ(read_soc_password_half(file, PasswordHalf::first), "s3cr");
    EXPECT_EQ(read_soc_password_half(file, PasswordHalf::second), "3t!pw");
    EXPECT_TRUE(log.records().empty());
}

TEST(SocPassword, QuotedValueKeepsItsSpaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "the file must be owned by root";
    TempDir dir;
    auto file = write_secrets(dir, "soc_password = \" two words \"\n");
    auto read = [&](PasswordHalf half) { return [&file, half] { return read_soc_password_half(file, half); }; };
    EXPECT_EQ(_validate_config(read(PasswordHalf::first), read(PasswordHalf::second)), " two words ");
}

TEST(SocPassword, RefusedFilesNameTheSettingAndTheFileAndLogNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set the file's owner";
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        uid_t owner;
        enum { file, none, directory } kind;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"missing file", "", 0600, 0, Case::none, "No such file or directory"},
        {"a directory", "", 0600, 0, Case::directory, "not a regular file"},
        {"no setting", "other = x\n", 0600, 0, Case::file, "soc_password is not set in"},
        {"empty value", "soc_password =\n", 0600, 0, Case::file, "soc_password is not set in"},
        {"readable by others", "soc_password = " SECRET "\n", 0644, 0, Case::file, "mode 0600"},
        {"writable by group", "soc_password = " SECRET "\n", 0620, 0, Case::file, "mode 0600"},
        {"owned by another user", "soc_password = " SECRET "\n", 0600, 65534, Case::file, "owned by root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir.path / "secrets.conf";
        if (c.kind == Case::file) write_secrets(dir, c.text, c.mode, c.owner);
        if (c.kind == Case::directory) std::filesystem::create_directory(file);
        bool suffix_called = false;
        CaptureLog log;
        try {
            _validate_config([&] { return read_soc_password_half(file, PasswordHalf::first); },
                             [&] {
                                 suffix_called = true;
                                 return std::string("x");
                             });
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find("soc_password"), std::string::npos) << what;
            EXPECT_NE(what.find(file.string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
            EXPECT_EQ(what.find(SECRET), std::string::npos) << what;
        }
        EXPECT_FALSE(suffix_called);
        EXPECT_TRUE(log.records().empty());
    }
}

