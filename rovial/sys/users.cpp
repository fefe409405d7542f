/*
 * Works out who should own the files a run leaves behind, and where the effective user's home is.
 * invoking_user_ids reads SUDO_UID and SUDO_GID through invoking_id and falls back to the real
 * ids. Both home_owner overloads build on those ids: the path form resolves both paths and passes
 * an open descriptor of the home to the descriptor form. effective_user_home reads the user
 * database, not the environment.
 */
#include "rovial/sys/users.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rovial/errors.hpp"

namespace rovial {

namespace {

// SUDO_UID / SUDO_GID as a decimal id, else `fallback`.
unsigned invoking_id(const char* var, unsigned fallback) {
    const char* value = std::getenv(var);
    if (!value) return fallback;
    // from_chars accepts no sign and no spaces, so "1000" gives 1000, while "", "+1000", "1000x"
    // or a value too large for unsigned all throw; only an unset variable falls back.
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

std::optional<FileOwner> home_owner(int home_fd) {
    if (::geteuid() != 0) return std::nullopt;
    const auto [uid, gid] = invoking_user_ids();
    struct stat st {};
    // A uid of 0 means no sudo from another user; a home owned by anyone other than the invoking
    // user also leaves ownership with the process.
    if (uid == 0 || ::fstat(home_fd, &st) != 0 || st.st_uid != uid) return std::nullopt;
    return FileOwner{uid, gid};
}

std::optional<FileOwner> home_owner(const std::filesystem::path& home, const std::filesystem::path& path) {
    if (::geteuid() != 0) return std::nullopt;
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path resolved_home = fs::weakly_canonical(home, error);
    if (error) return std::nullopt;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return std::nullopt;
    // lexically_relative gives "" when the paths share no root and a leading ".." for a path
    // outside the home: with home /home/op, /home/op/.morvane/a gives ".morvane/a" and is kept,
    // /home/ob gives "../ob" and is refused, and the home itself gives "." and is kept.
    const fs::path inside = fs::weakly_canonical(absolute, error).lexically_relative(resolved_home);
    if (error || inside.empty() || *inside.begin() == "..") return std::nullopt;
    Fd home_fd(::open(resolved_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home_fd) return std::nullopt;
    return home_owner(home_fd.get());
}

std::filesystem::path effective_user_home() {
    const uid_t uid = ::geteuid();
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    // The buffer starts at the sysconf hint or 4096 bytes and doubles while the entry does not
    // fit, up to 1 MiB; past that, ERANGE stays in rc and becomes the error below.
    while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir)
        throw RuntimeError("No home directory for user id " + std::to_string(uid) + " in the user database");
    return found->pw_dir;
}

}  // namespace rovial
