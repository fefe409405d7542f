// The encrypted SSH key store and the readers of encrypted key copies.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/fernet.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/console/console.hpp"

namespace rovial {

std::string secure_random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw RuntimeError("no secure random bytes available");
    return out;
}

namespace {

constexpr int PBKDF2_ITERATIONS = 600000;
constexpr std::size_t DERIVED_KEY_SIZE = 32;
constexpr std::size_t SALT_SIZE = 16;

[[noreturn]] void throw_os(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens (creating when missing) the directory `name` under `parent`, never
// through a symlink, and gives it to the owner with `mode`.
Fd owned_dir(int parent, const std::string& name, const std::string& shown, uid_t uid, gid_t gid, mode_t mode) {
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) throw_os("cannot create " + shown);
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw_os("cannot open " + shown);
    if (::fchown(fd.get(), uid, gid) != 0) throw_os("cannot change the owner of " + shown);
    if (::fchmod(fd.get(), mode) != 0) throw_os("cannot change the mode of " + shown);
    return fd;
}

// Replaces `name` under `dir` with `data`: a new temporary file, given its
// owner and mode through its descriptor, then renamed over the old name
// (which replaces a symlink there instead of following it).
void write_owned_file(int dir, const std::string& name, std::string_view data, const std::string& shown, uid_t uid,
                      gid_t gid, mode_t mode) {
    std::string tmp;
    int raw = -1;
    for (int tries = 0; raw < 0 && tries < 16; ++tries) {
        tmp = "." + name + ".tmp" + fernet::urlsafe_b64encode(secure_random_bytes(6));
        raw = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw < 0 && errno != EEXIST) throw_os("cannot write " + shown);
    }
    if (raw < 0) throw_os("cannot write " + shown);
    Fd fd(raw);
    try {
        std::string_view rest = data;
        while (!rest.empty()) {
            ssize_t n = ::write(fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_os("cannot write " + shown);
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::fchown(fd.get(), uid, gid) != 0) throw_os("cannot change the owner of " + shown);
        if (::fchmod(fd.get(), mode) != 0) throw_os("cannot change the mode of " + shown);
        if (::fsync(fd.get()) != 0) throw_os("cannot write " + shown);
        if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) throw_os("cannot replace " + shown);
    } catch (...) {
        ::unlinkat(dir, tmp.c_str(), 0);
        throw;
    }
}

bool readable(const fs::path& path) { return ::access(path.c_str(), R_OK) == 0; }

// A file that cannot even be looked up (a directory that may be listed but
// not entered) counts as missing, so the operator still gets the remedy.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

void wipe_string(std::string& s) noexcept {
    // Widen to the whole buffer first, so the bytes past the end go as well.
    s.resize(s.capacity());
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

secure_bytes::secure_bytes(secure_bytes&& other) noexcept : data_(std::move(other.data_)) { other.wipe(); }

secure_bytes& secure_bytes::operator=(secure_bytes&& other) noexcept {
    if (this != &other) {
        wipe();
        data_ = std::move(other.data_);
        other.wipe();
    }
    return *this;
}

void secure_bytes::wipe() noexcept { wipe_string(data_); }

secure_bytes generate_key_from_password(std::string_view password, std::string_view salt) {
    std::array<unsigned char, DERIVED_KEY_SIZE> raw{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          PBKDF2_ITERATIONS, EVP_sha256(), static_cast<int>(raw.size()), raw.data()) != 1)
        throw RuntimeError("key derivation failed");
    secure_bytes key(fernet::urlsafe_b64encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())));
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

std::string encrypt_marked_key(std::string_view private_key, const secure_bytes& key) {
    std::string_view body = private_key.substr(std::min(private_key.size(), SSH_KEY_HEADER.size()));
    // Built in one buffer, so that no stray copy of the key is left behind.
    std::string marked;
    marked.reserve(SSH_KEY_HEADER.size() + SSH_KEY_MARKER.size() + body.size());
    marked.append(SSH_KEY_HEADER).append(SSH_KEY_MARKER).append(body);
    secure_bytes marked_key(std::move(marked));
    return fernet::encrypt(key.view(), marked_key.view());
}

