/*
 * Reads the SoC login password from a root-owned settings file and hands it out in two halves,
 * which _validate_config joins again. Each half comes from a separate read and parse of the file,
 * so the file is read twice for one joined password.
 */
#include "rovial/robot_server/soc_password.hpp"

#include <fmt/format.h>

#include "rovial/cert/settings.hpp"
#include "rovial/errors.hpp"

namespace rovial {

namespace fs = std::filesystem;

namespace {

// Only root and the file's group may read the file: it holds the SoC login
// password.
std::string read_secrets_file(const fs::path& file) {
    try {
        return read_root_settings_file(file, SettingsReaders::file_group);
    } catch (const SettingsFileError& e) {
        // Settings-file failures become a RuntimeError naming the setting and the file; a refused
        // read also says how to gain read access.
        std::string message = fmt::format("Cannot read {} from {}: {}", SOC_PASSWORD_SETTING, file.string(), e.reason());
        if (e.code() == std::errc::permission_denied)
            message += fmt::format("; run with sudo or join the group {}", SOC_SECRETS_GROUP);
        throw RuntimeError(message);
    }
}

}  // namespace

std::string read_soc_password_half(const fs::path& file, PasswordHalf half) {
    auto value = InstallationSettings::parse(read_secrets_file(file)).value(std::string(SOC_PASSWORD_SETTING));
    if (!value || value->empty())
        throw RuntimeError(fmt::format("{} is not set in {}", SOC_PASSWORD_SETTING, file.string()));
    // Splits at size / 2: for a 7-character value middle is 3, so the first half has 3 characters
    // and the second 4, and joining them restores the value.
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
