#pragma once

#include <CLI/CLI.hpp>

namespace rovial::cli {

// Declares the commands of the `update_app` group on `group`.
void set_firmware_commands(CLI::App& group);

}  // namespace rovial::cli
