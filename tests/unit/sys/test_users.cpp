/*
 * Root-only tests of home_owner and open_directory_at. The first builds one directory owned by
 * OPERATOR and one owned by root, then varies SUDO_UID to see which home and path pairs yield
 * OPERATOR as owner, with the gid taken from SUDO_GID. The second checks that open_directory_at
 * gives only a directory it newly makes to the owner. It also checks that a symlink throws
 * SymlinkRefused and leaves its target's owner unchanged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rovial/sys/file.hpp"
#include "rovial/sys/users.hpp"
#include "sys_support.hpp"

using namespace rovial;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// Used both for chown and as the SUDO_UID value, so an accepted owner is recognisable.
constexpr uid_t OPERATOR = 54321;

uid_t owner_of(const fs::path& p) {
    struct stat st {};
    // lstat, so a symlink would report its own owner rather than its target's.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
}

}  // namespace

TEST(HomeOwner, IsTheInvokingUserOnlyUnderSudoInTheirOwnHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as under sudo";
    TempDir dir;
    const fs::path theirs = dir.path / "theirs";
    const fs::path roots = dir.path / "roots";
    fs::create_directory(theirs);
    fs::create_directory(roots);
    ASSERT_EQ(::chown(theirs.c_str(), OPERATOR, OPERATOR), 0);
    // Lets a case name the home through a link, which must still resolve to the operator's home.
    fs::create_directory_symlink(theirs, dir.path / "link-to-theirs");

    struct Case {
        std::optional<std::string> sudo_uid;
        fs::path home;
        fs::path path;
        bool theirs;
    } cases[] = {
        {std::to_string(OPERATOR), theirs, theirs / ".morvane/comm/x", true},
        {std::to_string(OPERATOR), dir.path / "link-to-theirs", theirs / "file", true},
        {std::to_string(OPERATOR), theirs, dir.path / "elsewhere", false},
        {std::to_string(OPERATOR), theirs, theirs / ".." / "roots", false},
        {std::to_string(OPERATOR), roots, roots / ".morvane", false},  // the super-user's home
        {"0", roots, roots / ".morvane", false},
        {std::nullopt, theirs, theirs / ".morvane", false},             // no sudo
    };
    for (const auto& c : cases) {
        ScopedEnv uid("SUDO_UID", c.sudo_uid);
        // SUDO_GID is fixed at 777, unlike OPERATOR, so the test shows the gid comes from it and
        // not from the uid.
        ScopedEnv gid("SUDO_GID", std::string("777"));
        const auto owner = home_owner(c.home, c.path);
        EXPECT_EQ(owner.has_value(), c.theirs) << c.home << " " << c.path;
        if (owner) EXPECT_EQ(std::make_pair(owner->uid, owner->gid), std::make_pair(OPERATOR, gid_t{777}));
    }
}

TEST(OpenDirectoryAt, GivesOnlyTheDirectoryItMakesToTheOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    TempDir dir;
    fs::create_directory(dir.path / "there");
    Fd parent(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
    const FileOwner owner{OPERATOR, OPERATOR};
    // Starts true, so the first call must clear it for a directory that already exists.
    bool created = true;
    EXPECT_TRUE(open_directory_at(parent.get(), "there", dir.path / "there", 0700, &created, owner));
    EXPECT_FALSE(created);
    EXPECT_EQ(owner_of(dir.path / "there"), ::geteuid());
    EXPECT_TRUE(open_directory_at(parent.get(), "made", dir.path / "made", 0700, &created, owner));
    EXPECT_TRUE(created);
    EXPECT_EQ(owner_of(dir.path / "made"), OPERATOR);
    // A link is refused, and what it leads to keeps its owner.
    fs::create_directory_symlink(dir.path / "there", dir.path / "link");
    EXPECT_THROW(open_directory_at(parent.get(), "link", dir.path / "link", 0700, &created, owner), SymlinkRefused);
    EXPECT_EQ(owner_of(dir.path / "there"), ::geteuid());
}
