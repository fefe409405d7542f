/*
 * Finds the certificate directory a peer configuration is built from, and the configuration files
 * already made. _select_cert_directory checks the install directory and lists its subdirectories
 * through _get_available_cert_directories. It takes the only one, or asks the operator through
 * _prompt_user_selection. Both it and _validate_cert_directory settle pending files before the
 * directory is used. Every refusal surfaces as ConfigError, whose text is meant for the operator.
 */
#include "rovial/zenoh/cert_directory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "rovial/console/console.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

namespace fs = std::filesystem;

using term::echo;

std::vector<fs::path> _get_available_cert_directories(const fs::path& root_dir) {
    if (!fs::exists(root_dir)) throw ConfigError("Install directory not found: " + root_dir.string());
    if (!fs::is_directory(root_dir)) throw ConfigError("Install path is not a directory: " + root_dir.string());
    std::vector<fs::path> dirs;
    try {
        // is_directory follows links, so a link to a directory is listed too.
        for (const auto& entry : fs::directory_iterator(root_dir))
            if (entry.is_directory()) dirs.push_back(entry.path());
    } catch (const fs::filesystem_error& e) {
        throw ConfigError(fmt::format("Cannot access install directory {}: {}", root_dir.string(), e.code().message()));
    }
    return dirs;
}

fs::path _prompt_user_selection(const std::vector<fs::path>& directories, const fs::path& root_dir) {
    echo(fmt::format("Found {} certificate directories in {}:", directories.size(), printable_text(root_dir.string())));
    std::vector<std::string> labels;
    // The labels are bare directory names, numbered by their place in listing order.
    for (const auto& dir : directories) labels.push_back(dir.filename().string());
    try {
        return resolved_path(directories[prompt::numbered_choice(
            labels, "Please select which certificate directory to use (enter the number)",
            "give the directory as CERT_PATH")]);
    } catch (const prompt::InvalidChoice& e) {
        // The message gives the range as 1 to the count, e.g. "Please select 1-3" for three
        // directories.
        throw ConfigError(fmt::format("Invalid choice: {}. Please select 1-{}", e.number(), directories.size()));
    } catch (const prompt::EndOfInput&) {
        throw ConfigError("Invalid input: ");  // an abort carries no text
    } catch (const Interrupted&) {
        // An interrupt is reported the same way as the end of input.
        throw ConfigError("Invalid input: ");
    }
}

fs::path _select_cert_directory() {
    fs::path install_dir;
    try {
        install_dir = fs::absolute(install_directory());
    } catch (const RuntimeError& e) {
        // The RuntimeError for a missing home becomes a ConfigError, so callers catch one type.
        throw ConfigError(error_text(e));
    }
    if (!validate_install_directory())
        throw ConfigError(fmt::format(
            "Install directory {} does not exist or is not accessible. Please run certificate generation first.",
            install_dir.string()));
    auto cert_dirs = _get_available_cert_directories(install_dir);
    if (cert_dirs.empty())
        throw ConfigError(fmt::format(
            "No certificate directories found in {}. Please generate certificates first using the cert commands.",
            install_dir.string()));
    // A single directory is used without a prompt.
    fs::path chosen =
        cert_dirs.size() == 1 ? resolved_path(cert_dirs.front()) : _prompt_user_selection(cert_dirs, install_dir);
    // Files that an installation cut short left going into place are the ones read.
    settle_pending_files(chosen);
    return chosen;
}

void _validate_cert_directory(const fs::path& cert_path) {
    if (!fs::exists(cert_path)) throw ConfigError("Certificate directory not found: " + cert_path.string());
    if (!fs::is_directory(cert_path)) throw ConfigError("Certificate path is not a directory: " + cert_path.string());
    // Files that an installation cut short left going into place are the ones read.
    settle_pending_files(cert_path);
    std::string missing;
    for (std::string_view name : {CertFiles::PRIVATE_KEY, CertFiles::PUBLIC_CERT, CertFiles::CA_PUBLIC_CERT}) {
        // symlink_status counts a link as present even when its target is gone; only names that
        // are wholly absent are reported.
        if (fs::exists(fs::symlink_status(cert_path / name))) continue;
        // The names are joined with ", " in the order key, certificate, CA certificate.
        missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    if (!missing.empty())
        throw ConfigError(fmt::format("Missing required certificate files in {}: {}", cert_path.string(), missing));
}

std::vector<fs::path> find_peer_config_files(const fs::path& install_dir) {
    std::vector<fs::path> found;
    const std::string prefix = DEFAULT_ZENOH_CONFIG_NAME;
    const std::string suffix = ".json5";
    auto matches = [&](const fs::path& p) {
        std::string n = p.filename().string();
        // The length check makes the prefix and the suffix cover separate bytes of the name; any
        // entry type matches, directories included.
        return n.size() >= prefix.size() + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix);
    };
    // The paths are kept relative to install_dir, then sorted so that their order does not depend
    // on the file system listing.
    for (auto it = fs::recursive_directory_iterator(install_dir, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it)
        if (matches(it->path())) found.push_back(it->path().lexically_relative(install_dir));
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace rovial
