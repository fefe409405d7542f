#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>

namespace rovial::cli {

// Declares the commands of the `update_app` group on `group`.
void set_firmware_commands(CLI::App& group);

// What `upload` needs of the package module: the package summary of a
// file ("version", "created_at", "supported_robots", "contents"), none when
// the file does not read as a package.
using PackageSummaryReader = std::function<std::optional<nlohmann::ordered_json>(const std::filesystem::path&)>;

// Registers the hidden, administrator-only `upload` command.
void add_upload_command(CLI::App& group, PackageSummaryReader read_summary);

}  // namespace rovial::cli
