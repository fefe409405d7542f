#include "rovial/cli/cert_commands.hpp"

namespace rovial::cli {

void set_cert_commands(CLI::App& group) { (void)group; }

}  // namespace rovial::cli
