#include <CLI/CLI.hpp>

#include "rovial/cli/groups.hpp"

namespace rovial::cli {

void set_robot_commands(CLI::App& group) { (void)group; }

}  // namespace rovial::cli
