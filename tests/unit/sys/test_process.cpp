#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "rovial/sys/file.hpp"
#include "rovial/sys/process.hpp"
#include "sys_support.hpp"

using namespace rovial;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace fs = std::filesystem;

TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
    auto result = run_process({"printf", "%s|%s", "a;b $(touch x) *", ""}, ProcessOutput::capture);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.stdout_text, "a;b $(touch x) *|");
    EXPECT_EQ(result.stderr_text, "");
}

TEST(RunProcess, CapturesBothStreamsWithoutStalling) {
    // More than a pipe holds on standard error before anything on standard output.
    auto result = run_process({"sh", "-c", "head -c 1000000 /dev/zero >&2; echo out; exit 3"}, ProcessOutput::capture);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.stdout_text, "out\n");
    EXPECT_EQ(result.stderr_text.size(), 1000000u);
}

TEST(RunProcess, FailuresNameTheProgramItsArgumentsAndStatus) {
    try {
        check_process({"sh", "-c", "exit 4", "it's"}, ProcessOutput::capture);
        FAIL() << "no error";
    } catch (const ProcessError& e) {
        EXPECT_STREQ(e.what(), "Command 'sh -c 'exit 4' 'it'\"'\"'s'' returned non-zero exit status 4.");
    }
    try {
        run_process({"rovial-no-such-tool", "x"}, ProcessOutput::inherit);
        FAIL() << "no error";
    } catch (const ProcessError& e) {
        EXPECT_STREQ(e.what(), "No such file or directory: 'rovial-no-such-tool'");
    }
}

TEST(TempDirectory, IsPrivateAndGoesWithItsContentsUnlessReleased) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path.string());
    fs::path gone, kept;
    {
        TempDirectory dir("rovial_x_");
        gone = dir.path();
        EXPECT_EQ(gone.parent_path(), tmp.path);
        EXPECT_TRUE(gone.filename().string().starts_with("rovial_x_"));
        struct stat st {};
        ASSERT_EQ(::stat(gone.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        fs::create_directories(gone / "sub");
        std::ofstream(gone / "sub" / "f") << "data";

        TempDirectory other("rovial_y_");
        kept = other.release();
    }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::is_directory(kept));
}

TEST(WipeFile, OverwritesTheContentBeforeDeleting) {
    TempDir tmp;
    const fs::path file = tmp.path / "key", link = tmp.path / "other-name";
    std::ofstream(file) << "secret key text";
    // A second name for the same data shows what was left on disk.
    ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
    wipe_file(file, 15);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(link), std::string(15, '\0'));
    EXPECT_NO_THROW(wipe_file(file, 15));
}
