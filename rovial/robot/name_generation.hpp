#pragma once

// A robot name derived from the machine's hardware identifiers, so that one
// machine gets the same name every time.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rovial {

// What the identifiers are read from. Tests point `root` at a fixture tree;
// "/proc/device-tree", "/proc/cpuinfo" and "/sys/class/net" are read below it.
// The `ip` program is found on the search path.
struct HardwareSources {
    std::filesystem::path root = "/";
    std::string system;   // operating-system name, lower case ("linux")
    std::string machine;  // kernel machine name, lower case ("aarch64")
};

// The sources of this machine: "/" and the kernel's own names.
HardwareSources local_hardware_sources();

// Every identifier found, in the order read ("serial:...", "cpu-part:...",
// "mac:...", ...). A missing, unreadable or malformed source is passed over
// with a debug message; nothing is read unless the system is "linux".
std::vector<std::string> collect_hardware_identifiers(const HardwareSources& sources);

// The text of `hostname` after its first "zelto" (up to a second "zelto"),
// one leading "-" removed. A host name without the model word logs two
// warnings and counts as "zelto1".
std::string robot_model_version(std::string_view hostname);

// "kx/zt" + 10 hex digits of SHA-256 over the sorted identifiers joined
// with "-", "-" and the host name's model version, all in lower case.
std::string hardware_robot_name(std::vector<std::string> identifiers, std::string_view hostname);

// "robot-fallback-" and 12 hex digits of SHA-256 over system, machine and a
// random UUID: a different name on every call. Logs a warning.
std::string fallback_robot_name(std::string_view system, std::string_view machine);

// True when `name` is whole in one of the two shapes above, the key prefix
// left out: "zt", ten lower-case hex digits, "-" and any suffix, or a
// fallback name.
bool has_robot_name_shape(std::string_view name);

// The host name as the system reports it. Throws std::system_error.
std::string host_name();

// A name for this machine: hardware_robot_name, or fallback_robot_name when
// no identifier was found. Only a failure to get the host name throws.
std::string generate_unique_robot_name(const HardwareSources& sources);
std::string generate_unique_robot_name();

}  // namespace rovial
