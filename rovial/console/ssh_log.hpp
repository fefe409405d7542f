#pragma once

// The SSH log file: every record of level INFO and above, in
// HOME/.morvane/logs/rovial_ssh.log, rotated weekly.

namespace rovial {

// Creates the log directory when missing (handed to SUDO_UID/SUDO_GID, else
// the real user, mode 0755) and adds the SSH log file sink to the logger.
// No link below HOME is followed. Without a usable home (HOME empty or
// relative), or on any other failure, the program runs without the file
// sink after one warning on standard error.
void setup_ssh_log_file();

}  // namespace rovial
