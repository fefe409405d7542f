/*
 * Registers the firmware commands. Each registration function creates a shared options object that
 * CLI11 writes into and that the callback captures, so the values are read when the command runs.
 * `update` installs a local file according to its kind, or downloads a release package into a
 * cache through FirmwareClient and installs that. `list`, `download` and `upload` use the same
 * client against GitHub releases, and `pack` and `upload` are wrapped in `require_admin`. Failures
 * end the run through `fail` or ExitRequest. Value errors that mention a rate limit or "not found"
 * become short messages, and other exceptions are logged and reported as one "Error:" line.
 */
#include <CLI/CLI.hpp>

#include "rovial/cli/groups.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <span>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rovial/cert/admin_auth.hpp"
#include "rovial/cert/settings.hpp"
#include "rovial/cli/command.hpp"
#include "rovial/cli/release_picker.hpp"
#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/errors.hpp"
#include "rovial/firmware/client.hpp"
#include "rovial/firmware/mcu_image.hpp"
#include "rovial/firmware/pack.hpp"
#include "rovial/firmware/source_info.hpp"
#include "rovial/firmware/package.hpp"
#include "rovial/firmware/package_install.hpp"
#include "rovial/robot/name_keys.hpp"
#include "rovial/robot_server/queries.hpp"
#include "rovial/robot_server/soc_updater.hpp"
#include "rovial/robot_server/version_table.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/zenoh/session_context.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/text.hpp"

