#pragma once

// The robot name on the SoC (written as root through sudo, read back with a
// plain read) and the name made from a scanned code.

#include <optional>
#include <string>
#include <string_view>

#include "rovial/ssh/manager.hpp"

namespace rovial {

// The command text that runs the remote setup for `robot_name` as one whole:
// "/bin/bash -c" and the setup command as one single-quoted word. It holds
// no password. Throws ValueError for a name the environment file refuses.
std::string remote_setup_invocation(std::string_view robot_name);

// Makes the SoC hold `robot_name` in its environment file and login profile:
// the remote setup under "sudo -S", `sudo_password` reaching sudo only on
// standard input; `password` unlocks the stored SSH key. True when the SoC
// reported both files, false (the SSH manager has logged why, if SSH failed)
// when its output was blank.
bool write_name_on_soc(SSHManager& ssh, const std::string& password, const std::string& sudo_password,
                       std::string_view robot_name);

// The SoC's robot environment file as read over SSH; nullopt when SSH failed
// (logged) and blank when the file is missing there. Throws RuntimeError for
// a file over SOC_ANSWER_LIMIT, which no reader gets whole.
std::optional<std::string> read_soc_env_file(SSHManager& ssh, const std::string& password);

// The robot name for a scanned code: trimmed, lower case, with the
// robot-name prefix in front unless it carries it already: with its "/", or
// without it (the scanner drops slashes) when the rest is a whole name of
// the generated or fallback shape.
std::string robot_name_from_code(std::string_view code);

}  // namespace rovial
