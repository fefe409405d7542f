#include <CLI/CLI.hpp>

#include "rovial/cli/groups.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "rovial/cli/command.hpp"
#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/errors.hpp"
#include "rovial/robot/name_keys.hpp"
#include "rovial/robot_server/queries.hpp"
#include "rovial/robot_server/soc_updater.hpp"
#include "rovial/robot_server/version_table.hpp"
#include "rovial/zenoh/session_context.hpp"

namespace rovial::cli {

namespace fs = std::filesystem;
using term::echo;

namespace {

// ---- update ----

struct UpdateOptions {
    std::optional<std::string> firmware_path;
    std::optional<std::string> version;
    bool latest = false;
    std::optional<std::string> github_token;
};

void update_soc_executable(const fs::path& resolved) {
    log::info("Detected SOC firmware update: {}", term::escape(resolved.string()));
    SOCUpdater updater;
    if (!updater.update_soc_firmware(resolved)) fail("✗ SOC firmware update failed");
    echo("✓ SOC firmware update completed successfully");
}

void update_from_file(const std::string& firmware_path) {
    if (!fs::exists(firmware_path)) fail("Error: Firmware file does not exist: " + firmware_path);
    const fs::path resolved = fs::canonical(firmware_path);
    const std::string filename = resolved.filename().string();
    if (filename == "robot-server") return update_soc_executable(resolved);
    fail("Error: Unrecognized firmware file format. Expected: *.morvane for firmware packages");
}

void update_firmware(const UpdateOptions& opts) {
    if (opts.firmware_path) return update_from_file(*opts.firmware_path);
    fail("Error: Online updates are not available yet");
}

void set_update_command(CLI::App& group) {
    auto opts = std::make_shared<UpdateOptions>();
    CLI::App* update = group.add_subcommand("update");
    update->add_option("firmware_path", opts->firmware_path,
                       "Path to the firmware file (.morvane package, robot-server, or MCU firmware)");
    update->add_option("--version,-v", opts->version, "Specific firmware version to download and update to");
    update->add_flag("--latest,-l", opts->latest, "Download and update to the latest firmware version");
    update->add_option("--github-token,-t", opts->github_token,
                       "GitHub token for API access (optional, reduces rate limits)")
        ->envname("GITHUB_TOKEN");
    update->callback([opts] { update_firmware(*opts); });
}

// ---- info ----

void get_version_info() {
    check_robot_name();
    ZenohSessionContext scope;
    zenoh::Session& session = scope.enter();
    print_version_table(get_firmware_version(session));
}

void set_info_command(CLI::App& group) {
    group.add_subcommand("info")->callback(get_version_info);
}

}  // namespace

void set_firmware_commands(CLI::App& group) {
    set_update_command(group);
    set_info_command(group);
}

}  // namespace rovial::cli
