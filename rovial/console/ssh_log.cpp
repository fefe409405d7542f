#include "rovial/console/ssh_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/constants.hpp"
#include "rovial/sys/users.hpp"

namespace rovial {

namespace {

void create_log_dir(const std::filesystem::path& dir) {
    if (std::filesystem::exists(std::filesystem::symlink_status(dir))) return;
    auto [uid, gid] = invoking_user_ids();
    std::filesystem::create_directories(dir);
    // Hand over the directory itself only, through a handle that cannot be
    // redirected by a symlink swapped in after creation.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + dir.string());
    int rc = ::fchown(fd, uid, gid);
    if (rc == 0) rc = ::fchmod(fd, 0755);
    int saved = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(saved, std::generic_category(), "cannot hand over " + dir.string());
}

}  // namespace

std::filesystem::path ssh_log_dir() {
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
