#include "rovial/cli/config_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "rovial/zenoh/config_generator.hpp"
#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/console/console.hpp"

namespace rovial::cli {

namespace {

using term::echo;
using term::echo_err;

namespace fs = std::filesystem;

// Refusals of the cfg group's own checks.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::vector<fs::path> _get_available_cert_directories(const fs::path& root_dir) {
    if (!fs::exists(root_dir)) throw ConfigError("Install directory not found: " + root_dir.string());
    if (!fs::is_directory(root_dir)) throw ConfigError("Install path is not a directory: " + root_dir.string());
    std::vector<fs::path> dirs;
    try {
        for (const auto& entry : fs::directory_iterator(root_dir))
            if (entry.is_directory()) dirs.push_back(entry.path());
    } catch (const fs::filesystem_error& e) {
        throw ConfigError(fmt::format("Cannot access install directory {}: {}", root_dir.string(), e.what()));
    }
    return dirs;
}

fs::path _prompt_user_selection(const std::vector<fs::path>& directories, const fs::path& root_dir) {
    echo(fmt::format("Found {} certificate directories in {}:", directories.size(), root_dir.string()));
    for (std::size_t i = 0; i < directories.size(); ++i)
        echo(fmt::format("  {}. {}", i + 1, directories[i].filename().string()));
    long long choice;
    try {
        choice = prompt::integer("Please select which certificate directory to use (enter the number)");
    } catch (const prompt::PromptAborted&) {
        throw ConfigError("Invalid input: ");  // an abort carries no text
    }
    if (choice < 1 || choice > static_cast<long long>(directories.size()))
        throw ConfigError(fmt::format("Invalid choice: {}. Please select 1-{}", choice, directories.size()));
    return resolved_path(directories[static_cast<std::size_t>(choice - 1)]);
}

fs::path _select_cert_directory() {
    fs::path install_dir = fs::absolute(DEFAULT_INSTALL_DIR);
    if (!validate_install_directory())
        throw ConfigError(fmt::format(
            "Install directory {} does not exist or is not accessible. Please run certificate generation first.",
            install_dir.string()));
    auto cert_dirs = _get_available_cert_directories(install_dir);
    if (cert_dirs.empty())
        throw ConfigError(fmt::format(
            "No certificate directories found in {}. Please generate certificates first using the cert commands.",
            install_dir.string()));
    if (cert_dirs.size() == 1) return resolved_path(cert_dirs.front());
    return _prompt_user_selection(cert_dirs, install_dir);
}

void _validate_cert_directory(const fs::path& cert_path) {
    if (!fs::exists(cert_path)) throw ConfigError("Certificate directory not found: " + cert_path.string());
    if (!fs::is_directory(cert_path)) throw ConfigError("Certificate path is not a directory: " + cert_path.string());
    std::string missing;
    for (const char* name : {"private_key.pem", "public_cert.pem", "ca_public_cert.pem"}) {
        if (fs::exists(fs::symlink_status(cert_path / name))) continue;
        missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    if (!missing.empty())
        throw ConfigError(fmt::format("Missing required certificate files in {}: {}", cert_path.string(), missing));
}

struct GenOptions {
    std::optional<long long> port;  // wide enough to refuse a mistyped port with the command's own message
    std::optional<std::string> cert_path;
    std::string name = DEFAULT_ZENOH_CONFIG_NAME;
};

void generate_config(const GenOptions& o) {
    try {
        fs::path cert_path;
        if (!o.cert_path) {
            echo("No certificate directory specified. Selecting from available options...");
            cert_path = _select_cert_directory();
        } else {
            cert_path = resolved_path(*o.cert_path);
            _validate_cert_directory(cert_path);
        }
        echo("Using certificate directory: " + cert_path.string());
        if (o.port && *o.port != 0 && (*o.port < 1024 || *o.port > 65535))
            throw ConfigError(fmt::format(
                "Port {} is invalid. Please use a port between 1024 and 65535, or 0 for automatic selection.", *o.port));
        std::optional<int> port;
        if (o.port && *o.port != 0) port = static_cast<int>(*o.port);
        echo("Generating Zenoh configuration...");
        ZenohConfigGenerator().save_config(port, cert_path, o.name);
        echo("✅ Configuration generated successfully!");
    } catch (const ConfigError& e) {
        echo_err(fmt::format("Configuration Error: {}", e.what()));
        throw ExitRequest{1};
    } catch (const ValueError& e) {
        echo_err(fmt::format("Validation Error: {}", e.what()));
        throw ExitRequest{1};
    } catch (const std::exception& e) {
        echo_err(fmt::format("Unexpected error: {}", e.what()));
        echo_err("Please check your certificate directory and try again.");
        throw ExitRequest{1};
    }
}

void list_configs() {
    fs::path install_dir = fs::absolute(DEFAULT_INSTALL_DIR);
    if (!validate_install_directory()) {
        echo_err(fmt::format("Install directory {} does not exist.", install_dir.string()));
        throw ExitRequest{1};
    }
    try {
        std::vector<fs::path> found;
        const std::string prefix = DEFAULT_ZENOH_CONFIG_NAME;
        const std::string suffix = ".json5";
        auto matches = [&](const fs::path& p) {
            std::string n = p.filename().string();
            return n.size() >= prefix.size() + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix);
        };
        for (auto it = fs::recursive_directory_iterator(install_dir, fs::directory_options::skip_permission_denied);
             it != fs::recursive_directory_iterator(); ++it)
            if (matches(it->path())) found.push_back(it->path().lexically_relative(install_dir));
        if (found.empty()) {
            echo("No Zenoh configuration files found.");
            echo("Generate one using: rovial cfg gen");
            return;
        }
        std::sort(found.begin(), found.end());
        echo(fmt::format("Found {} configuration file(s):", found.size()));
        for (const auto& p : found) echo("  📄 " + p.string());
    } catch (const std::exception& e) {
        echo_err(fmt::format("Error listing configurations: {}", e.what()));
        throw ExitRequest{1};
    }
}

}  // namespace

void set_config_commands(CLI::App& group) {
    auto opts = std::make_shared<GenOptions>();
    CLI::App* gen = group.add_subcommand("gen");
    gen->add_option("PORT", opts->port, "Port number to listen on (1024-65535). Use 0 for automatic port selection.");
    gen->add_option("CERT_PATH", opts->cert_path,
                    "Path to the certificate directory containing required certificate files");
    gen->add_option("-n,--name", opts->name, "Name prefix for the configuration file")->capture_default_str();
    gen->callback([opts] { generate_config(*opts); });

    CLI::App* list = group.add_subcommand("list");
    list->callback([] { list_configs(); });
}

}  // namespace rovial::cli
