/*
 * Tests the helpers that rewrite the ROBOT_NAME line of an environment file, and the setup routine
 * that writes that file plus a profile script either at once or as a shell command for a remote
 * machine. The string helpers are checked on their own with tables of before and after text. The
 * setup tests need root and run in a mount namespace of their own with empty tmpfs over the two
 * system directories, so snapshot and reset can read and wipe them freely. They compare what the
 * local form writes with what the generated command writes when bash runs it.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rovial/errors.hpp"
#include "rovial/robot/environment_file.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/process.hpp"

namespace fs = std::filesystem;
using namespace rovial;

// Each kept line is trimmed and ended with one '\n', every name line is dropped and the new one is
// appended last; '\r\n', a lone '\r' and an unterminated last line all end a line. E.g. '\t\v\f
// A=1 \r\r\n\r' splits into 'A=1', '' and '', giving 'A=1\n\n\n' plus the name line.
TEST(RobotEnvironmentFile, ReplacesNameLinesAndKeepsEveryOtherLineTrimmed) {
    struct Case {
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"", "ROBOT_NAME=new\n"},
        {"FOO=1\n  BAR=2  \n\nROBOT_NAME=old\n", "FOO=1\nBAR=2\n\nROBOT_NAME=new\n"},
        {"ROBOT_NAME=a\nX=1\r\nROBOT_NAME=b\n", "X=1\nROBOT_NAME=new\n"},
        // Trimmed, it would be a name line ahead of the new one.
        {"  ROBOT_NAME=old\n", "ROBOT_NAME=new\n"},
        {"ROBOT_NAME=only\nROBOT_NAME=twice", "ROBOT_NAME=new\n"},
        {"# comment\nLAST", "# comment\nLAST\nROBOT_NAME=new\n"},
        {"\n", "\nROBOT_NAME=new\n"},
        // A lone carriage return ends a line for the reader too.
        {"B=2\rROBOT_NAME=old\n", "B=2\nROBOT_NAME=new\n"},
        {"\t\v\f A=1 \r\r\n\r", "A=1\n\n\nROBOT_NAME=new\n"},
    };
    for (const auto& c : cases) {
        const std::string after = env_file_with_name_line(c.before, "ROBOT_NAME=new");
        EXPECT_EQ(after, c.after) << c.before;
        // In every result the new line is the first name line find_name_line sees.
        EXPECT_EQ(find_name_line(after), "ROBOT_NAME=new") << c.before;
    }
}

// Only lines beginning exactly with 'ROBOT_NAME=' are removed, each with its own line end; every
// other byte, spaces and '\r' included, stays. nullopt comes back when no such line exists, as for
// an indented name line or an empty file.
TEST(RobotEnvironmentFile, RemovesNameLinesOnly) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"FOO=1\nROBOT_NAME=x\nBAR=2  ", "FOO=1\nBAR=2  "},
        {"ROBOT_NAME=x\nROBOT_NAME=y\n", ""},
        {" ROBOT_NAME=x\n", std::nullopt},
        {"\n\nROBOT_NAME=x\n\n", "\n\n\n"},
        {"", std::nullopt},
        {"  B=2 \rROBOT_NAME=old\r\nC=3\r\n", "  B=2 \rC=3\r\n"},
    };
    for (const auto& [before, after] : cases) {
        EXPECT_EQ(env_file_without_name_lines(before), after) << before;
        // A changed file holds no name line afterwards.
        if (after) EXPECT_EQ(find_name_line(*after), std::nullopt) << before;
    }
}

// The first line that starts exactly with 'ROBOT_NAME=' wins, not one after 'export ', indented,
// lowercase or 'ROBOT_NAMES'; its line end is cut but trailing spaces stay. name_value trims
// whitespace, then strips double quotes (spaces inside them kept), keeps single quotes and stops
// at a further '='.
TEST(RobotEnvironmentFile, FindsTheFirstNameLineAndCutsItsValue) {
    EXPECT_EQ(find_name_line("motd\r\nexport ROBOT_NAME=no\n ROBOT_NAME=no\rROBOT_NAME=\"a b\"  \r\nROBOT_NAME=2"),
              "ROBOT_NAME=\"a b\"  ");
    EXPECT_EQ(find_name_line("robot_name=x\nROBOT_NAMES=y"), std::nullopt);
    const std::pair<const char*, const char*> values[] = {
        {"ROBOT_NAME=kx/zt0123456789-1", "kx/zt0123456789-1"},
        {"ROBOT_NAME=\"\"quoted\"\" \t", "quoted"},
        {"ROBOT_NAME='single'", "'single'"},
        {"ROBOT_NAME=a=b", "a"},
        {"ROBOT_NAME=", ""},
        {"ROBOT_NAME= \" x \" ", " x "},
    };
    for (const auto& [line, value] : values) EXPECT_EQ(name_value(line), value) << line;
}

namespace {

// Puts this test process into a mount namespace of its own with empty
// tmpfs over both system directories, so the real ones are never touched.
bool private_system_dirs() {
    // Without root, or when a new mount namespace is refused, the caller skips the test rather
    // than touching the host's directories.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    // Marking the whole tree private and recursive keeps the tmpfs mounts below from propagating
    // back to the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const char* dir : {"/etc/environment.d", "/etc/profile.d"})
        if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return false;
    return true;
}

// Everything the setup can change: both files' contents and permission bits, 0 when a file is
// absent, and the entries of both system directories, used to spot leftover files. env is optional
// so an absent file differs from an empty one.
struct Files {
    std::optional<std::string> env;
    std::string profile;
    mode_t env_mode = 0;
    mode_t profile_mode = 0;
    std::vector<std::string> names;
};

Files snapshot(const fs::path& env) {
    Files f;
    struct stat st {};
    if (::stat(env.c_str(), &st) == 0) {
        f.env = read_file(env);
        // Only the permission bits are kept, so modes compare directly with values such as 0644.
        f.env_mode = st.st_mode & 07777;
    }
    if (::stat(ROBOT_PROFILE_SCRIPT.c_str(), &st) == 0) {
        f.profile = read_file(ROBOT_PROFILE_SCRIPT);
        f.profile_mode = st.st_mode & 07777;
    }
    for (const char* dir : {"/etc/environment.d", "/etc/profile.d"})
        for (const auto& e : fs::directory_iterator(dir)) f.names.push_back(e.path().string());
    return f;
}

// Clears the environment file's subdirectory and the profile script, then, given content,
// recreates the file at mode 0600, so a 0644 found later was set by the setup.
void reset(const fs::path& env, const std::optional<std::string>& content) {
    fs::remove_all(env.parent_path());
    fs::remove(ROBOT_PROFILE_SCRIPT);
    if (!content) return;
    fs::create_directories(env.parent_path());
    write_file_atomic(env, *content, 0600);
}

}  // namespace

// Each bad name throws ValueError in both forms before either system directory gains an entry:
// line breaks, NUL, escape and BEL, tab, DEL, the CSI character in both encodings, and names over
// 255 bytes, counted in bytes, not characters. The longest accepted name, 3 + 252 = 255 bytes, is
// written as given.
TEST(RobotEnvironmentFile, RefusesControlCharactersAndOverlongNamesBeforeWritingAnything) {
    if (!private_system_dirs()) GTEST_SKIP() << "needs root and a mount namespace of its own";
    const fs::path env = "/etc/environment.d/sub/99-morvane-robot.conf";
    const std::string names[] = {
        "a\nROOT=1", "a\rb", std::string("a\0b", 3), "kx/\x1b]0;owned\x07", "a\tb", "a\x7f",
        "kx/\xc2\x9b" "2J",  // CSI as a UTF-8 character
        "kx/\x9b" "2J",      // and as the single byte of 8-bit terminals
        "kx/" + std::string(253, '1'),
        [] {  // 256 bytes in 128 characters
            std::string u;
            for (int i = 0; i < 128; ++i) u += "\xc3\xbc";
            return u;
        }(),
    };
    for (const auto& name : names) {
        EXPECT_THROW(_setup_robot_env_and_profile(name, env, EnvSetupForm::remote), ValueError) << name.size();
        EXPECT_THROW(_setup_robot_env_and_profile(name, env), ValueError) << name.size();
    }
    EXPECT_EQ(snapshot(env).names, std::vector<std::string>{});

    const std::string longest = "kx/" + std::string(252, '1');
    _setup_robot_env_and_profile(longest, env);
    EXPECT_EQ(snapshot(env).env, "ROBOT_NAME=" + longest + "\n");
}

// For every starting file and every awkward name (empty, with quotes, '$', backticks, a backslash,
// '%s' or non-ASCII), running the generated command must give the same bytes, 0644 modes and
// directory entries as the local form and print both files under fixed headings.
TEST(RobotEnvironmentFile, RemoteCommandWritesWhatTheLocalFormWrites) {
    if (!private_system_dirs()) GTEST_SKIP() << "needs root and a mount namespace of its own";
    const fs::path env = "/etc/environment.d/sub/99-morvane-robot.conf";
    const std::optional<std::string> befores[] = {
        std::nullopt, "", "FOO=1\n  BAR=2  \n\nROBOT_NAME=old\n", "ROBOT_NAME=a\nROBOT_NAME=b",
        std::string("BIN=\xff\0x\nLAST", 12), "B=2\rROBOT_NAME=old\n  ROBOT_NAME=x\r\n\t\v\f A=1 \r\r\n\r",
        "LAST \r",
    };
    const std::string names[] = {"kx/zt0123456789-1", "", "it's $HOME `id` \"q\" ; \\ %s", "ü -n"};
    for (const auto& before : befores) {
        for (const auto& name : names) {
            reset(env, before);
            _setup_robot_env_and_profile(name, env);
            const Files local = snapshot(env);
            ASSERT_TRUE(local.env);
            EXPECT_EQ(local.env_mode, 0644u);
            EXPECT_EQ(local.profile_mode, 0644u);

            reset(env, before);
            const std::string command = _setup_robot_env_and_profile(name, env, EnvSetupForm::remote, "", "root");
            EXPECT_TRUE(snapshot(env).env == before) << "the remote form wrote locally";
            ProcessResult run = run_process({"bash", "-c", command}, ProcessOutput::capture);
            const Files remote = snapshot(env);
            EXPECT_EQ(remote.env, local.env) << name;
            EXPECT_EQ(remote.profile, local.profile);
            EXPECT_EQ(remote.env_mode, 0644u);
            EXPECT_EQ(remote.profile_mode, 0644u);
            EXPECT_EQ(remote.names, local.names) << "temporary files left behind";
            EXPECT_EQ(run.stdout_text, "Environment file contents:\n" + *local.env +
                                           "Profile script contents:\n" + local.profile);
        }
    }
}

// Passing 'no-such-user-rovial' where the other tests pass 'root' makes a step fail; the command
// then prints nothing and leaves the old file and directory entries in place.
TEST(RobotEnvironmentFile, RemoteCommandPrintsNothingAndKeepsTheFileWhenAStepFails) {
    if (!private_system_dirs()) GTEST_SKIP() << "needs root and a mount namespace of its own";
    const fs::path env = "/etc/environment.d/sub/99-morvane-robot.conf";
    reset(env, "FOO=1\nROBOT_NAME=old\n");
    const Files before = snapshot(env);
    const std::string command =
        _setup_robot_env_and_profile("new", env, EnvSetupForm::remote, "", "no-such-user-rovial");
    ProcessResult run = run_process({"bash", "-c", command}, ProcessOutput::capture);
    EXPECT_EQ(run.stdout_text, "");
    const Files after = snapshot(env);
    EXPECT_EQ(after.env, before.env);
    EXPECT_EQ(after.names, before.names);
}
