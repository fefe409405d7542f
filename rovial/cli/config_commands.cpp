/*
 * Registers the `gen` and `list` subcommands of the config group. `gen` fills a GenOptions object
 * that its callback shares, and `generate_config` then works in this order: it checks the name,
 * chooses or validates a certificate directory, checks the port and hands all three to
 * ZenohConfigGenerator to write the file. `list` reports the peer config files found under the
 * install directory. Both bodies run inside `run_command`, which is given the prefix for errors
 * they do not handle themselves.
 */
#include <CLI/CLI.hpp>

#include "rovial/cli/groups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "rovial/cli/command.hpp"
#include "rovial/zenoh/cert_directory.hpp"
#include "rovial/zenoh/config_generator.hpp"
#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/console/console.hpp"
#include "rovial/sys/text.hpp"

namespace rovial::cli {

namespace {

using term::echo;
using term::echo_err;

namespace fs = std::filesystem;

struct GenOptions {
    std::optional<long long> port;  // wide enough to refuse a mistyped port with the command's own message
    std::optional<std::string> cert_path;
    std::string name = DEFAULT_ZENOH_CONFIG_NAME;
};

void generate_config(const GenOptions& o) {
    run_command("Unexpected error: ", [&] {
        try {
            // The name is checked before anything else, so a bad name fails before the operator is
            // asked to pick a certificate directory.
            ZenohConfigGenerator::check_config_name(o.name);
            fs::path cert_path;
            // With no path given, the directory comes from an interactive choice. A given path is
            // resolved and validated instead, and validation failures end the command before the
            // port is looked at.
            if (!o.cert_path) {
                echo("No certificate directory specified. Selecting from available options...");
                cert_path = _select_cert_directory();
            } else {
                cert_path = resolved_path(*o.cert_path);
                _validate_cert_directory(cert_path);
            }
            echo("Using certificate directory: " + printable_text(cert_path.string()));
            // Zero is let through as "automatic". Otherwise only 1024 to 65535 passes. For
            // example, 8080 passes, 80 and 70000 throw ConfigError, and 0 skips the range test.
            if (o.port && *o.port != 0 && (*o.port < 1024 || *o.port > 65535))
                throw ConfigError(fmt::format(
                    "Port {} is invalid. Please use a port between 1024 and 65535, or 0 for automatic selection.", *o.port));
            std::optional<int> port;
            // Both an absent port and 0 leave `port` empty, so save_config gets nullopt for
            // automatic selection. The cast cannot narrow, because any value reaching it lies in
            // 1024 to 65535.
            if (o.port && *o.port != 0) port = static_cast<int>(*o.port);
            echo("Generating Zenoh configuration...");
            ZenohConfigGenerator().save_config(port, cert_path, o.name);
            echo("✅ Configuration generated successfully!");
        } catch (const ConfigError& e) {
            fail(fmt::format("Configuration Error: {}", error_text(e)));
        }
    }, "Validation Error: ", "Please check your certificate directory and try again.");
}

void list_configs() {
    run_command("Error listing configurations: ", [&] {
        // The absolute path is built before validation only so the failure message can name it.
        fs::path install_dir = fs::absolute(install_directory());
        if (!validate_install_directory())
            fail(fmt::format("Install directory {} does not exist.", install_dir.string()));
        std::vector<fs::path> found = find_peer_config_files(install_dir);
        // An empty result is not an error. The command prints a hint on how to create a config and
        // returns normally.
        if (found.empty()) {
            echo("No Zenoh configuration files found.");
            echo("Generate one using: rovial cfg gen");
            return;
        }
        echo(fmt::format("Found {} configuration file(s):", found.size()));
        for (const auto& p : found) term::echo_row("  📄 " + p.string());
    });
}

}  // namespace

void set_config_commands(CLI::App& group) {
    // The options live in a shared_ptr because CLI11 writes parsed values into them after this
    // function has returned. The callback's copy of the pointer keeps them alive.
    auto opts = std::make_shared<GenOptions>();
    CLI::App* gen = group.add_subcommand("gen");
    gen->add_option("PORT", opts->port, "Port number to listen on (1024-65535). Use 0 for automatic port selection.");
    gen->add_option("CERT_PATH", opts->cert_path,
                    "Path to the certificate directory containing required certificate files");
    // capture_default_str makes the help text show the default name.
    gen->add_option("-n,--name", opts->name, "Name prefix for the configuration file")->capture_default_str();
    gen->callback([opts] { generate_config(*opts); });

    CLI::App* list = group.add_subcommand("list");
    list->callback([] { list_configs(); });
}

}  // namespace rovial::cli
