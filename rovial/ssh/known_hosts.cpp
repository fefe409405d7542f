#include "rovial/ssh/known_hosts.hpp"

#include <libssh/libssh.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/errors.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/users.hpp"

namespace rovial {

namespace fs = std::filesystem;

namespace {

// Far more than the lines of every host a user ever met.
constexpr std::size_t MAX_KNOWN_HOSTS_SIZE = std::size_t{16} << 20;
// What ssh may add in one run: a line or two.
constexpr std::size_t MAX_ACCEPTED_SIZE = std::size_t{1} << 20;

struct KeyDeleter {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

struct EntryDeleter {
    void operator()(ssh_knownhosts_entry* entry) const { ssh_knownhosts_entry_free(entry); }
};
using EntryPtr = std::unique_ptr<ssh_knownhosts_entry, EntryDeleter>;

// A refusal that recording passes on, unlike its own failures.
class HostKeyMismatch : public RuntimeError {
public:
    explicit HostKeyMismatch(const std::string& host)
        : RuntimeError(fmt::format(
              "Host key for {} does not match the recorded one; refusing to connect (possible "
              "man-in-the-middle attack). Remove the old entry from ~/.ssh/known_hosts if the SoC was reinstalled.",
              host)) {}
};

std::string fingerprint(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return "(unknown fingerprint)";
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    ssh_clean_pubkey_hash(&hash);
    std::string out = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(key)), text ? text : "?");
    ssh_string_free_char(text);
    return out;
}

// The host as the file names it for port 22: in lower case.
std::string entry_name(const std::string& host) {
    std::string name = host;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Calls `each` with every line of `text` that names `host` (port 22) and
// holds a key, until it returns false. A line that names the host but holds
// no readable key is passed over.
template <typename Each>
void for_each_entry(std::string_view text, const std::string& host, Each each) {
    const std::string name = entry_name(host);
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string line(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        const std::size_t start = line.find_first_not_of(" \t\r\v\f");
        if (start == std::string::npos || line[start] == '#') continue;
        ssh_knownhosts_entry* raw = nullptr;
        const int rc = ssh_known_hosts_parse_line(name.c_str(), line.c_str(), &raw);
        EntryPtr entry(raw);
        if (rc == SSH_AGAIN) continue;
        if (rc != SSH_OK || !entry || !entry->publickey) {
            log::debug("Passing over line {} of the known hosts: it names {} but holds no readable key", number,
                       term::escape(host));
            continue;
        }
        if (!each(line, entry->publickey)) return;
    }
}

// Whether `text` pins `key` for `host`; throws HostKeyMismatch when it pins
// another key for it.
bool pins(std::string_view text, const std::string& host, ssh_key key) {
    bool same = false;
    bool other = false;
    for_each_entry(text, host, [&](const std::string&, ssh_key recorded) {
        (ssh_key_cmp(key, recorded, SSH_KEY_CMP_PUBLIC) == 0 ? same : other) = true;
        return !same;
    });
    if (!same && other) throw HostKeyMismatch(host);
    return same;
}

struct KnownHosts {
    std::string text;               // empty when there is no file
    std::optional<struct stat> st;  // of the file, when there is one
};

// The known-hosts file as it is now; a missing one is empty.
KnownHosts read_known_hosts(const fs::path& path) {
    KnownHosts known;
    try {
        known.text = read_regular_file(path, MAX_KNOWN_HOSTS_SIZE, [&](const struct stat& st) { known.st = st; });
    } catch (const OsError& e) {
        if (e.code() != std::errc::no_such_file_or_directory) throw;
    }
    return known;
}

// Adds `line`, a line for `host` that holds `key`, to the known-hosts file:
// the file is written anew whole (its other lines, mode and owner kept)
// under a lock of its directory, since runs may share it, and read again
// there first. A file that a full disk left without a last line end gets
// one, so the new line stands on its own. Says "Recorded ..." only once
// written, else one warning with the cause; throws HostKeyMismatch when
// another run recorded another key meanwhile.
void record_host_key(const std::string& host, std::string line, ssh_key key) {
    const std::string shown = fingerprint(key);
    try {
        const fs::path path = known_hosts_file();
        Fd dir = open_ssh_directory(path.parent_path().parent_path());
        FileLock lock(dir.get(), path.parent_path());
        KnownHosts known = read_known_hosts(path);
        if (pins(known.text, host, key)) return;  // by another run meanwhile
        if (!known.text.empty() && known.text.back() != '\n') known.text += '\n';
        if (!line.ends_with('\n')) line += '\n';
        known.text += line;
        std::optional<FileOwner> owner;
        mode_t mode = 0644;
        if (known.st) {
            mode = known.st->st_mode & 07777;
            if (::geteuid() == 0) owner = FileOwner{known.st->st_uid, known.st->st_gid};
        } else {
            owner = home_owner(dir.get());
        }
        struct stat link {};
        if (::fstatat(dir.get(), path.filename().c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
            // The file a link there leads to is the one ssh reads.
            write_file_atomic(fs::canonical(path), known.text, mode, owner);
        } else {
            AtomicFile file(dir.get(), path.filename(), mode, owner, path);
            file.write(known.text);
            file.commit();
        }
    } catch (const HostKeyMismatch&) {
        throw;
    } catch (const std::exception& e) {
        log::warning("Could not record the host key of {} on first contact ({}): {}", term::escape(host),
                     term::escape(shown), term::escape(e.what()));
        return;
    }
    log::warning("Recorded the host key of {} on first contact: {}", term::escape(host), term::escape(shown));
}

}  // namespace

Fd open_ssh_directory(const fs::path& home) {
    const fs::path dir = home / ".ssh";
    // One that is there is the user's own, also through a link.
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd || errno != ENOENT) {
        if (!fd) throw_os_error(dir);
        return fd;
    }
    Fd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home_fd) throw_os_error(home);
    bool created = false;
    fd = open_directory_at(home_fd.get(), ".ssh", dir, 0700, &created, home_owner(home_fd.get()));
    if (created && ::fchmod(fd.get(), 0700) != 0) throw_os_error(dir);
    return fd;
}

