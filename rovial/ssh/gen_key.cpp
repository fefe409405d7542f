#include "rovial/ssh/gen_key.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <fmt/format.h>
#include <vector>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/ssh/authorized_keys.hpp"
#include "rovial/ssh/key_store.hpp"
#include "rovial/ssh/known_hosts.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/sys/users.hpp"
#include "rovial/console/ssh_log.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/process.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

namespace fs = std::filesystem;

namespace {

using term::echo;
using term::echo_err;

const std::string RULE(70, '-');


// Ctrl+C during a tool run ends the command as an abort, not as an error of
// the tool (whose status would only say that it was interrupted).
void stop_if_interrupted() {
    if (interrupted()) throw Interrupted{};
}

// A failure names the command with the plain key's temporary file (the
// tool's `key` argument), gone by the time it is read, as "temp_key".
ProcessResult run_tool(const std::vector<std::string>& argv, const std::string& key, ProcessOutput output,
                       bool check = true) {
    stop_if_interrupted();  // no new tool after Ctrl+C
    ProcessResult result = run_process(argv, output);
    stop_if_interrupted();
    if (check) check_exit_status(naming(argv, key, "temp_key"), result);
    return result;
}

// ---- gen-key ------------------------------------------------------------------------

// How a failure names a run of ssh or ssh-copy-id: the plain key as
// "temp_key" and without the option that hands over the in-memory list of
// accepted host keys, both gone by the time the line is read.
std::vector<std::string> shown_command(const std::vector<std::string>& argv, const std::string& key,
                                       const AcceptedHostKeys& host_keys) {
    const std::string option = host_keys.ssh_option();
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (argv[i] == "-o" && i + 1 < argv.size() && argv[i + 1] == option) {
            ++i;
            continue;
        }
        shown.push_back(argv[i]);
    }
    return naming(std::move(shown), key, "temp_key");
}

// Time the SoC gets to have a new key that was not kept taken out again.
constexpr auto KEY_WITHDRAWAL_TIME = std::chrono::seconds(6);

// ssh logging in with the key at `key_path` alone: no other key of this
// user or of an agent, and no password, which would pass without it.
std::vector<std::string> key_login(const std::string& key_path, const std::string& target,
                                   const std::string& remote_command) {
    return {"ssh", "-o", "IdentitiesOnly=yes", "-o", "PreferredAuthentications=publickey", "-i", key_path, target,
            remote_command};
}

// A new key that ssh-copy-id may have added to the SoC's authorized keys
// but that was not kept: its line is taken out again by a login with the
// key itself, the one login this run has (the SoC password went to
// ssh-copy-id), within KEY_WITHDRAWAL_TIME. It trusts the host keys that
// ssh-copy-id trusted (`host_keys`: the known hosts and what the operator
// accepted, recorded or not). A key the SoC refuses is not listed there,
// and a SoC whose host key neither knows let ssh-copy-id send nothing.
// Otherwise the line is named whole: it opens nothing, its private key
// being gone, but its comment is the kept key's.
void withdraw_new_key(const secure_bytes& private_key, const std::string& public_key, const std::string& target,
                      const AcceptedHostKeys& host_keys) noexcept {
    bool withdrawn = false;
    try {
        CleanUpTime clean_up_time(KEY_WITHDRAWAL_TIME);
        MemoryFile plain("temp_key", private_key.view(), Permissions::SSH_KEY);
        std::vector<std::string> argv = key_login(plain.path(), target, remove_authorized_key_command(public_key));
        // Nothing to ask the operator; a host key that is not known fails
        // with ssh's own words for it.
        argv.insert(argv.begin() + 1, {"-n", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                                       host_keys.ssh_option(), "-o", "ConnectTimeout=5"});
        const ProcessResult removal = run_process(argv, ProcessOutput::capture);
        auto said = [&](std::string_view text) { return removal.stderr_text.find(text) != std::string::npos; };
        withdrawn = removal.exit_status == 0 ||
                    (removal.exit_status == 255 && (said("Permission denied (") || said(" host key is known for ")));
        if (!withdrawn)
            log::debug("Removing the new key from the SoC failed: {}",
                       term::escape(strip_whitespace(removal.stderr_text)));
    } catch (...) {
    }
    if (withdrawn) return;
    try {
        echo_err("The new key may still be listed in " + target +
                 ":.ssh/authorized_keys, though its private key is gone: " + printable_text(public_key));
    } catch (...) {
        // The run ends on its own error or interrupt all the same.
    }
}

void print_public_key_block(const std::string& public_key) {
    echo(RULE);
    echo(public_key);
    echo(RULE);
}

// `before_replacing` as encrypt_ssh_key takes it.
void store_key(const secure_bytes& private_key, const std::string& password,
               const std::function<void()>& before_replacing = {}) {
    create_key_store_directory();
    encrypt_ssh_key(private_key.view(), password, before_replacing);
}

