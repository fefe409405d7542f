#include "rovial/cli/config_commands.hpp"

namespace rovial::cli {

void set_config_commands(CLI::App& group) { (void)group; }

}  // namespace rovial::cli
