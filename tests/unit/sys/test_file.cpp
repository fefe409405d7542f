#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include "rovial/sys/file.hpp"
#include "sys_support.hpp"

using namespace rovial;
namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(AtomicFile, ReplacesWholeWithItsModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path / "key.pem";
    write_file_atomic(target, "old", 0644);
    ::umask(022);
    write_file_atomic(target, "secret", 0600);
    EXPECT_EQ(read_file(target), "secret");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(dir.path), 1u);
}

TEST(AtomicFile, UncommittedOrFailedWriteKeepsTheOldFile) {
    TempDir dir;
    const fs::path target = dir.path / "conf";
    write_file_atomic(target, "old", 0644);
    {
        AtomicFile file(target, 0644);
        file.write("half");
    }  // dropped without commit, as when an exception leaves the scope
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries(dir.path), 1u);
    // A target that is a directory cannot be replaced: the error names it.
    fs::create_directory(dir.path / "sub");
    try {
        write_file_atomic(dir.path / "sub", "x", 0644);
        ADD_FAILURE() << "no error";
    } catch (const OsError& e) {
        EXPECT_EQ(e.path(), dir.path / "sub");
    }
    EXPECT_EQ(entries(dir.path), 2u);
}

TEST(AtomicFile, ReplacesALinkInsteadOfWritingThroughIt) {
    TempDir dir;
    const fs::path victim = dir.path / "victim";
    write_file_atomic(victim, "keep me", 0644);
    fs::create_symlink(victim, dir.path / "link");
    write_file_atomic(dir.path / "link", "new", 0600);
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path / "link")));
}

TEST(AtomicFile, NeverReplacesADeviceOrFifo) {
    TempDir dir;
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(write_file_atomic(fifo, "data", 0600), std::runtime_error);
    EXPECT_THROW(AtomicFile(dir.path / "fifo", 0600), std::runtime_error);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    // Nothing else was left beside it.
    EXPECT_EQ(entries(dir.path), 1u);
    if (::geteuid() == 0) {
        const fs::path null = dir.path / "null";
        ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
        EXPECT_THROW(write_file_atomic(null, "data", 0600), std::runtime_error);
        EXPECT_TRUE(fs::is_character_file(fs::symlink_status(null)));
    }
}

TEST(ReadRegularFile, RefusesDevicesFifosDirectoriesAndLargeFiles) {
    TempDir dir;
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file_atomic(dir.path / "big", std::string(11, 'x'), 0644);
    write_file_atomic(dir.path / "ok", std::string(10, 'x'), 0644);
    struct Case {
        fs::path path;
        const char* error;
    } cases[] = {{"/dev/zero", "Not a regular file: '/dev/zero'"},
                 {fifo, "Not a regular file: "},
                 {dir.path, "Not a regular file: "},
                 {dir.path / "big", "File too large (over 10 bytes): "}};
    for (const auto& c : cases) {
        try {
            read_regular_file(c.path, 10);
            ADD_FAILURE() << c.path << " was read";
        } catch (const RuntimeError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
        }
    }
    EXPECT_EQ(read_regular_file(dir.path / "ok", 10), std::string(10, 'x'));
    EXPECT_THROW(read_regular_file(dir.path / "missing", 10), OsError);
    // read_file is the same reader: nothing that never ends or never answers.
    for (const fs::path& path : {fs::path("/dev/zero"), fifo}) {
        try {
            read_file(path);
            ADD_FAILURE() << path << " was read";
        } catch (const RuntimeError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Not a regular file: ")) << e.what();
        }
    }
}

TEST(OpenDirectoryBelow, CreatesMissingPartsAndRefusesLinksAndDotsBelowTheBase) {
    TempDir dir;
    const fs::path victim = dir.path / "victim";
    fs::create_directory(victim);
    fs::create_directory_symlink(dir.path, dir.path / "base-link");

    // The base itself may be reached through a link; what lies below may not.
    std::vector<fs::path> created;
    Fd made = open_directory_below(dir.path / "base-link", "a/b", 0700, &created);
    EXPECT_TRUE(made);
    EXPECT_EQ(created, (std::vector<fs::path>{dir.path / "base-link" / "a", dir.path / "base-link" / "a" / "b"}));
    EXPECT_EQ(mode_of(dir.path / "a" / "b"), 0700u);
    created.clear();
    EXPECT_TRUE(open_directory_below(dir.path, "a/b", 0700, &created));
    EXPECT_TRUE(created.empty());

    fs::create_directory_symlink(victim, dir.path / "a" / "link");
    write_file_atomic(dir.path / "a" / "file", "", 0644);
    struct Case {
        fs::path below;
        std::string error;
    } cases[] = {
        {"a/link/c", "Refusing to follow the symbolic link '" + (dir.path / "a" / "link").string() + "'"},
        {"a/link", "Refusing to follow the symbolic link '" + (dir.path / "a" / "link").string() + "'"},
        {"a/../victim", "Refusing the path component '" + (dir.path / "a" / "..").string() + "'"},
        {"a/file/c", "Not a directory: '" + (dir.path / "a" / "file").string() + "'"},
        {"a/missing", "No such file or directory: '" + (dir.path / "a" / "missing").string() + "'"},
    };
    for (const auto& c : cases) {
        try {
            open_directory_below(dir.path, c.below, c.below == "a/missing" ? std::nullopt : std::optional<mode_t>(0700));
            ADD_FAILURE() << c.below << " was opened";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    EXPECT_EQ(entries(victim), 0u);
}
