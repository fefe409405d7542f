#include "rovial/doctor/diagnostics.hpp"

#include <fmt/format.h>

#include "rovial/console/console.hpp"

namespace rovial {

DiagnosticRow connectivity_row(const ConnectivityResult& result) {
    if (result.is_connected)
        return {"MCU Connectivity", std::string(STATUS_PASS),
                fmt::format("{} (ping: {:.0f}μs)", term::printable_markup(result.conn_msg), result.latency)};
    return {"MCU Connectivity", std::string(STATUS_FAIL), term::printable_markup(result.conn_msg)};
}

DiagnosticRow robot_server_row(const ServiceStatus& result) {
    return {"Robot Server", std::string(result.is_running ? STATUS_PASS : STATUS_STOPPED),
            term::printable_markup(result.status_msg)};
}

DiagnosticRow zenoh_config_row(const std::optional<std::string>& local, const std::optional<std::string>& soc) {
    if (local && soc && *local == *soc)
        return {"Zenoh Config", std::string(STATUS_PASS), "Using config: " + term::printable_markup(*local)};
    if (local && soc && !local->empty() && !soc->empty())
        return {"Zenoh Config", std::string(STATUS_FAIL),
                fmt::format("Local: {} | SOC: {}", term::printable_markup(*local), term::printable_markup(*soc))};
    if (!local || local->empty())
        return {"Zenoh Config", std::string(STATUS_WARNING),
                fmt::format("Local config missing (SOC: {})", soc ? term::printable_markup(*soc) : "none")};
    return {"Zenoh Config", std::string(STATUS_WARNING),
            fmt::format("SOC config missing (Local: {})", term::printable_markup(*local))};
}

DiagnosticRow time_sync_row(const TimeSyncResult& result) {
    if (result.is_synced) return {"Time Sync", std::string(STATUS_PASS), term::printable_markup(result.time_msg)};
    if (result.time_diff == 0) return {"Time Sync", std::string(STATUS_FAIL), term::printable_markup(result.time_msg)};
    return {"Time Sync", std::string(STATUS_WARNING), term::printable_markup(result.time_msg)};
}

}  // namespace rovial
