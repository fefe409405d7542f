// The temporary key of a SoC update: made here, installed on the SoC under a
// tag line, and removed again.

#include <charconv>
#include <ctime>
#include <string>

#include "rovial/sys/fernet.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/sys/process.hpp"
#include "rovial/ssh/authorized_keys.hpp"
#include "rovial/ssh/key_store.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/sys/users.hpp"
#include "rovial/console/ssh_log.hpp"
#include "rovial/console/console.hpp"

namespace rovial {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t PASSWORD_BYTES = 32;
constexpr std::size_t SALT_SIZE = 16;
constexpr std::string_view KEY_COMMENT_PREFIX = "rovial-temp-";
constexpr std::string_view TAG_PREFIX = "ROVIAL_TEMP_KEY_";
const std::string AUTHORIZED_KEYS = "~/.ssh/authorized_keys";
constexpr std::string_view AUTHORIZED_KEYS_LOCK = ".rovial-authorized_keys.lock";
// Seconds: the others hold the lock for one short edit each.
constexpr int AUTHORIZED_KEYS_LOCK_WAIT = 30;

// 32 random bytes as URL-safe base64 without padding: 43 characters.
secure_string random_password() {
    secure_bytes raw(secure_random_bytes(PASSWORD_BYTES));
    std::string text = fernet::urlsafe_b64encode(raw.view());
    while (!text.empty() && text.back() == '=') text.pop_back();
    return secure_string(std::move(text));
}

ConnectOptions password_login(const std::string& hostname, const std::string& username) {
    ConnectOptions options;
    options.use_password_auth = true;
    options.hostname = hostname;
    options.username = username;
    return options;
}

// Runs of rovial take turns at the authorized keys, so that no rewrite by
// one drops a line that another appends meanwhile. The lock is a file of its
// own beside them, as the removal replaces authorized_keys itself. flock
// ends with 1 only when the wait ran out; any other failure (no flock on a
// minimal image) the shell or flock names itself.
std::string under_lock(const std::string& command) {
    return "cd ~/.ssh && exec 9>>" + std::string(AUTHORIZED_KEYS_LOCK) + " && { flock -w " +
           std::to_string(AUTHORIZED_KEYS_LOCK_WAIT) + " 9 || { [ $? -ne 1 ] || echo " +
           shell_quote("timed out waiting for the lock on ~/.ssh/authorized_keys") + " >&2; exit 1; }; } && " +
           command;
}

// Lines the append prints: right before its first write (a command that
// ended without it never changed the file), once both lines are whole, and
// once a failed append was cut back off the file.
constexpr std::string_view APPEND_BEGUN = "rovial-temp-key-append-begun";
constexpr std::string_view APPEND_DONE = "rovial-temp-key-append-done";
constexpr std::string_view APPEND_UNDONE = "rovial-temp-key-append-undone";

// The append: a line break first when the file does not end with one (else
// the tag would join the last key, and the removal would take that key
// along), then the tag and the key as single words. An append that fails
// part-way (a full disk) is cut back to the size the file had, so no piece
// of a line is left that the removal, which looks for whole lines, would
// not find; a file that was not there is left empty.
std::string append_command(std::string_view tag, std::string_view key_line) {
    const std::string& f = AUTHORIZED_KEYS;
    return under_lock("if [ -e " + f + " ]; then size=$(wc -c < " + f + ") || exit 1; else size=0; fi && echo " +
                      std::string(APPEND_BEGUN) + " && if { [ ! -s " + f + " ] || [ -z \"$(tail -c 1 " + f +
                      ")\" ] || echo >> " + f + "; } && printf '%s\\n' " + shell_quote(tag) + " >> " + f +
                      " && printf '%s\\n' " + shell_quote(key_line) + " >> " + f + "; then echo " +
                      std::string(APPEND_DONE) + " && chmod 600 " + f + "; else { [ \"$(wc -c < " + f +
                      ")\" -lt \"$size\" ] || truncate -c -s \"$size\" " + f + "; } && echo " +
                      std::string(APPEND_UNDONE) + "; exit 1; fi");
}

// Why a command on the SoC failed: its error output, else its exit status
// when that is not 0; empty when it succeeded.
std::string remote_failure(const CommandResult& result) {
    std::string_view error_text = strip_whitespace(result.stderr_text);
    if (!is_valid_utf8(error_text)) return "error output of the remote command is not valid UTF-8";
    if (!error_text.empty()) return std::string(error_text);
    if (result.exit_status != 0) return fmt::format("the remote command ended with status {}", result.exit_status);
    return {};
}

// `text` as a basic regular expression of sed that matches it alone.
std::string sed_literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\/.*[]^$").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// The sed script `script` run in place over the authorized keys, under the
// lock, when `key_line` is one of their lines; a file without it is left
// untouched. sed -i keeps the file's mode and owner. A link is followed
// first (readlink -f; sed's --follow-symlinks is GNU's alone), so the file
// sshd reads is edited and the link kept (sed -i on the link would make it
// a plain copy, the target keeping the key); a plain file needs nothing
// more than sed. Done only once the key line is gone from the file sshd
// reads, which AUTHORIZED_KEY_GONE then says.
std::string edit_if_listed(std::string_view key_line, const std::string& script) {
    const std::string listed = "LC_ALL=C grep -qxF -e " + shell_quote(key_line) + " \"$f\"; s=$?";
    return under_lock("f=\"$HOME/.ssh/authorized_keys\" && { [ ! -L \"$f\" ] || f=$(readlink -f \"$f\"); } || exit 1; " +
                      listed + "; if [ $s -eq 0 ]; then echo " + std::string(AUTHORIZED_KEY_FOUND) +
                      "; LC_ALL=C sed -i " + shell_quote(script) + " \"$f\" || exit 1; " + listed +
                      "; fi; if [ $s -eq 1 ]; then echo " + std::string(AUTHORIZED_KEY_GONE) +
                      "; else [ $s -ne 0 ] || echo " + shell_quote("the key line is still in ~/.ssh/authorized_keys") +
                      " >&2; exit 1; fi");
}

// The removal of every pair of exactly this tag line and this key line.
// Keys made in the same second share the tag; the key line tells them
// apart. A tag line followed by anything else stays, and the line after it
// is looked at again.
std::string remove_command(std::string_view tag, std::string_view key_line) {
    const std::string t = sed_literal(tag);
    const std::string script = "/^" + t + "$/{$!N;/^" + t + "\\n" + sed_literal(key_line) + "$/d;P;D;}";
    return edit_if_listed(key_line, script);
}

// The key line of a temporary key: one line, since the removal looks for it
// on the line after its tag.
void check_key_line(std::string_view key_line) {
    if (key_line.empty() || key_line.find_first_of("\n\r") != std::string_view::npos)
        throw ValueError("the public key is not one line of text");
}

std::string tag_line(long long key_timestamp) { return "# " + std::string(TAG_PREFIX) + std::to_string(key_timestamp); }

}  // namespace

