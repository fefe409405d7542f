/*
 * Checks sha256_file_hex against two independent references: the sha256sum tool and sha256_hex
 * over the same bytes in memory. It also checks that peak memory stays flat on a large sparse file
 * and that a missing path, a directory or a FIFO throws. A second test reads one file through
 * HashingFileReader in pieces of varying size under three byte limits, then compares both the
 * bytes handed out and the digest. Finally it gives the reader a directory descriptor so that a
 * read error surfaces as OsError.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "rovial/sys/file.hpp"
#include "rovial/sys/sha256.hpp"
#include "sys_support.hpp"

using namespace rovial;
namespace fs = std::filesystem;
using test_support::peak_kib;
using test_support::TempDir;

namespace {

// sha256sum's digest of `path`, the independent judge.
std::string sha256sum(const fs::path& path) {
    // popen runs its command through the shell, so the path goes in single quotes, and pclose as
    // the deleter closes the pipe whenever the function returns.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("sha256sum '" + path.string() + "'").c_str(), "r"), ::pclose);
    // 64 hex characters plus a zeroed terminator, so the returned string holds exactly what fread
    // read.
    char digest[65] = {};
    EXPECT_EQ(std::fread(digest, 1, 64, pipe.get()), 64u);
    return digest;
}

}  // namespace

TEST(Sha256File, MatchesSha256sumWithFlatMemoryAndRefusesWhatIsNoFile) {
    TempDir dir;
    // An empty file, one shorter than any block, and one a byte past a 1 MiB boundary.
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
    // Growing the file past its one written byte leaves a hole that reads as zeros, so 256 MiB are
    // hashed with almost no disk used.
    fs::resize_file(big, std::uintmax_t{256} << 20);
    const long before = peak_kib();
    EXPECT_EQ(sha256_file_hex(big), sha256sum(big));
    // The allowed growth is 32 * 1024 KiB, i.e. 32 MiB, an eighth of the file, so holding the file
    // in memory would fail the check.
    EXPECT_LT(peak_kib() - before, 32 * 1024) << "KiB of peak memory added";

    EXPECT_THROW(sha256_file_hex(dir.path / "missing"), OsError);
    EXPECT_THROW(sha256_file_hex(dir.path), RuntimeError);
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(sha256_file_hex(dir.path / "fifo"), RuntimeError);
}

TEST(HashingFileReader, HandsOutAndHashesExactlyTheBytesAskedFor) {
    TempDir dir;
    const fs::path path = dir.path / "package";
    // 3 MiB plus 12345 bytes, so the last piece read is not a whole MiB.
    std::string data(3 * (std::size_t{1} << 20) + 12345, '\0');
    // The i / 4096 term shifts the pattern every 4096 bytes, so bytes copied from the wrong offset
    // would not match by chance.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 4096);
    std::ofstream(path, std::ios::binary) << data;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    // The whole file, in pieces of odd sizes; then only its first part;
    // then more than the file holds, which ends where the file ends.
    for (std::uint64_t size : {std::uint64_t{data.size()}, std::uint64_t{1000001}, std::uint64_t{data.size() + 10}}) {
        // All three readers share one descriptor, so it is rewound before each, matching expected
        // bytes that start at offset 0.
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        HashingFileReader reader(fd, size, path);
        std::string got;
        char buffer[65537];
        // The request size is trimmed by got.size() % 7: after a first 65537-byte read it is
        // 65534, so reads fall at odd offsets; the loop ends when read returns 0.
        for (std::size_t n; (n = reader.read(buffer, sizeof buffer - (got.size() % 7))) > 0;) got.append(buffer, n);
        // substr stops at the end of data, so the case asking 10 bytes beyond the file expects the
        // whole file.
        const std::string expected = data.substr(0, static_cast<std::size_t>(size));
        EXPECT_EQ(got, expected) << size;
        EXPECT_EQ(reader.hex_digest(), sha256_hex(expected)) << size;
    }
    ::close(fd);

    // A read error reaches the reader as the file's own.
    const int directory = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    HashingFileReader reader(directory, 10, dir.path);
    char byte;
    // read(2) on a directory descriptor fails, so the first read must throw.
    EXPECT_THROW(reader.read(&byte, 1), OsError);
    ::close(directory);
}
