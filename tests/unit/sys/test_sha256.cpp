#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "rovial/sys/file.hpp"
#include "rovial/sys/sha256.hpp"
#include "sys_support.hpp"

using namespace rovial;
namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// sha256sum's digest of `path`, the independent judge.
std::string sha256sum(const fs::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("sha256sum '" + path.string() + "'").c_str(), "r"), ::pclose);
    char digest[65] = {};
    EXPECT_EQ(std::fread(digest, 1, 64, pipe.get()), 64u);
    return digest;
}

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

TEST(Sha256File, MatchesSha256sumWithFlatMemoryAndRefusesWhatIsNoFile) {
    TempDir dir;
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, (std::size_t{1} << 20) + 1}) {
        const fs::path path = dir.path / ("f" + std::to_string(size));
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 1);
        std::ofstream(path, std::ios::binary) << data;
        EXPECT_EQ(sha256_file_hex(path), sha256sum(path)) << size;
        EXPECT_EQ(sha256_file_hex(path), sha256_hex(data)) << size;
    }

    // A 256 MiB file (sparse, so it costs no disk) is hashed without being held.
    const fs::path big = dir.path / "big";
    std::ofstream(big, std::ios::binary) << "x";
    fs::resize_file(big, std::uintmax_t{256} << 20);
    const long before = peak_kib();
    EXPECT_EQ(sha256_file_hex(big), sha256sum(big));
    EXPECT_LT(peak_kib() - before, 32 * 1024) << "KiB of peak memory added";

    EXPECT_THROW(sha256_file_hex(dir.path / "missing"), OsError);
    EXPECT_THROW(sha256_file_hex(dir.path), RuntimeError);
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(sha256_file_hex(dir.path / "fifo"), RuntimeError);
}
