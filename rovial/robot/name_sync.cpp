#include "rovial/robot/name_sync.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/robot/environment_file.hpp"
#include "rovial/robot/name_generation.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

std::string remote_setup_invocation(std::string_view robot_name) {
    const std::string setup = _setup_robot_env_and_profile(robot_name, ROBOT_ENV_FILE, EnvSetupForm::remote);
    return "/bin/bash -c " + single_quote(setup);
}

bool write_name_on_soc(SSHManager& ssh, const std::string& password, const std::string& sudo_password,
                       std::string_view robot_name) {
    const SudoResult result = ssh.execute_sudo_command(password, remote_setup_invocation(robot_name), sudo_password);
    return !strip_whitespace(result.output).empty();
}

std::optional<std::string> read_soc_env_file(SSHManager& ssh, const std::string& password) {
    std::optional<CommandResult> result =
        ssh.execute_command_result(password, "cat " + single_quote(ROBOT_ENV_FILE.string()));
    if (!result) return std::nullopt;
    // A file read in part would be taken for a different one.
    if (result->stdout_cut)
        throw RuntimeError(
            fmt::format("The robot environment file on the SoC is larger than {} KiB", SOC_ANSWER_LIMIT / 1024));
    return std::move(result->stdout_text);
}

std::string robot_name_from_code(std::string_view code) {
    std::string name(strip_whitespace(code));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.starts_with(ROBOT_NAME_PREFIX)) return name;
    // The scanner drops the "/" of a full name: "kx/zt..." comes as "kxzt...".
    // Only a whole name after "kx" counts, or "kxyz" would lose its "kx".
    const std::string bare_prefix = ROBOT_NAME_PREFIX.substr(0, ROBOT_NAME_PREFIX.find('/'));
    if (name.starts_with(bare_prefix) && has_robot_name_shape(std::string_view(name).substr(bare_prefix.size())))
        name.erase(0, bare_prefix.size());
    return ROBOT_NAME_PREFIX + name;
}

}  // namespace rovial
