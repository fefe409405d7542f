#include "rovial/ssh/gen_key.hpp"

#include <chrono>
#include <functional>
#include <fmt/format.h>
#include <vector>

#include "rovial/console/console.hpp"
#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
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
// key; only then is the private key stored. Until then the previous key
// store stays as it was: ssh-copy-id may end with status 0 having installed
// nothing (it takes temporary files it cannot write for keys already there),
// and the login test is what shows that the SoC took the key. The plain
// private key never lies on disk: ssh-copy-id needs only the public half
// (-f: a new key cannot be installed already), and the login test reads the
// key from a file in memory.
void install_and_store(const secure_bytes& private_key, const std::string& public_key, const std::string& password) {
    const std::string target = login_target();
    ProcessResult result;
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
        AcceptedHostKeys host_keys;
        echo("\nInstalling public key to remote...");
        echo(fmt::format("You will be prompted for {}'s password.", target));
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
        // Only the new key may log in: no other key of this user or of an
        // agent, and no password, which would pass without the new key.
        const std::vector<std::string> test = {"ssh", "-o", "IdentitiesOnly=yes", "-o",
                                               "PreferredAuthentications=publickey", "-o", host_keys.ssh_option(),
                                               "-i", plain.path(), target, "echo \"Connection test\""};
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
    commit_step([&] {
        store_key(private_key, password);
        if (strip_whitespace(result.stdout_text) == "Connection test") echo("Connection verified successfully!");
    });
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
