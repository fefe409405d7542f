#include "rovial/cli/robot_commands.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "rovial/cli/command.hpp"
#include "rovial/console/console.hpp"
#include "rovial/constants.hpp"
#include "rovial/robot/environment_file.hpp"
#include "rovial/robot/name_generation.hpp"
#include "rovial/sys/file.hpp"

namespace rovial::cli {

namespace {

namespace fs = std::filesystem;
using term::echo;

void print_export_hint(const std::string& name, std::string_view note) {
    echo(note);
    echo("To apply immediately for current session, run:");
    echo(fmt::format("  export {}=\"{}\"", ROBOT_NAME_ENV_VAR, name));
}

void set_robot_name(const std::optional<std::string>& given) {
    require_root("robot set_name " + given.value_or(""));
    run_command("Error setting robot name: ", [&] {
        std::string name;
        if (given) {
            name = *given;
        } else {
            name = generate_unique_robot_name();
            echo("Generated unique robot name based on hardware: " + name);
        }
        _setup_robot_env_and_profile(name, ROBOT_ENV_FILE);
        echo("Robot name set to: " + name);
        print_export_hint(name, "Note: The new name will take effect after system restart or re-login");
    });
}

void clear_robot_name() {
    require_root("robot clear_name");
    run_command("Error clearing robot name: ", [] {
        if (!fs::exists(ROBOT_ENV_FILE)) {
            echo("No robot name is set.");
            return;
        }
        if (::access(ROBOT_ENV_FILE.c_str(), R_OK) != 0) fail("Cannot read environment file: " + ROBOT_ENV_FILE.string());
        std::string content;
        try {
            content = read_file(ROBOT_ENV_FILE);
        } catch (const std::exception& e) {
            fail(fmt::format("Error reading environment file: {}", e.what()));
        }
        const std::optional<std::string> remaining = env_file_without_name_lines(content);
        if (!remaining) {
            echo("No robot name is set.");
            return;
        }
        if (!remaining->empty()) {
            try {
                write_env_file(ROBOT_ENV_FILE, *remaining);
            } catch (const std::exception& e) {
                fail(fmt::format("Error writing environment file: {}", e.what()));
            }
        } else {
            try {
                fs::remove(ROBOT_ENV_FILE);
            } catch (const std::exception& e) {
                fail(fmt::format("Error removing environment file: {}", e.what()));
            }
        }
        echo("Robot name cleared successfully.");
        echo("Note: The change will take effect after system restart or re-login");
        echo("To apply immediately for current session, run:");
        echo("  unset " + ROBOT_NAME_ENV_VAR);
    });
}

}  // namespace

void set_robot_commands(CLI::App& group) {
    auto name = std::make_shared<std::string>();
    CLI::App* set_name = group.add_subcommand("set_name");
    CLI::Option* name_option =
        set_name->add_option("NAME", *name, "Name to set for the robot. If not provided, generates a unique name.");
    set_name->callback([name, name_option] {
        set_robot_name(name_option->count() > 0 ? std::optional<std::string>(*name) : std::nullopt);
    });

    CLI::App* clear_name = group.add_subcommand("clear_name");
    clear_name->callback([] { clear_robot_name(); });
}

}  // namespace rovial::cli
