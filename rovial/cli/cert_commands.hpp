#pragma once

#include <CLI/CLI.hpp>

namespace rovial::cli {

// Declares the commands of the `cert_app` group on `group`.
void set_cert_commands(CLI::App& group);

}  // namespace rovial::cli
