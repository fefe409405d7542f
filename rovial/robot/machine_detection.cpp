/*
 * Classifies the running machine as the SoC, the Jetson or a developer machine from two facts: the
 * login name and the IPv4 addresses on Ethernet interfaces. Addresses come from running `ip addr`
 * and scanning its text line by line, where each interface header sets the interface that later
 * address lines belong to. Each role check fetches both facts anew, so every call to
 * get_machine_type, get_machine_info or the self-test reruns `ip` and rereads the login name. The
 * two-argument overloads do the matching on given values, which lets it be tested without the
 * system.
 */
#include "rovial/robot/machine_detection.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "rovial/constants.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/sys/process.hpp"
#include "rovial/sys/text.hpp"
#include "rovial/console/console.hpp"


namespace rovial {

namespace {

// Accepted as an alternative to REMOTE_IP_ADDRESS; the SoC check still also requires the SSH login
// to match.
const std::string SECOND_SOC_IP = "192.168.50.11";
// Both this login and JETSON_IP must match for is_jetson_machine; neither alone is enough.
const std::string JETSON_USERNAME = "morvane";
const std::string JETSON_IP = "192.168.50.20";

[[noreturn]] void throw_errno(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

// Standard output of `ip addr`, or nothing when the program is missing or
// ends with a non-zero status. Runs without a shell.
std::optional<std::string> run_ip_addr() {
    try {
        ProcessResult result = run_process({"ip", "addr"}, ProcessOutput::capture);
        // A non-zero exit status is read as "no addresses", not as an error.
        if (result.exit_status != 0) return std::nullopt;
        return std::move(result.stdout_text);
    } catch (const ProcessError& e) {
        // ENOENT means the program is absent, which callers treat as no Ethernet addresses; any
        // other recorded errno becomes a system_error, and a ProcessError without an errno is
        // rethrown unchanged.
        if (e.error_number() == ENOENT) return std::nullopt;
        if (e.error_number() != 0) throw std::system_error(e.error_number(), std::generic_category(), "cannot run ip");
        throw;
    }
}

// Covers classic names such as eth0 and predictable names such as enp3s0 or eno1; loopback and
// wireless names such as lo or wlan0 fail.
bool is_ethernet_name(std::string_view name) { return name.starts_with("eth") || name.starts_with("en"); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// `s` moved past its leading characters that `keep` accepts; how many.
template <typename Keep>
std::size_t skip(std::string_view& s, Keep keep) {
    // Stops at the first rejected character or at the end; the count lets callers require at least
    // one match, as header_name and inet_address do.
    std::size_t n = 0;
    while (n < s.size() && keep(s[n])) ++n;
    s.remove_prefix(n);
    return n;
}

// The interface of a header line, "2: eth0: <...>", also "5: eth0@if12:
// <...>" for a link with a peer; nullopt for any other line.
std::optional<std::string_view> header_name(std::string_view line) {
    // An indented detail line fails here at once because it starts with white space, not a digit.
    if (skip(line, is_ascii_digit) == 0 || !line.starts_with(':')) return std::nullopt;
    line.remove_prefix(1);
    if (skip(line, is_whitespace) == 0) return std::nullopt;
    std::size_t end = line.find_first_of(" \t\n\r\f\v:@");
    if (end == 0 || end == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, end);
    // For "eth0@if12:" the name stays "eth0" and the peer part is skipped up to its ':'; a header
    // needs that ':' after the name or the peer.
    if (line[end] == '@') end = line.find_first_of(" \t\n\r\f\v:", end);
    if (end == std::string_view::npos || line[end] != ':') return std::nullopt;
    return name;
}

// The first dotted quad that follows "inet" and white space in `line`.
std::optional<std::string_view> inet_address(std::string_view line) {
    // Searching again from at + 1 finds later occurrences; "inet6 ..." is passed over because a
    // digit, not white space, follows "inet".
    for (std::size_t at = line.find("inet"); at != std::string_view::npos; at = line.find("inet", at + 1)) {
        std::string_view rest = line.substr(at + 4);
        if (skip(rest, is_whitespace) == 0) continue;
        const std::string_view start = rest;
        bool whole = skip(rest, is_ascii_digit) > 0;
        // Needs digits, then three more '.'-and-digits groups; the last run stops at the '/' of a
        // prefix such as "/24", so the prefix length is left out. Octet values are not
        // range-checked.
        for (int dot = 0; whole && dot < 3; ++dot) {
            whole = rest.starts_with('.');
            if (whole) rest.remove_prefix(1);
            whole = whole && skip(rest, is_ascii_digit) > 0;
        }
        if (whole) return start.substr(0, start.size() - rest.size());
    }
    return std::nullopt;
}

// Comma-separated in the set's sorted string order, or "none" when empty, for the log line.
std::string join_ips(const IpSet& ips) {
    if (ips.empty()) return "none";
    std::string joined;
    for (const auto& ip : ips) joined += (joined.empty() ? "" : ", ") + ip;
    return joined;
}

}  // namespace

std::string_view to_string(MachineType type) {
    switch (type) {
        case MachineType::SOC: return "soc";
        case MachineType::JETSON: return "jetson";
        case MachineType::DEVELOPER: return "developer";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

std::string login_name() {
    char name[256];
    if (::getlogin_r(name, sizeof name) == 0) return name;
    // sysconf returns -1 when there is no fixed limit, and a 16384-byte buffer is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int err = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (found) return entry.pw_name;
    // getpwuid_r reports a missing entry as success with a null result, so an err of 0 is turned
    // into ENOENT.
    throw_errno(err ? err : ENOENT, "cannot find the login name");
}

IpSet parse_ethernet_ips(std::string_view ip_addr_output) {
    IpSet ips;
    std::optional<std::string_view> current;
    std::size_t pos = 0;
    // Using <= reads a final line that has no newline; a trailing newline yields one extra empty
    // line, which matches nothing.
    while (pos <= ip_addr_output.size()) {
        std::size_t end = ip_addr_output.find('\n', pos);
        if (end == std::string_view::npos) end = ip_addr_output.size();
        const std::string_view line = ip_addr_output.substr(pos, end - pos);
        pos = end + 1;
        // A header replaces the current interface, so after a non-Ethernet header no more
        // addresses are taken until the next Ethernet header; lines before the first header are
        // ignored.
        if (auto name = header_name(line)) current = name;
        if (!current || !is_ethernet_name(*current)) continue;
        if (auto address = inet_address(line)) ips.emplace(*address);
    }
    return ips;
}

IpSet get_ethernet_ips() {
    auto output = run_ip_addr();
    // A missing or failing ip yields an empty set, so both role checks then come out false.
    return output ? parse_ethernet_ips(*output) : IpSet{};
}

bool is_soc_machine(std::string_view login, const IpSet& ips) {
    return login == REMOTE_SSH && (ips.contains(REMOTE_IP_ADDRESS) || ips.contains(SECOND_SOC_IP));
}

bool is_soc_machine() {
    std::string login = login_name();
    return is_soc_machine(login, get_ethernet_ips());
}

bool is_jetson_machine(std::string_view login, const IpSet& ips) {
    return login == JETSON_USERNAME && ips.contains(JETSON_IP);
}

bool is_jetson_machine() {
    std::string login = login_name();
    return is_jetson_machine(login, get_ethernet_ips());
}

MachineType get_machine_type() {
    // Checked first, so a machine matching both roles reports SOC; each check reruns login_name
    // and ip.
    if (is_soc_machine()) return MachineType::SOC;
    if (is_jetson_machine()) return MachineType::JETSON;
    return MachineType::DEVELOPER;
}

MachineInfo get_machine_info() {
    MachineInfo info;
    info.username = login_name();
    info.ethernet_ips = get_ethernet_ips();
    // The type comes from separate calls, so ip runs again after the address set stored above.
    info.machine_type = std::string(to_string(get_machine_type()));
    return info;
}

void machine_detection_main() {
    MachineInfo info = get_machine_info();
    // Computed apart from info.machine_type, and the detailed checks below run the detection once
    // more each.
    MachineType type = get_machine_type();
    auto yes_no = [](bool b) { return b ? "True" : "False"; };
    log::info("{}", std::string(30, '='));
    log::info("Machine Detection Test");
    log::info("Username: {}", term::escape(info.username));
    log::info("Ethernet IPs: {}", join_ips(info.ethernet_ips));
    log::info("Machine Type: {}", to_string(type));
    log::info("Detailed Checks:");
    log::info("- Is SOC machine: {}", yes_no(is_soc_machine()));
    log::info("- Is Jetson machine: {}", yes_no(is_jetson_machine()));
    log::info("- Detected as: {}", to_string(type));
}

}  // namespace rovial
