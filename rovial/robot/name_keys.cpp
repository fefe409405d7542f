/*
 * Builds robot-scoped key names from the robot-name environment variable, and requires that
 * variable for commands that need it; both functions read the environment on each call.
 */
#include "rovial/robot/name_keys.hpp"

#include <cstdlib>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/console/logger.hpp"

namespace rovial {

std::string resolve_key_name(std::string_view key) {
    const char* name = std::getenv(ROBOT_NAME_ENV_VAR.c_str());
    std::string prefix = name ? name : "robot";
    auto start = key.find_first_not_of('/');
    // Example: "//status/x" becomes "status/x", so with the variable unset the result is
    // "robot/status/x"; an empty or all-slash key leaves just the prefix and "/".
    key = start == std::string_view::npos ? std::string_view{} : key.substr(start);
    return prefix + "/" + std::string(key);
}

std::string check_robot_name() {
    const char* name = std::getenv(ROBOT_NAME_ENV_VAR.c_str());
    // An empty value counts as unset here, unlike in resolve_key_name.
    if (name && *name) return name;
    log::error("Robot name must be set to use this command, please set the {} environment variable",
               ROBOT_NAME_ENV_VAR);
    throw ExitRequest{1};
}

}  // namespace rovial
