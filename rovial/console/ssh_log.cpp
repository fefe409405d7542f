#include "rovial/console/ssh_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/users.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

namespace {

namespace fs = std::filesystem;

// The directory `name` in `parent`, made (mode 0755 within the umask) for
// `owner` when missing; a symbolic link there is refused, not followed.
Fd open_or_make_dir(int parent, const char* name, const fs::path& shown, bool& created,
                    const std::optional<FileOwner>& owner) {
    try {
        return open_directory_at(parent, name, shown, 0755, &created, owner);
    } catch (const SymlinkRefused&) {
        throw RuntimeError(fmt::format("{} is a symbolic link; not following it", shown.string()));
    }
}

struct LogDir {
    Fd fd;
    std::optional<FileOwner> owner;  // of the files made in it
};

// HOME/.morvane/logs, opened without following a link below the home
// directory. In the invoking user's own home under sudo, all that is made
// there is theirs; elsewhere a logs directory made here goes to the invoking
// user, and the rest stays the process's.
LogDir open_log_dir(const fs::path& home) {
    Fd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home_fd) throw_os_error(home);
    const std::optional<FileOwner> owner = home_owner(home_fd.get());
    bool created = false;
    Fd morvane = open_or_make_dir(home_fd.get(), ".morvane", home / ".morvane", created, owner);
    const fs::path shown = home / ".morvane" / "logs";
    const auto [uid, gid] = invoking_user_ids();
    Fd logs = open_or_make_dir(morvane.get(), "logs", shown, created, owner.value_or(FileOwner{uid, gid}));
    if (created && ::fchmod(logs.get(), 0755) != 0) throw_os_error(shown);
    return {std::move(logs), owner};
}

const std::string_view DISABLED = "Warning: SSH log file disabled: ";

// In place of the log file when there is no usable home directory. A command
// that needs the home says so itself, so the warning waits for the first
// record that is lost: a run that logs nothing (help, a refused command)
// stays quiet about it.
class LostRecordsWarning : public log::Sink {
public:
    explicit LostRecordsWarning(std::string line) : Sink(log::Level::info), line_(std::move(line)) {}
    void write(const log::Record&) override {
        if (warned_) return;
        warned_ = true;
        term::Console::err().print_plain(line_);
    }

private:
    std::string line_;
    bool warned_ = false;
};

}  // namespace

void setup_ssh_log_file() {
    fs::path home;
    try {
        home = usable_home_directory();
    } catch (const RuntimeError& e) {
        log::add_sink(std::make_unique<LostRecordsWarning>(std::string(DISABLED) + printable_text(error_text(e))));
        return;
    }
    try {
        LogDir dir = open_log_dir(home);
        log::add_sink(
            std::make_unique<log::RotatingFileSink>(std::move(dir.fd), "rovial_ssh.log", log::Level::info, dir.owner));
    } catch (const std::exception& e) {
        term::Console::err().print_plain(std::string(DISABLED) + printable_text(error_text(e)));
    }
}

}  // namespace rovial
