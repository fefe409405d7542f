#include "rovial/cli/doctor_commands.hpp"

namespace rovial::cli {

void set_doctor_commands(CLI::App& group) { (void)group; }

}  // namespace rovial::cli
