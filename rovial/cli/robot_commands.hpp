#pragma once

#include <CLI/CLI.hpp>

namespace rovial::cli {

// Declares the commands of the `robot_app` group on `group`.
void set_robot_commands(CLI::App& group);

}  // namespace rovial::cli