// Installs the public key with ssh-copy-id and tests a login with the new
// key (`result`: the test's output). `sent` turns true as ssh-copy-id
// starts; `accepted` holds by then the host keys it was given. The plain
// private key never lies on disk: ssh-copy-id needs only the public half
// (-f: a new key cannot be installed already), and the login test reads
// the key from a file in memory.
void install_and_test(const secure_bytes& private_key, const std::string& public_key, const std::string& target,
                      std::optional<AcceptedHostKeys>& accepted, ProcessResult& result, bool& sent) {
    try {
        TempDirectory copy_dir("rovial_key_copy_");
        const fs::path copy = copy_dir.path() / "temp_key";
        write_file_atomic(copy.string() + ".pub", public_key, Permissions::SSH_KEY);

        // ssh-copy-id keeps its working files in ~/.ssh and gives up
        // when that is missing, as it is for a fresh root account.
        open_ssh_directory(usable_home_directory());
        require_ssh_tool_files();
        // A host key that the operator accepts is recorded here, not by ssh,
        // which does not see its write fail.
        AcceptedHostKeys& host_keys = accepted.emplace();
        echo("\nInstalling public key to remote...");
        echo(fmt::format("You will be prompted for {}'s password.", target));
        sent = true;
        const std::vector<std::string> copy_id = {"ssh-copy-id", "-f", "-o", host_keys.ssh_option(), "-i",
                                                  copy.string(), target};
        const ProcessResult copied = run_tool(copy_id, copy.string(), ProcessOutput::inherit, false);
        host_keys.record(REMOTE_IP_ADDRESS);
        check_exit_status(shown_command(copy_id, copy.string(), host_keys), copied);
        echo("\nPublic key installed successfully on remote!");

        sleep_interruptible(std::chrono::seconds(1));
        stop_if_interrupted();
        echo("\nVerifying connection...");
        MemoryFile plain("temp_key", private_key.view(), Permissions::SSH_KEY);
        std::vector<std::string> test = key_login(plain.path(), target, "echo \"Connection test\"");
        test.insert(test.begin() + 1, {"-o", host_keys.ssh_option()});
        result = run_tool(test, plain.path(), ProcessOutput::capture, false);
        if (result.exit_status != 0) {
            // ssh's lines quote the SoC (its banner): they stay on this one.
            echo_err("Connection verification failed: " + printable_text(strip_whitespace(result.stderr_text)));
            check_exit_status(shown_command(test, plain.path(), host_keys), result);
        }
    } catch (const std::exception&) {
        // The new key is dropped: adding its public half by hand would open
        // the SoC to no stored key.
        echo_err("\nFailed to automatically install public key.");
        echo_err("The stored SSH key was left unchanged.");
        echo_err("To install a key by hand, run 'sudo rovial remote gen-key --no-install' and add the public key "
                 "it prints to " + target + ":.ssh/authorized_keys");
        throw;
    }
}

// Installs and tests the key; only then is the private key stored. Until
// then the previous key store stays as it was: ssh-copy-id may end with
// status 0 having installed nothing (it takes temporary files it cannot
// write for keys already there), and the login test is what shows that the
// SoC took the key. A key that is not stored is withdrawn from the SoC.
void install_and_store(const secure_bytes& private_key, const std::string& public_key, const std::string& password) {
    const std::string target = login_target();
    ProcessResult result;
    // From the start of ssh-copy-id until the store holds the key, the SoC
    // may list a key that no store opens.
    bool sent = false;
    bool stored = false;
    // What ssh-copy-id was told to trust, for the login that takes the key off.
    std::optional<AcceptedHostKeys> host_keys;
    try {
        install_and_test(private_key, public_key, target, host_keys, result, sent);
        commit_step([&] {
            store_key(private_key, password);
            stored = true;
            if (strip_whitespace(result.stdout_text) == "Connection test") echo("Connection verified successfully!");
        });
    } catch (...) {
        if (sent && !stored) withdraw_new_key(private_key, public_key, target, *host_keys);
        throw;
    }
}

void print_manual_steps(const std::string& public_key) {
    echo("\nPublic key (add this to remote's authorized_keys):");
    print_public_key_block(public_key);
    echo("\nTo complete setup:");
    echo("1. Add the above public key to the remote's authorized_keys file:");
    echo("   " + login_target() + ":.ssh/authorized_keys");
    echo("2. Verify the connection:");
    echo("   rovial remote verify");
}

}  // namespace

std::string login_target() { return REMOTE_SSH + "@" + REMOTE_IP_ADDRESS; }

void create_remote_ssh_key(const std::string& password, bool install) {
    // ssh-copy-id works in the home directory: without one, stop before a
    // key is made.
    if (install) usable_home_directory();
    // Ctrl+C must not end the process before the plain key is removed.
    InterruptScope interrupt_scope;
    secure_bytes private_key;
    std::string public_key;
    {
        TempDirectory generation_dir("rovial_gen_key_");
        const fs::path key_file = generation_dir.path() / "temp_key";
        const fs::path public_key_file = generation_dir.path() / "temp_key.pub";
        run_tool({"ssh-keygen", "-t", "ed25519", "-f", key_file.string(), "-N", "", "-C",
                  "morvane-remote-" + REMOTE_SSH},
                 key_file.string(), ProcessOutput::inherit);
        private_key = secure_bytes(read_file(key_file));
        public_key = std::string(strip_whitespace(read_file(public_key_file)));
        wipe_file(key_file, private_key.get().size());
    }
    // From here on the key lives in memory only.
    if (install) {
        stop_if_interrupted();
        echo("\nED25519 SSH key pair generated successfully!");
        install_and_store(private_key, public_key, password);
    } else {
        // The store is replaced only once its key's public half reached the
        // reader: nothing else could install it, and a line that could not
        // be written was never shown.
        commit_step([&] {
            store_key(private_key, password, [&] {
                echo("\nED25519 SSH key pair generated successfully!");
                print_manual_steps(public_key);
                term::require_output_written();
            });
        });
    }
    stop_if_interrupted();
}

}  // namespace rovial
