#pragma once

#include <CLI/CLI.hpp>

namespace rovial::cli {

// Declares the commands of the `doctor_app` group on `group`.
void set_doctor_commands(CLI::App& group);

}  // namespace rovial::cli
