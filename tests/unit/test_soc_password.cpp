/*
 * Tests reading the SoC password from a secrets file in two halves that _validate_config calls in
 * order and joins. The file must be a regular file owned by root, with no access for others and no
 * group write; the tests build such files with write_secrets, which sets owner, group and mode and
 * so needs root, and every test skips without it. Refusals must name the setting, the file and the
 * reason, leave the password out and log nothing, and the second half is never read once the first
 * fails. read_as_nobody drops privileges in a forked child to show who can read the file.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The mode and owner are set after the text is written; by default the file is root's with mode
// 0600, the case the reader accepts.
std::filesystem::path write_secrets(const TempDir& dir, const std::string& text, mode_t mode = 0600,
                                    uid_t owner = 0, gid_t group = 0) {
    auto file = dir.path / "secrets.conf";
    std::ofstream(file) << text;
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
    EXPECT_EQ(::chown(file.c_str(), owner, group), 0);
    return file;
}

// The password as the unprivileged user 65534 with the supplementary groups
// `groups` reads it, or "error: " and the error text; read in a child, as
// setpriv would run the program.
std::string read_as_nobody(const std::filesystem::path& file, const std::vector<gid_t>& groups) {
    // The child's answer comes back over this pipe, since it runs in a separate process.
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string answer = "no privilege drop";
        // The order matters: setgroups and setgid need privileges that setuid to 65534 gives up,
        // so they must come first.
        if (::setgroups(groups.size(), groups.data()) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            try {
                answer = _validate_config([&] { return read_soc_password_half(file, PasswordHalf::first); },
                                          [&] { return read_soc_password_half(file, PasswordHalf::second); });
            } catch (const std::exception& e) {
                // An exception in the child becomes part of the answer, so the parent compares it
                // with the expected text.
                answer = std::string("error: ") + e.what();
            }
        }
        // The write's result is ignored; a short answer shows up as a mismatch in the test, and
        // _exit skips the test framework's teardown in the forked copy.
        ssize_t ignored = ::write(fds[1], answer.data(), answer.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buf[512];
    // Reads until the child's end closes, which happens when the child exits.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    // A failed fork, a failed wait or a child that did not exit normally all give "child failed".
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "child failed";
    return answer;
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
    // Two calls give the same value, and the call log shows that each one reads the prefix and
    // then the suffix, with nothing kept between calls.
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
    // Each inner lambda copies the half but holds the file by reference, so it must run while file
    // lives.
    auto read = [&](PasswordHalf half) { return [&file, half] { return read_soc_password_half(file, half); }; };
    // The quotes are dropped and the leading and trailing spaces inside them are kept.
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
    // Mode 0644 gives read to others and 0620 write to the group, and both are refused; the owner
    // case uses user 65534.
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
            // The suffix lambda marks any call, so the test can show that a refused first half
            // stops before the second.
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
            // The secret may appear in the file but never in the error text.
            EXPECT_EQ(what.find(SECRET), std::string::npos) << what;
        }
        EXPECT_FALSE(suffix_called);
        EXPECT_TRUE(log.records().empty());
    }
}


TEST(SocPassword, OperatorsOfTheFilesGroupReadItWithoutRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set the file's owner and to drop privileges";
    constexpr gid_t OPERATORS = 4242;
    TempDir dir;
    // The directory is opened to all so that user 65534 can reach the file inside it.
    std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
    const auto file = dir.path / "secrets.conf";
    // For the two refused cases the expected text is the operating system's permission denial,
    // with the advice to use sudo or join the group.
    const std::string refused = "error: Cannot read soc_password from " + file.string() +
                                ": Permission denied; run with sudo or join the group morvane";
    struct Case {
        const char* name;
        mode_t mode;
        std::vector<gid_t> groups;
        std::string expected;
    };
    // 0640 lets group members read without root; 0600 refuses even a member of the file's group,
    // as it does a reader outside the group.
    const std::vector<Case> cases = {
        {"0640, a member of the file's group", 0640, {OPERATORS}, "s3cr3t!pw"},
        {"0640, no member", 0640, {}, refused},
        {"0600, a member", 0600, {OPERATORS}, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file stays root's, with OPERATORS as its group; only the mode and the reader's
        // groups change between cases.
        write_secrets(dir, "soc_password = s3cr3t!pw\n", c.mode, 0, OPERATORS);
        EXPECT_EQ(read_as_nobody(file, c.groups), c.expected);
    }
}
