#pragma once

// The installed certificate directory a peer configuration is made from,
// and the configuration files already made.

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace rovial {

// Refusals of the `cfg` group's own checks; the text is for the operator.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The directories directly below `root_dir`, in listing order.
std::vector<std::filesystem::path> _get_available_cert_directories(const std::filesystem::path& root_dir);

// Asks the operator to choose one of `directories` by number.
std::filesystem::path _prompt_user_selection(const std::vector<std::filesystem::path>& directories,
                                             const std::filesystem::path& root_dir);

// The only certificate directory of the install directory, or the one the
// operator chooses; absolute with links resolved. Throws ConfigError.
std::filesystem::path _select_cert_directory();

// Throws ConfigError unless `cert_path` is a directory holding the private
// key, the certificate and the CA certificate.
void _validate_cert_directory(const std::filesystem::path& cert_path);

// The peer configuration files below `install_dir` (not through linked
// directories, unreadable ones skipped), relative to it and sorted.
std::vector<std::filesystem::path> find_peer_config_files(const std::filesystem::path& install_dir);

}  // namespace rovial
