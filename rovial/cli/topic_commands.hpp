#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace rovial::cli {

// Declares the commands of the `topic_app` group on `group`.
void set_topic_commands(CLI::App& group);

}  // namespace rovial::cli
