#pragma once

// The SSH log file: every record of level INFO and above, in
// HOME/.morvane/logs/rovial_ssh.log, rotated weekly.

namespace rovial {

// Creates the log directory when missing (handed to SUDO_UID/SUDO_GID, else
// the real user, mode 0755) and adds the SSH log file sink to the logger.
// Under sudo in SUDO_UID's own home, everything made there (.morvane, the
// log files too) goes to that user.
// No link below HOME is followed. On a failure the program runs without the
// file after one warning on standard error; without a usable home (HOME
// empty or relative) that warning comes with the first record lost, not
// before.
void setup_ssh_log_file();

}  // namespace rovial
