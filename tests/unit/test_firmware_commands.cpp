#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "rovial/errors.hpp"
#include "rovial/firmware/mcu_image.hpp"
#include "rovial/firmware/pack.hpp"
#include "rovial/firmware/source_info.hpp"
#include "test_support.hpp"

using namespace rovial;

TEST(McuImageName, FirstKeywordDecidesTheBoard) {
    const std::string not_upgrade = "MCU firmware filename must start with 'upgrade'";
    const std::string no_keyword = "MCU firmware filename must contain one of: 'physical_head', 'arm', or 'chassis'";
    struct Case {
        const char* name;
        std::string expected;  // a board, or the error text
    };
    for (const auto& [name, expected] : std::vector<Case>{{"upgrade_physical_head_v1.2.0.bin", "torso"},
                                                          {"upgrade_chassis_v1.bin", "chassis"},
                                                          {"upgrade_arm.bin", "arm"},
                                                          {"upgrade_physical_head_arm.bin", "torso"},
                                                          {"upgrade_chassis_alarm.bin", "arm"},
                                                          {"upgradearmless", "arm"},
                                                          {"Upgrade_arm.bin", not_upgrade},
                                                          {"firmware_arm.bin", not_upgrade},
                                                          {"upgrade_head_v1.bin", no_keyword},
                                                          {"upgrade", no_keyword},
                                                          {"upgrade_ARM.bin", no_keyword}}) {
        try {
            EXPECT_EQ(to_string(mcu_board_for_image(name)), expected) << name;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), expected) << name;
        }
    }
    EXPECT_EQ(_validate_mcu_firmware_filename("upgrade_arm.bin"), McuBoardType::arm);
    try {
        _validate_mcu_firmware_filename("upgrade_head_v1.bin");
        FAIL() << "no exit";
    } catch (const ExitRequest& request) {
        EXPECT_EQ(request.status, 1);
    }
}

TEST(McuImage, ReadUpToTheBoundAndRefusedBeyondIt) {
    test_support::TempDir tmp;
    const auto image = [&](const char* name, std::uintmax_t size) {
        const std::filesystem::path path = tmp.path / name;
        { std::ofstream touch(path); }
        std::filesystem::resize_file(path, size);  // sparse: nothing is written
        return path;
    };
    EXPECT_EQ(read_mcu_image(image("upgrade_arm_v1.bin", MAX_MCU_IMAGE_SIZE)).size(), MAX_MCU_IMAGE_SIZE);
    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    ASSERT_EQ(::mkfifo((tmp.path / "upgrade_arm_fifo.bin").c_str(), 0600), 0);
    for (const auto& [path, error] : std::vector<Case>{
             {image("upgrade_arm_v2.bin", MAX_MCU_IMAGE_SIZE + 1),
              "MCU image too large: upgrade_arm_v2.bin holds 64.1 MB, more than the 64 MB one update can carry"},
             {image("upgrade_chassis_v1.bin", std::uintmax_t{1} << 30),
              "MCU image too large: upgrade_chassis_v1.bin holds 1024.0 MB, more than the 64 MB one update can carry"},
             {tmp.path / "upgrade_arm_fifo.bin",
              "Not a regular file: '" + (tmp.path / "upgrade_arm_fifo.bin").string() + "'"}}) {
        try {
            read_mcu_image(path);
            ADD_FAILURE() << path << " was read";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), error);
        }
    }
}

namespace {

// Reads `path` with room for what the process holds already, not for the
// image; exits 3 after printing the error, 0 when the read succeeds.
[[noreturn]] void read_short_of_memory(const std::filesystem::path& path) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + MAX_MCU_IMAGE_SIZE / 4;
    const rlimit address_space{limit, limit};
    ::setrlimit(RLIMIT_AS, &address_space);
    try {
        read_mcu_image(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::_Exit(3);
    }
    std::_Exit(0);
}

}  // namespace

TEST(McuImage, ShortOfMemoryTheReadSaysSo) {
    test_support::TempDir tmp;
    const std::filesystem::path path = tmp.path / "upgrade_arm_v1.bin";
    { std::ofstream touch(path); }
    std::filesystem::resize_file(path, MAX_MCU_IMAGE_SIZE);
    EXPECT_EXIT(read_short_of_memory(path), ::testing::ExitedWithCode(3),
                "^Not enough memory to read the MCU image upgrade_arm_v1.bin\n$");
}

TEST(FirmwareSourceBanner, NamesTheActionSiteAndRepository) {
    std::string out = test_support::with_stdio("", [] { _show_firmware_source_info(); });
    EXPECT_EQ(out, std::string("🌐 Fetching firmware information from Morvane firmware repository...\n") +
                       "   Source: " + DEFAULT_FIRMWARE_SITE_URL + "\n   Repository: " +
                       DEFAULT_FIRMWARE_REPO_URL + "\n");
    out = test_support::with_stdio("", [] { _show_firmware_source_info("Downloading firmware v1.0.0"); });
    EXPECT_TRUE(out.starts_with("🌐 Downloading firmware v1.0.0 from Morvane firmware repository...\n")) << out;
}

TEST(PackChoices, RobotsListAndImageLabels) {
    using List = std::vector<std::string>;
    EXPECT_EQ(parse_robots_list("zelto-1"), (List{"zelto-1"}));
    EXPECT_EQ(parse_robots_list(" zelto-1 ,, zelto-2\t,zelto-1,"), (List{"zelto-1", "zelto-2", "zelto-1"}));
    EXPECT_EQ(parse_robots_list(" , ,, "), List{});
    EXPECT_EQ(parse_robots_list(""), List{});
    for (auto [name, label] : std::vector<std::pair<const char*, const char*>>{
             {"upgrade_arm_v1.bin", "ARM"},
             {"upgrade_chassis_farm.bin", "ARM"},
             {"upgrade_chassis_v1.bin", "Chassis"},
             {"upgrade_physical_head_v1.bin", "Head"},
             {"upgrade_head_v1.bin", "Unknown"}})
        EXPECT_EQ(image_label(name), label) << name;
}
