#include "rovial/ssh/known_hosts.hpp"

#include <libssh/libssh.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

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
class HostKeyRefused : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

HostKeyRefused key_mismatch(const std::string& host, const fs::path& file) {
    return HostKeyRefused(fmt::format(
        "Host key for {} does not match the recorded one in {}; refusing to connect (possible man-in-the-middle "
        "attack). Remove the old entry there if the SoC was reinstalled.",
        host, file.string()));
}

HostKeyRefused key_revoked(const std::string& host, const fs::path& file) {
    return HostKeyRefused(
        fmt::format("Host key for {} is marked as revoked in {}; refusing to connect.", host, file.string()));
}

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

// A line of the known hosts as ssh reads it: its mark, and its host
// patterns, key type and key apart by single blanks for libssh, whose
// parser splits at blanks alone. ssh takes blanks or tabs between the
// fields and reads the key's base64 past white space (the CR of a CR LF
// line end); what follows the key is a comment. None for a comment, an
// empty line or a mark ssh does not know.
struct HostsLine {
    enum class Mark { none, revoked, cert_authority } mark = Mark::none;
    std::string fields;
};

std::optional<HostsLine> read_hosts_line(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::size_t at = 0; words.size() < 4;) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) break;
        const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    if (words.empty() || words[0].starts_with('#')) return std::nullopt;
    HostsLine read;
    if (words[0].starts_with('@')) {
        if (words[0] == "@revoked")
            read.mark = HostsLine::Mark::revoked;
        else if (words[0] == "@cert-authority")
            read.mark = HostsLine::Mark::cert_authority;
        else
            return std::nullopt;
        words.erase(words.begin());
        if (!words.empty() && words[0].starts_with('@')) return std::nullopt;
    }
    for (std::size_t i = 0; i < words.size() && i < 3; ++i) {
        if (i) read.fields += ' ';
        for (char c : words[i]) {
            if (i < 2 || !std::isspace(static_cast<unsigned char>(c))) read.fields += c;
        }
    }
    return read;
}

