/*
 * Builds and opens Fernet tokens. encrypt splits the decoded key into signing and encryption
 * halves and draws a random IV. It then lays out the version byte, 8 big-endian time bytes, the
 * IV, and the AES-CBC ciphertext, appends an HMAC over all of these, and base64-encodes the
 * result. decrypt checks the layout and the MAC before it decrypts, and turns every token-side
 * failure into InvalidToken. KeyHalves and explicit cleansing wipe key bytes after use.
 */
#include "rovial/sys/fernet.hpp"

#include "rovial/sys/random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

namespace rovial::fernet {

namespace {

constexpr unsigned char VERSION = 0x80;
constexpr std::size_t TIME_SIZE = 8;
constexpr std::size_t IV_SIZE = 16;
constexpr std::size_t MAC_SIZE = 32;
constexpr std::size_t HALF_KEY = 16;

// A character's index in this string is its 6-bit value, and decoding finds that index back.
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two halves of a decoded key, wiped when they go out of scope.
struct KeyHalves {
    std::array<unsigned char, HALF_KEY> signing{};
    std::array<unsigned char, HALF_KEY> encryption{};
    // Wiped on every exit, including when split_key or the cipher throws.
    ~KeyHalves() {
        OPENSSL_cleanse(signing.data(), signing.size());
        OPENSSL_cleanse(encryption.data(), encryption.size());
    }
};

void split_key(std::string_view key, KeyHalves& halves) {
    std::string raw = urlsafe_b64decode(key);
    bool ok = raw.size() == 2 * HALF_KEY;
    if (ok) {
        std::copy_n(raw.begin(), HALF_KEY, halves.signing.begin());
        std::copy_n(raw.begin() + HALF_KEY, HALF_KEY, halves.encryption.begin());
    }
    // The decoded bytes are wiped whether or not the length fits, before any throw.
    OPENSSL_cleanse(raw.data(), raw.size());
    if (!ok) throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes");
}

std::array<unsigned char, MAC_SIZE> mac(const KeyHalves& key, std::string_view signed_part) {
    std::array<unsigned char, MAC_SIZE> out{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.signing.data(), HALF_KEY, reinterpret_cast<const unsigned char*>(signed_part.data()),
              signed_part.size(), out.data(), &len) ||
        len != MAC_SIZE)
        throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-CBC with PKCS#7 padding in either direction; false when the
// data does not decrypt (bad padding).
bool aes_cbc(const KeyHalves& key, const unsigned char* iv, std::string_view in, std::string& out, bool encrypt) {
    // The context is freed by unique_ptr on every return and throw.
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || !EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.encryption.data(), iv, encrypt ? 1 : 0))
        throw std::runtime_error("AES-128-CBC is not available");
    // One extra block leaves room for the padding that encryption adds, at most 16 bytes.
    out.assign(in.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    if (!EVP_CipherUpdate(ctx.get(), dst, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size())) ||
        !EVP_CipherFinal_ex(ctx.get(), dst + n1, &n2)) {
        // Partial plaintext from a failed decryption is wiped, not handed back.
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return false;
    }
    // Shrinking keeps the buffer; the bytes beyond the end are padding only.
    out.resize(static_cast<std::size_t>(n1 + n2));
    return true;
}

}  // namespace

std::string urlsafe_b64encode(std::string_view data) {
    std::string out;
    // Example: 5 bytes reserve (7 / 3) * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes make 24 bits, read out as four 6-bit indices at shifts 18, 12, 6 and 0.
        std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += ALPHABET[(v >> s) & 63];
    }
    if (std::size_t rest = data.size() - i) {
        // A tail of 1 byte gives two characters plus "=="; 2 bytes give three plus "=". Example:
        // the single byte 0xff gives "_w==".
        std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string urlsafe_b64decode(std::string_view text) {
    if (text.size() % 4 != 0) throw std::invalid_argument("base64 text length is not a multiple of 4");
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t k = 0; k < text.size() - pad; ++k) {
        auto pos = ALPHABET.find(text[k]);
        if (pos == std::string_view::npos) throw std::invalid_argument("not url-safe base64 text");
        acc = acc << 6 | static_cast<std::uint32_t>(pos);
        bits += 6;
        // Each character adds 6 bits, and each time 8 are held the top 8 leave as a byte. Example:
        // "xx==" gives 12 bits, so one byte, and 4 bits are dropped. acc may shift old bits out,
        // but only the low ones are read.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

std::string encrypt(std::string_view key, std::string_view plaintext) {
    KeyHalves halves;
    split_key(key, halves);
    std::array<unsigned char, IV_SIZE> iv{};
    secure_random_fill(iv.data(), IV_SIZE);

    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto stamp = static_cast<std::uint64_t>(now.count());
    std::string token(1, static_cast<char>(VERSION));
    // The seconds since the epoch go in as 8 bytes, most significant first.
    for (int s = 56; s >= 0; s -= 8) token += static_cast<char>((stamp >> s) & 0xff);
    token.append(reinterpret_cast<const char*>(iv.data()), IV_SIZE);
    std::string ciphertext;
    aes_cbc(halves, iv.data(), plaintext, ciphertext, true);
    token += ciphertext;
    // The tag covers the version, time, IV and ciphertext.
    auto tag = mac(halves, token);
    token.append(reinterpret_cast<const char*>(tag.data()), MAC_SIZE);
    return urlsafe_b64encode(token);
}

std::string decrypt(std::string_view key, std::string_view token) {
    KeyHalves halves;
    split_key(key, halves);
    std::string data;
    try {
        data = urlsafe_b64decode(token);
    } catch (const std::invalid_argument&) {
        throw InvalidToken();
    }
    // head is 1 + 8 + 16 = 25 bytes, so a token has at least 57 bytes, and the ciphertext between
    // head and tag is whole 16-byte blocks.
    constexpr std::size_t head = 1 + TIME_SIZE + IV_SIZE;
    if (data.size() < head + MAC_SIZE || static_cast<unsigned char>(data[0]) != VERSION ||
        (data.size() - head - MAC_SIZE) % 16 != 0)
        throw InvalidToken();
    std::string_view view(data);
    auto expected = mac(halves, view.substr(0, view.size() - MAC_SIZE));
    // The MAC is compared in constant time and checked before any decryption is tried.
    if (CRYPTO_memcmp(expected.data(), view.data() + view.size() - MAC_SIZE, MAC_SIZE) != 0) throw InvalidToken();
    // The IV starts right after the version byte and the 8 time bytes, at offset 9.
    const auto* iv = reinterpret_cast<const unsigned char*>(view.data() + 1 + TIME_SIZE);
    std::string plaintext;
    // A padding failure gives the same InvalidToken as a bad MAC.
    if (!aes_cbc(halves, iv, view.substr(head, view.size() - head - MAC_SIZE), plaintext, false)) throw InvalidToken();
    return plaintext;
}

}  // namespace rovial::fernet
