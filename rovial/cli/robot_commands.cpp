/*
 * Registers the robot group's subcommands, which set, clear and sync the robot name kept in
 * ROBOT_ENV_FILE, both locally and on the remote over SSH. Each handler runs its body inside
 * run_command with its own error prefix. Each handler that writes the local file calls
 * require_root first. Options are bound to state held in shared_ptrs, so the callbacks, which run
 * after parsing, read the parsed values; passwords not given are asked for with hidden prompts.
 * Names are printed through printable_text and offered back as a single-quoted export line.
 */
#include <CLI/CLI.hpp>

#include "rovial/cli/groups.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "rovial/cli/command.hpp"
#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/constants.hpp"
#include "rovial/robot/barcode_scanner.hpp"
#include "rovial/robot/environment_file.hpp"
#include "rovial/robot/name_generation.hpp"
#include "rovial/robot/name_sync.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/text.hpp"

namespace rovial::cli {

namespace {

namespace fs = std::filesystem;
using term::echo;

// Prints the note, then a line that sets ROBOT_NAME_ENV_VAR for the current shell.
void print_export_hint(const std::string& name, std::string_view note) {
    echo(note);
    echo("To apply immediately for current session, run:");
    // Single-quoted: pasted into a shell it gives back every byte and runs nothing.
    echo(fmt::format("  export {}={}", ROBOT_NAME_ENV_VAR, pasteable_shell_word(name, Quoting::always)));
}

// A none value means NAME was absent from the command line. An empty string that was typed still
// counts as given, so it is checked instead of being replaced by a generated name.
void set_robot_name(const std::optional<std::string>& given) {
    // Refused before the root hint would print it; quoted in that hint for
    // the same reason as in the export hint, an empty name too: without it
    // the command would make one up.
    if (given) run_command("Error setting robot name: ", [&] { check_storable_name(*given); });
    // The command named for the root check carries the name as a quoted positional word, and only
    // when one was given.
    require_root("robot set_name " + (given ? positional_words({*given}) : std::string()));
    run_command("Error setting robot name: ", [&] {
        std::string name;
        if (given) {
            name = *given;
        } else {
            // The hardware-based name is made only after the root check has passed.
            name = generate_unique_robot_name();
            echo("Generated unique robot name based on hardware: " + printable_text(name));
        }
        _setup_robot_env_and_profile(name, ROBOT_ENV_FILE);
        echo("Robot name set to: " + printable_text(name));
        print_export_hint(name, "Note: The new name will take effect after system restart or re-login");
    });
}

void clear_robot_name() {
    require_root("robot clear_name");
    run_command("Error clearing robot name: ", [] {
        // A missing file is not an error: the command reports that no name is set and succeeds.
        if (!fs::exists(ROBOT_ENV_FILE)) {
            echo("No robot name is set.");
            return;
        }
        // Read permission is checked first, so a file that exists but cannot be read gets its own
        // message rather than the reader's error.
        if (::access(ROBOT_ENV_FILE.c_str(), R_OK) != 0) fail("Cannot read environment file: " + ROBOT_ENV_FILE.string());
        std::string content;
        try {
            content = read_env_file(ROBOT_ENV_FILE);
        } catch (const std::exception& e) {
            fail(fmt::format("Error reading environment file: {}", error_text(e)));
        }
        // None means the file had no name line; otherwise this is the content with the name lines
        // removed.
        const std::optional<std::string> remaining = env_file_without_name_lines(content);
        if (!remaining) {
            echo("No robot name is set.");
            return;
        }
        // When other lines remain, the file is rewritten with them; when nothing remains, the file
        // itself is removed, so no empty environment file is left behind.
        if (!remaining->empty()) {
            try {
                write_env_file(ROBOT_ENV_FILE, *remaining);
            } catch (const std::exception& e) {
                fail(fmt::format("Error writing environment file: {}", error_text(e)));
            }
        } else {
            try {
                fs::remove(ROBOT_ENV_FILE);
            } catch (const std::exception& e) {
                fail(fmt::format("Error removing environment file: {}", error_text(e)));
            }
        }
        echo("Robot name cleared successfully.");
        echo("Note: The change will take effect after system restart or re-login");
        echo("To apply immediately for current session, run:");
        echo("  unset " + ROBOT_NAME_ENV_VAR);
    });
}

const char* const KEY_PASSWORD_PROMPT = "Enter the password used to encrypt your Remote SSH key";
const char* const SUDO_PASSWORD_PROMPT = "Enter Remote sudo password";

// Reads the local name line and writes it on the remote. A missing file and a file without a name
// line both fail with the same message.
void sync_robot_name_to_remote(const std::string& password, const std::string& sudo_password) {
    run_command("Error syncing robot name: ", [&] {
        const char* no_name = "No robot name is set. Please set a robot name first.";
        if (!fs::exists(ROBOT_ENV_FILE)) fail(no_name);
        try {
            const std::string content = read_env_file(ROBOT_ENV_FILE);
            // Content that is not valid UTF-8 is refused before any name is searched for or sent.
            if (!is_valid_utf8(content)) throw RuntimeError("the robot environment file is not valid UTF-8 text");
            const std::optional<std::string> line = find_name_line(content);
            if (!line) fail(no_name);
            const std::string name = name_value(*line);
            SSHManager ssh;
            log::info("Syncing robot name to {}@{}", REMOTE_SSH, REMOTE_IP_ADDRESS);
            if (!write_name_on_soc(ssh, password, sudo_password, name))
                fail("Failed to create environment file on remote");
            echo("Robot name '" + printable_text(name) + "' synced to remote successfully.");
            echo("Note: The change will take effect after remote restart or re-login");
        } catch (const OsError& e) {
            fail(fmt::format("Error reading robot name: {}", error_text(e)));
        } catch (const std::system_error& e) {
            fail(fmt::format("Error reading robot name: {}", error_text(e)));
        }
    });
}

// The remote file is read before the root check, so a remote without a name fails without
// requiring root.
void sync_robot_name_from_remote(const std::string& password) {
    run_command("Error syncing robot name from remote: ", [&] {
        SSHManager ssh;
        log::info("Reading robot name from remote");
        const std::optional<std::string> output = read_soc_env_file(ssh, password);
        const char* no_name = "No robot name is set on remote.";
        // Empty or whitespace-only output counts as no name, the same as a failed read.
        if (!output || strip_whitespace(*output).empty()) fail(no_name);
        const std::optional<std::string> line = find_name_line(*output);
        if (!line) fail(no_name);
        const std::string name = name_value(*line);
        require_root("robot sync_name_from_remote");
        // What a login shell will export: all of the line after "ROBOT_NAME=".
        check_storable_name(std::string_view(*line).substr(name_line_prefix().size()));
        // Only the name line changes: the file's other variables stay.
        store_name_line(ROBOT_ENV_FILE, *line);
        echo("Robot name '" + printable_text(name) + "' synced from remote successfully.");
        print_export_hint(name, "Note: The change will take effect after system restart or re-login");
    });
}

// timeout is in seconds; an empty password here means it will be asked for when syncing is on.
struct QrOptions {
    int timeout = 30;
    bool sync_to_remote = false;
    std::string remote_password;
    std::string remote_sudo_password;
};

// Takes the options by value, so filling in prompted passwords leaves the parsed state untouched.
void set_robot_name_from_qr(QrOptions opts) {
    require_root("robot set_name_from_qr", "sudo -E");
    if (opts.sync_to_remote) {
        // Asked before the scan, so the operator is not stopped after it.
        if (opts.remote_password.empty())
            opts.remote_password = prompt::hidden(KEY_PASSWORD_PROMPT, false, "give it with --remote-password");
        if (opts.remote_sudo_password.empty())
            opts.remote_sudo_password =
                prompt::hidden(SUDO_PASSWORD_PROMPT, false, "give it with --remote-sudo-password");
    }
    run_command("Error setting robot name from QR code: ", [&] {
        BarcodeScanner scanner(opts.timeout);
        const std::optional<std::string> code = scanner.read_barcode();
        // An empty scan is treated as a failure, the same as no scan.
        if (!code || code->empty()) fail("Failed to read QR code");
        const std::string name = robot_name_from_code(*code);
        _setup_robot_env_and_profile(name, ROBOT_ENV_FILE);
        echo("Robot name set to: " + printable_text(name));
        print_export_hint(name, "Note: The new name will take effect after system restart or re-login");
        if (!opts.sync_to_remote) return;

        // The sync is nested in its own run_command so a failure is reported under its own prefix;
        // the local name set above stays in place.
        run_command("Error syncing to remote: ", [&] {
            SSHManager ssh;
            log::info("Syncing robot name to remote");
            if (!write_name_on_soc(ssh, opts.remote_password, opts.remote_sudo_password, name))
                fail("Failed to sync robot name to remote");
            echo("Robot name successfully synced to remote");
            echo("Note: The change will take effect on remote after restart or re-login");
        });
    });
}

// A text option that the framework asks for, hidden, when it is not given.
struct AskedOption {
    std::string value;
    CLI::Option* option = nullptr;
    // Returns the parsed value whenever the option appeared, even if empty; otherwise it prompts,
    // with give_with as the hint. option must be set at registration before this is called.
    std::string get(const char* prompt_text) const {
        return option->count() > 0 ? value : prompt::hidden(prompt_text, false, give_with(*option));
    }
};

const char* const KEY_PASSWORD_HELP = "Password used to encrypt your Remote SSH key (not your remote login password)";

}  // namespace

// The framework writes parsed values into the bound variables and runs the callbacks after this
// function returns, so each subcommand's state lives in a shared_ptr that its callback captures.
void set_robot_commands(CLI::App& group) {
    auto name = std::make_shared<std::string>();
    CLI::App* set_name = group.add_subcommand("set_name");
    CLI::Option* name_option =
        set_name->add_option("NAME", *name, "Name to set for the robot. If not provided, generates a unique name.");
    // The option count tells "set_name" apart from "set_name ''".
    set_name->callback([name, name_option] {
        set_robot_name(name_option->count() > 0 ? std::optional<std::string>(*name) : std::nullopt);
    });

    CLI::App* clear_name = group.add_subcommand("clear_name");
    clear_name->callback([] { clear_robot_name(); });

    struct ToRemote {
        AskedOption password, sudo_password;
    };
    auto to = std::make_shared<ToRemote>();
    CLI::App* to_remote = group.add_subcommand("sync_name_to_remote");
    to->password.option = to_remote->add_option("--password", to->password.value, KEY_PASSWORD_HELP);
    to->sudo_password.option =
        to_remote->add_option("--sudo-password", to->sudo_password.value, "Remote sudo password");
    to_remote->callback([to] {
        // The key password is asked for in its own statement so its prompt comes before the sudo
        // prompt; function arguments have no fixed evaluation order.
        const std::string password = to->password.get(KEY_PASSWORD_PROMPT);
        sync_robot_name_to_remote(password, to->sudo_password.get(SUDO_PASSWORD_PROMPT));
    });

    auto from = std::make_shared<AskedOption>();
    CLI::App* from_remote = group.add_subcommand("sync_name_from_remote");
    from->option = from_remote->add_option("--password", from->value, KEY_PASSWORD_HELP);
    from_remote->callback([from] { sync_robot_name_from_remote(from->get(KEY_PASSWORD_PROMPT)); });

    auto qr = std::make_shared<QrOptions>();
    CLI::App* from_qr = group.add_subcommand("set_name_from_qr");
    // The help shows the default of 30.
    from_qr->add_option("--timeout", qr->timeout, "Maximum time in seconds to wait for QR code scan")
        ->capture_default_str();
    // --no-sync-to-remote sets the flag to false.
    from_qr->add_flag("--sync-to-remote,!--no-sync-to-remote", qr->sync_to_remote,
                      "Whether to sync the scanned name to remote after setting");
    from_qr->add_option("--remote-password", qr->remote_password,
                        "Password used to encrypt your Remote SSH key (if not provided, will prompt for it when "
                        "needed)");
    from_qr->add_option("--remote-sudo-password", qr->remote_sudo_password,
                        "Remote sudo password (if not provided, will prompt for it when needed)");
    // *qr is copied into the by-value parameter.
    from_qr->callback([qr] { set_robot_name_from_qr(*qr); });
}

}  // namespace rovial::cli
