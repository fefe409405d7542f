#pragma once

#include <CLI/CLI.hpp>

namespace rovial::cli {

// Declares the commands of the `remote_app` group on `group`.
void set_remote_commands(CLI::App& group);

}  // namespace rovial::cli
