#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace rovial::cli {

// Declares the commands of the `topic_app` group on `group`.
void set_topic_commands(CLI::App& group);

// The configuration file of a topic or node command: `config` as typed when
// given, else the file the default lookup chooses when it exists; otherwise
// a warning on standard output and no file. The lookup's errors pass.
std::optional<std::filesystem::path> choose_zenoh_config(const std::optional<std::string>& config);

}  // namespace rovial::cli
