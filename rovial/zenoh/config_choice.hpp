#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace rovial {

// The Zenoh peer configuration file to use: select_zenoh_config_file for
// DEFAULT_INSTALL_DIR. Without a file named in ZENOH_CONFIG it throws the
// RuntimeError of install_directory() when there is no usable home.
std::optional<std::filesystem::path> get_default_zenoh_config_file();

// A non-empty ZENOH_CONFIG names the file (ValueError when it is unusable);
// otherwise the files found under `install_dir`: none gives nullopt, one is
// used, several are listed and the operator picks one by number (ValueError
// "Invalid selection: ..." for a number out of range or an aborted prompt).
// Prints its messages on standard output; reads the environment, the disk
// and, for several files, the operator anew at every call.
std::optional<std::filesystem::path> select_zenoh_config_file(const std::filesystem::path& install_dir);

// Every regular file named zenoh_peer_config.json5 in `install_dir` or below
// it at any depth, hidden directories included, in path order. Unreadable
// directories are skipped, symbolic links to directories are not followed;
// a missing `install_dir` gives an empty list.
std::vector<std::filesystem::path> find_zenoh_config_files(const std::filesystem::path& install_dir);

// True when `config_path` (links followed) is a regular file longer than
// 0 bytes that this process can open for reading; any OS error gives false.
bool validate_config_file(const std::filesystem::path& config_path);

}  // namespace rovial
