#include "rovial/cli/firmware_commands.hpp"

namespace rovial::cli {

void set_firmware_commands(CLI::App& group) { (void)group; }

}  // namespace rovial::cli
