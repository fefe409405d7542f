#include "rovial/manager_cli.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "rovial/cli/cert_commands.hpp"
#include "rovial/cli/config_commands.hpp"
#include "rovial/cli/doctor_commands.hpp"
#include "rovial/cli/firmware_commands.hpp"
#include "rovial/cli/node_commands.hpp"
#include "rovial/cli/remote_commands.hpp"
#include "rovial/cli/robot_commands.hpp"
#include "rovial/cli/topic_commands.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/console/console.hpp"
#include "rovial/version.hpp"

namespace rovial {

namespace {

std::string version_line() {
    std::string version = RELEASE_VERSION;
    if (version.empty()) return "rovial version unknown (development)";
    return "rovial version " + version;
}

CLI::App* add_group(CLI::App& app, const std::string& name, const std::string& help = {}) {
    CLI::App* group = app.add_subcommand(name, help);
    group->require_subcommand(1);
    return group;
}

// Groups are mounted in this order; `soc` gets the commands of `remote`
// declared a second time, since one CLI11 object cannot be mounted twice.
void build_app(CLI::App& app) {
    app.set_version_flag("-v,--version", version_line, "Show version and exit")->trigger_on_parse();
    app.require_subcommand(1);
    cli::set_cert_commands(*add_group(app, "cert"));
    cli::set_config_commands(*add_group(app, "cfg", "Configuration management commands for Zenoh communication"));
    cli::set_topic_commands(*add_group(app, "topic"));
    cli::set_node_commands(*add_group(app, "node"));
    cli::set_robot_commands(*add_group(app, "robot"));
    cli::set_remote_commands(*add_group(app, "remote"));
    cli::set_firmware_commands(*add_group(app, "firmware"));
    cli::set_doctor_commands(*add_group(app, "doctor"));
    cli::set_remote_commands(*add_group(app, "soc"));
}

}  // namespace

int run(int argc, char** argv) {
    std::vector<std::unique_ptr<log::Sink>> sinks;
    sinks.push_back(std::make_unique<log::ConsoleSink>());
    log::configure(std::move(sinks));
    setup_ssh_log_file();

    CLI::App app;
    app.name("rovial");
    build_app(app);
    int status = 0;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end with 0; every other parse error is a usage error.
        status = app.exit(e) == 0 ? 0 : 2;
    } catch (const ExitRequest& request) {
        status = request.status;
    } catch (const prompt::EndOfInput&) {
        term::Console::err().print_plain("Aborted!");
        status = 1;
    } catch (const Interrupted&) {
        term::Console::err().print_plain("Aborted!");
        status = 1;
    } catch (const std::exception& e) {
        term::print_err(fmt::format("[red]Error: {}[/red]", term::escape(e.what())));
        status = 1;
    }
    std::cout.flush();
    return status;
}

}  // namespace rovial
