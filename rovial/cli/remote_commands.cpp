#include <CLI/CLI.hpp>

#include "rovial/cli/groups.hpp"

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
#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/held_white_space.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/process.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/ssh/gen_key.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/console/console.hpp"
#include "rovial/sys/text.hpp"

namespace rovial::cli {

namespace {

using term::echo;
using term::echo_err;

namespace fs = std::filesystem;

const char* const KEY_PASSWORD_PROMPT = "Enter the password used to encrypt your Remote SSH key";
// A password typed on the command line shows in the process list and the
// shell history, so the help points to the hidden prompt.
const char* const PROMPT_ADVICE =
    " Leave it out to be asked for it with hidden input (recommended: a password on the command line can be seen "
    "in the process list and the shell history).";
const std::string KEY_PASSWORD_HELP =
    std::string("Password used to encrypt your Remote SSH key (not your remote login password).") + PROMPT_ADVICE;

// The group's one SSHManager, shared by both mounts, so its rate limit
// counts every connection of the run.
SSHManager& ssh_manager() {
    static SSHManager manager;
    return manager;
}

void generate_ssh_key(const std::string& password, bool install) {
    require_root("remote gen-key");
    run_command("Error: ", [&] { create_remote_ssh_key(password, install); });
}

// ---- run, verify, send ------------------------------------------------------------------

void verify_connection(const std::string& password) {
    run_command("Error verifying connection: ", [&] {
        auto output = ssh_manager().execute_command(password, "echo 'Connection test'");
        if (!output) throw ExitRequest{1};
        if (strip_whitespace(*output) != "Connection test") fail("Connection verification failed: unexpected response");
        echo("Connection verified successfully!");
    }, "Error: ");
}

namespace {

// A remote command's two outputs passed on as they come, as ssh shows them,
// but for the white space at the very end of its standard output, which one
// line end replaces. Standard output's white space is held back, at any
// length, until more of it shows that it was not at the end. When both
// outputs go to one place (2>&1, a terminal), the error output writing is
// such a sign too: what is held goes first, so each line shows where the
// command wrote it, and no error line joins an output line that the command
// ended. Each output going its own way keeps its bytes whatever the other
// does.
class RemoteOutput {
public:
    RemoteOutput()
        : one_place_(same_place(STDOUT_FILENO, STDERR_FILENO)),
          error_line_(one_place_ ? output_line_ : own_error_line_) {}

    // False once standard output could not be written and the command went
    // on past what is read and dropped of a cut answer: nobody reads it.
    bool add_output(std::string_view bytes) {
        if (out().write_error() != 0) {
            dropped_ += bytes.size();
            return dropped_ <= SOC_ANSWER_LIMIT * CUT_STREAM_DRAIN;
        }
        any_output_ = true;
        const std::size_t last = bytes.find_last_not_of(WHITE_SPACE);
        if (last != std::string_view::npos) {
            release_held();
            write_output(bytes.substr(0, last + 1));
        }
        held_.add(bytes.substr(last == std::string_view::npos ? 0 : last + 1));
        return true;
    }

    bool add_error(std::string_view bytes) {
        if (bytes.empty()) return true;
        if (one_place_) release_held();
        term::Console::err().write_raw(bytes);
        error_line_.open = bytes.back() != '\n';
        return true;
    }

    // The output's end: its white space dropped and its last line ended (an
    // output of white space alone is one empty line).
    void finish() {
        held_.clear();
        if (any_output_ && (output_line_.open || !output_shown_)) {
            out().write_raw("\n");
            output_line_.open = false;
            output_shown_ = true;
        }
    }

    // A line of ours follows (the failure, "Aborted!"): every open line of
    // the command ends first.
    void cut_short() {
        finish();
        if (error_line_.open) term::Console::err().write_raw("\n");
        error_line_.open = false;
    }

private:
    static constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";
    struct Line {
        bool open = false;
    };

    static term::Console& out() { return term::Console::out(); }

    void write_output(std::string_view bytes) {
        out().write_raw(bytes);
        output_line_.open = bytes.back() != '\n';
        output_shown_ = true;
    }

    void release_held() {
        held_.release([&](std::string_view piece) {
            // White space may be long: Ctrl+C ends its writing too.
            if (interrupted()) throw Interrupted{};
            write_output(piece);
        });
    }

    const bool one_place_;
    Line output_line_;
    Line own_error_line_;
    Line& error_line_;
    HeldWhiteSpace held_;
    bool any_output_ = false;
    bool output_shown_ = false;
    std::size_t dropped_ = 0;
};

}  // namespace

// Ends like `ssh HOST COMMAND`: both outputs passed on as they come (never
// held whole), with the remote command's exit status; 1 when it could not
// be run. When standard output cannot be written, the command's status
// still counts if it ends soon after; else reading stops, and the run's end
// reports the write error.
void run_remote_command(const std::string& command, const std::string& password) {
    run_command("Error executing command: ", [&] {
        RemoteOutput output;
        const std::optional<int> status = ssh_manager().execute_command_streamed(
            password, command,
            [&](int stream, std::string_view bytes) {
                return stream == 0 ? output.add_output(bytes) : output.add_error(bytes);
            },
            [&] { output.cut_short(); });
        if (!status) throw ExitRequest{1};
        output.finish();
        if (*status == -1 && term::Console::out().write_error() != 0) return;
        // No status reported (the command was killed by a signal): a failure.
        if (*status != 0) throw ExitRequest{*status > 0 ? *status : 1};
    }, "Error: ");
}

void send_to_remote(const std::string& source_path, const std::optional<std::string>& destination_path,
                    const std::string& password) {
    run_command("Error sending to remote: ", [&] {
        const fs::path source(source_path);
        if (!fs::exists(source)) fail(fmt::format("Error: Source path '{}' not found", source_path));
        echo(fmt::format("Sending {}...", printable_text(source_path)));
        if (!ssh_manager().send(password, source, destination_path))
            fail(fmt::format("Failed to send {} to remote", source_path));
        if (fs::is_regular_file(source))
            echo(fmt::format("File '{}' successfully sent to remote", printable_text(source_path)));
        else
            echo(fmt::format("Directory '{}' and its contents successfully sent to remote", printable_text(source_path)));
    }, "Error: ");
}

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
    run->callback([run_opts] { run_remote_command(run_opts->command, run_opts->password.get(KEY_PASSWORD_PROMPT)); });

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
