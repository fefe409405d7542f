/*
 * Sets up the SSH log file. ssh_log_dir fixes a directory below the home, create_log_dir makes it
 * on first use and hands it to the invoking user, and setup_ssh_log_file attaches a rotating file
 * sink there. Any failure becomes a warning, so SSH work goes on without the file.
 */
#include "rovial/utils/ssh_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "rovial/constants.hpp"
#include "rovial/utils/logger.hpp"
#include "rovial/utils/terminal_utils.hpp"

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
        throw std::runtime_error(std::string(var) + " is not a decimal id: " + value);
    return id;
}

void create_log_dir(const std::filesystem::path& dir) {
    // Anything already at the path, even a dangling link, is left as it is, owner and mode
    // included.
    if (std::filesystem::exists(std::filesystem::symlink_status(dir))) return;
    // The ids are read before anything is created, so a malformed SUDO_UID throws without leaving
    // a directory behind.
    uid_t uid = invoking_id("SUDO_UID", ::getuid());
    gid_t gid = invoking_id("SUDO_GID", ::getgid());
    // Parent directories that create_directories adds keep the process's owner; only the last
    // directory is handed over below.
    std::filesystem::create_directories(dir);
    // Hand over the directory itself only, through a handle that cannot be
    // redirected by a symlink swapped in after creation.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + dir.string());
    int rc = ::fchown(fd, uid, gid);
    if (rc == 0) rc = ::fchmod(fd, 0755);
    // errno is saved before close, which may overwrite it.
    int saved = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(saved, std::generic_category(), "cannot hand over " + dir.string());
}

}  // namespace

std::filesystem::path ssh_log_dir() {
    // The static is set on the first call, so a later change to the home does not move the log.
    static const std::filesystem::path dir = home_directory() / ".morvane/logs";
    return dir;
}

std::filesystem::path ssh_log_path() { return ssh_log_dir() / "rovial_ssh.log"; }

void setup_ssh_log_file() {
    try {
        create_log_dir(ssh_log_dir());
        log::add_sink(std::make_unique<log::RotatingFileSink>(ssh_log_dir().string(), "rovial_ssh.log"));
    } catch (const std::exception& e) {
        term::Console::err().print_plain(std::string("Warning: SSH log file disabled: ") + e.what());
    }
}

}  // namespace rovial
