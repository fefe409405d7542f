#include "rovial/cli/node_commands.hpp"

namespace rovial::cli {

void set_node_commands(CLI::App& group) { (void)group; }

}  // namespace rovial::cli
