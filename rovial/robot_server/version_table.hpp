#pragma once

// The firmware version table shown to the operator.

#include <string>
#include <utility>
#include <vector>

#include "rovial/robot_server/queries.hpp"

namespace rovial {

// The rows "before_update" and "after_update" of an MCU update, in order.
using UpdateVersions = std::vector<std::pair<std::string, soc_internal::FirmwareVersion>>;

// Prints the table titled with ROBOT_NAME (read now, "None" when unset), one
// row per entry in the map's order, on standard output. An interrupt stops
// it while its rows are made or printed (Interrupted).
void print_version_table(const VersionInfo& version_info);
void print_version_table(const UpdateVersions& version_info);

}  // namespace rovial
