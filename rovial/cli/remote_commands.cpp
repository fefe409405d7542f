#include "rovial/cli/remote_commands.hpp"

#include "rovial/cli/command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/process.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/console/console.hpp"

namespace rovial::cli {

namespace {

using term::echo;
using term::echo_err;

namespace fs = std::filesystem;

const std::string RULE(70, '-');
const char* const KEY_PASSWORD_PROMPT = "Enter the password used to encrypt your Remote SSH key";
// A password typed on the command line shows in the process list and the
// shell history, so the help points to the hidden prompt.
const char* const PROMPT_ADVICE =
    " Leave it out to be asked for it with hidden input (recommended: a password on the command line can be seen "
    "in the process list and the shell history).";
const std::string KEY_PASSWORD_HELP =
    std::string("Password used to encrypt your Remote SSH key (not your remote login password).") + PROMPT_ADVICE;

[[noreturn]] void fail(std::string_view line) {
    echo_err(line);
    throw ExitRequest{1};
}

// The group's one SSHManager, shared by both mounts, so its rate limit
// counts every connection of the run.
SSHManager& ssh_manager() {
    static SSHManager manager;
    return manager;
}

std::string login_target() { return REMOTE_SSH + "@" + REMOTE_IP_ADDRESS; }

// Ctrl+C during a tool run ends the command as an abort, not as an error of
// the tool (whose status would only say that it was interrupted).
void stop_if_interrupted() {
    if (interrupted()) throw Interrupted{};
}

ProcessResult run_tool(const std::vector<std::string>& argv, ProcessOutput output, bool check = true) {
    stop_if_interrupted();  // no new tool after Ctrl+C
    ProcessResult result = run_process(argv, output);
    stop_if_interrupted();
    if (check) check_exit_status(argv, result);
    return result;
}

// ---- gen-key ------------------------------------------------------------------------

void print_public_key_block(const std::string& public_key) {
    echo(RULE);
    echo(public_key);
    echo(RULE);
}

// Installs the public key with ssh-copy-id and tests the login with ssh,
// both from a private copy of the key pair that goes when this ends.
void install_public_key(const secure_bytes& private_key, const std::string& public_key, const fs::path& key_file,
                        const fs::path& public_key_file) {
    const std::string target = login_target();
    try {
        {
            TempDirectory copy_dir("rovial_key_copy_");
            const std::string copy = (copy_dir.path() / "temp_key").string();
            write_file_atomic(copy, private_key.view(), Permissions::SSH_KEY);
            write_file_atomic(copy + ".pub", public_key, Permissions::SSH_KEY);

            // ssh-copy-id keeps its working files in ~/.ssh and gives up
            // when that is missing, as it is for a fresh root account.
            if (fs::path ssh_dir = home_directory() / ".ssh"; !fs::exists(ssh_dir)) {
                fs::create_directory(ssh_dir);
                fs::permissions(ssh_dir, fs::perms::owner_all);
            }
            echo("\nInstalling public key to remote...");
            echo(fmt::format("You will be prompted for {}'s password.", target));
            run_tool({"ssh-copy-id", "-i", copy, target}, ProcessOutput::inherit);
            echo("\nPublic key installed successfully on remote!");

            sleep_interruptible(std::chrono::seconds(1));
            stop_if_interrupted();
            echo("\nVerifying connection...");
            const std::vector<std::string> test = {"ssh", "-i", copy, target, "echo \"Connection test\""};
            ProcessResult result = run_tool(test, ProcessOutput::capture, false);
            if (result.exit_status != 0) {
                std::string error_text = result.stderr_text;
                while (!error_text.empty() && (error_text.back() == '\n' || error_text.back() == '\r'))
                    error_text.pop_back();
                echo_err("Connection verification failed: " + error_text);
                check_exit_status(test, result);
            }
            if (strip_whitespace(result.stdout_text) == "Connection test") echo("Connection verified successfully!");
        }
        wipe_file(key_file, private_key.get().size());
        std::error_code ignored;
        fs::remove(public_key_file, ignored);
    } catch (const std::exception&) {
        echo_err("\nFailed to automatically install public key.");
        echo_err("You can manually add the public key to remote's authorized_keys file:");
        print_public_key_block(public_key);
        echo("Copy to: " + target + ":.ssh/authorized_keys");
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

void create_key_store_dir() {
    if (fs::exists(REMOTE_SSH_KEYS_DIR)) return;
    fs::create_directories(REMOTE_SSH_KEYS_DIR.parent_path());
    if (::mkdir(REMOTE_SSH_KEYS_DIR.c_str(), Permissions::SSH_KEYS_DIR) != 0 && errno != EEXIST)
        throw OsError({errno, std::generic_category()}, REMOTE_SSH_KEYS_DIR);
}

void generate_ssh_key(const std::string& password, bool install) {
    require_root("remote gen-key");
    // Ctrl+C must not end the process before the plain key is removed.
    InterruptScope interrupt_scope;
    try {
        TempDirectory generation_dir("rovial_gen_key_");
        const fs::path key_file = generation_dir.path() / "temp_key";
        const fs::path public_key_file = generation_dir.path() / "temp_key.pub";
        run_tool({"ssh-keygen", "-t", "ed25519", "-f", key_file.string(), "-N", "", "-C",
                  "morvane-remote-" + REMOTE_SSH},
                 ProcessOutput::inherit);

        create_key_store_dir();
        secure_bytes private_key(read_file(key_file));
        encrypt_ssh_key(private_key.view(), password);
        stop_if_interrupted();
        const std::string public_key(strip_whitespace(read_file(public_key_file)));
        echo("\nED25519 SSH key pair generated successfully!");

        if (install)
            install_public_key(private_key, public_key, key_file, public_key_file);
        else
            print_manual_steps(public_key);
    } catch (const std::exception& e) {
        fail(fmt::format("Error: {}", e.what()));
    }
}

// ---- run, verify, send ------------------------------------------------------------------

// Runs `body`; a value error prints "Error: {e}", any other error `prefix`
// and its text, both ending with status 1. Exit requests pass unchanged.
template <typename Body>
void command_scope(std::string_view prefix, Body&& body) {
    try {
        body();
    } catch (const ValueError& e) {
        fail(fmt::format("Error: {}", e.what()));
    } catch (const std::exception& e) {
        fail(fmt::format("{}{}", prefix, e.what()));
    }
}

void verify_connection(const std::string& password) {
    command_scope("Error verifying connection: ", [&] {
        auto output = ssh_manager().execute_command(password, "echo 'Connection test'");
        if (!output) throw ExitRequest{1};
        if (strip_whitespace(*output) != "Connection test") fail("Connection verification failed: unexpected response");
        echo("Connection verified successfully!");
    });
}

void run_command(const std::string& command, const std::string& password) {
    command_scope("Error executing command: ", [&] {
        auto output = ssh_manager().execute_command(password, command);
        if (!output) throw ExitRequest{1};
        if (output->empty()) return;
        std::string_view text = *output;
        text = text.substr(0, text.find_last_not_of(" \t\n\r\f\v") + 1);
        echo(text);
    });
}

void send_to_remote(const std::string& source_path, const std::optional<std::string>& destination_path,
                    const std::string& password) {
    command_scope("Error sending to remote: ", [&] {
        const fs::path source(source_path);
        if (!fs::exists(source)) fail(fmt::format("Error: Source path '{}' not found", source_path));
        echo(fmt::format("Sending {}...", source_path));
        if (!ssh_manager().send(password, source, destination_path))
            fail(fmt::format("Failed to send {} to remote", source_path));
        if (fs::is_regular_file(source))
            echo(fmt::format("File '{}' successfully sent to remote", source_path));
        else
            echo(fmt::format("Directory '{}' and its contents successfully sent to remote", source_path));
    });
}

// A password option that asks for itself when it was not given.
struct PasswordOption {
    std::string value;
    CLI::Option* option = nullptr;

    void add_to(CLI::App& command, const std::string& help) {
        option = command.add_option("--password", value, help);
    }
    std::string get(const char* prompt_text, bool confirm = false) const {
        return option->count() > 0 ? value : prompt::hidden(prompt_text, confirm);
    }
};

struct GenKeyOptions {
    PasswordOption password;
    bool install = true;
};

struct RunOptions {
    std::string command;
    PasswordOption password;
};

struct SendOptions {
    std::string source_path;
    std::string destination_path;
    CLI::Option* destination = nullptr;
    PasswordOption password;
};

}  // namespace

void set_remote_commands(CLI::App& group) {
    ssh_manager();  // made at start-up, whatever command runs

    auto gen_opts = std::make_shared<GenKeyOptions>();
    CLI::App* gen = group.add_subcommand("gen-key");
    gen_opts->password.add_to(
        *gen, std::string("Password to encrypt the SSH key. This password will be required for all remote "
                          "operations.") +
                  PROMPT_ADVICE);
    gen->add_flag("--install,!--no-install", gen_opts->install,
                  "Automatically install public key to remote's authorized_keys");
    gen->callback([gen_opts] {
        generate_ssh_key(gen_opts->password.get("Enter password to encrypt your Remote SSH key (you'll need this "
                                                "for future remote access)",
                                                true),
                         gen_opts->install);
    });

    auto run_opts = std::make_shared<RunOptions>();
    CLI::App* run = group.add_subcommand("run");
    run->add_option("COMMAND", run_opts->command, "Command to run on remote")->required();
    run_opts->password.add_to(*run, KEY_PASSWORD_HELP);
    run->callback([run_opts] { run_command(run_opts->command, run_opts->password.get(KEY_PASSWORD_PROMPT)); });

    auto verify_opts = std::make_shared<PasswordOption>();
    CLI::App* verify = group.add_subcommand("verify");
    verify_opts->add_to(*verify, KEY_PASSWORD_HELP);
    verify->callback([verify_opts] { verify_connection(verify_opts->get(KEY_PASSWORD_PROMPT)); });

    auto send_opts = std::make_shared<SendOptions>();
    CLI::App* send = group.add_subcommand("send");
    send->add_option("SOURCE_PATH", send_opts->source_path, "Path to local file or directory to send")->required();
    send_opts->destination = send->add_option("DESTINATION_PATH", send_opts->destination_path,
                                              "Destination path on remote (defaults to home directory)");
    send_opts->password.add_to(*send, KEY_PASSWORD_HELP);
    send->callback([send_opts] {
        std::string password = send_opts->password.get(KEY_PASSWORD_PROMPT);
        std::optional<std::string> destination;
        if (send_opts->destination->count() > 0) destination = send_opts->destination_path;
        send_to_remote(send_opts->source_path, destination, password);
    });
}

}  // namespace rovial::cli
