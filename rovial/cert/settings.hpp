#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "rovial/errors.hpp"

namespace rovial {

// The installation's settings file: `name = value` lines, `#` comments and
// blank lines ignored. Owned by root; the program only reads it.
inline const std::filesystem::path INSTALLATION_SETTINGS_FILE = "/etc/morvane/rovial.conf";

// Largest settings file read: a few lines of `name = value`.
inline constexpr std::size_t MAX_SETTINGS_FILE_SIZE = 64 << 10;

// Who besides root may read a settings file: anyone, or only the members
// of the file's group (mode 0640 or stricter).
enum class SettingsReaders { anyone, file_group };

// A settings file refused or unreadable: "Cannot read <file>: <reason>".
class SettingsFileError : public RuntimeError {
public:
    SettingsFileError(const std::filesystem::path& file, std::string reason, std::error_code code = {});
    const std::string& reason() const { return reason_; }
    // The operating system's error when the file could not be opened.
    const std::error_code& code() const { return code_; }

private:
    std::string reason_;
    std::error_code code_;
};

// The text of a root-owned settings file. As `sudo` does with its own, the
// open file must be a regular file owned by root that nobody else can write
// (nor, with SettingsReaders::file_group, read but its group), of at most
// MAX_SETTINGS_FILE_SIZE bytes: anyone who could change it could change what
// the program trusts. Throws SettingsFileError.
std::string read_root_settings_file(const std::filesystem::path& file, SettingsReaders readers);

class InstallationSettings {
public:
    // Reads INSTALLATION_SETTINGS_FILE once per process; a missing file
    // gives no settings. Throws SettingsFileError for a file that is refused
    // or cannot be read.
    static const InstallationSettings& get();

    static InstallationSettings parse(const std::string& text);

    std::optional<std::string> value(const std::string& name) const;

private:
    std::map<std::string, std::string> values_;
};

}  // namespace rovial
