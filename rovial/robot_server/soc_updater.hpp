#pragma once

// Replaces the robot-server executable on the SoC and restarts its unit,
// through a temporary SSH key that lives for one update.

#include <filesystem>
#include <string>

#include "rovial/ssh/manager.hpp"

namespace rovial {

class SOCUpdater {
public:
    SOCUpdater() = default;

    std::string remote_path = "/opt/robot-server";
    std::string service_name = "robot-server.service";
    SSHManager ssh_manager;

    // Status checks after the restart: attempts, and the pause before each.
    int max_retries = 3;
    double retry_delay = 5.0;
    // Pause after the old server was stopped and killed.
    double settle_delay = 2.0;
    // Seconds the SoC waits for the update lock while an update that holds
    // it alone lists what earlier ones left.
    int lock_wait = 30;

    // True for an existing regular file of at least 1 MiB that starts with
    // the ELF magic; every refusal is logged at error level. Errors while
    // looking at the path (not at its header) reach the caller.
    bool validate_executable(const std::filesystem::path& file_path);

    // Validates `firmware_path`, stages it in a private directory on the
    // SoC (the directory mktemp names is used only when it is the one asked
    // for: in the SoC user's home, with this run's mark), copies it beside
    // the executable under a temporary name (held to its name the same way)
    // and checks its SHA-256 there (root-owned, mode 0755), links the old
    // executable to the backup, and only then stops the unit, renames the
    // copy over the executable, restarts the unit and waits until it runs.
    // A failure before the rename removes the copy, starts the unit again
    // when it was stopped and leaves the old executable as it was. Prints
    // one result line ("✓ ..." on standard output,
    // "✗ SOC firmware update failed: ..." on standard error) and returns
    // the result; a refused file gives false with only the validation's log
    // line. Ctrl+C, SIGTERM or SIGHUP end any wait on the SoC; the unit is
    // started again when it was stopped, then the temporary key is removed
    // on both sides, within a few seconds (a stuck SoC cannot hold the run:
    // what could not be put right is logged as a warning), and Interrupted
    // is thrown. A first signal during the clean-up that follows the result
    // line lets it finish within those seconds, a second cuts it short;
    // Interrupted is thrown then too. Only what a step may have left once
    // its request was sent is named, as left when that is known, else as
    // possibly left; a step sudo refused the password for left nothing, and
    // the refusal is the failure's cause. Validation errors reach the
    // caller before anything remote.
    bool update_soc_firmware(const std::filesystem::path& firmware_path);
};

}  // namespace rovial
