// The encrypted SSH key store and the readers of encrypted key copies.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/fernet.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/kdf.hpp"
#include "rovial/sys/random.hpp"
#include "rovial/ssh/key_store.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/sys/users.hpp"
#include "rovial/console/ssh_log.hpp"
#include "rovial/console/console.hpp"

namespace rovial {

namespace {

constexpr std::size_t DERIVED_KEY_SIZE = 32;
constexpr std::size_t SALT_SIZE = 16;
// A token of even an RSA-4096 OpenSSH key is under 6 KiB; the salt is 16
// bytes. Anything larger is not a store this program wrote.
constexpr std::size_t MAX_STORE_FILE_SIZE = 16 << 10;

// A file of the store or of an encrypted copy: a regular file, not a link,
// of bounded size, so a planted device, FIFO or huge file is refused at once.
std::string read_store_file(const fs::path& path) { return read_regular_file_nofollow(path, MAX_STORE_FILE_SIZE); }

// The directory that holds the store (/etc/morvane), made when missing and
// opened from "/" without following any link.
Fd open_store_parent() {
    const fs::path parent = SSH_KEYS_DIR.parent_path();
    return open_directory_below(parent.root_path(), parent.relative_path(), 0777);
}

// Opens (creating when missing) the directory `name` under `parent`, never
// through a symlink, and gives it to the owner with `mode`.
Fd owned_dir(int parent, const std::string& name, const fs::path& shown, uid_t uid, gid_t gid, mode_t mode) {
    Fd fd = open_directory_at(parent, name, shown, mode);
    if (::fchown(fd.get(), uid, gid) != 0) throw_os_error(shown);
    if (::fchmod(fd.get(), mode) != 0) throw_os_error(shown);
    return fd;
}

// The permission errors name the command to repeat with sudo.
std::string permission_denied(std::string_view what) {
    const std::string& command = running_command();
    return fmt::format("Permission denied: {}. Please run the command with sudo: 'sudo rovial {} ...'", what,
                       command.empty() ? "remote run" : command);
}

bool readable(const fs::path& path) { return ::access(path.c_str(), R_OK) == 0; }

// A file that cannot even be looked up (a directory that may be listed but
// not entered) counts as missing, so the operator still gets the remedy.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

secure_bytes generate_key_from_password(std::string_view password, std::string_view salt) {
    secure_bytes raw(pbkdf2_sha256(password, salt, DERIVED_KEY_SIZE));
    return secure_bytes(fernet::urlsafe_b64encode(raw.view()));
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

void encrypt_ssh_key(std::string_view private_key, std::string_view password,
                     const std::function<void()>& before_replacing) {
    auto [uid, gid] = invoking_user_ids();
    std::string salt = secure_random_bytes(SALT_SIZE);
    secure_bytes key = generate_key_from_password(password, salt);
    if (!private_key.starts_with(SSH_KEY_HEADER)) throw ValueError("Invalid SSH key format");
    std::string token = encrypt_marked_key(private_key, key);

    // No link is followed on the way to the store either: the store itself
    // is the operator's, so nothing inside it is trusted not to be a symlink.
    Fd base_fd = open_store_parent();
    Fd root = owned_dir(base_fd.get(), SSH_KEYS_DIR.filename(), SSH_KEYS_DIR, uid, gid,
                        Permissions::SSH_KEYS_DIR);
    Fd remote = owned_dir(root.get(), REMOTE_SSH_KEYS_DIR.filename(), REMOTE_SSH_KEYS_DIR, uid, gid,
                          Permissions::SSH_KEYS_DIR);
    // Runs that write at once take turns, so the pair stored is one run's.
    FileLock lock(remote.get(), REMOTE_SSH_KEYS_DIR);
    // Renamed over the old names, which replaces a symlink there instead of
    // following it. Both are written in full before either replaces its old
    // file, so a failure while writing leaves the previous store whole.
    AtomicFile key_file(remote.get(), REMOTE_SSH_KEY_PATH.filename(), Permissions::SSH_KEY, FileOwner{uid, gid},
                        REMOTE_SSH_KEY_PATH);
    AtomicFile salt_file(remote.get(), REMOTE_SSH_SALT_PATH.filename(), Permissions::SSH_SALT, FileOwner{uid, gid},
                         REMOTE_SSH_SALT_PATH);
    key_file.write(token);
    salt_file.write(salt);
    term::Console::out().print_plain("Encrypted SSH key saved successfully");
    if (before_replacing) before_replacing();
    key_file.commit();
    salt_file.commit();
}

void create_key_store_directory() {
    Fd base_fd = open_store_parent();
    Fd root = open_directory_at(base_fd.get(), SSH_KEYS_DIR.filename(), SSH_KEYS_DIR, 0777);
    open_directory_at(root.get(), REMOTE_SSH_KEYS_DIR.filename(), REMOTE_SSH_KEYS_DIR, Permissions::SSH_KEYS_DIR);
}

secure_bytes decrypt_ssh_key(std::string_view password) {
    const char* const not_stored =
        "Encrypted SSH key or salt not found. Please run 'sudo rovial remote gen-key' first.";
    if (!readable(REMOTE_SSH_KEY_PATH.parent_path())) {
        // No store at all is no permission problem: say how to make one.
        if (errno == ENOENT) throw NotFoundError(not_stored);
        throw PermissionError(permission_denied("Cannot access SSH key directory"));
    }
    if (!present(REMOTE_SSH_KEY_PATH) || !present(REMOTE_SSH_SALT_PATH)) throw NotFoundError(not_stored);
    if (!readable(REMOTE_SSH_KEY_PATH) || !readable(REMOTE_SSH_SALT_PATH))
        throw PermissionError(permission_denied("Cannot read SSH key files"));
    std::string salt, token;
    {
        // The pair as one run wrote it, not one file before a write and the
        // other after.
        Fd dir(::open(REMOTE_SSH_KEYS_DIR.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) throw_os_error(REMOTE_SSH_KEYS_DIR);
        FileLock lock(dir.get(), REMOTE_SSH_KEYS_DIR);
        salt = read_store_file(REMOTE_SSH_SALT_PATH);
        token = read_store_file(REMOTE_SSH_KEY_PATH);
    }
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
        std::string salt = read_store_file(salt_path);
        std::string token = read_store_file(encrypted_key_path);
        secure_bytes key = generate_key_from_password(password, salt);
        return decrypt_marked_key(token, key);
    } catch (const std::exception& e) {
        throw ValueError(std::string("Failed to decrypt key: ") + e.what());
    }
}

}  // namespace rovial
