#pragma once

// Checks of a robot from the operator's side, each one shell command run on
// the SoC over SSH with the SoC login password, and the robot server's log.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rovial/ssh/manager.hpp"

namespace rovial {

// The MCU's address on the robot's internal network, as the SoC reaches it.
inline constexpr std::string_view MCU_IP_ADDRESS = "192.168.50.2";
// The robot server's log folder on the SoC; the SoC's shell expands the "~".
inline constexpr std::string_view ROBOT_SERVER_LOG_PATH = "~/.morvane/logs/robot_server";
// Where the SoC keeps its Zenoh configuration folders, whatever the SSH user.
inline constexpr std::string_view SOC_ZENOH_CONFIG_ROOT = "/home/morvane-soc/.morvane/comm/zenoh";

struct ConnectivityResult {
    bool is_connected = false;
    std::string conn_msg;
    double latency = 0;  // the MCU's reply time in microseconds
};

struct ServiceStatus {
    bool is_running = false;
    std::string status_msg;
};

struct TimeSyncResult {
    bool is_synced = false;
    std::string time_msg;
    double time_diff = 0;  // seconds
    std::optional<std::string> soc_time;
};

// The SoC's answer to `date '+%Y-%m-%d %H:%M:%S %z'`.
struct SocTime {
    std::chrono::sys_seconds wall;                // the SoC's clock as it reads, taken as UTC
    std::optional<std::chrono::minutes> offset;   // its zone's offset, when the answer gave one
    std::string wall_clock;                       // "%Y-%m-%d %H:%M:%S" as the SoC's clock reads
};

// The verdict of a ping of the MCU from its output (nullopt: the SoC gave
// none). Throws ValueError when a reply time is not a number.
ConnectivityResult connectivity_from_ping(const std::optional<std::string>& output);

// The verdict of `systemctl is-active` from its output.
ServiceStatus service_status_from_output(const std::optional<std::string>& output);

// Reads `text` (white space already removed at both ends): a date and time
// in its first 19 characters, then, when the next word is one ("+0900"),
// the numeric zone offset; anything else behind them is ignored. Throws
// ValueError.
SocTime parse_soc_time(std::string_view text);

// How far apart, in seconds, the SoC's clock and `local` read. With the
// SoC's offset both are compared as instants; without it, as wall clocks,
// the local one `local_offset` ahead of UTC.
double seconds_between(const SocTime& soc, std::chrono::system_clock::time_point local,
                       std::chrono::seconds local_offset);

// How far ahead of UTC the local wall clock reads at `when`.
std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point when);

// The verdict for clocks `time_diff` seconds apart.
TimeSyncResult time_sync_verdict(double time_diff, const std::string& soc_time);

class RobotDoctor {
public:
    RobotDoctor();

    SSHManager ssh_manager;
    std::string soc_ip;
    std::string mcu_ip;
    std::string remote_user;
    std::string log_path;

    // "date | LEVEL | location - message" shortened to
    // "date | LEVEL    | message"; any other shape comes back unchanged.
    static std::string format_log_line(const std::string& line);
    // Markup: `line` escaped, wrapped in the colour of the first level word
    // found in it (ERROR/CRITICAL red, WARNING yellow, INFO cyan, DEBUG dim).
    static std::string colorize_log_line(const std::string& line);
    // A log line from the SoC as markup to print: made printable, shortened
    // and coloured.
    static std::string render_log_line(const std::string& line);

    ConnectivityResult check_connectivity();

    // The last `lines` lines of the newest robot-server log file, or nullopt
    // after logging why there are none.
    std::optional<std::string> get_recent_logs(int lines = 100);

    ServiceStatus check_robot_server_status();

    // The name of the folder that holds the local Zenoh peer configuration,
    // or nullopt after a warning. Errors of the configuration choice pass on.
    std::optional<std::string> get_local_zenoh_config_name();

    TimeSyncResult check_time_sync();

    // The name of the SoC's folder that holds its first Zenoh peer
    // configuration, or nullopt when there is none or the lookup failed.
    std::optional<std::string> get_soc_zenoh_config_name();

    // The path of the newest log file, or nullopt (nothing found, or the
    // lookup failed). White space alone counts as an answer.
    std::optional<std::string> find_latest_log_file();

    // Runs `tail -f` on `log_file` over a connection of its own and calls
    // `on_line` with each line as it arrives, line break removed. Returns
    // when the remote stream ends, or once a write to standard output has
    // failed (nobody reads the lines). Throws Interrupted on Ctrl+C, and the
    // connection's errors; the connection is closed on every way out.
    void follow_log(const std::string& log_file, const std::function<void(const std::string&)>& on_line);

    // One command on the SoC through execute_command, logged in with the SoC
    // login password: its standard output (bounded as `bound` says, with the
    // mark), or nullopt when it failed. Errors getting the password pass on.
    std::optional<std::string> run_on_soc(const std::string& command, const OutputBound& bound = {});

private:
    ConnectOptions connect_options() const;
};

}  // namespace rovial
