#pragma once

// The rows of the doctor's results table, one per check.

#include <optional>
#include <string>
#include <string_view>

#include "rovial/doctor/robot_doctor.hpp"

namespace rovial {

inline constexpr std::string_view STATUS_PASS = "[green]✓ PASS[/green]";
inline constexpr std::string_view STATUS_FAIL = "[red]✗ FAIL[/red]";
inline constexpr std::string_view STATUS_WARNING = "[yellow]⚠ WARNING[/yellow]";
inline constexpr std::string_view STATUS_STOPPED = "[yellow]⚠ STOPPED[/yellow]";

// Every field is markup; text from outside is already escaped.
struct DiagnosticRow {
    std::string check;
    std::string status;
    std::string details;
};

DiagnosticRow connectivity_row(const ConnectivityResult& result);
DiagnosticRow robot_server_row(const ServiceStatus& result);
// `local` and `soc` are the names of the folders holding the Zenoh peer
// configuration on the two computers.
DiagnosticRow zenoh_config_row(const std::optional<std::string>& local, const std::optional<std::string>& soc);
DiagnosticRow time_sync_row(const TimeSyncResult& result);

}  // namespace rovial
