#pragma once

#include <CLI/CLI.hpp>

namespace rovial::cli {

// Declares the commands of the `cfg_app` group on `group`.
void set_config_commands(CLI::App& group);

}  // namespace rovial::cli
