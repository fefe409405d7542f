#pragma once

#include <sys/types.h>

#include <filesystem>
#include <utility>

namespace rovial {

// The user and group that files made for the operator go to: SUDO_UID and
// SUDO_GID when set, else the real ids. Throws RuntimeError when a variable
// is set but not a decimal id.
std::pair<uid_t, gid_t> invoking_user_ids();

// The home directory of the effective user in the user database, where
// ssh and ssh-copy-id keep ~/.ssh whatever HOME says. Throws RuntimeError
// when the user has no entry or no home there.
std::filesystem::path effective_user_home();

}  // namespace rovial
