#pragma once

#include <string>
#include <string_view>

namespace rovial {

// The Zenoh key expression of a robot-relative key: ROBOT_NAME as it is now
// ("robot" when unset; an empty value stays empty), "/", and `key` without
// its leading slashes. Never fails.
std::string resolve_key_name(std::string_view key);

// The robot name from ROBOT_NAME, read now. When it is unset or empty, logs
// an error and throws ExitRequest{1}.
std::string check_robot_name();

}  // namespace rovial