secure_bytes decrypt_marked_key(std::string_view token, const secure_bytes& key) {
    secure_bytes plaintext(fernet::decrypt(key.view(), token));
    std::string_view text = plaintext.view();
    if (!text.starts_with(SSH_KEY_HEADER)) throw ValueError("Invalid key format");
    text.remove_prefix(SSH_KEY_HEADER.size());
    if (!text.starts_with(SSH_KEY_MARKER)) throw ValueError("Invalid key format");
    text.remove_prefix(SSH_KEY_MARKER.size());
    std::string key_text;
    key_text.reserve(SSH_KEY_HEADER.size() + text.size());
    key_text.append(SSH_KEY_HEADER).append(text);
    return secure_bytes(std::move(key_text));
}

void encrypt_ssh_key(std::string_view private_key, std::string_view password) {
    auto [uid, gid] = invoking_user_ids();
    std::string salt = secure_random_bytes(SALT_SIZE);
    secure_bytes key = generate_key_from_password(password, salt);
    if (!private_key.starts_with(SSH_KEY_HEADER)) throw ValueError("Invalid SSH key format");
    std::string token = encrypt_marked_key(private_key, key);

    // The directories above the store belong to root; the store itself is
    // the operator's, so nothing inside it is trusted not to be a symlink.
    const fs::path base = SSH_KEYS_DIR.parent_path();
    fs::create_directories(base);
    Fd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base_fd.get() < 0) throw_os("cannot open " + base.string());
    Fd root = owned_dir(base_fd.get(), SSH_KEYS_DIR.filename(), SSH_KEYS_DIR.string(), uid, gid,
                        Permissions::SSH_KEYS_DIR);
    Fd remote = owned_dir(root.get(), REMOTE_SSH_KEYS_DIR.filename(), REMOTE_SSH_KEYS_DIR.string(), uid, gid,
                          Permissions::SSH_KEYS_DIR);
    write_owned_file(remote.get(), REMOTE_SSH_KEY_PATH.filename(), token, REMOTE_SSH_KEY_PATH.string(), uid, gid,
                     Permissions::SSH_KEY);
    write_owned_file(remote.get(), REMOTE_SSH_SALT_PATH.filename(), salt, REMOTE_SSH_SALT_PATH.string(), uid, gid,
                     Permissions::SSH_SALT);
    term::Console::out().print_plain("Encrypted SSH key saved successfully");
}

secure_bytes decrypt_ssh_key(std::string_view password) {
    if (!readable(REMOTE_SSH_KEY_PATH.parent_path()))
        throw PermissionError(
            "Permission denied: Cannot access SSH key directory. Please run the command with sudo: "
            "'sudo rovial remote run ...'");
    if (!present(REMOTE_SSH_KEY_PATH) || !present(REMOTE_SSH_SALT_PATH))
        throw NotFoundError("Encrypted SSH key or salt not found. Please run 'sudo rovial remote gen-key' first.");
    if (!readable(REMOTE_SSH_KEY_PATH) || !readable(REMOTE_SSH_SALT_PATH))
        throw PermissionError(
            "Permission denied: Cannot read SSH key files. Please run the command with sudo: "
            "'sudo rovial remote run ...'");
    std::string salt = read_file(REMOTE_SSH_SALT_PATH);
    std::string token = read_file(REMOTE_SSH_KEY_PATH);
    secure_bytes key = generate_key_from_password(password, salt);
    try {
        return decrypt_marked_key(token, key);
    } catch (const ValueError&) {
        throw;
    } catch (const std::exception&) {
        throw ValueError("Invalid password or corrupted key");
    }
}

secure_bytes SSHManager::decrypt_temp_ssh_key(const fs::path& encrypted_key_path, const fs::path& salt_path,
                                              std::string_view password) {
    try {
        std::string salt = read_file(salt_path);
        std::string token = read_file(encrypted_key_path);
        secure_bytes key = generate_key_from_password(password, salt);
        return decrypt_marked_key(token, key);
    } catch (const std::exception& e) {
        throw ValueError(std::string("Failed to decrypt key: ") + e.what());
    }
}

}  // namespace rovial
