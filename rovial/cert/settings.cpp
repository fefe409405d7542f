#include "rovial/cert/settings.hpp"

#include <fstream>
#include <sstream>

namespace rovial {

namespace {

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

const InstallationSettings& InstallationSettings::get() {
    static const InstallationSettings settings = [] {
        std::ifstream in(INSTALLATION_SETTINGS_FILE);
        std::stringstream text;
        if (in) text << in.rdbuf();
        return parse(text.str());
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
        if (eq == std::string::npos) continue;
        std::string name = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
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
