#include "rovial/cli/command.hpp"

#include <unistd.h>

namespace rovial::cli {

void require_root(std::string_view command_line, std::string_view sudo) {
    if (::geteuid() == 0) return;
    term::echo("This command requires root privileges.");
    term::echo(fmt::format("Please run: {} `which rovial` {}", sudo, command_line));
    throw ExitRequest{1};
}

}  // namespace rovial::cli
