#include "rovial/sys/users.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rovial/errors.hpp"

namespace rovial {

namespace {

// SUDO_UID / SUDO_GID as a decimal id, else `fallback`.
unsigned invoking_id(const char* var, unsigned fallback) {
    const char* value = std::getenv(var);
    if (!value) return fallback;
    unsigned id = 0;
    const char* end = value + std::strlen(value);
    auto [ptr, ec] = std::from_chars(value, end, id);
    if (ec != std::errc() || ptr != end || ptr == value)
        throw RuntimeError(std::string(var) + " is not a decimal id: " + value);
    return id;
}

}  // namespace

std::pair<uid_t, gid_t> invoking_user_ids() {
    uid_t uid = invoking_id("SUDO_UID", ::getuid());
    gid_t gid = invoking_id("SUDO_GID", ::getgid());
    return {uid, gid};
}

}  // namespace rovial