std::string remove_authorized_key_command(std::string_view key_line) {
    return edit_if_listed(key_line, "/^" + sed_literal(key_line) + "$/d");
}

std::optional<long long> temp_key_timestamp(std::string_view public_key_line) {
    auto at = public_key_line.find(KEY_COMMENT_PREFIX);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = public_key_line.substr(at + KEY_COMMENT_PREFIX.size());
    rest = rest.substr(0, rest.find_first_of(" \t\n\r\f\v"));
    long long value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty() || value < 0) return std::nullopt;
    return value;
}

TempKeyPair SSHManager::generate_temp_ssh_key() {
    secure_string password = random_password();
    TempDirectory dir("rovial_temp_ssh_");
    const fs::path private_key_path = dir.path() / "temp_key";
    const fs::path public_key_path = dir.path() / "temp_key.pub";

    const std::vector<std::string> argv = {"ssh-keygen", "-t", "ed25519", "-f", private_key_path.string(), "-N", "",
                                           "-C", std::string(KEY_COMMENT_PREFIX) + std::to_string(std::time(nullptr))};
    ProcessResult keygen = run_process(argv, ProcessOutput::capture);
    // Ctrl+C during the run is the operator's, not a failure of ssh-keygen.
    if (interrupted()) throw Interrupted{};
    try {
        // The key's directory is gone by the time this is read.
        check_exit_status(naming(argv, private_key_path.string(), "temp_key"), keygen);
    } catch (const ProcessError& e) {
        log::error("Failed to generate SSH key: {}", term::escape(e.what()));
        throw;
    }
    fs::permissions(private_key_path, fs::perms(0600));
    fs::permissions(public_key_path, fs::perms(0644));

    secure_bytes private_key(read_file(private_key_path));
    // Every later login reads the encrypted copy; a plain key left on disk
    // would open the SoC account to anyone who can read it. It goes before
    // the slow key derivation, so a run killed meanwhile leaves none.
    wipe_file(private_key_path, private_key.get().size());
    const std::string salt = secure_random_bytes(SALT_SIZE);
    secure_bytes key = generate_key_from_password(password.view(), salt);
    write_file_atomic(dir.path() / "temp_key.encrypted", encrypt_marked_key(private_key.view(), key), 0600);
    write_file_atomic(dir.path() / "temp_key.salt", salt, 0600);

    log::debug("Generated temporary SSH key pair in {}", term::escape(dir.path().string()));
    dir.release();
    return {private_key_path, public_key_path, std::move(password)};
}

