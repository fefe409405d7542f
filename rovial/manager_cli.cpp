#include "rovial/manager_cli.hpp"

#include <CLI/CLI.hpp>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "rovial/cli/command.hpp"
#include "rovial/cli/groups.hpp"
#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/console/ssh_log.hpp"
#include "rovial/console/console.hpp"
#include "rovial/version.hpp"

namespace rovial {

namespace {

std::string version_line() {
    std::string version = RELEASE_VERSION;
    if (version.empty()) return "rovial version unknown (development)";
    return "rovial version " + version;
}

struct Group {
    const char* name;
    const char* help;  // only `cfg` has one
    void (*set_commands)(CLI::App&);
};

// Mounted in this order. `soc` declares the commands of `remote` a second
// time, since one CLI11 object cannot be mounted twice.
constexpr Group GROUPS[] = {
    {"cert", "", cli::set_cert_commands},
    {"cfg", "Configuration management commands for Zenoh communication", cli::set_config_commands},
    {"topic", "", cli::set_topic_commands},
    {"node", "", cli::set_node_commands},
    {"robot", "", cli::set_robot_commands},
    {"remote", "", cli::set_remote_commands},
    {"firmware", "", cli::set_firmware_commands},
    {"doctor", "", cli::set_doctor_commands},
    {"soc", "", cli::set_remote_commands},
};

// The group a command line names: its first argument that is not an option
// (the program's own options take no value). Filling in the commands of
// every group costs each start more than the rest of the program, so only
// this one is filled in. None named (help or version of the program): no
// group is needed. A word that names no group, or `--`: all of them, so that
// parsing goes exactly as it always has.
struct GroupChoice {
    bool all = false;
    std::string_view name;
};

GroupChoice named_group(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") return {true, {}};
        if (arg.starts_with('-')) continue;
        for (const Group& group : GROUPS)
            if (arg == group.name) return {false, arg};
        return {true, {}};
    }
    return {};
}

// "group command" of the command line, before that command runs. `soc` is
// the second name of `remote`, and texts for the operator say `remote`.
void record_running_command(const CLI::App& app) {
    std::string command;
    for (const CLI::App* at = &app; !at->get_subcommands().empty();) {
        at = at->get_subcommands().front();
        std::string name = at->get_name() == "soc" && at->get_parent() == &app ? "remote" : at->get_name();
        command += command.empty() ? name : " " + name;
    }
    set_running_command(std::move(command));
}

void build_app(CLI::App& app, const GroupChoice& choice) {
    app.set_version_flag("-v,--version", version_line, "Show version and exit")->trigger_on_parse();
    app.parse_complete_callback([&app] { record_running_command(app); });
    app.require_subcommand(1);
    for (const Group& group : GROUPS) {
        CLI::App* command = app.add_subcommand(group.name, group.help);
        command->require_subcommand(1);
        if (choice.all || choice.name == group.name) group.set_commands(*command);
    }
    cli::refuse_unusable_numbers(app);
}

// For a command line with a word that no group, command or option takes:
// the line that names it and the help to read; nullopt otherwise.
std::optional<std::string> unknown_word_line(const CLI::App& app) {
    std::string path = "rovial";
    for (const CLI::App* at = &app; at != nullptr;) {
        std::vector<std::string> rest = at->remaining();
        if (!rest.empty()) {
            const std::string& word = rest.front();
            if (word.starts_with('-')) return fmt::format("Unknown option '{}'; see '{} --help'", word, path);
            // A word after a command is an argument too many: the parser says so.
            if (at->get_require_subcommand_min() == 0) return std::nullopt;
            return fmt::format("Unknown command '{}'; see '{} --help'", word, path);
        }
        std::vector<CLI::App*> chosen = at->get_subcommands();
        at = chosen.empty() ? nullptr : chosen.front();
        if (at) path += " " + at->get_name();
    }
    return std::nullopt;
}

}  // namespace

int run(int argc, char** argv) {
    term::claim_standard_streams();
    std::vector<std::unique_ptr<log::Sink>> sinks;
    sinks.push_back(std::make_unique<log::ConsoleSink>());
    log::configure(std::move(sinks));
    setup_ssh_log_file();

    // Every command runs with SIGINT, SIGTERM and SIGHUP turned into the
    // flag that its waits look at: it unwinds, and what it made is removed
    // on the way out. Code that must not be cut short defers them.
    InterruptScope interrupts;
    CLI::App app;
    app.name("rovial");
    build_app(app, named_group(argc, argv));
    int status = 0;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end with 0; every other parse error is a usage error.
        if (std::optional<std::string> line = unknown_word_line(app)) {
            term::Console::err().print_plain(*line);
            status = 2;
        } else {
            // The parser's messages quote the command line: they go through
            // the console like every other text.
            std::ostringstream out, err;
            status = app.exit(e, out, err) == 0 ? 0 : 2;
            term::Console::out().write(out.str());
            term::Console::err().write(err.str());
        }
    } catch (const ExitRequest& request) {
        status = request.status;
    } catch (const prompt::EndOfInput&) {
        term::Console::err().print_plain("Aborted!");
        status = 1;
    } catch (const prompt::Unanswered& unanswered) {
        term::Console::err().print_plain(unanswered.line);
        status = 1;
    } catch (const Interrupted&) {
        // A reader that went (`| head -1`) aborted nothing: the run ends by
        // SIGPIPE, as the shell's own commands do, without a line.
        if (termination_signal() != SIGPIPE) term::Console::err().print_plain("Aborted!");
        status = 1;
    } catch (const std::exception& e) {
        term::print_err(fmt::format("[red]Error: {}[/red]", term::escape(error_text(e))));
        status = 1;
    }
    return term::finish_output(status);
}

}  // namespace rovial
