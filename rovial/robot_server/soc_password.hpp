#pragma once

// The SoC login password: the password of the SSH user on the SoC, which is
// also its sudo password. It is a setting of the installation kept in a file
// only root and the operators of one group can read, read anew at each use
// and never cached, printed or logged. Callers always ask for it as
// `_validate_config(_get_protocol_prefix, _get_protocol_suffix)`.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace rovial {

// `name = value` lines like rovial.conf, owned by root, mode 0600, or 0640
// with the group of the operators who may use the SoC without sudo.
inline const std::filesystem::path SOC_SECRETS_FILE = "/etc/morvane/secrets.conf";
inline constexpr std::string_view SOC_PASSWORD_SETTING = "soc_password";
// The operators' group that the installation creates for that file.
inline constexpr std::string_view SOC_SECRETS_GROUP = "morvane";

enum class PasswordHalf { first, second };

// One half of the soc_password setting in `file` (the first half is the
// shorter one when the length is odd). Throws RuntimeError naming the setting
// and the file when the file cannot be read (a refused read also says to run
// with sudo or join SOC_SECRETS_GROUP), is not a regular file, is not owned
// by root, may be written by group or others or read by others, or holds no
// non-empty soc_password. Logs nothing.
std::string read_soc_password_half(const std::filesystem::path& file, PasswordHalf half);

// The two halves of the SoC login password from SOC_SECRETS_FILE.
std::string _get_protocol_prefix();
std::string _get_protocol_suffix();

// Calls `prefix_func`, then `suffix_func`, once each, and joins their results.
// Their errors pass on unchanged.
std::string _validate_config(const std::function<std::string()>& prefix_func,
                             const std::function<std::string()>& suffix_func);

}  // namespace rovial
