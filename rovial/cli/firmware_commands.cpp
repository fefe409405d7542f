#include "rovial/cli/firmware_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <optional>
#include <string>

#include "rovial/cert/admin_auth.hpp"
#include "rovial/cert/settings.hpp"
#include "rovial/cli/command.hpp"
#include "rovial/cli/release_picker.hpp"
#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/errors.hpp"
#include "rovial/firmware/client.hpp"

namespace rovial::cli {

namespace {

using term::echo;

// ---- shared by the release commands ------------------------------------

constexpr const char* READ_TOKEN_HELP =
    "GitHub token for API access (optional, reduces rate limits); "
    "prefer the GITHUB_TOKEN variable, which stays out of the process list";

// The firmware source banner. (The group frame has its own; one of the two
// goes when both are merged.)
void show_firmware_source_info(std::string_view action = "Fetching firmware information") {
    const auto& settings = InstallationSettings::get();
    const ReleaseRepository repo = ReleaseRepository::from_settings();
    echo(fmt::format("🌐 {} from Morvane firmware repository...", action));
    echo(fmt::format("   Source: {}", settings.value("firmware_site_url").value_or("https://firmware.morvane.com")));
    echo(fmt::format("   Repository: {}", settings.value("firmware_repository_url")
                                              .value_or(fmt::format("https://github.com/{}/{}", repo.owner, repo.name))));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The rate-limit advice is printed alone; every other value error is left
// to the caller.
void report_rate_limit(const ValueError& e) {
    if (contains(e.what(), "rate limit")) {
        term::echo_err(e.what());
        throw ExitRequest{1};
    }
}

// Any failure that is not a value error: logged, then one "Error: " line.
[[noreturn]] void report_failure(std::string_view doing, const std::exception& e) {
    log::error("Failed to {}: {}", doing, term::escape(e.what()));
    fail(fmt::format("Error: {}", e.what()));
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

// ---- list --------------------------------------------------------------

void print_release_block(const FirmwareInfo& info) {
    echo("");
    echo("Version: " + info.version);
    bool build_time_shown = false;
    if (info.package_info && info.package_info->is_object() && !info.package_info->empty()) {
        const auto& created = info.package_info->value("created_at", nlohmann::ordered_json());
        if (created.is_string() && !created.get<std::string>().empty()) {
            echo("  Build Time: " + format_timestamp(created.get<std::string>()));
            build_time_shown = true;
        }
    }
    if (!build_time_shown) echo("  Upload Time: " + format_timestamp(info.upload_time.value_or("")));
    if (info.metadata && info.metadata->is_object() && !info.metadata->empty()) {
        const auto& metadata = *info.metadata;
        auto robots = metadata.value("supported_robots", nlohmann::ordered_json::array());
        if (robots.is_array() && !robots.empty())
            echo(fmt::format("  Supported Robots: {}", fmt::join(robots.get<std::vector<std::string>>(), ", ")));
        auto build_info = metadata.value("build_info", nlohmann::ordered_json::object());
        for (const auto& [key, label] : {std::pair{"builder", "  Builder: "}, std::pair{"build_host", "  Build Host: "}}) {
            if (!build_info.is_object()) break;
            auto value = build_info.value(key, nlohmann::ordered_json());
            if (value.is_string() && !value.get<std::string>().empty()) echo(label + value.get<std::string>());
        }
    }
    echo("  Filename: " + info.filename);
    if (info.size) echo(fmt::format("  Size: {} MB", term::format_mb(info.size)));
    if (info.changelog && !info.changelog->empty()) echo("  Changelog: " + cut_characters(*info.changelog, 100));
}

void list_firmwares(const std::optional<std::string>& github_token, int limit) {
    try {
        FirmwareClient client(non_empty(github_token));
        show_firmware_source_info();
        const auto firmwares = client.list_firmwares();
        if (firmwares.empty()) {
            echo("No firmware versions found");
            return;
        }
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
    if (opts.output) output = *opts.output;
    try {
        FirmwareClient client(non_empty(opts.github_token));
        if (opts.latest) {
            show_firmware_source_info("Fetching latest firmware");
            std::string path = client.download_firmware(std::nullopt, output, true);
            echo("✓ Latest firmware downloaded to: " + path);
        } else if (opts.version && !opts.version->empty()) {
            show_firmware_source_info("Fetching firmware v" + *opts.version);
            std::string path = client.download_firmware(*opts.version, output);
            echo(fmt::format("✓ Firmware v{} downloaded to: {}", *opts.version, path));
        } else {
            show_firmware_source_info();
            const auto firmwares = client.list_firmwares();
            if (firmwares.empty()) {
                echo("No firmware versions found");
                return;
            }
            auto chosen = pick_release(firmwares, DOWNLOAD_PICKER);
            if (!chosen) return;
            try {
                std::string path = client.download_firmware(chosen->version, output);
                echo(fmt::format("✓ Firmware v{} downloaded to: {}", chosen->version, path));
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

// The name's extension is the text from its last "." on, unless that dot
// is the name's first or last character.
bool has_package_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
    return name.substr(dot) == PACKAGE_EXTENSION;
}

void publish(const UploadOptions& opts, const std::string& version, const std::string& changelog,
             const std::string& created_at, const std::vector<std::string>& robots,
             const std::vector<std::string>& content_types) {
    try {
        FirmwareClient client(opts.github_token);
        echo("🌐 Connecting to GitHub API...");
        echo(fmt::format("📤 Uploading firmware v{}...", version));
        std::string release_url =
            client.upload_firmware(opts.firmware_file, version, changelog, created_at, robots, content_types);
        echo(fmt::format("✅ Firmware v{} uploaded successfully!", version));
        echo("📦 Release URL: " + release_url);
    } catch (const http::StatusError& e) {
        if (e.status() == 401) fail("Error: Invalid GitHub token");
        if (e.status() == 403) fail("Error: Insufficient permissions. Token needs 'Contents: Write' permission");
        fail(fmt::format("Error: HTTP {} - {}", e.status(), e.response().body));
    } catch (const std::exception& e) {
        report_failure("upload firmware", e);
    }
}

void upload_firmware(UploadOptions opts, const PackageSummaryReader& read_summary) {
    const std::filesystem::path file = opts.firmware_file;
    if (!has_package_extension(file)) fail("Error: File must have .morvane extension");
    echo("📦 Inspecting firmware package...");
    const auto summary = read_summary(file);
    if (!summary) fail("Error: Failed to read package metadata");

    const std::string version = summary->value("version", "Unknown");
    const std::string created_at = summary->value("created_at", "Unknown");
    std::vector<std::string> robots;
    if (auto it = summary->find("supported_robots"); it != summary->end() && it->is_array())
        robots = it->get<std::vector<std::string>>();
    std::vector<std::string> content_types;
    if (auto it = summary->find("contents"); it != summary->end() && it->is_object())
        for (const auto& item : it->items()) content_types.push_back(item.key());

    echo("📋 Package Information:");
    echo("   File: " + file.filename().string());
    echo("   Version: " + version);
    echo("   Created: " + created_at);
    echo(fmt::format("   Size: {} MB", term::format_mb(std::filesystem::file_size(file))));
    if (!robots.empty()) echo(fmt::format("   Supported robots: {}", fmt::join(robots, ", ")));
    echo("");

    std::string changelog = opts.changelog.value_or("");
    if (changelog.empty()) {
        changelog = fmt::format("Firmware release v{}.", version);
        echo("📝 Auto-generated changelog: " + changelog);
        echo("");
    }
    if (opts.dry_run) {
        echo("🔍 DRY RUN - Would upload:");
        echo("   Asset: " + file.filename().string());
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
    if (!prompt::confirm(fmt::format("Upload firmware v{} to GitHub releases?", version), false)) {
        echo("Upload cancelled");
        return;
    }
    publish(opts, version, changelog, created_at, robots, content_types);
}

}  // namespace

void add_upload_command(CLI::App& group, PackageSummaryReader read_summary) {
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
    upload->callback(require_admin([opts, read_summary] { upload_firmware(*opts, read_summary); }));
}

void set_firmware_commands(CLI::App& group) {
    add_list_command(group);
    add_download_command(group);
}

}  // namespace rovial::cli
