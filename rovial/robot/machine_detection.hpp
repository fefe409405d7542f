#pragma once

#include <set>
#include <string>
#include <string_view>

namespace rovial {

enum class MachineType { SOC, JETSON, DEVELOPER };

// "soc", "jetson" or "developer".
std::string_view to_string(MachineType type);

using IpSet = std::set<std::string>;

struct MachineInfo {
    std::string username;
    IpSet ethernet_ips;
    std::string machine_type;  // the value text of the detected MachineType
};

// The login name of the user running the program: the session's login name,
// or, without a login session (no terminal, a service), the real user's name
// from the user database. Throws std::system_error when neither is known.
std::string login_name();

// IPv4 addresses (without prefix length) of the interfaces whose names begin
// with "eth" or "en", read from `ip addr` run anew at each call. Empty when
// the program is missing or fails; any other failure to run it throws.
IpSet get_ethernet_ips();

// The addresses that `ip addr` output assigns to Ethernet interfaces. Every
// interface header starts a section of its own, "name@peer:" headers
// included (the address belongs to "name").
IpSet parse_ethernet_ips(std::string_view ip_addr_output);

// The SoC: its SSH user, with REMOTE_IP_ADDRESS or 192.168.50.11 on Ethernet.
bool is_soc_machine();
bool is_soc_machine(std::string_view login, const IpSet& ips);

// The main computer: user "morvane" with 192.168.50.20 on Ethernet.
bool is_jetson_machine();
bool is_jetson_machine(std::string_view login, const IpSet& ips);

// SOC before JETSON; anything else is a DEVELOPER machine.
MachineType get_machine_type();

MachineInfo get_machine_info();

// The self-test: logs the findings and the detailed checks at INFO level.
void machine_detection_main();

}  // namespace rovial
