#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "rovial/errors.hpp"
#include "rovial/firmware/client.hpp"
#include "rovial/sys/file.hpp"
#include "test_support.hpp"

using namespace rovial;
namespace fs = std::filesystem;

TEST(FormatTimestamp, ShowsDateHourAndMinuteInTheTimesOwnOffset) {
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01T12:34:56Z", "2024-05-01 12:34"},
        {"2024-05-01T23:59:59+02:00", "2024-05-01 23:59"},
        {"2024-05-01T10:20:30", "2024-05-01 10:20"},
        {"2024-05-01T10:20:30.123456-05:30", "2024-05-01 10:20"},
        {"2024-02-29T08:00", "2024-02-29 08:00"},
        {"2024-05-01", "2024-05-01"},
        {"Unknown", "Unknown"},
        {"", ""},
    };
    for (const auto& [input, shown] : cases) EXPECT_EQ(format_timestamp(input), shown) << input;
}

TEST(FormatTimestamp, RefusesTextWithATThatIsNoTime) {
    for (const char* input : {"notaTime", "2023-02-29T00:00", "2024-13-01T00:00", "2024-05-01T24:00",
                              "2024-05-01T12:34:56+25:00", "2024-05-01T12:3", "2024-05-01TZ"})
        EXPECT_THROW(format_timestamp(input), ValueError) << input;
}

TEST(ReleaseClient, AuthorizationValueByTokenKind) {
    EXPECT_EQ(authorization_value("github_pat_11ABC"), "Bearer github_pat_11ABC");
    EXPECT_EQ(authorization_value("ghp_classic"), "token ghp_classic");
    EXPECT_EQ(authorization_value("anything"), "token anything");
}

TEST(ReleaseClient, RateLimitMessage) {
    const std::string advice =
        "\n\n\U0001f4a1 To increase your rate limit:\n1. Use a GitHub Personal Access Token with --github-token\n"
        "2. Create token at: https://github.com/settings/tokens\n3. Permissions needed: Contents (read), Metadata (read)";
    const std::string head = "\u26a0\ufe0f  GitHub API rate limit exceeded! Remaining requests: ";
    const std::int64_t now = 1'700'000'000;
    EXPECT_EQ(rate_limit_message("0", std::to_string(now + 3600), now),
              head + "0\nRate limit resets in ~60 minutes" + advice);
    EXPECT_EQ(rate_limit_message("3", std::to_string(now + 61), now), head + "3\nRate limit resets in ~1 minutes" + advice);
    EXPECT_EQ(rate_limit_message("0", std::to_string(now + 59), now), head + "0\nRate limit resets in ~0 minutes" + advice);
    EXPECT_EQ(rate_limit_message("0", std::to_string(now - 600), now), head + "0\nRate limit resets in ~0 minutes" + advice);
    EXPECT_EQ(rate_limit_message(std::nullopt, std::nullopt, now), head + "0" + advice);
    EXPECT_EQ(rate_limit_message("1", "", now), head + "1" + advice);
    EXPECT_EQ(rate_limit_message("1", "soon", now), head + "1" + advice);
}

TEST(ReleaseClient, AssetFileNameKeepsOnlyTheLastComponent) {
    EXPECT_EQ(asset_file_name("fw_v1.morvane"), "fw_v1.morvane");
    EXPECT_EQ(asset_file_name("../../etc/evil.morvane"), "evil.morvane");
    EXPECT_EQ(asset_file_name("/abs/evil.morvane"), "evil.morvane");
    EXPECT_EQ(asset_file_name("f\xc3\xa9.morvane"), "f\xc3\xa9.morvane");
    for (const char* name : {"", ".", "..", "a/..", "dir/"}) EXPECT_THROW(asset_file_name(name), ValueError) << name;
}

TEST(ReleaseClient, AssetNamesWithControlCharactersAreRefused) {
    using namespace std::string_view_literals;
    for (std::string_view name : {"fw\n\x1b[31m.morvane"sv, "fw\x7f.morvane"sv, "fw\xc2\x9b" "31m.morvane"sv,
                                  "fw\x9b" "31m.morvane"sv, "fw\0.morvane"sv, "\x1b]0;title\x07/fw.morvane"sv}) {
        try {
            asset_file_name(name);
            ADD_FAILURE() << "accepted " << testing::PrintToString(std::string(name));
        } catch (const ValueError& e) {
            std::string_view message = e.what();
            EXPECT_NE(message.find("control characters"), std::string_view::npos) << message;
            for (char c : message) EXPECT_FALSE(c == '\x1b' || c == '\n' || c == '\x7f' || c == '\x07') << message;
        }
    }
}

TEST(AtomicFile, OnlyACommittedFileAppearsUnderItsName) {
    test_support::TempDir dir;
    const fs::path target = dir.path / "pkg.morvane";
    {
        AtomicFile writer(target, 0644);
        writer.write("partial");
    }
    EXPECT_TRUE(fs::is_empty(dir.path)) << "a dropped writer leaves nothing behind";

    std::ofstream(target) << "old";
    {
        AtomicFile writer(target, 0640);
        writer.write("new ");
        writer.write("content");
        EXPECT_EQ(read_file(target), "old");
        writer.commit();
    }
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

    EXPECT_THROW(AtomicFile(dir.path / "missing" / "x", 0644), OsError);
}

TEST(FirmwareCacheDir, CreatedPrivateAndRefusedWhenPlanted) {
    test_support::TempDir dir;
    const fs::path cache = dir.path / "rovial-firmware";
    prepare_firmware_cache_dir(cache);
    EXPECT_EQ(fs::status(cache).permissions(), fs::perms(0700));
    prepare_firmware_cache_dir(cache);  // an existing own directory is fine

    fs::create_directory(dir.path / "elsewhere");
    fs::create_directory_symlink(dir.path / "elsewhere", dir.path / "link");
    EXPECT_THROW(prepare_firmware_cache_dir(dir.path / "link"), RuntimeError);
    std::ofstream(dir.path / "file") << "x";
    EXPECT_THROW(prepare_firmware_cache_dir(dir.path / "file"), RuntimeError);
    if (geteuid() == 0) {
        fs::create_directory(dir.path / "theirs");
        ASSERT_EQ(chown((dir.path / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_THROW(prepare_firmware_cache_dir(dir.path / "theirs"), RuntimeError);
    }
    // Others who may write there could swap a package between its check and its use.
    for (mode_t mode : {0777, 0770, 0702, 0720}) {
        ASSERT_EQ(chmod(cache.c_str(), mode), 0);
        EXPECT_THROW(prepare_firmware_cache_dir(cache), RuntimeError) << std::oct << mode;
    }
    ASSERT_EQ(chmod(cache.c_str(), 0755), 0);
    prepare_firmware_cache_dir(cache);
}

TEST(FirmwareCacheDir, RootHasTheSharedNameEveryOtherUserOneOfItsOwn) {
    EXPECT_EQ(firmware_cache_dir(0), fs::path("/tmp/rovial-firmware"));
    EXPECT_EQ(firmware_cache_dir(1000), fs::path("/tmp/rovial-firmware-1000"));
    EXPECT_EQ(firmware_cache_dir(65534), fs::path("/tmp/rovial-firmware-65534"));
}
