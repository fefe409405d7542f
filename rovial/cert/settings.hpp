#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace rovial {

// The installation's settings file: `name = value` lines, `#` comments and
// blank lines ignored. Owned by root; the program only reads it.
inline const std::filesystem::path INSTALLATION_SETTINGS_FILE = "/etc/morvane/rovial.conf";

class InstallationSettings {
public:
    // Reads the file once per process; a missing or unreadable file gives no
    // settings.
    static const InstallationSettings& get();

    static InstallationSettings parse(const std::string& text);

    std::optional<std::string> value(const std::string& name) const;

private:
    std::map<std::string, std::string> values_;
};

}  // namespace rovial