void verify_host_key(ssh_session_struct* session, const std::string& host) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session, &raw) != SSH_OK)
        throw RuntimeError(fmt::format("Cannot check the host key of {}: {}", host, session_error(session)));
    KeyPtr key(raw);
    KnownHosts known;
    try {
        known = read_known_hosts(known_hosts_file());
    } catch (const std::exception& e) {
        throw RuntimeError(fmt::format("Cannot check the host key of {}: {}", host, e.what()));
    }
    if (pins(known.text, host, key.get())) return;
    char* line = nullptr;
    if (ssh_session_export_known_hosts_entry(session, &line) != SSH_OK || !line)
        throw RuntimeError(fmt::format("Cannot record the host key of {}: {}", host, session_error(session)));
    std::string text = line;
    ssh_string_free_char(line);
    record_host_key(host, std::move(text), key.get());
}

AcceptedHostKeys::AcceptedHostKeys() : accepted_("accepted_host_keys", "", 0600) {}

std::string AcceptedHostKeys::ssh_option() const {
    // Quoted for ssh's own splitting of the list, "%" kept from its tokens.
    auto quoted = [](const std::string& path) {
        std::string out = "\"";
        for (char c : path) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
            if (c == '%') out += '%';
        }
        return out + "\"";
    };
    return "UserKnownHostsFile=" + quoted(accepted_.path()) + " " + quoted(known_hosts_file().string());
}

void AcceptedHostKeys::record(const std::string& host) {
    std::string text;
    try {
        if (::lseek(accepted_.fd(), 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category());
        text = read_all(accepted_.fd(), MAX_ACCEPTED_SIZE);
    } catch (const std::exception& e) {
        log::warning("Could not record the host key of {} on first contact: {}", term::escape(host),
                     term::escape(e.what()));
        return;
    }
    for_each_entry(text, host, [&](const std::string& line, ssh_key key) {
        record_host_key(host, line, key);
        return true;
    });
}

}  // namespace rovial
