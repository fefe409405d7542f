/*
 * Checks that package_image_path accepts only a bare name of a regular file directly inside the
 * image directory and returns its canonical path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rovial/errors.hpp"
#include "rovial/firmware/package_install.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

TEST(PackageImagePath, OnlyBareNamesOfRegularFilesInsideTheImageDirectory) {
    test_support::TempDir dir;
    const fs::path images = dir.path / "firmware";
    fs::create_directories(images / "upgrade_arm_dir");
    std::ofstream(images / "upgrade_arm.bin") << "ARM";
    std::ofstream(dir.path / "outside.bin") << "secret";
    fs::create_symlink("../outside.bin", images / "upgrade_arm_out.bin");
    // A symlink that stays inside the directory is accepted and resolves to its target.
    fs::create_symlink("upgrade_arm.bin", images / "upgrade_arm_alias.bin");

    EXPECT_EQ(rovial::package_image_path(images, "upgrade_arm.bin"), fs::canonical(images / "upgrade_arm.bin"));
    EXPECT_EQ(rovial::package_image_path(images, "upgrade_arm_alias.bin"), fs::canonical(images / "upgrade_arm.bin"));
    // Empty, dot, parent, nested and absolute names, a link leading outside, a directory and a
    // missing file each throw ValueError.
    for (const char* name : {"", ".", "..", "../outside.bin", "sub/upgrade_arm.bin", "/etc/hostname",
                             "upgrade_arm_out.bin", "upgrade_arm_dir", "missing.bin"})
        EXPECT_THROW(rovial::package_image_path(images, name), rovial::ValueError) << name;
}
