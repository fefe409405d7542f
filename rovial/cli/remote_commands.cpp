#include "rovial/cli/remote_commands.hpp"

namespace rovial::cli {

void set_remote_commands(CLI::App& group) { (void)group; }

}  // namespace rovial::cli