namespace rovial::cli {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using term::echo;
using term::echo_err;

namespace {

// Joins items with ", ", so {"a", "b"} gives "a, b".
std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// ---- pack ----

struct PackOptions {
    std::string directory;
    std::string version;
    std::string robots = "zelto-1";
    std::int64_t minimal_hardware_version = 1;
    std::optional<std::string> output;
};

// The file taken for one row of the required images; ends the run when
// there is none.
fs::path required_image(const fs::path& directory, const RequiredImage& image) {
    // With no match the pack stops and names the image and its pattern. With several matches, the
    // first one returned is packed, and the warning says which one it was.
    auto matches = find_images(directory, image.pattern);
    if (matches.empty())
        fail(fmt::format("Error: {} firmware ({}) not found in {}", image.key, image.pattern, directory.string()));
    if (matches.size() > 1) {
        std::vector<std::string> names;
        for (const auto& m : matches) names.push_back(m.filename().string());
        log::warning("Several files match {} in {}: {}; packing {}", image.pattern, term::escape(directory.string()),
                     term::escape(joined(names)), term::escape(names.front()));
    }
    return matches.front();
}

void pack_firmware(const PackOptions& opts) {
    run_command("Error: ", [&] {
        std::optional<fs::path> output;
        if (opts.output) {
            // The output directory is tidied and passed through `keep_lines_out_of` before any
            // scanning, so a rejected output path fails first.
            output = tidy_path(*opts.output);
            keep_lines_out_of(*output);
        }
        const fs::path directory = tidy_path(opts.directory);
        log::debug("Scanning directory: {}", term::escape(directory.string()));
        std::vector<fs::path> found;
        // Adds one path per REQUIRED_IMAGES row, in that order. The code below takes the first as
        // the robot-server image and the rest as MCU images.
        for (const auto& image : REQUIRED_IMAGES) found.push_back(required_image(directory, image));
        const fs::path robot_server = found.front();
        const std::vector<fs::path> mcu_paths(found.begin() + 1, found.end());
        echo("Found all required firmware files in " + printable_text(directory.string()));

        const std::string output_filename = FirmwarePackage::generate_package_name(opts.version);
        fs::path output_path;
        try {
            // Creating the output directory can throw filesystem_error. It is turned into a
            // message carrying the system's error text.
            output_path = package_output_path(output, output_filename);
        } catch (const fs::filesystem_error& e) {
            fail(fmt::format("Error: Cannot create the output directory {}: {}", output->string(), e.code().message()));
        }
        // The full output path is checked again because it now includes the generated package file
        // name.
        keep_lines_out_of(output_path);
        const std::vector<std::string> robots_list = parse_robots_list(opts.robots);

        echo("Creating firmware package: " + printable_text(output_path.filename().string()));
        echo("Version: " + printable_text(opts.version));
        echo("Supported robots: " + printable_text(joined(robots_list)));
        echo(fmt::format("Minimal hardware version: {}", opts.minimal_hardware_version));
        echo("\nIncluded firmware:");
        echo("  - SOC: " + printable_text(robot_server.filename().string()));
        for (const auto& path : mcu_paths)
            term::echo_row(fmt::format("  - {}: {}", image_label(path.filename().string()), path.filename().string()));

        // create_package reports the bytes written through the `written_size` pointer. Size stays
        // 0 if nothing is written.
        std::uint64_t size = 0;
        bool created = FirmwarePackage::create_package({.output_path = output_path,
                                                        .robot_server_path = robot_server,
                                                        .mcu_firmware_paths = mcu_paths,
                                                        .version = opts.version,
                                                        .minimal_hardware_version = opts.minimal_hardware_version,
                                                        .metadata = json{{"supported_robots", robots_list}},
                                                        .written_size = &size});
        if (!created) {
            echo_err("");
            fail("✗ Failed to create package");
        }
        echo("\n✓ Package created successfully: " + printable_text(output_path.string()));
        // 1048576 is 1024 × 1024, so 5242880 bytes prints "Size: 5.0 MB".
        echo(fmt::format("  Size: {:.1f} MB", static_cast<double>(size) / 1048576.0));
    });
}

void set_pack_command(CLI::App& group) {
    auto opts = std::make_shared<PackOptions>();
    CLI::App* pack = group.add_subcommand("pack");
    // An empty group name hides `pack` from the group's help, though it can still be run.
    pack->group("");  // hidden
    pack->add_option("DIRECTORY", opts->directory, "Directory containing all firmware files")
        ->required()
        ->check(CLI::ExistingDirectory);
    pack->add_option("-v,--version", opts->version, "Version string for the package")->required();
    pack->add_option("-r,--robots", opts->robots, "Comma-separated list of supported robot models (default: zelto-1)");
    pack->add_option("-m,--hw-version", opts->minimal_hardware_version,
                     "Minimal hardware version required (default: 1)");
    pack->add_option("-o,--output", opts->output, "Output directory for the .morvane file (default: current directory)");
    // The callback is wrapped by require_admin before CLI11 stores it.
    pack->callback(require_admin([opts] { pack_firmware(*opts); }));
}

// ---- inspect ----

void inspect_package_contents(const std::string& package_arg) {
    run_command("Error: ", [&] {
        const fs::path package = tidy_path(package_arg);
        // Only the extension is checked here. Whether the file is really a package is decided by
        // list_contents below.
        if (path_extension(package) != FirmwarePackage::PACKAGE_EXTENSION)
            fail("Error: File must have .morvane extension");
        std::optional<json> summary = FirmwarePackage::list_contents(package);
        if (!summary) fail("Error: Failed to read package");
        const PackageFacts facts = package_facts(*summary);

        echo("\nPackage: " + printable_text(last_component(package)));
        echo("Version: " + printable_text(facts.version));
        echo("Created: " + printable_text(facts.created_at));
        echo("Minimal Hardware Version: " + printable_text(facts.minimal_hardware_version));
        // The robots line is printed only when the package lists at least one robot.
        if (!facts.supported_robots.empty()) echo("Supported robots: " + shown_robots(facts.supported_robots));
        echo(fmt::format("Total size: {:.1f} MB", facts.total_mb));
        echo(fmt::format("Contains: {} firmware files", facts.content_types.size()));
    });
}

void set_inspect_command(CLI::App& group) {
    auto package = std::make_shared<std::string>();
    CLI::App* inspect = group.add_subcommand("inspect");
    inspect->add_option("PACKAGE", *package, "Path to .morvane package file")->required()->check(CLI::ExistingPath);
    inspect->callback([package] { inspect_package_contents(*package); });
}

// ---- list, download, upload ----



// ---- shared by the release commands ------------------------------------

constexpr const char* READ_TOKEN_HELP =
    "GitHub token for API access (optional, reduces rate limits); "
    "prefer the GITHUB_TOKEN variable, which stays out of the process list";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Acts only on messages containing "rate limit". It prints the message as it stands and exits with
// status 1. For any other message it returns, so the caller carries on with its own handling.
void report_rate_limit(const ValueError& e) {
    if (contains(e.what(), "rate limit")) {
        // The program's own lines; the server's value in them is on its line.
        term::echo_err(e.what());
        throw ExitRequest{1};
    }
}

// Any failure that is not a value error: logged, then one "Error: " line.
[[noreturn]] void report_failure(std::string_view doing, const std::exception& e) {
    // Logs the failure with what was being done, then ends the run with a plain "Error:" line.
    log::error("Failed to {}: {}", doing, term::escape(error_text(e)));
    fail(fmt::format("Error: {}", error_text(e)));
}

// The line that names a finished download: its version (none for the
// latest) and the file it went to.
void echo_downloaded(const std::optional<std::string>& version, const std::string& path) {
    if (version)
        echo(fmt::format("✓ Firmware v{} downloaded to: {}", printable_text(*version), printable_text(path)));
    else
        echo("✓ Latest firmware downloaded to: " + printable_text(path));
}

// Treats an empty string like no value, so an empty token is never passed to the client. "" gives
// nullopt, and "abc" stays "abc".
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

// ---- update ------------------------------------------------------------

const ReleasePickerText UPDATE_PICKER{
    .action = "update",
    .cancel_line = "Update cancelled",
    .build_label = "Build: ",
    .upload_label = "Upload: ",
    .label_empty_upload_time = false,
    .show_robots = true,
    .changelog_cut = 60,
};

struct UpdateOptions {
    std::optional<std::string> firmware_path;
    std::optional<std::string> version;
    bool latest = false;
    std::optional<std::string> github_token;
};

// Unpacks the package and installs it. However the installation ends, the
// extraction directory is removed and then `afterwards` runs.
void install_package(const fs::path& package_path, const std::function<void()>& afterwards = {}) {
    log::info("Detected firmware package: {}", term::escape(package_path.string()));
    echo("Detected firmware package. Extracting and installing contents...");
    // When extraction fails the run ends here, before the cleanup object exists, so there is no
    // directory to remove.
    std::optional<ExtractedPackage> extracted = FirmwarePackage::extract_package(package_path);
    if (!extracted) fail("✗ Failed to extract firmware package");
    // A local type whose destructor does the cleanup, so removal and `afterwards` also run when
    // `fail` or the update throws. Removal errors go into `ec`, and exceptions from `then` are
    // swallowed because a destructor that throws during unwinding would terminate the program.
    // Both references point at objects declared earlier, which outlive `clean_up`.
    struct Afterwards {
        const fs::path& directory;
        const std::function<void()>& then;
        ~Afterwards() {
            std::error_code ec;
            fs::remove_all(directory, ec);
            try {
                if (then) then();
            } catch (const std::exception&) {
            }
        }
    } clean_up{extracted->directory, afterwards};
    // The robot is not touched for a package that inspect would refuse or
    // that holds nothing to install.
    try {
        // A manifest error becomes a single "Error:" line, and `_perform_package_update` is then
        // never reached.
        validate_installable_manifest(extracted->manifest);
    } catch (const ValueError& e) {
        fail(fmt::format("Error: {}", error_text(e)));
    }
    _perform_package_update(extracted->manifest, extracted->directory);
}

void update_soc_executable(const fs::path& resolved) {
    log::info("Detected SOC firmware update: {}", term::escape(resolved.string()));
    SOCUpdater updater;
    // A false return from the updater ends the command with a failure line. The success line
    // prints only after a true result.
    if (!updater.update_soc_firmware(resolved)) fail("✗ SOC firmware update failed");
    echo("✓ SOC firmware update completed successfully");
}

void update_mcu_image(const fs::path& resolved) {
    log::info("Detected MCU firmware update: {}", term::escape(resolved.string()));
    // The robot name is checked before a Zenoh session is opened.
    check_robot_name();
    const McuBoardType board = _validate_mcu_firmware_filename(resolved.filename().string());
    echo(fmt::format("Updating {} firmware...", to_string(board)));
    try {
        // The session opened by `scope` stays open through the flash and the one-second pause, and
        // closes when the try block ends.
        ZenohSessionContext scope;
        zenoh::Session& session = scope.enter();
        std::string bytes;
        try {
            // Errors reading the image file become one "Error:" line naming the cause.
            bytes = read_mcu_image(resolved);
        } catch (const std::exception& e) {
            fail(fmt::format("Error: {}", error_text(e)));
        }
        // The image bytes are viewed as unsigned bytes over the string's own buffer, which stays
        // alive until the call returns.
        update_mcu_firmware(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), board,
                            session);
        sleep_seconds(1.0);
        echo(fmt::format("✓ {} firmware update completed successfully", to_string(board)));
    } catch (const ExitRequest&) {
        echo_err(fmt::format("✗ {} firmware update failed", to_string(board)));
        throw;
    }
}

void update_from_file(const std::string& firmware_path) {
    // Existence is checked first because fs::canonical throws on a missing path.
    if (!fs::exists(firmware_path)) fail("Error: Firmware file does not exist: " + firmware_path);
    const fs::path resolved = fs::canonical(firmware_path);
    const std::string filename = resolved.filename().string();
    // The kind is chosen in a fixed order: package extension, then the exact name "robot-server",
    // then an "upgrade" prefix. So "upgrade_x.morvane" is installed as a package, and
    // "upgrade_mcu.bin" as an MCU image.
    if (path_extension(resolved) == FirmwarePackage::PACKAGE_EXTENSION) return install_package(resolved);
    if (filename == "robot-server") return update_soc_executable(resolved);
    if (filename.starts_with("upgrade")) return update_mcu_image(resolved);
    fail("Error: Unrecognized firmware file format. Expected: *.morvane for firmware packages");
}

// The update downloads into its own cache, never through what is there.
constexpr auto CACHED = FirmwareClient::Target::programs_cache;

// The package file of the release the options name, or of the one the
// operator picks; none when there is nothing to install.
std::optional<std::string> download_for_update(FirmwareClient& client, const UpdateOptions& opts,
                                               const fs::path& cache) {
    // `--latest` is tested first, so it wins when `--version` is also given. An empty `--version`
    // counts as not given.
    if (opts.latest) {
        _show_firmware_source_info("Downloading latest firmware");
        std::string path = client.download_firmware(std::nullopt, cache, true, CACHED);
        echo_downloaded(std::nullopt, path);
        return path;
    }
    if (opts.version && !opts.version->empty()) {
        _show_firmware_source_info("Downloading firmware v" + *opts.version);
        std::string path = client.download_firmware(*opts.version, cache, false, CACHED);
        echo_downloaded(*opts.version, path);
        return path;
    }
    _show_firmware_source_info("Fetching available firmware");
    // Without either option, the operator picks from the listed releases. An empty list or no
    // choice gives nullopt, meaning there is nothing to install.
    const auto firmwares = client.list_firmwares();
    if (firmwares.empty()) {
        echo("No firmware versions found");
        return std::nullopt;
    }
    auto chosen = pick_release(firmwares, UPDATE_PICKER);
    if (!chosen) return std::nullopt;
    echo(fmt::format("📥 Downloading firmware v{}...", printable_text(chosen->version)));
    std::string path;
    try {
        path = client.download_firmware(chosen->version, cache, false, CACHED);
    } catch (const ValueError&) {
        cancel_pick(UPDATE_PICKER);
    }
    echo_downloaded(chosen->version, path);
    return path;
}

void update_online(const UpdateOptions& opts) {
    try {
        const fs::path cache = firmware_cache_dir();
        // The cache directory is prepared before the client is made or any download starts.
        prepare_firmware_cache_dir(cache);
        // An empty token, from the option or from GITHUB_TOKEN, counts as none.
        FirmwareClient client(non_empty(opts.github_token));
        std::optional<std::string> downloaded = download_for_update(client, opts, cache);
        if (!downloaded) return;
        echo("🔄 Starting firmware update process...");
        echo("");
        // Only a package is installed from an online download. Any other file type ends the
        // command.
        if (path_extension(*downloaded) != FirmwarePackage::PACKAGE_EXTENSION)
            fail("Error: Downloaded firmware is not a .morvane package");
        // The download stays in the cache whatever the installation does.
        install_package(*downloaded, [&] {
            echo("📁 Firmware cached at: " + printable_text(*downloaded));
            echo("   (Files in " + printable_text(cache.string()) + " will be automatically cleaned up on reboot)");
        });
    } catch (const ValueError& e) {
        report_rate_limit(e);
        if (contains(e.what(), "not found")) fail(fmt::format("Error: {}", e.what()));
        throw;
    } catch (const std::exception& e) {
        report_failure("perform online firmware update", e);
    }
}

void update_firmware(const UpdateOptions& opts) {
    // A given file path takes precedence, and the online path is used only without one.
    if (opts.firmware_path) return update_from_file(*opts.firmware_path);
    update_online(opts);
}

void set_update_command(CLI::App& group) {
    auto opts = std::make_shared<UpdateOptions>();
    CLI::App* update = group.add_subcommand("update");
    // A file given is installed and the two release options are ignored;
    // --latest wins over --version.
    update->add_option("firmware_path", opts->firmware_path,
                       "Path to the firmware file (.morvane package, robot-server, or MCU firmware)");
    update->add_option("--version,-v", opts->version, "Specific firmware version to download and update to");
    update->add_flag("--latest,-l", opts->latest, "Download and update to the latest firmware version");
    // When the option is absent, CLI11 takes the value from the GITHUB_TOKEN environment variable.
    update->add_option("--github-token,-t", opts->github_token, READ_TOKEN_HELP)->envname("GITHUB_TOKEN");
    update->callback([opts] { update_firmware(*opts); });
}

// ---- info --------------------------------------------------------------

void get_version_info() {
    // The robot name is checked before a Zenoh session is opened for the version query.
    check_robot_name();
    ZenohSessionContext scope;
    zenoh::Session& session = scope.enter();
    print_version_table(get_firmware_version(session));
}

void set_info_command(CLI::App& group) { group.add_subcommand("info")->callback(get_version_info); }

// ---- list --------------------------------------------------------------

void print_release_block(const FirmwareInfo& info) {
    echo("");
    // Each line is one row, whatever the release server put in its texts.
    using term::echo_row;
    echo_row("Version: " + info.version);
    bool build_time_shown = false;
    // The package's own created_at, when it is a non-empty string, is shown as Build Time.
    // Otherwise the upload time is shown, and a missing upload time is passed as "".
    if (info.package_info && info.package_info->is_object() && !info.package_info->empty()) {
        const auto& created = info.package_info->value("created_at", nlohmann::ordered_json());
        if (created.is_string() && !created.get<std::string>().empty()) {
            echo_row("  Build Time: " + format_timestamp(created.get<std::string>()));
            build_time_shown = true;
        }
    }
    if (!build_time_shown) echo_row("  Upload Time: " + format_timestamp(info.upload_time.value_or("")));
    if (info.metadata && info.metadata->is_object() && !info.metadata->empty()) {
        const auto& metadata = *info.metadata;
        auto robots = metadata.value("supported_robots", nlohmann::ordered_json::array());
        if (robots.is_array() && !robots.empty())
            echo_row("  Supported Robots: " + shown_robots(robots.get<std::vector<std::string>>()));
        auto build_info = metadata.value("build_info", nlohmann::ordered_json::object());
        // The loop stops when build_info is not an object, since nlohmann's value() throws on a
        // non-object. Empty or non-string entries are skipped.
        for (const auto& [key, label] : {std::pair{"builder", "  Builder: "}, std::pair{"build_host", "  Build Host: "}}) {
            if (!build_info.is_object()) break;
            auto value = build_info.value(key, nlohmann::ordered_json());
            if (value.is_string() && !value.get<std::string>().empty()) echo_row(label + printable_text(value.get<std::string>()));
        }
    }
    echo_row("  Filename: " + info.filename);
    // A size of zero prints no Size line.
    if (info.size) echo_row(fmt::format("  Size: {} MB", term::format_mb(info.size)));
    // The changelog is cut to 100 characters and printed on one row.
    if (info.changelog && !info.changelog->empty()) echo_row("  Changelog: " + cut_characters(*info.changelog, 100));
}

void list_firmwares(const std::optional<std::string>& github_token, int limit) {
    try {
        FirmwareClient client(non_empty(github_token));
        _show_firmware_source_info();
        const auto firmwares = client.list_firmwares();
        if (firmwares.empty()) {
            echo("No firmware versions found");
            return;
        }
        // The limit is kept to 1..50 by the option's range check, so the cast is never negative.
        // With 23 releases and limit 10, this prints 10 blocks, "... and 13 more versions" and
        // "Use --limit 23".
        const std::size_t shown = std::min(firmwares.size(), static_cast<std::size_t>(limit));
        echo(fmt::format("Found {} firmware versions (showing {}):", firmwares.size(), shown));
        for (std::size_t i = 0; i < shown; ++i) print_release_block(firmwares[i]);
        if (firmwares.size() > shown) {
            echo("");
            echo(fmt::format("... and {} more versions", firmwares.size() - shown));
            echo(fmt::format("Use --limit {} to see all versions", firmwares.size()));
        }
    } catch (const ValueError& e) {
        report_rate_limit(e);
        throw;
    } catch (const std::exception& e) {
        report_failure("list firmwares", e);
    }
}

void add_list_command(CLI::App& group) {
    struct Options {
        std::optional<std::string> github_token;
        // Ten releases are shown by default.
        int limit = 10;
    };
    auto opts = std::make_shared<Options>();
    CLI::App* list = group.add_subcommand("list");
    list->add_option("--github-token,-t", opts->github_token, READ_TOKEN_HELP)->envname("GITHUB_TOKEN");
    list->add_option("--limit,-l", opts->limit, "Maximum number of firmware versions to display")
        ->check(CLI::Range(1, 50))
        ->capture_default_str();
    list->callback([opts] { list_firmwares(opts->github_token, opts->limit); });
}

// ---- download ----------------------------------------------------------

const ReleasePickerText DOWNLOAD_PICKER{
    .action = "download",
    .cancel_line = "Download cancelled",
    .build_label = "Created: ",
    .upload_label = "Upload: ",
    .label_empty_upload_time = true,
    .show_robots = false,
    .changelog_cut = 80,
};

struct DownloadOptions {
    std::optional<std::string> version;
    bool latest = false;
    std::optional<std::string> output;
    std::optional<std::string> github_token;
};

void download_firmware(const DownloadOptions& opts) {
    std::optional<std::filesystem::path> output;
    if (opts.output) {
        output = *opts.output;
        keep_lines_out_of(*output);
    }
    try {
        FirmwareClient client(non_empty(opts.github_token));
        // Same choice order as update: latest, then a non-empty version, then an interactive pick.
        // The result is written to `output`, or to the client's default place when none is given.
        if (opts.latest) {
            _show_firmware_source_info("Fetching latest firmware");
            std::string path = client.download_firmware(std::nullopt, output, true);
            echo_downloaded(std::nullopt, path);
        } else if (opts.version && !opts.version->empty()) {
            _show_firmware_source_info("Fetching firmware v" + *opts.version);
            std::string path = client.download_firmware(*opts.version, output);
            echo_downloaded(*opts.version, path);
        } else {
            _show_firmware_source_info();
            const auto firmwares = client.list_firmwares();
            if (firmwares.empty()) {
                echo("No firmware versions found");
                return;
            }
            auto chosen = pick_release(firmwares, DOWNLOAD_PICKER);
            if (!chosen) return;
            try {
                std::string path = client.download_firmware(chosen->version, output);
                echo_downloaded(chosen->version, path);
            } catch (const ValueError&) {
                cancel_pick(DOWNLOAD_PICKER);
            }
        }
    } catch (const ValueError& e) {
        report_rate_limit(e);
        if (contains(e.what(), "not found")) fail(fmt::format("Error: {}", e.what()));
        throw;
    } catch (const std::exception& e) {
        report_failure("download firmware", e);
    }
}

void add_download_command(CLI::App& group) {
    auto opts = std::make_shared<DownloadOptions>();
    CLI::App* download = group.add_subcommand("download");
    download->add_option("--version,-v", opts->version, "Specific firmware version to download");
    download->add_flag("--latest,-l", opts->latest, "Download the latest firmware version");
    download->add_option("--output,-o", opts->output,
                         "Output file path or directory (defaults to current directory with original filename)");
    download->add_option("--github-token,-t", opts->github_token, READ_TOKEN_HELP)->envname("GITHUB_TOKEN");
    download->callback([opts] { download_firmware(*opts); });
}

// ---- upload ------------------------------------------------------------

struct UploadOptions {
    std::string firmware_file;
    std::optional<std::string> changelog;
    std::optional<std::string> github_token;
    bool dry_run = false;
};

void publish(const UploadOptions& opts, const std::string& version, const std::string& changelog,
             const std::string& created_at, const std::vector<std::string>& robots,
             const std::vector<std::string>& content_types) {
    try {
        // The token is used as given here. upload_firmware has already emptied it of "" and
        // refused to go on without one.
        FirmwareClient client(opts.github_token);
        echo("🌐 Connecting to GitHub API...");
        echo(fmt::format("📤 Uploading firmware v{}...", printable_text(version)));
        std::string release_url =
            client.upload_firmware(opts.firmware_file, version, changelog, created_at, robots, content_types);
        echo(fmt::format("✅ Firmware v{} uploaded successfully!", printable_text(version)));
        echo("📦 Release URL: " + printable_text(release_url));
    } catch (const http::StatusError& e) {
        // 401 and 403 get their own explanations. Any other HTTP status is shown with the response
        // body.
        if (e.status() == 401) fail("Error: Invalid GitHub token");
        if (e.status() == 403) fail("Error: Insufficient permissions. Token needs 'Contents: Write' permission");
        fail(fmt::format("Error: HTTP {} - {}", e.status(), e.response().body));
    } catch (const std::exception& e) {
        report_failure("upload firmware", e);
    }
}

// `opts` is taken by value because the token is normalised in place below.
void upload_firmware(UploadOptions opts) {
    const std::filesystem::path file = opts.firmware_file;
    if (path_extension(file) != PACKAGE_EXTENSION) fail("Error: File must have .morvane extension");
    echo("📦 Inspecting firmware package...");
    const auto summary = FirmwarePackage::list_contents(file);
    if (!summary) fail("Error: Failed to read package metadata");
    const PackageFacts facts = package_facts(*summary);
    const std::string& version = facts.version;

    echo("📋 Package Information:");
    echo("   File: " + printable_text(file.filename().string()));
    echo("   Version: " + printable_text(version));
    echo("   Created: " + printable_text(facts.created_at));
    // The size shown is read from the file system, not from the package summary.
    echo(fmt::format("   Size: {} MB", term::format_mb(std::filesystem::file_size(file))));
    if (!facts.supported_robots.empty()) echo("   Supported robots: " + shown_robots(facts.supported_robots));
    echo("");

    std::string changelog = opts.changelog.value_or("");
    // An absent or empty changelog is replaced. Version 1.2.0 gives "Firmware release v1.2.0.".
    if (changelog.empty()) {
        changelog = fmt::format("Firmware release v{}.", version);
        echo("📝 Auto-generated changelog: " + printable_text(changelog));
        echo("");
    }
    // A dry run returns before the token check, so it works without a token.
    if (opts.dry_run) {
        echo("🔍 DRY RUN - Would upload:");
        echo("   Asset: " + printable_text(file.filename().string()));
        echo("");
        echo("To actually upload, remove --dry-run flag");
        return;
    }
    opts.github_token = non_empty(opts.github_token);
    if (!opts.github_token) {
        term::echo_err("Error: GitHub token is required for upload");
        fail("Set GITHUB_TOKEN environment variable or use --github-token option");
    }
    echo("⚠️  This will create a public release on GitHub!");
    // false is passed as the default answer, and any refusal cancels with a normal exit.
    if (!prompt::confirm(fmt::format("Upload firmware v{} to GitHub releases?", printable_text(version)), false)) {
        echo("Upload cancelled");
        return;
    }
    publish(opts, version, changelog, facts.created_at, facts.supported_robots, facts.content_types);
}

void add_upload_command(CLI::App& group) {
    auto opts = std::make_shared<UploadOptions>();
    CLI::App* upload = group.add_subcommand("upload");
    upload->group("");  // hidden from the group's help
    upload->add_option("FIRMWARE_FILE", opts->firmware_file, "Path to firmware file (.morvane package) to upload")
        ->required()
        ->check(CLI::ExistingFile);
    upload->add_option("--changelog,-c", opts->changelog,
                       "Changelog/release notes for this version (optional, will use package metadata if available)");
    upload->add_option("--github-token,-t", opts->github_token,
                       "GitHub token for API access (required for upload); prefer the GITHUB_TOKEN variable, "
                       "which stays out of the process list")
        ->envname("GITHUB_TOKEN");
    upload->add_flag("--dry-run", opts->dry_run, "Show what would be uploaded without actually uploading");
    // The callback is wrapped by require_admin before CLI11 stores it.
    upload->callback(require_admin([opts] { upload_firmware(*opts); }));
}

}  // namespace

// One registration function per command, called in the order the group
// lists its commands: update, info, pack, inspect, list, download, upload.
void set_firmware_commands(CLI::App& group) {
    set_update_command(group);
    set_info_command(group);
    set_pack_command(group);
    set_inspect_command(group);
    add_list_command(group);
    add_download_command(group);
    add_upload_command(group);
}

}  // namespace rovial::cli
