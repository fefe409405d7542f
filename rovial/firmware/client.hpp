#pragma once

// The client of the firmware release repository: one repository's releases
// on the GitHub REST API, which carry firmware packages and their metadata
// files.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovial/firmware/http.hpp"

namespace rovial {

// Where the releases live; the installation settings file may override
// each value (`github_api_base`, `github_repo_owner`, `github_repo_name`).
struct ReleaseRepository {
    static constexpr const char* DEFAULT_API_BASE = "https://api.github.com/";
    static constexpr const char* DEFAULT_OWNER = "morvane";
    static constexpr const char* DEFAULT_NAME = "firmware";

    std::string api_base = DEFAULT_API_BASE;  // ends in "/"
    std::string owner = DEFAULT_OWNER;
    std::string name = DEFAULT_NAME;

    static ReleaseRepository from_settings();
};

inline constexpr const char* GITHUB_TOKEN_SETTINGS_URL = "https://github.com/settings/tokens";
// GitHub gives its fine-grained personal access tokens this prefix.
inline constexpr std::string_view FINE_GRAINED_TOKEN_PREFIX = "github_pat_";
inline constexpr const char* PACKAGE_EXTENSION = ".morvane";
inline constexpr const char* METADATA_ASSET_PREFIX = "metadata_";
// Where `update` keeps downloaded packages: root's directory; every other
// user has one of its own beside it ("-" and the user id), so one user's
// directory never blocks another's.
inline const std::filesystem::path FIRMWARE_CACHE_DIR = "/tmp/rovial-firmware";
std::filesystem::path firmware_cache_dir(uid_t uid);
// The one of the running user (its effective id).
std::filesystem::path firmware_cache_dir();

// One release that carries a package file (`firmware_info`).
struct FirmwareInfo {
    std::string version;
    std::optional<std::string> changelog;    // none for a null body
    std::optional<std::string> upload_time;  // none for a null time
    std::string filename;
    std::string download_url;
    std::uint64_t size = 0;  // declared_size, 0 when none
    // The package asset's byte count when the API gives a whole number in
    // range; a download must deliver exactly that many bytes.
    std::optional<std::uint64_t> declared_size;
    // Both set only when the metadata file was read; package_info may hold
    // null when the file lacks it.
    std::optional<nlohmann::json> package_info;
    std::optional<nlohmann::json> metadata;
    // Lower-case hex SHA-256 of the package as the API reports it, if it does.
    std::optional<std::string> asset_sha256;
    // The one the release metadata records, when it records it for this
    // package asset.
    std::optional<std::string> metadata_sha256;

    nlohmann::ordered_json to_json() const;
};

// The authorization header value for `token`: "Bearer " for fine-grained
// tokens, "token " for every other kind.
std::string authorization_value(std::string_view token);

// The operator's text for a rate-limit refusal with these header values;
// `now` is the current Unix time in seconds.
std::string rate_limit_message(std::optional<std::string> remaining, std::optional<std::string> reset,
                               std::int64_t now);

// "2024-05-01T12:34:56Z" -> "2024-05-01 12:34", in the time's own offset.
// Text without a capital "T" comes back unchanged; text with one that is no
// ISO 8601 time throws ValueError.
std::string format_timestamp(std::string_view timestamp);

// The local file name for an asset name: its last path component. Throws
// ValueError for a name that gives none ("", ".", "..") or holds a control
// character.
std::string asset_file_name(std::string_view name);

// Creates the firmware cache directory (mode 0700) or checks that the one
// found is a real directory of the running user that no one else may write.
// Throws RuntimeError.
void prepare_firmware_cache_dir(const std::filesystem::path& dir = firmware_cache_dir());

// The package asset that release metadata vouches for.
struct PackageDigest {
    std::string asset;   // the asset's name in the release
    std::string sha256;  // lower-case hex
};

class FirmwareClient {
public:
    // Each phase of a request (connecting, each wait for data) may take
    // `timeout`, unless the request sets its own.
    static constexpr std::chrono::seconds DEFAULT_TIMEOUT{30};

    explicit FirmwareClient(std::optional<std::string> github_token = std::nullopt,
                            ReleaseRepository repository = ReleaseRepository::from_settings(),
                            std::chrono::seconds timeout = DEFAULT_TIMEOUT);
    ~FirmwareClient();
    FirmwareClient(const FirmwareClient&) = delete;
    FirmwareClient& operator=(const FirmwareClient&) = delete;

    void close();

    // All releases that carry a package, newest first (first page only).
    std::vector<FirmwareInfo> list_firmwares();
    // The release tagged "v" + version; none (after a warning) when missing.
    std::optional<FirmwareInfo> get_firmware_info(const std::string& version);
    std::optional<FirmwareInfo> get_latest_firmware_info();

    // Saves the package of the latest release (use_latest, or no version) or
    // of `version` at `output_path` (inside it when it is a directory; the
    // asset's name in the working directory when none) and returns the path.
    // The file appears under its name only when complete and checked. The
    // operator's output is written where it points (OutputFile); the
    // program's cache holds files of its own.
    enum class Target { operators_output, programs_cache };
    std::string download_firmware(std::optional<std::string> version = std::nullopt,
                                  std::optional<std::filesystem::path> output_path = std::nullopt,
                                  bool use_latest = false, Target kind = Target::operators_output);

    // The metadata document (`release_metadata`). `package_content_types`
    // are the image types of the package's contents, in manifest order;
    // `package`, when given, is recorded as the asset name and digest.
    nlohmann::ordered_json create_metadata(const std::string& version, const std::string& created_at,
                                           const std::vector<std::string>& supported_robots = {},
                                           const std::vector<std::string>& package_content_types = {},
                                           const std::optional<PackageDigest>& package = std::nullopt) const;

    // Creates (or reuses) the release v<version>, attaches the package
    // (streamed from its file) and its metadata file, replacing a metadata
    // file of that version left by an earlier upload, and returns the
    // release's web page address.
    std::string upload_firmware(const std::filesystem::path& firmware_path, const std::string& version,
                                const std::string& changelog, const std::string& created_at,
                                const std::vector<std::string>& supported_robots = {},
                                const std::vector<std::string>& package_content_types = {});

    // Builds a record from one release object of the API; none when the
    // release carries no package. Fetches the metadata file when there is one.
    std::optional<FirmwareInfo> _get_firmware_info_from_release(const nlohmann::ordered_json& release);

private:
    http::Response _make_github_request(const std::string& endpoint);
    [[noreturn]] void _handle_rate_limit_error(const http::Response& response);
    http::Headers auth_headers() const;
    std::string repo_url(std::string_view endpoint) const;

    std::optional<std::string> github_token_;
    ReleaseRepository repository_;
    http::Client client_;
};

}  // namespace rovial
