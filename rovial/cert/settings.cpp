/*
 * Reads root-owned settings files under ownership, mode and size checks and parses them into name
 * and value pairs. read_root_settings_file gives read_regular_file a check run on the file's stat
 * and maps each failure to SettingsFileError, which keeps the operating system's error code when
 * there is one. InstallationSettings::get reads the installation file once per process through it
 * and treats only a missing file as empty settings. parse keeps the last value of each name.
 */
#include "rovial/cert/settings.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <fmt/format.h>
#include <sstream>

#include "rovial/sys/file.hpp"

namespace rovial {

namespace fs = std::filesystem;

namespace {

// Strips spaces, tabs and carriage returns, so CRLF files parse; an all-blank line yields an empty
// string.
std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

SettingsFileError::SettingsFileError(const fs::path& file, std::string reason, std::error_code code)
    : RuntimeError(fmt::format("Cannot read {}: {}", file.string(), reason)), reason_(std::move(reason)), code_(code) {}

std::string read_root_settings_file(const fs::path& file, SettingsReaders readers) {
    // Bits that must be clear: 0644 sets S_IROTH (0004), so it passes for anyone but is refused
    // for file_group, while 0640 passes both.
    const mode_t others = readers == SettingsReaders::file_group ? (S_IWGRP | S_IROTH | S_IWOTH)
                                                                 : (S_IWGRP | S_IWOTH);
    const char* rule = readers == SettingsReaders::file_group
                           ? "the file must be owned by root, writable by root only and readable by root and "
                             "its group only (mode 0600 or 0640)"
                           : "the file must be owned by root and writable by root only (mode 0644 or stricter)";
    try {
        return read_regular_file(file, MAX_SETTINGS_FILE_SIZE, [&](const struct stat& st) {
            if (!S_ISREG(st.st_mode)) throw SettingsFileError(file, "not a regular file");
            if (static_cast<std::uintmax_t>(st.st_size) > MAX_SETTINGS_FILE_SIZE)
                throw SettingsFileError(file, fmt::format("larger than {} bytes", MAX_SETTINGS_FILE_SIZE));
            // Ownership by uid 0 is required besides the mode bits.
            if (st.st_uid != 0 || (st.st_mode & others) != 0) throw SettingsFileError(file, rule);
        });
    } catch (const OsError& e) {
        // The error code is kept so get can tell a missing file from one it may not open.
        throw SettingsFileError(file, e.code().message(), e.code());
    } catch (const SettingsFileError&) {
        // SettingsFileError derives from RuntimeError, so this clause must come before the next
        // one or the check's own reason would be replaced.
        throw;
    } catch (const RuntimeError&) {
        // The file grew past the bound while it was read.
        throw SettingsFileError(file, fmt::format("larger than {} bytes", MAX_SETTINGS_FILE_SIZE));
    }
}

const InstallationSettings& InstallationSettings::get() {
    // A function-local static is initialised once; if the lambda throws, the next call of get
    // tries again.
    static const InstallationSettings settings = [] {
        try {
            return parse(read_root_settings_file(INSTALLATION_SETTINGS_FILE, SettingsReaders::anyone));
        } catch (const SettingsFileError& e) {
            // Only a missing file means no settings; permission and check failures propagate.
            if (e.code() == std::errc::no_such_file_or_directory) return InstallationSettings{};
            throw;
        }
    }();
    return settings;
}

InstallationSettings InstallationSettings::parse(const std::string& text) {
    InstallationSettings settings;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        auto eq = t.find('=');
        // A line without '=' is skipped silently.
        if (eq == std::string::npos) continue;
        std::string name = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        // One pair of enclosing double quotes is stripped: name = "abc" gives abc, while a lone "
        // is kept as is.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // A later line with the same name overwrites the earlier one; an empty name is dropped.
        if (!name.empty()) settings.values_[name] = value;
    }
    return settings;
}

std::optional<std::string> InstallationSettings::value(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

}  // namespace rovial
