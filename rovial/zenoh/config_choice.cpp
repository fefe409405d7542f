/*
 * Chooses the Zenoh peer configuration file. A non-empty variable named by
 * ZENOH_CONFIG_PATH_ENV_VAR wins, through named_config_file. Otherwise found_config_file searches
 * below the install directory with find_zenoh_config_files and, when there are several files, lets
 * the operator pick one in choose_among. validate_config_file decides whether a named file is
 * usable, and every problem reaches the caller as ValueError.
 */
#include "rovial/zenoh/config_choice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/console/console.hpp"

namespace rovial {

namespace {

using term::echo_row;

std::string config_file_name() { return DEFAULT_ZENOH_CONFIG_NAME + "." + DEFAULT_ZENOH_CONFIG_FILE_TYPE; }

fs::path choose_among(const std::vector<fs::path>& files, const fs::path& install_dir) {
    echo_row(fmt::format("Found {} Zenoh config files in {}:", files.size(), install_dir.string()));
    std::vector<std::string> labels;
    // The labels are full paths in sorted order, so the same files always get the same numbers.
    for (const auto& file : files) labels.push_back(file.string());
    try {
        const fs::path& chosen =
            files[prompt::numbered_choice(labels,
                                          "Please select which config file you want to use (enter the order number)",
                                          "set " + ZENOH_CONFIG_PATH_ENV_VAR + " to the file to use")];
        echo_row("Using Zenoh config file: " + chosen.string());
        return chosen;
    } catch (const prompt::InvalidChoice& e) {
        // The number given is echoed back, e.g. "Invalid selection: Invalid choice: 7".
        throw ValueError(fmt::format("Invalid selection: Invalid choice: {}", e.number()));
    } catch (const prompt::EndOfInput&) {
        // An interrupt or the end of input carries no text of its own.
        throw ValueError("Invalid selection: ");
    } catch (const Interrupted&) {
        throw ValueError("Invalid selection: ");
    }
}

// The file ZENOH_CONFIG names; nullopt when it is unset or empty.
std::optional<fs::path> named_config_file() {
    const char* named = std::getenv(ZENOH_CONFIG_PATH_ENV_VAR.c_str());
    // An empty value counts as unset, so a variable exported empty falls back to the search.
    if (!named || !*named) return std::nullopt;
    fs::path config_path(named);
    // An unusable named file throws instead of falling back, so a mistyped path is never silently
    // replaced by a found file.
    if (!validate_config_file(config_path))
        throw ValueError(fmt::format("Invalid config file specified in {}: {}. File does not exist or is not readable.",
                                     ZENOH_CONFIG_PATH_ENV_VAR, named));
    echo_row(fmt::format("Using Zenoh config file from {}: {}", ZENOH_CONFIG_PATH_ENV_VAR, config_path.string()));
    return config_path;
}

std::optional<fs::path> found_config_file(const fs::path& install_dir) {
    std::vector<fs::path> files = find_zenoh_config_files(install_dir);
    if (files.empty()) {
        echo_row("No Zenoh config file found in " + install_dir.string());
        return std::nullopt;
    }
    // One file is used without a prompt.
    if (files.size() == 1) {
        echo_row("Using Zenoh config file: " + files.front().string());
        return files.front();
    }
    return choose_among(files, install_dir);
}

}  // namespace

// The home directory is needed only when ZENOH_CONFIG names no file.
std::optional<fs::path> get_default_zenoh_config_file() {
    if (std::optional<fs::path> named = named_config_file()) return named;
    // install_directory() runs only here, after the variable named no file.
    return found_config_file(install_directory());
}

std::optional<fs::path> select_zenoh_config_file(const fs::path& install_dir) {
    if (std::optional<fs::path> named = named_config_file()) return named;
    return found_config_file(install_dir);
}

std::vector<fs::path> find_zenoh_config_files(const fs::path& install_dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    // The error_code form turns a missing or unreadable path into false, which gives an empty list
    // instead of a throw.
    if (!fs::is_directory(install_dir, ec)) return found;
    const std::string name = config_file_name();
    for (fs::recursive_directory_iterator it(install_dir, fs::directory_options::skip_permission_denied), end;
         it != end; ++it) {
        if (it->path().filename() != name) continue;
        std::error_code type_ec;
        // is_regular_file follows links, so a link to a regular file counts; an entry whose type
        // cannot be read is skipped.
        if (it->is_regular_file(type_ec)) found.push_back(it->path());
    }
    // The numbers offered at the prompt must not depend on the order in
    // which the file system happens to list a directory.
    std::sort(found.begin(), found.end());
    return found;
}

bool validate_config_file(const fs::path& config_path) {
    std::error_code ec;
    auto status = fs::status(config_path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    // An empty file is refused just as a missing one is.
    auto size = fs::file_size(config_path, ec);
    if (ec || size == 0) return false;
    // The callers load the file; one they may not read is as unusable as a
    // missing one.
    int fd = ::open(config_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace rovial
