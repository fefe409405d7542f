#include "rovial/robot_server/version_table.hpp"

#include <cstdlib>

#include "rovial/console/console.hpp"
#include "rovial/constants.hpp"
#include "rovial/sys/interrupt.hpp"

namespace rovial {

namespace {

// Both schemas' FirmwareVersion records carry the same five fields.
template <typename Entries>
void print_rows(const Entries& version_info) {
    const char* robot = std::getenv(ROBOT_NAME_ENV_VAR.c_str());
    term::Table table(term::escape(std::string("Firmware Version Information for Robot: ") + (robot ? robot : "None")));
    table.add_column("Component", "cyan");
    table.add_column("Hardware Version");
    table.add_column("Software Version");
    table.add_column("Compile Time");
    table.add_column("Main Hash");
    table.add_column("Sub Hash");
    for (const auto& [component, version] : version_info) {
        // A reply of many long texts takes a while to make rows of, before
        // the table prints: an interrupt need not wait for them all.
        if (interrupted()) throw Interrupted{};
        table.add_row({term::escape(component), std::to_string(version.hardware_version()),
                       std::to_string(version.software_version()), std::to_string(version.compile_time()),
                       term::escape(version.main_hash()), term::escape(version.sub_hash())});
    }
    term::print(term::Console::out(), table);
}

}  // namespace

void print_version_table(const VersionInfo& version_info) { print_rows(version_info); }

void print_version_table(const UpdateVersions& version_info) { print_rows(version_info); }

}  // namespace rovial
