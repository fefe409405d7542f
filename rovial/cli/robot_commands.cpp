#include "rovial/cli/robot_commands.hpp"

namespace rovial::cli {

void set_robot_commands(CLI::App& group) { (void)group; }

}  // namespace rovial::cli
