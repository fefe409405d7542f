#pragma once

#include <CLI/CLI.hpp>

namespace rovial::cli {

// Declares the commands of the `node_app` group on `group`.
void set_node_commands(CLI::App& group);

}  // namespace rovial::cli
