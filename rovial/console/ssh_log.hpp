#pragma once

// The SSH log file: every record of level INFO and above, in
// HOME/.morvane/logs/rovial_ssh.log, rotated weekly.

#include <filesystem>

namespace rovial {

// HOME/.morvane/logs and the SSH log file in it, fixed at start-up.
std::filesystem::path ssh_log_dir();
std::filesystem::path ssh_log_path();

// Creates the log directory when missing (handed to SUDO_UID/SUDO_GID, else
// the real user, mode 0755) and adds the SSH log file sink to the logger.
// A failure costs the file sink only: one warning on standard error.
void setup_ssh_log_file();

}  // namespace rovial
