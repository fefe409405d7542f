#pragma once

#include <sys/types.h>

#include <utility>

namespace rovial {

// The user and group that files made for the operator go to: SUDO_UID and
// SUDO_GID when set, else the real ids. Throws RuntimeError when a variable
// is set but not a decimal id.
std::pair<uid_t, gid_t> invoking_user_ids();

}  // namespace rovial
