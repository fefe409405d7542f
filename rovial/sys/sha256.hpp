#pragma once

// SHA-256 digests as lower-case hexadecimal text, whole or piece by piece.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "rovial/sys/prefetch.hpp"

namespace rovial {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // The digest of everything given so far; the hasher is spent afterwards.
    std::string hex_digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view data);

// The digest of the file at `path`, read piece by piece: memory stays the
// same whatever the file's size. Throws OsError when it cannot be opened or
// read, RuntimeError when it is not a regular file.
std::string sha256_file_hex(const std::filesystem::path& path);

// Reads the first `size` bytes of the file open as `fd` (borrowed) ahead of
// its caller, one thread reading and another hashing what was read: for
// sending a file and vouching for what was sent, the digest costs the
// sender no time.
class HashingFileReader {
public:
    HashingFileReader(int fd, std::uint64_t size, std::filesystem::path shown);
    // Copies up to `size` bytes into `buffer`: 0 at the end of the bytes, or
    // of the file when it is shorter. Throws OsError naming `shown`.
    std::size_t read(char* buffer, std::size_t size);
    // The digest of the bytes read, once the caller has read them all.
    std::string hex_digest();

private:
    Sha256 hasher_;  // the hashing thread's alone until the end
    std::string_view piece_;
    Prefetcher file_;  // last: its threads use the above
};

}  // namespace rovial
