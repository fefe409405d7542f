#include "rovial/constants.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "rovial/errors.hpp"

namespace rovial {

namespace {

fs::path home_directory() {
    if (const char* home = std::getenv("HOME")) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

}  // namespace

fs::path usable_home_directory() {
    fs::path home = home_directory();
    if (home.empty() || !home.is_absolute())
        throw RuntimeError(fmt::format("no usable home directory (HOME is '{}')", home.string()));
    return home;
}

fs::path install_directory() {
    usable_home_directory();
    return DEFAULT_INSTALL_DIR;
}

std::string env_choice(const char* first, const char* second, const std::string& fallback) {
    if (const char* v = std::getenv(first)) return v;
    if (const char* v = std::getenv(second)) return v;
    return fallback;
}

// Definition order below is the evaluation order at load.
const fs::path DEFAULT_OUTPUT_DIR = "rovial_output";
const fs::path DEFAULT_PACKAGE_DIR = DEFAULT_OUTPUT_DIR / "packages";
const fs::path DEFAULT_CA_DIR = DEFAULT_OUTPUT_DIR / "ca";
const fs::path DEFAULT_CERT_DIR = DEFAULT_OUTPUT_DIR / "certs";

const fs::path DEFAULT_INSTALL_DIR = home_directory() / ".morvane/comm/zenoh";

const std::string DEFAULT_ZENOH_CONFIG_NAME = "zenoh_peer_config";
const std::string DEFAULT_ZENOH_CONFIG_FILE_TYPE = "json5";
const std::string ZENOH_CONFIG_PATH_ENV_VAR = "ZENOH_CONFIG";
const std::string ROBOT_NAME_ENV_VAR = "ROBOT_NAME";
const std::string ROBOT_NAME_PREFIX = "kx/";
const fs::path ROBOT_ENV_FILE = "/etc/environment.d/99-morvane-robot.conf";

const std::string REMOTE_IP_ADDRESS = env_choice("REMOTE_IP_ADDRESS", "SOC_IP_ADDRESS", "192.168.50.21");
const std::string REMOTE_SSH = env_choice("REMOTE_SSH_USERNAME", "SOC_SSH_USERNAME", "morvane-soc");

const fs::path SSH_KEYS_DIR = "/etc/morvane/keys";
const fs::path REMOTE_SSH_KEYS_DIR = SSH_KEYS_DIR / "remote";
const fs::path REMOTE_SSH_KEY_PATH = REMOTE_SSH_KEYS_DIR / ".remote_ssh_key";
const fs::path REMOTE_SSH_SALT_PATH = REMOTE_SSH_KEYS_DIR / ".remote_salt";
const std::string SSH_KEY_HEADER = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
// The first 16 hex digits of the SHA-256 of "rovial encrypted remote key
// store" (a unit test derives it again). Written out rather than computed at
// load, which would start OpenSSL in every run; never change it, or existing
// key stores become unreadable.
const std::string SSH_KEY_MARKER = "b758f99c871e211f";

std::optional<fs::path> get_default_zenoh_config_path() {
    fs::path p = DEFAULT_INSTALL_DIR / (DEFAULT_ZENOH_CONFIG_NAME + "." + DEFAULT_ZENOH_CONFIG_FILE_TYPE);
    if (fs::exists(fs::symlink_status(p))) return p;
    return std::nullopt;
}

bool validate_install_directory() {
    std::error_code ec;
    return fs::is_directory(DEFAULT_INSTALL_DIR, ec) && !ec;
}

namespace {
std::string running_command_name;
}  // namespace

void set_running_command(std::string command) { running_command_name = std::move(command); }

const std::string& running_command() { return running_command_name; }

}  // namespace rovial
