#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rovial {

namespace fs = std::filesystem;

// Working tree, relative to the current directory at each use.
extern const fs::path DEFAULT_OUTPUT_DIR;
extern const fs::path DEFAULT_PACKAGE_DIR;
extern const fs::path DEFAULT_CA_DIR;
extern const fs::path DEFAULT_CERT_DIR;

// Installation, configuration and key store. DEFAULT_INSTALL_DIR is taken
// from the home directory once, when the program loads.
extern const fs::path DEFAULT_INSTALL_DIR;
extern const std::string DEFAULT_ZENOH_CONFIG_NAME;
extern const std::string DEFAULT_ZENOH_CONFIG_FILE_TYPE;
extern const fs::path ROBOT_ENV_FILE;
extern const fs::path SSH_KEYS_DIR;
extern const fs::path REMOTE_SSH_KEYS_DIR;
extern const fs::path REMOTE_SSH_KEY_PATH;
extern const fs::path REMOTE_SSH_SALT_PATH;

extern const std::string ZENOH_CONFIG_PATH_ENV_VAR;
extern const std::string ROBOT_NAME_ENV_VAR;
extern const std::string ROBOT_NAME_PREFIX;

// The SoC's address and SSH user, read from the environment once at load.
extern const std::string REMOTE_IP_ADDRESS;
extern const std::string REMOTE_SSH;

// First line of an OpenSSH private-key block, newline included (36 bytes).
extern const std::string SSH_KEY_HEADER;
// 16 lower-case hex digits that mark a key encrypted by this program.
extern const std::string SSH_KEY_MARKER;

// Modes of the directories and files the program creates.
struct Permissions {
    static constexpr mode_t CA_DIR = 0700;
    static constexpr mode_t CERT_DIR = 0750;
    static constexpr mode_t SSH_KEYS_DIR = 0700;
    static constexpr mode_t PRIVATE_KEY = 0600;
    static constexpr mode_t PUBLIC_CERT = 0644;
    static constexpr mode_t SALT_FILE = 0600;
    static constexpr mode_t CRL_FILE = 0644;
    static constexpr mode_t ROBOT_ENV_FILE = 0644;
    static constexpr mode_t SSH_KEY = 0600;
    static constexpr mode_t SSH_SALT = 0600;
};

// File names of the certificate store, of a device certificate directory
// and of an installed one.
struct CertFiles {
    static constexpr std::string_view CA_PRIVATE_KEY = "ca_private_key.pem";
    static constexpr std::string_view CA_PUBLIC_CERT = "ca_public_cert.pem";
    static constexpr std::string_view REVOKED_CERTS = "revoked_certs.pem";
    static constexpr std::string_view PRIVATE_KEY = "private_key.pem";
    static constexpr std::string_view PUBLIC_CERT = "public_cert.pem";
    static constexpr std::string_view PUBLIC_CHAIN = "public_chain.pem";
    // Locked while a CA is made or the revoked list rewritten.
    static constexpr std::string_view CA_LOCK = ".ca.lock";
    // Largest key, certificate or chain file read: an RSA-4096 key or
    // certificate is a few kilobytes.
    static constexpr std::size_t MAX_PEM_SIZE = 1 << 20;
    // Largest revoked list read: thousands of certificates.
    static constexpr std::size_t MAX_REVOKED_LIST_SIZE = 64 << 20;
};

// The home directory (HOME when set, else the user database's entry) when it
// is an absolute path. Every use of the home goes through here: an empty or
// relative HOME would mean the working directory, so it throws RuntimeError
// "no usable home directory (HOME is '<value>')".
fs::path usable_home_directory();

// DEFAULT_INSTALL_DIR, for a command that installs or looks there; throws
// the RuntimeError of usable_home_directory() when it lies in no usable home.
// DEFAULT_INSTALL_DIR itself is only a name to show.
fs::path install_directory();

// Value of `first` when present in the environment (even empty), else of
// `second` when present, else `fallback`.
std::string env_choice(const char* first, const char* second, const std::string& fallback);

// DEFAULT_INSTALL_DIR/zenoh_peer_config.json5 when anything exists there.
std::optional<fs::path> get_default_zenoh_config_path();

// True when DEFAULT_INSTALL_DIR is a directory; any OS error counts as false.
bool validate_install_directory();

// The command this run is carrying out ("remote verify"), for hints that
// tell the operator how to repeat it; set by the entry before the command
// runs, empty until then.
void set_running_command(std::string command);
const std::string& running_command();

}  // namespace rovial