bool SSHManager::install_temp_public_key(const fs::path& public_key_path, const std::string& ssh_password,
                                         const std::string& hostname, const std::string& username,
                                         KeyPlacement* placed) {
    KeyPlacement ignored;
    KeyPlacement& placement = placed ? *placed : ignored;
    placement = KeyPlacement::none;
    try {
        const std::string key_line(strip_whitespace(read_file(public_key_path)));
        check_key_line(key_line);
        const long long stamp = temp_key_timestamp(key_line).value_or(static_cast<long long>(std::time(nullptr)));
        const std::string tag = tag_line(stamp);

        SSHClient client = get_ssh_client(ssh_password, password_login(hostname, username));
        client.run("mkdir -p ~/.ssh && chmod 700 ~/.ssh");
        placement = KeyPlacement::cut;
        const CommandResult appended = client.run(append_command(tag, key_line));
        auto printed = [&](std::string_view mark) { return appended.stdout_text.find(mark) != std::string::npos; };
        if (printed(APPEND_DONE))
            placement = KeyPlacement::possible;
        else if (printed(APPEND_UNDONE) || (appended.exit_status >= 0 && !printed(APPEND_BEGUN)))
            placement = KeyPlacement::none;
        std::string failure = remote_failure(appended);
        // A shell that never ran the append (a start-up file that ends in
        // `exec zsh`) says nothing: only the append's own line tells.
        if (failure.empty() && !printed(APPEND_DONE)) failure = "the SoC did not run the command that adds the key";
        if (!failure.empty()) {
            log::error("Failed to install public key: {}", term::escape(failure));
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        log::error("Failed to install public key: {}", term::escape(e.what()));
        return false;
    }
}

bool SSHManager::remove_temp_public_key(long long key_timestamp, std::string_view key_line,
                                        const std::string& ssh_password, const std::string& hostname,
                                        const std::string& username, KeyRemoval* report) {
    KeyRemoval ignored;
    KeyRemoval& got = report ? *report : ignored;
    got = {};
    try {
        check_key_line(key_line);
        SSHClient client = get_ssh_client(ssh_password, password_login(hostname, username));
        got.sent = true;
        const CommandResult removed = client.run(remove_command(tag_line(key_timestamp), key_line));
        got.answered = removed.exit_status != -1;
        got.found = removed.stdout_text.find(AUTHORIZED_KEY_FOUND) != std::string::npos;
        got.gone = removed.stdout_text.find(AUTHORIZED_KEY_GONE) != std::string::npos;
        const std::string failure = remote_failure(removed);
        if (!failure.empty()) {
            log::error("Failed to remove public key: {}", term::escape(failure));
            return false;
        }
        log::debug("Temporary public key removed successfully");
        return true;
    } catch (const std::exception& e) {
        log::error("Failed to remove public key: {}", term::escape(e.what()));
        return false;
    }
}

}  // namespace rovial
