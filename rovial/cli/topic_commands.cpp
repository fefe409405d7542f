/*
 * Registers the `list` and `hz` topic subcommands on a command group and runs them. Each
 * subcommand's options parse into a shared options struct, which its callback reads after parsing.
 * The callback calls a runner that holds an InterruptScope and does its work inside run_command
 * under an error prefix. The runner picks a Zenoh config path, then either discovers active keys
 * or measures one topic's message frequency.
 */
#include <CLI/CLI.hpp>

#include "rovial/cli/groups.hpp"

#include <CLI/CLI.hpp>

#include "rovial/cli/command.hpp"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <set>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/zenoh/config_choice.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/console/console.hpp"
#include "rovial/zenoh/session_context.hpp"

namespace rovial::cli {

namespace {

using term::echo;
using term::echo_err;

namespace fs = std::filesystem;

// Discovery retries up to `retries` times when nothing is found. The keys come back as a set, so
// they print sorted and without duplicates.
void list_topics(double timeout, const std::optional<std::string>& config, int retries) {
    InterruptScope interrupts;
    run_command("Error discovering topics: ", [&] {
        std::optional<fs::path> config_path = choose_zenoh_config(config);
        echo("Discovering Zenoh topics...");
        std::set<std::string> keys = discover_keys_robust(timeout, config_path, retries);
        // Finding no topics is not an error: the tips print and the command returns normally.
        if (keys.empty()) {
            echo("No active topics found");
            echo("\nTroubleshooting tips:");
            echo("- Ensure the robot/publisher is running and connected to the network");
            echo("- Check if your Zenoh configuration is correct");
            echo("- Try increasing the timeout with --timeout <seconds>");
            echo("- Try increasing retries with --retries <number>");
            return;
        }
        echo(fmt::format("\nActive topics ({} found):", keys.size()));
        // echo_row prints the key as plain text, so brackets in a key are not read as markup.
        for (const auto& key : keys) term::echo_row("  " + key);
    });
}

// Measurement runs inside measure_topic_frequency; the Ctrl+C hint relies on the InterruptScope
// held here.
void measure_topic_hz(const std::string& topic, double window, const std::optional<std::string>& config) {
    InterruptScope interrupts;
    run_command("\nError measuring topic frequency: ", [&] {
        std::optional<fs::path> config_path = choose_zenoh_config(config);
        term::echo_row(fmt::format("Monitoring frequency of topic '{}'", topic));
        echo("Press Ctrl+C to stop monitoring");
        measure_topic_frequency(topic, window, config_path);
    });
}

// These defaults become the shown defaults through capture_default_str.
struct ListOptions {
    double timeout = 3.0;
    std::optional<std::string> config;
    int retries = 0;
};

struct HzOptions {
    std::string topic;
    double window = 3.0;
    std::optional<std::string> config;
};

// A day: beyond it a window or time-out is a typing error, not a wish.
constexpr double MAX_SECONDS = 86400;
// Enforced by CLI::Range(0, MAX_RETRIES), so --retries 101 is rejected.
constexpr int MAX_RETRIES = 100;

// Seconds that are a finite number in [`low`, `high`]: infinity or NaN
// would make a wait that never ends.
CLI::Validator seconds_in_range(double low, double high) {
    // An empty return accepts the value. For example, "inf" parses as infinity and fails isfinite,
    // and "90000" exceeds 86400; both are rejected.
    return CLI::Validator(
        [=](std::string& value) -> std::string {
            double seconds = 0;
            try {
                seconds = std::stod(value);
            } catch (const std::exception&) {
                // Unparsable text passes here so that the option's own conversion reports it.
                return {};  // the type check reports it
            }
            if (std::isfinite(seconds) && seconds >= low && seconds <= high) return {};
            return fmt::format("Value must be a number of seconds from {} and at most {}", low, high);
        },
        "SECONDS");
}

}  // namespace

void set_topic_commands(CLI::App& group) {
    // The options sit in a shared_ptr because they must outlive this function: the options bind to
    // its fields and the callback holds a copy of the pointer.
    auto list_opts = std::make_shared<ListOptions>();
    CLI::App* list = group.add_subcommand("list");
    list->add_option("--timeout", list_opts->timeout, "Time in seconds to wait for topic discovery")
        ->capture_default_str()
        ->check(seconds_in_range(0, MAX_SECONDS));
    list->add_option("--config", list_opts->config, "Path to communication config file");
    list->add_option("--retries", list_opts->retries, "Number of retry attempts if no topics found")
        ->capture_default_str()
        ->check(CLI::Range(0, MAX_RETRIES));
    // The callback runs after parsing, so the fields already hold the parsed values.
    list->callback([list_opts] { list_topics(list_opts->timeout, list_opts->config, list_opts->retries); });

    auto hz_opts = std::make_shared<HzOptions>();
    CLI::App* hz = group.add_subcommand("hz");
    hz->add_option("TOPIC", hz_opts->topic, "Topic key to measure")->required();
    hz->add_option("--window", hz_opts->window, "Time window in seconds for frequency calculation")
        ->capture_default_str()
        ->check(seconds_in_range(MIN_RATE_WINDOW_SECONDS, MAX_SECONDS));
    hz->add_option("--config", hz_opts->config, "Path to communication config file");
    hz->callback([hz_opts] { measure_topic_hz(hz_opts->topic, hz_opts->window, hz_opts->config); });
}

}  // namespace rovial::cli