// Whether `name` matches `pattern`, in which "*" stands for any run of
// characters and "?" for one, as ssh's host patterns have it. One pass with
// one step back to the last "*": no input makes it take long.
bool matches_pattern(std::string_view name, std::string_view pattern) {
    std::size_t n = 0, p = 0;
    std::optional<std::size_t> star_p, star_n;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++n, ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star_p = p++;
            star_n = n;
        } else if (star_p) {
            p = *star_p + 1;
            n = ++*star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Whether a negated pattern ("!pattern") among the host patterns `hosts`
// of a line matches `name`: for ssh the line then does not name that host,
// whatever its other patterns say. libssh weighs each pattern alone and
// would take the line by one of those.
bool negated_for(std::string_view hosts, const std::string& name) {
    while (!hosts.empty()) {
        const std::size_t end = hosts.find(',');
        std::string_view pattern = hosts.substr(0, end);
        hosts = end == std::string_view::npos ? std::string_view() : hosts.substr(end + 1);
        if (!pattern.starts_with('!')) continue;
        pattern.remove_prefix(1);
        if (matches_pattern(name, entry_name(std::string(pattern)))) return true;
    }
    return false;
}

// Calls `each` with every line of `text` that names `host` (port 22) and
// holds a key (and whether the line marks it revoked), until it returns
// false. A line that names the host but holds no readable key is passed
// over, and so is a certificate authority's.
template <typename Each>
void for_each_entry(std::string_view text, const std::string& host, Each each) {
    const std::string name = entry_name(host);
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string line(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        const std::optional<HostsLine> read = read_hosts_line(line);
        if (!read || read->mark == HostsLine::Mark::cert_authority) continue;
        if (negated_for(std::string_view(read->fields).substr(0, read->fields.find(' ')), name)) continue;
        ssh_knownhosts_entry* raw = nullptr;
        const int rc = ssh_known_hosts_parse_line(name.c_str(), read->fields.c_str(), &raw);
        EntryPtr entry(raw);
        if (rc == SSH_AGAIN) continue;
        if (rc != SSH_OK || !entry || !entry->publickey) {
            log::debug("Passing over line {} of the known hosts: it names {} but holds no readable key", number,
                       term::escape(host));
            continue;
        }
        if (!each(line, entry->publickey, read->mark == HostsLine::Mark::revoked)) return;
    }
}

// Whether `text`, the known-hosts file `file`, pins `key` for `host`;
// throws HostKeyRefused when it pins another key for it, or marks this one
// revoked (wherever that line stands, as ssh does).
bool pins(std::string_view text, const fs::path& file, const std::string& host, ssh_key key) {
    bool same = false;
    bool other = false;
    bool revoked = false;
    for_each_entry(text, host, [&](const std::string&, ssh_key recorded, bool revoking) {
        const bool equal = ssh_key_cmp(key, recorded, SSH_KEY_CMP_PUBLIC) == 0;
        if (revoking)
            revoked = revoked || equal;
        else
            (equal ? same : other) = true;
        return !revoked;
    });
    if (revoked) throw key_revoked(host, file);
    if (!same && other) throw key_mismatch(host, file);
    return same;
}

// The known-hosts file as it is now; a missing one is empty.
std::string read_known_hosts(const fs::path& path) {
    try {
        return read_regular_file(path, MAX_KNOWN_HOSTS_SIZE);
    } catch (const OsError& e) {
        if (e.code() != std::errc::no_such_file_or_directory) throw;
    }
    return {};
}

// The known-hosts file opened for appending as ssh opens it, through a
// link; a missing one is made (mode 0600, for the operator under sudo as
// home_owner says), and `*created` says so.
Fd open_known_hosts(int ssh_dir, const fs::path& path, bool* created) {
    constexpr int FLAGS = O_RDWR | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const std::string name_text = path.filename().string();
    const char* name = name_text.c_str();
    *created = false;
    Fd file(::openat(ssh_dir, name, FLAGS));
    if (!file && errno == ENOENT) {
        file.reset(::openat(ssh_dir, name, FLAGS | O_CREAT | O_EXCL, 0600));
        *created = static_cast<bool>(file);
        // A link that leads nowhere yet: ssh makes the file it names.
        if (!file && errno == EEXIST) file.reset(::openat(ssh_dir, name, FLAGS | O_CREAT, 0600));
    }
    if (!file) throw_os_error(path);
    if (*created) {
        const std::optional<FileOwner> owner = home_owner(ssh_dir);
        if (::fchmod(file.get(), 0600) != 0 || (owner && ::fchown(file.get(), owner->uid, owner->gid) != 0)) {
            const int error = errno;
            ::unlinkat(ssh_dir, name, 0);
            throw OsError(error, path);
        }
    }
    return file;
}

// Adds `line`, a line for `host` that holds `key`, to the known-hosts file
// as ssh adds one: appended in one write, the file and its other lines,
// mode and owner left as they are, so that a line ssh appends meanwhile is
// kept. Runs of this program take turns under a lock of its directory and
// read the file again there first. A file whose last line has no end gets
// one first, in the same write, so the new line stands on its own. Says
// "Recorded ..." only once written, else one warning with the cause (a
// write cut short is cut off again, and a file this call made is removed);
// throws HostKeyRefused when another run recorded another key meanwhile.
void record_host_key(const std::string& host, std::string line, ssh_key key) {
    const std::string shown = fingerprint(key);
    try {
        const fs::path path = known_hosts_file();
        Fd dir = open_ssh_directory(path.parent_path().parent_path());
        FileLock lock(dir.get(), path.parent_path());
        bool created = false;
        Fd file = open_known_hosts(dir.get(), path, &created);
        try {
            const std::string text = read_regular_file(file.get(), path, MAX_KNOWN_HOSTS_SIZE);
            if (pins(text, path, host, key)) return;  // by another run meanwhile
            if (!line.ends_with('\n')) line += '\n';
            if (!text.empty() && text.back() != '\n') line.insert(0, 1, '\n');
            append_whole(file.get(), line, path);
        } catch (...) {
            struct stat st {};
            if (created && ::fstat(file.get(), &st) == 0 && st.st_size == 0)
                ::unlinkat(dir.get(), path.filename().c_str(), 0);
            throw;
        }
    } catch (const HostKeyRefused&) {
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
    fs::path path;
    std::string known;
    try {
        path = known_hosts_file();
        known = read_known_hosts(path);
    } catch (const std::exception& e) {
        throw RuntimeError(fmt::format("Cannot check the host key of {}: {}", host, e.what()));
    }
    if (pins(known, path, host, key.get())) return;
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
    for_each_entry(text, host, [&](const std::string& line, ssh_key key, bool revoked) {
        if (!revoked) record_host_key(host, line, key);
        return true;
    });
}

}  // namespace rovial
