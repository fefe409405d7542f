#include <CLI/CLI.hpp>

#include "rovial/cli/groups.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "rovial/cli/command.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/console/console.hpp"
#include "rovial/zenoh/session.hpp"

namespace rovial::cli {

namespace {

using term::echo;

void start_zenoh_node(const std::optional<std::string>& config) {
    run_command("Error starting communication node: ", [&] {
        std::optional<std::filesystem::path> config_path = choose_zenoh_config(config);
        if (config_path) zenoh::Session::check_config(*config_path);
        echo("Starting communication node...");
        zenoh::Session session = zenoh::Session::open(config_path);
        // Caught before the operator is told to press it, and kept until the
        // command ends: a second Ctrl+C must not cut the close.
        InterruptScope interrupts;
        echo("Communication node is running. Press Ctrl+C to stop.");
        wait_for_interrupt();
        echo("\nStopping communication node...");
        session.close();
    });
}

}  // namespace

void set_node_commands(CLI::App& group) {
    auto config = std::make_shared<std::optional<std::string>>();
    CLI::App* start = group.add_subcommand("start");
    start->add_option("--config", *config, "Path to communication config file");
    start->callback([config] { start_zenoh_node(*config); });
}

}  // namespace rovial::cli
