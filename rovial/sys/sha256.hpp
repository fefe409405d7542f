#pragma once

// SHA-256 digests as lower-case hexadecimal text, whole or piece by piece.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace rovial
