#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "rovial/sys/fd.hpp"

namespace rovial {

// The user and group that files made for the operator go to: SUDO_UID and
// SUDO_GID when set, else the real ids. Throws RuntimeError when a variable
// is set but not a decimal id.
std::pair<uid_t, gid_t> invoking_user_ids();

// Who owns what a run makes in the home directory open as `home_fd`
// (directories and files at any depth): under sudo (the effective user
// root, SUDO_UID another user) in a home that belongs to SUDO_UID, that user
// (SUDO_UID, SUDO_GID), so that a run with `sudo -E` leaves the operator's
// home theirs; otherwise none: what the run makes stays the process's, as in
// the super-user's own home. Throws RuntimeError as invoking_user_ids().
std::optional<FileOwner> home_owner(int home_fd);

// The same for the home directory `home`, when `path` lies in it (both
// with their links resolved); none for a path outside it.
std::optional<FileOwner> home_owner(const std::filesystem::path& home, const std::filesystem::path& path);

// The home directory of the effective user in the user database, where
// ssh and ssh-copy-id keep ~/.ssh whatever HOME says. Throws RuntimeError
// when the user has no entry or no home there.
std::filesystem::path effective_user_home();

}  // namespace rovial
