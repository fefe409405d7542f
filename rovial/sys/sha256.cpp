/*
 * Computes SHA-256 through OpenSSL's EVP interface, kept behind Sha256 so callers see no OpenSSL
 * type. sha256_hex and sha256_file_hex feed one hasher and finalize it once. HashingFileReader
 * hands a file out in pieces from a Prefetcher whose callback feeds each piece to the reader's own
 * hasher. Its hex_digest drains whatever the caller left unread before finalizing.
 */
#include "rovial/sys/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"

namespace rovial {

struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

// A null context and a failed init both end construction here, so update and hex_digest can count
// on a ready context.
Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

std::string Sha256::hex_digest() {
    static constexpr char HEX[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &len);
    std::string hex;
    // Two characters per byte, high nibble first: 0xa7 gives "a7", so the 32-byte SHA-256 digest
    // becomes 64 characters.
    for (unsigned int i = 0; i < len; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 15];
    }
    return hex;
}

std::string sha256_hex(std::string_view data) {
    Sha256 hasher;
    hasher.update(data);
    return hasher.hex_digest();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG
    // check below then refuses it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw OsError(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw OsError(errno, path);
    if (!S_ISREG(st.st_mode)) throw RuntimeError(fmt::format("Not a regular file: '{}'", path.string()));
    Sha256 hasher;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = read_some(fd.get(), buffer.data(), buffer.size());
        if (got < 0) throw OsError(errno, path);
        if (got == 0) return hasher.hex_digest();
        hasher.update({buffer.data(), static_cast<std::size_t>(got)});
    }
}

namespace {
constexpr std::size_t PIECE = std::size_t{1} << 20;
}

HashingFileReader::HashingFileReader(int fd, std::uint64_t size, std::filesystem::path shown)
    : file_(file_reader(fd, std::move(shown), size), PIECE, 4,
            [this](std::string_view piece) { hasher_.update(piece); }) {}

std::size_t HashingFileReader::read(char* buffer, std::size_t size) {
    // When the current piece is used up, the next one is fetched. An empty piece marks the end,
    // and count then comes out 0.
    if (piece_.empty()) piece_ = file_.next();
    const std::size_t count = std::min(size, piece_.size());
    std::copy_n(piece_.data(), count, buffer);
    piece_.remove_prefix(count);
    return count;
}

std::string HashingFileReader::hex_digest() {
    // Every piece was hashed before it was handed out, the last one included
    // once the end is reported.
    while (!file_.next().empty()) {
    }
    // Drops any unread rest of a piece, so no later read hands out bytes after the digest.
    piece_ = {};
    return hasher_.hex_digest();
}

}  // namespace rovial
