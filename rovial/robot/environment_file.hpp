#pragma once

// The robot environment file (one "ROBOT_NAME=<name>" line among other
// assignments) and the login profile script that exports its lines into
// every login shell, on this computer or, as a shell command, on the SoC.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rovial/constants.hpp"

namespace rovial {

extern const std::filesystem::path ROBOT_PROFILE_SCRIPT;

// "ROBOT_NAME=": a line starting with it in its first column is a name line.
std::string name_line_prefix();

// The login profile script for `env_file`.
std::string profile_script_text(const std::filesystem::path& env_file);

// Longest name stored: every login shell and every command that reads the
// name gets it.
inline constexpr std::size_t MAX_ROBOT_NAME_BYTES = 255;

// Throws ValueError when `robot_name` is longer than MAX_ROBOT_NAME_BYTES
// or holds a control character (C0, DEL or C1, as a UTF-8 character or a
// stray byte): a line break would smuggle a second assignment into every
// login shell, an escape reaches terminals.
void check_storable_name(std::string_view robot_name);

// Lines of the file end at "\n", "\r\n" or a lone "\r", for every function
// below.

// `content` without its name lines, every other line trimmed of white space
// and ended by "\n", then `name_line` and "\n". A line that is a name line
// once trimmed goes too.
std::string env_file_with_name_line(std::string_view content, std::string_view name_line);

// `content` without its name lines, everything else byte for byte; nullopt
// when it has none.
std::optional<std::string> env_file_without_name_lines(std::string_view content);

// The first name line of `text`, without its line end.
std::optional<std::string> find_name_line(std::string_view text);

// The name in a name line: the text between the first and second "=",
// trimmed of white space, then of double quotes at both ends.
std::string name_value(std::string_view name_line);

enum class EnvSetupForm { local, remote };

// Local form: writes `env_file` (its name lines replaced by one for
// `robot_name`, created with its directory when missing) and the login
// profile script, each whole, mode 0644; returns "". File-system failures
// pass on unchanged (an environment file already written stays).
// Remote form: returns the shell command that does the same on the SoC,
// each privileged step prefixed by `sudo_cmd`, both files handed to
// `remote_user`, and prints both files only when every step succeeded;
// touches nothing here. Both throw ValueError for a name that
// check_storable_name refuses, before anything is written.
std::string _setup_robot_env_and_profile(std::string_view robot_name, const std::filesystem::path& env_file,
                                         EnvSetupForm form = EnvSetupForm::local, std::string_view sudo_cmd = {},
                                         const std::string& remote_user = REMOTE_SSH);

// Longest environment file read: it holds a few assignments.
inline constexpr std::size_t MAX_ENV_FILE_BYTES = std::size_t{1} << 20;

// The content of `env_file`, a regular file of at most MAX_ENV_FILE_BYTES:
// a FIFO, a device or a larger file is refused (RuntimeError) without
// waiting on it or reading it. Throws OsError when it cannot be opened.
std::string read_env_file(const std::filesystem::path& env_file);

// Replaces `env_file` with `content`, mode 0644, keeping the owner of the
// file it replaces. Throws OsError.
void write_env_file(const std::filesystem::path& env_file, std::string_view content);

// Replaces the name lines of `env_file` with `name_line`, keeping its other
// lines; the file and its directory are made when missing.
void store_name_line(const std::filesystem::path& env_file, std::string_view name_line);

}  // namespace rovial
