#include <CLI/CLI.hpp>

#include "rovial/cli/groups.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rovial/cert/admin_auth.hpp"
#include "rovial/cert/settings.hpp"
#include "rovial/cli/command.hpp"
#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/errors.hpp"
#include "rovial/firmware/mcu_image.hpp"
#include "rovial/firmware/pack.hpp"
#include "rovial/firmware/source_info.hpp"
#include "rovial/firmware/package.hpp"
#include "rovial/sys/file.hpp"

namespace rovial::cli {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using term::echo;
using term::echo_err;

namespace {

// A manifest value as the summary shows it: text as it stands, anything
// else as JSON.
std::string shown(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// ---- pack ----

struct PackOptions {
    std::string directory;
    std::string version;
    std::string robots = "zelto-1";
    std::int64_t minimal_hardware_version = 1;
    std::optional<std::string> output;
};

// The file taken for one row of the required images; ends the run when
// there is none.
fs::path required_image(const fs::path& directory, const RequiredImage& image) {
    auto matches = find_images(directory, image.pattern);
    if (matches.empty())
        fail(fmt::format("Error: {} firmware ({}) not found in {}", image.key, image.pattern, directory.string()));
    if (matches.size() > 1) {
        std::vector<std::string> names;
        for (const auto& m : matches) names.push_back(m.filename().string());
        log::warning("Several files match {} in {}: {}; packing {}", image.pattern, term::escape(directory.string()),
                     term::escape(joined(names)), term::escape(names.front()));
    }
    return matches.front();
}

void pack_firmware(const PackOptions& opts) {
    run_command("Error: ", [&] {
        const fs::path directory = tidy_path(opts.directory);
        log::debug("Scanning directory: {}", term::escape(directory.string()));
        std::vector<fs::path> found;
        for (const auto& image : REQUIRED_IMAGES) found.push_back(required_image(directory, image));
        const fs::path robot_server = found.front();
        const std::vector<fs::path> mcu_paths(found.begin() + 1, found.end());
        echo("Found all required firmware files in " + directory.string());

        const std::string output_filename = FirmwarePackage::generate_package_name(opts.version);
        std::optional<fs::path> output;
        if (opts.output) output = tidy_path(*opts.output);
        fs::path output_path;
        try {
            output_path = package_output_path(output, output_filename);
        } catch (const fs::filesystem_error& e) {
            fail(fmt::format("Error: Cannot create the output directory {}: {}", output->string(), e.code().message()));
        }
        const std::vector<std::string> robots_list = parse_robots_list(opts.robots);

        echo("Creating firmware package: " + output_path.filename().string());
        echo("Version: " + opts.version);
        echo("Supported robots: " + joined(robots_list));
        echo(fmt::format("Minimal hardware version: {}", opts.minimal_hardware_version));
        echo("\nIncluded firmware:");
        echo("  - SOC: " + robot_server.filename().string());
        for (const auto& path : mcu_paths)
            echo(fmt::format("  - {}: {}", image_label(path.filename().string()), path.filename().string()));

        bool created = FirmwarePackage::create_package({.output_path = output_path,
                                                        .robot_server_path = robot_server,
                                                        .mcu_firmware_paths = mcu_paths,
                                                        .version = opts.version,
                                                        .minimal_hardware_version = opts.minimal_hardware_version,
                                                        .metadata = json{{"supported_robots", robots_list}}});
        if (!created) fail("\n✗ Failed to create package");
        echo("\n✓ Package created successfully: " + output_path.string());
        echo(fmt::format("  Size: {:.1f} MB", static_cast<double>(fs::file_size(output_path)) / 1048576.0));
    });
}

void set_pack_command(CLI::App& group) {
    auto opts = std::make_shared<PackOptions>();
    CLI::App* pack = group.add_subcommand("pack");
    pack->group("");  // hidden
    pack->add_option("DIRECTORY", opts->directory, "Directory containing all firmware files")
        ->required()
        ->check(CLI::ExistingDirectory);
    pack->add_option("-v,--version", opts->version, "Version string for the package")->required();
    pack->add_option("-r,--robots", opts->robots, "Comma-separated list of supported robot models (default: zelto-1)");
    pack->add_option("-m,--hw-version", opts->minimal_hardware_version,
                     "Minimal hardware version required (default: 1)");
    pack->add_option("-o,--output", opts->output, "Output directory for the .morvane file (default: current directory)");
    pack->callback(require_admin([opts] { pack_firmware(*opts); }));
}

// ---- inspect ----

void inspect_package_contents(const std::string& package_arg) {
    run_command("Error: ", [&] {
        const fs::path package = tidy_path(package_arg);
        if (path_extension(package) != FirmwarePackage::PACKAGE_EXTENSION)
            fail("Error: File must have .morvane extension");
        std::optional<json> summary = FirmwarePackage::list_contents(package);
        if (!summary) fail("Error: Failed to read package");

        echo("\nPackage: " + last_component(package));
        echo("Version: " + shown((*summary)["version"]));
        echo("Created: " + shown((*summary)["created_at"]));
        echo("Minimal Hardware Version: " + shown(summary->value("minimal_hardware_version", json(1))));
        const json robots = summary->value("supported_robots", json());
        if (robots.is_array() && !robots.empty()) {
            std::vector<std::string> names;
            for (const auto& robot : robots) names.push_back(shown(robot));
            echo("Supported robots: " + joined(names));
        } else if (!robots.is_array() && !robots.is_null() && !robots.empty()) {
            echo("Supported robots: " + shown(robots));
        }
        double total_mb = 0;
        for (const auto& [type, entry] : (*summary)["contents"].items()) total_mb += entry["size_mb"].get<double>();
        echo(fmt::format("Total size: {:.1f} MB", total_mb));
        echo(fmt::format("Contains: {} firmware files", (*summary)["contents"].size()));
    });
}

void set_inspect_command(CLI::App& group) {
    auto package = std::make_shared<std::string>();
    CLI::App* inspect = group.add_subcommand("inspect");
    inspect->add_option("PACKAGE", *package, "Path to .morvane package file")->required()->check(CLI::ExistingPath);
    inspect->callback([package] { inspect_package_contents(*package); });
}

}  // namespace

// One registration function per command, called in the order the group
// lists its commands: update, info, pack, inspect, list, download, upload.
void set_firmware_commands(CLI::App& group) {
    set_pack_command(group);
    set_inspect_command(group);
}

}  // namespace rovial::cli
