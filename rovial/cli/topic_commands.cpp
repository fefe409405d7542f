#include "rovial/cli/topic_commands.hpp"

namespace rovial::cli {

void set_topic_commands(CLI::App& group) { (void)group; }

}  // namespace rovial::cli
