/*
 * Installs an unpacked package on the robot in a fixed sequence. _perform_package_update first
 * reads the manifest through package_summary and package_facts, which also validates it, and
 * checks the robot model. It then flashes each MCU board the manifest lists, in mcu_update_order,
 * through flash_board, and replaces the SoC image through SOCUpdater last. Each part lands in a
 * success or failed list, so one failing part does not stop the next. package_image_path confines
 * every image name to the extracted firmware directory, and any failure ends the run with
 * ExitRequest{1} after the summary.
 */
#include "rovial/firmware/package_install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/errors.hpp"
#include "rovial/firmware/mcu_image.hpp"
#include "rovial/firmware/package.hpp"
#include "rovial/firmware/source_info.hpp"
#include "rovial/robot/name_keys.hpp"
#include "rovial/robot_server/queries.hpp"
#include "rovial/robot_server/soc_updater.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/text.hpp"
#include "rovial/zenoh/session_context.hpp"

namespace rovial {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using term::echo;
using term::echo_err;

namespace {

// (display name, file name) of each part, in the order tried.
using Parts = std::vector<std::pair<std::string, std::string>>;

// False when the package names robots and this one is not among them (the
// two error lines are printed). A model that cannot be determined only warns.
bool supports_this_robot(const std::vector<std::string>& supported) {
    // Only a ValueError from get_robot_model is turned into a warning; any other exception leaves
    // this function and ends the installation.
    std::string model;
    try {
        model = get_robot_model();
    } catch (const ValueError& e) {
        echo_err("");
        echo_err(fmt::format("⚠️  Warning: Could not determine robot model: {}", printable_text(error_text(e))));
        echo_err("  Proceeding with installation anyway...");
        return true;
    }
    echo("Current robot model: " + printable_text(model));
    // The match is an exact string comparison, so "X1" does not match "x1"; an empty list means
    // the package takes any robot.
    if (supported.empty() || std::find(supported.begin(), supported.end(), model) != supported.end()) return true;
    echo_err("");
    echo_err(fmt::format("✗ Error: This firmware package does not support robot model '{}'", printable_text(model)));
    echo_err("  Supported models: " + shown_robots(supported));
    return false;
}

void flash_board(const McuContent& content, const std::string& filename, const fs::path& image_dir) {
    check_robot_name();
    // The board comes from the image's own file name, so it is compared with the manifest slot
    // below before anything is sent.
    const McuBoardType board = _validate_mcu_firmware_filename(filename);
    // A name that points at another board than the manifest's slot would
    // flash the wrong board.
    if (board != content.board)
        throw ValueError(fmt::format("{} is an image for the {} board, but the package lists it as {}", filename,
                                     to_string(board), content.key));
    const fs::path image = package_image_path(image_dir, filename);
    // A session is opened for each board in turn; an exception from reading or flashing skips
    // scope.leave() below.
    ZenohSessionContext scope;
    zenoh::Session& session = scope.enter();
    const std::string bytes = read_mcu_image(image);
    // The span is a view over the string's bytes, so the image is handed over as read, with no
    // copy at this call.
    update_mcu_firmware(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), board,
                        session);
    sleep_seconds(1.0);
    scope.leave();
}

void print_parts(std::string_view heading, const Parts& parts) {
    echo("");
    echo(heading);
    for (const auto& [name, file] : parts) term::echo_row(fmt::format("  - {}: {}", name, file));
}

}  // namespace

fs::path package_image_path(const fs::path& image_dir, std::string_view filename) {
    const fs::path name(filename);
    // Accepts only a bare name: "img.bin" passes, "../img.bin" and "a/img.bin" fail
    // has_parent_path, and "." and ".." are named outright.
    if (filename.empty() || name.has_parent_path() || name != name.filename() || filename == "." || filename == "..")
        throw ValueError(fmt::format("Invalid image file name in the package: {}", filename));
    const fs::path path = image_dir / name;
    std::error_code ec;
    // canonical resolves every link and fails when the target does not exist, which includes a
    // missing image directory, so that case is reported as not found.
    const fs::path real = fs::canonical(path, ec);
    if (ec) throw ValueError(fmt::format("Firmware image not found in the package: {}", filename));
    // The resolved file must sit directly in the resolved image directory, so a link to a file
    // elsewhere is refused, as is a link to a directory.
    if (real.parent_path() != fs::canonical(image_dir) || !fs::is_regular_file(real))
        throw ValueError(fmt::format("Invalid image file in the package: {}", filename));
    return real;
}

void _perform_package_update(const json& manifest, const fs::path& extract_path) {
    // The values inspect shows are the ones compared with the robot; the
    // summary also holds the manifest to the rules inspect holds it to.
    const PackageFacts facts = package_facts(package_summary(manifest));
    echo("");
    echo("Package version: " + printable_text(facts.version));
    const std::vector<std::string>& supported = facts.supported_robots;
    if (!supported.empty()) echo("Supported robots: " + shown_robots(supported));
    // Refusing here comes before any board or the SoC is touched.
    if (!supports_this_robot(supported)) throw ExitRequest{1};

    const json& contents = manifest.at("contents");
    const fs::path image_dir = extract_path / FirmwarePackage::FIRMWARE_DIR;
    Parts success, failed;

    // Content keys outside this list are not flashed here; "soc" is handled after all boards.
    for (const McuContent& content : mcu_update_order) {
        if (!contents.contains(content.key)) continue;
        const json& entry = contents.at(std::string(content.key));
        // validate_manifest has already guaranteed that filename is a string, so get<std::string>
        // cannot fail.
        const std::string filename = entry.at("filename").get<std::string>();
        const std::string name_shown = printable_text(filename);
        echo("");
        echo(fmt::format("Updating {} firmware: {}", content.display_name, name_shown));
        try {
            flash_board(content, filename, image_dir);
            success.emplace_back(content.display_name, name_shown);
        } catch (const ExitRequest& request) {
            log::error("Failed to update {} firmware: {}", content.display_name, request.status);
            failed.emplace_back(content.display_name, name_shown);
        } catch (const std::exception& e) {
            log::error("Failed to update {} firmware: {}", content.display_name, term::escape(error_text(e)));
            failed.emplace_back(content.display_name, name_shown);
        }
    }

    if (contents.contains("soc")) {
        const std::string filename = contents.at("soc").at("filename").get<std::string>();
        const std::string name_shown = printable_text(filename);
        echo("");
        echo("Updating SOC firmware: " + name_shown);
        std::optional<fs::path> image;
        try {
            // A bad name or path only records a failure: image stays empty, and the && below skips
            // update_soc_firmware.
            image = package_image_path(image_dir, filename);
        } catch (const ValueError& e) {
            log::error("Failed to update SOC firmware: {}", term::escape(error_text(e)));
        }
        SOCUpdater updater;
        // An exception thrown by update_soc_firmware is not caught here and ends the whole update
        // without a summary.
        const bool updated = image && updater.update_soc_firmware(*image);
        (updated ? success : failed).emplace_back("SOC", name_shown);
    }

    const std::string rule(50, '=');
    echo("");
    echo(rule);
    echo("Update Summary:");
    echo(rule);
    if (!success.empty()) print_parts("✓ Successfully updated:", success);
    // The successes are printed before the failures, and any failure turns the run into exit
    // status 1.
    if (!failed.empty()) {
        print_parts("✗ Failed to update:", failed);
        echo_err("");
        echo_err("✗ Package update completed with errors");
        throw ExitRequest{1};
    }
    echo("");
    echo("✓ All firmware updates completed successfully");
}

}  // namespace rovial
