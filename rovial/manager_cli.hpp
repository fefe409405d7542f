#pragma once

namespace rovial {

// The command entry: sets up logging, builds the command tree, parses the
// arguments, runs at most one command and returns the exit status.
int run(int argc, char** argv);

}  // namespace rovial
