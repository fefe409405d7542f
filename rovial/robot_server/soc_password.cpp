#include "rovial/robot_server/soc_password.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "rovial/cert/settings.hpp"
#include "rovial/errors.hpp"

namespace rovial {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void unreadable(const fs::path& file, std::string_view reason) {
    throw RuntimeError(fmt::format("Cannot read {} from {}: {}", SOC_PASSWORD_SETTING, file.string(), reason));
}

// The file's text, after checking on the open file itself that only root
// can have written it and nobody else can read it.
std::string read_root_only_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) unreadable(file, std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) unreadable(file, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) unreadable(file, "not a regular file");
    if (st.st_uid != 0 || (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0)
        unreadable(file, "the file must be owned by root and readable by root only (mode 0600)");
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) unreadable(file, std::strerror(errno));
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace

std::string read_soc_password_half(const fs::path& file, PasswordHalf half) {
    auto value = InstallationSettings::parse(read_root_only_file(file)).value(std::string(SOC_PASSWORD_SETTING));
    if (!value || value->empty())
        throw RuntimeError(fmt::format("{} is not set in {}", SOC_PASSWORD_SETTING, file.string()));
    size_t middle = value->size() / 2;
    return half == PasswordHalf::first ? value->substr(0, middle) : value->substr(middle);
}

std::string _get_protocol_prefix() { return read_soc_password_half(SOC_SECRETS_FILE, PasswordHalf::first); }

std::string _get_protocol_suffix() { return read_soc_password_half(SOC_SECRETS_FILE, PasswordHalf::second); }

std::string _validate_config(const std::function<std::string()>& prefix_func,
                             const std::function<std::string()>& suffix_func) {
    std::string password = prefix_func();
    password += suffix_func();
    return password;
}

}  // namespace rovial
