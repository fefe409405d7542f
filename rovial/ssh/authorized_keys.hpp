#pragma once

// Edits of the SoC user's ~/.ssh/authorized_keys that runs of rovial make,
// each under one lock file beside it (~/.ssh/.rovial-authorized_keys.lock,
// flock), so that no rewrite drops a line another run appends meanwhile.
// Internal to the SSH sources.

#include <string>
#include <string_view>

namespace rovial {

// Printed by remove_authorized_key_command when the line was there, and
// once it is not there (any more).
inline constexpr std::string_view AUTHORIZED_KEY_FOUND = "rovial-authorized-key-found";
inline constexpr std::string_view AUTHORIZED_KEY_GONE = "rovial-authorized-key-gone";

// A command for the SoC user's shell that deletes every line of
// ~/.ssh/authorized_keys that is exactly `key_line` (one line), under the
// lock; a file without it is left untouched. A linked file is edited where
// the link points, the link kept; the command fails unless the line is gone
// from the file sshd reads.
std::string remove_authorized_key_command(std::string_view key_line);

}  // namespace rovial
