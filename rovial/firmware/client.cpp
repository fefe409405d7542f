/*
 * Lists, looks up, downloads and uploads firmware packages kept as releases of a repository on the
 * GitHub API. FirmwareClient holds the token, the repository and one HTTP client, and every API
 * read goes through _make_github_request, which turns a rate-limit refusal into advice.
 * _get_firmware_info_from_release makes each release into a FirmwareInfo: it picks the package
 * asset, fetches the optional metadata asset, and keeps whichever SHA-256 digest vouches for that
 * package. download_firmware streams into an OutputFile while counting and hashing, and commits it
 * only after the size and digest match. upload_firmware creates or reuses the release, streams the
 * package while hashing it, then replaces the metadata file with one that records that digest.
 */
#include "rovial/firmware/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rovial/cert/settings.hpp"
#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/sys/fd.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/json.hpp"
#include "rovial/sys/sha256.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The API's asset "digest" field reads like "sha256:<hex>"; only that form is used.
constexpr std::string_view SHA256_DIGEST_PREFIX = "sha256:";
// The metadata keys under which uploads record the package's asset name
// and digest. Older uploads recorded the digest alone.
constexpr const char* PACKAGE_ASSET_KEY = "package_asset";
constexpr const char* PACKAGE_SHA256_KEY = "package_sha256";
// Owner may read and write the downloaded file, everyone else may only read it.
constexpr mode_t DOWNLOAD_MODE = 0644;
// A metadata file holds a few short fields; anything larger is no file of ours.
constexpr std::size_t MAX_METADATA_SIZE = std::size_t{1} << 20;

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char cast keeps bytes above 127 valid arguments for tolower; only ASCII letters
    // change.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

ordered_json parse_json(const http::Response& response) { return parse_outside_json(response.body, response.url); }

// A byte count from the API: a whole number from 0 to 2^64 - 1, whatever
// its JSON form (226 or 226.0); none for anything else.
std::optional<std::uint64_t> byte_count(const ordered_json& value) {
    // Unsigned is tested first, because the signed test also holds for non-negative integers; a
    // negative signed count gives none.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto count = value.get<std::int64_t>();
        return count >= 0 ? std::optional<std::uint64_t>(count) : std::nullopt;
    }
    if (value.is_number_float()) {
        // Every whole double below 2^64 converts exactly.
        double count = value.get<double>();
        // 226.0 gives 226, while 226.5 or any value of 2^64 or more gives none.
        if (count >= 0 && count < 18446744073709551616.0 && std::trunc(count) == count)
            return static_cast<std::uint64_t>(count);
    }
    return std::nullopt;
}

// Throws ValueError when a field that the listings read has the wrong
// shape, so that a malformed file is dropped whole instead of failing them.
void check_metadata(const ordered_json& document) {
    // Each field is checked only when present, and package_info may also be null. A file that
    // fails here is not kept at all.
    if (!document.is_object()) throw ValueError("the metadata file is not a JSON object");
    auto is_text_or_absent = [](const ordered_json& object, const char* key) {
        return !object.contains(key) || object.at(key).is_string();
    };
    if (document.contains("package_info")) {
        const auto& package_info = document.at("package_info");
        if (!package_info.is_null() && !package_info.is_object())
            throw ValueError("package_info is not an object");
        if (package_info.is_object() && !is_text_or_absent(package_info, "created_at"))
            throw ValueError("package_info.created_at is not text");
        if (package_info.is_object() && package_info.contains("created_at")) {
            try {
                // A created_at that format_timestamp rejects is rejected now, so showing it later
                // cannot throw; the error is reworded to name the field.
                format_timestamp(package_info.at("created_at").get<std::string>());
            } catch (const ValueError&) {
                throw ValueError("package_info.created_at is no ISO 8601 time");
            }
        }
    }
    if (document.contains("supported_robots")) {
        const auto& robots = document.at("supported_robots");
        // An empty list passes.
        if (!robots.is_array() || !std::all_of(robots.begin(), robots.end(), [](const auto& r) { return r.is_string(); }))
            throw ValueError("supported_robots is not a list of names");
    }
    if (document.contains("build_info")) {
        const auto& build_info = document.at("build_info");
        if (!build_info.is_object() || !is_text_or_absent(build_info, "builder") ||
            !is_text_or_absent(build_info, "build_host"))
            throw ValueError("build_info is not an object of texts");
    }
}

const ordered_json& required(const ordered_json& object, const char* key, std::string_view what) {
    // A present key with a null value is returned as it is; only a non-object or a missing key
    // throws, which stops the caller's whole listing.
    if (!object.is_object() || !object.contains(key))
        throw RuntimeError(fmt::format("The {} from the release API lacks '{}'", what, key));
    return object.at(key);
}

// The text of a field that must be there; a lookup error when it is not.
std::string required_text(const ordered_json& object, const char* key, std::string_view what) {
    const auto& value = required(object, key, what);
    if (!value.is_string())
        throw RuntimeError(fmt::format("The {} from the release API has a '{}' that is not text", what, key));
    return value.get<std::string>();
}

// The text of an optional field of release `tag`: none for null, empty when
// absent. A value of another type is ignored, with a warning.
std::optional<std::string> optional_text(const ordered_json& object, const char* key, std::string_view tag) {
    // Absent gives an empty text but null gives none, so callers can tell "no changelog given"
    // from "changelog is null".
    if (!object.contains(key)) return std::string();
    const auto& value = object.at(key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) {
        log::warning("Release {}: ignoring its '{}', which is not text", term::escape(tag), key);
        return std::nullopt;
    }
    return value.get<std::string>();
}

// How a release whose tag is no text is named in a warning: its JSON text,
// cut short.
std::string tag_label(const ordered_json& tag) {
    // The dump is ASCII-escaped and replaces invalid UTF-8, so the label holds no raw bytes from
    // the server; it is cut to 40 characters plus "...".
    std::string text = tag.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);  // ASCII only
    return text.size() > 40 ? text.substr(0, 40) + "..." : text;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

int number(std::string_view digits) {
    int value = 0;
    // If the parse fails, value stays 0; callers check all_digits first, and at most four digits
    // are read.
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 1900 is not a leap year, 2000 is. month must be 1 to 12, which
    // format_timestamp checks before calling.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// "HH", "HH:MM", "HH:MM:SS" or "HH:MM:SS.f..." (1 to 6 fraction digits);
// false when malformed. `hour` and `minute` get their digits.
bool parse_clock(std::string_view text, std::string& hour, std::string& minute, bool allow_fraction) {
    // Two digits at `at` whose value is at most `max`.
    auto two = [](std::string_view s, std::size_t at, int max) {
        return s.size() >= at + 2 && all_digits(s.substr(at, 2)) && number(s.substr(at, 2)) <= max;
    };
    if (!two(text, 0, 23)) return false;
    hour = std::string(text.substr(0, 2));
    // Only the "HH" form leaves the minute at "00".
    minute = "00";
    if (text.size() == 2) return true;
    if (text[2] != ':' || !two(text, 3, 59)) return false;
    minute = std::string(text.substr(3, 2));
    if (text.size() == 5) return true;
    // Seconds are checked but not returned.
    if (text[5] != ':' || !two(text, 6, 59)) return false;
    if (text.size() == 8) return true;
    auto fraction = text.substr(8);
    // A '.' or ',' plus 1 to 6 digits gives 2 to 7 characters. Without allow_fraction, anything
    // after the seconds fails. "10:30:15.123" gives "10" and "30".
    return allow_fraction && fraction.size() >= 2 && fraction.size() <= 7 && (fraction[0] == '.' || fraction[0] == ',') &&
           all_digits(fraction.substr(1));
}

std::string local_iso_now() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder is negative for times before the epoch, so it is moved back into 0 to 999999.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    if (micros < 0) micros += 1000000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // Local wall-clock time with no zone offset; the fraction is left off when it is exactly zero.
    return micros ? fmt::format("{}.{:06}", text, micros) : std::string(text);
}

}  // namespace

ReleaseRepository ReleaseRepository::from_settings() {
    const auto& settings = InstallationSettings::get();
    ReleaseRepository repo;
    // A setting overrides the default only when set and non-empty.
    if (auto v = settings.value("github_api_base"); v && !v->empty()) repo.api_base = *v;
    if (auto v = settings.value("github_repo_owner"); v && !v->empty()) repo.owner = *v;
    if (auto v = settings.value("github_repo_name"); v && !v->empty()) repo.name = *v;
    // repo_url appends "repos/..." straight after the base, so it must end with '/'.
    if (!repo.api_base.ends_with('/')) repo.api_base += '/';
    return repo;
}

ordered_json FirmwareInfo::to_json() const {
    ordered_json j;
    j["version"] = version;
    // Absent optional fields are written as null, while package_info and metadata are left out
    // when absent.
    j["changelog"] = changelog ? ordered_json(*changelog) : ordered_json(nullptr);
    j["upload_time"] = upload_time ? ordered_json(*upload_time) : ordered_json(nullptr);
    j["filename"] = filename;
    j["download_url"] = download_url;
    j["size"] = size;
    if (package_info) j["package_info"] = *package_info;
    if (metadata) j["metadata"] = *metadata;
    return j;
}

std::string authorization_value(std::string_view token) {
    // Tokens with the fine-grained prefix use the "Bearer" scheme; any other token uses the
    // "token" scheme.
    if (token.starts_with(FINE_GRAINED_TOKEN_PREFIX)) return fmt::format("Bearer {}", token);
    return fmt::format("token {}", token);
}

std::string rate_limit_message(std::optional<std::string> remaining, std::optional<std::string> reset,
                               std::int64_t now) {
    std::string message =
        fmt::format("\u26a0\ufe0f  GitHub API rate limit exceeded! Remaining requests: {}",
                    printable_text(remaining.value_or("0")));
    // A reset time that is no decimal number is left out rather than guessed.
    std::int64_t reset_at = 0;
    // An empty reset header or one with anything after the number is left out of the message.
    if (reset && !reset->empty()) {
        auto [end, ec] = std::from_chars(reset->data(), reset->data() + reset->size(), reset_at);
        if (ec == std::errc() && end == reset->data() + reset->size()) {
            // Whole minutes, rounded down: a reset 150 seconds away reads "~2 minutes". A reset
            // already past reads 0.
            std::int64_t wait = reset_at > now ? (reset_at - now) / 60 : 0;
            message += fmt::format("\nRate limit resets in ~{} minutes", wait);
        }
    }
    message += fmt::format(
        "\n\n\U0001f4a1 To increase your rate limit:\n1. Use a GitHub Personal Access Token with --github-token\n"
        "2. Create token at: {}\n3. Permissions needed: Contents (read), Metadata (read)",
        GITHUB_TOKEN_SETTINGS_URL);
    return message;
}

std::string format_timestamp(std::string_view timestamp) {
    // Text without a 'T', the empty text included, comes back unchanged, so plain dates pass
    // through.
    if (timestamp.empty() || timestamp.find('T') == std::string_view::npos) return std::string(timestamp);
    std::string text;
    // Every 'Z' becomes "+00:00", so a UTC mark parses as an offset.
    for (char c : timestamp) text += c == 'Z' ? std::string("+00:00") : std::string(1, c);
    auto invalid = [&] { return ValueError(fmt::format("Invalid isoformat string: '{}'", text)); };

    std::string_view s = text;
    // The character at index 10 is not checked; any single separator is accepted there.
    if (s.size() < 11 || !all_digits(s.substr(0, 4)) || s[4] != '-' || !all_digits(s.substr(5, 2)) || s[7] != '-' ||
        !all_digits(s.substr(8, 2)))
        throw invalid();
    int year = number(s.substr(0, 4)), month = number(s.substr(5, 2)), day = number(s.substr(8, 2));
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) throw invalid();

    // The first '+' or '-' after the date starts the offset; the offset itself must pass the same
    // clock rules, e.g. "05:30" or "05".
    std::string_view rest = s.substr(11);
    std::string_view clock = rest, offset;
    if (auto sign = rest.find_first_of("+-"); sign != std::string_view::npos) {
        clock = rest.substr(0, sign);
        offset = rest.substr(sign + 1);
    }
    std::string hour, minute, ignored_h, ignored_m;
    if (!parse_clock(clock, hour, minute, true)) throw invalid();
    if (rest.size() != clock.size() && !parse_clock(offset, ignored_h, ignored_m, true)) throw invalid();
    // Keeps the date, hour and minute as written, without converting the zone: "...T08:05:09Z"
    // gives "<date> 08:05".
    return fmt::format("{} {}:{}", s.substr(0, 10), hour, minute);
}

std::string asset_file_name(std::string_view name) {
    // Control characters are refused before the name is used anywhere. Only the text after the
    // last '/' is kept, so "a/b/pkg" gives "pkg", and "dir/", "." or ".." are refused.
    if (first_control_character(name))
        throw ValueError(fmt::format("Refusing the release asset name '{}': it holds control characters",
                                     printable_text(name)));
    auto slash = name.find_last_of('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
        throw ValueError(fmt::format("Refusing the release asset name '{}': it names no file", name));
    return std::string(base);
}

fs::path firmware_cache_dir(uid_t uid) {
    // The root user uses the directory itself; any other user gets a suffix with the uid, such as
    // "-1000".
    if (uid == 0) return FIRMWARE_CACHE_DIR;
    return fs::path(fmt::format("{}-{}", FIRMWARE_CACHE_DIR.string(), uid));
}

fs::path firmware_cache_dir() { return firmware_cache_dir(::geteuid()); }

void prepare_firmware_cache_dir(const fs::path& dir) { ensure_private_directory(dir); }

FirmwareClient::FirmwareClient(std::optional<std::string> github_token, ReleaseRepository repository,
                               std::chrono::seconds timeout)
    : github_token_(std::move(github_token)), repository_(std::move(repository)), client_(timeout) {
    // An empty token counts as none: no Authorization header is sent, and uploads are refused.
    if (github_token_ && github_token_->empty()) github_token_.reset();
}

FirmwareClient::~FirmwareClient() = default;

void FirmwareClient::close() { client_.close(); }

std::string FirmwareClient::repo_url(std::string_view endpoint) const {
    // Owner and name are escaped, but the endpoint is appended as given, so callers escape their
    // own parts, such as a tag.
    return fmt::format("{}repos/{}/{}/{}", repository_.api_base, http::escape(repository_.owner),
                       http::escape(repository_.name), endpoint);
}

http::Headers FirmwareClient::auth_headers() const {
    if (!github_token_) return {};
    return {{"Authorization", authorization_value(*github_token_)}};
}

http::Response FirmwareClient::_make_github_request(const std::string& endpoint) {
    http::Request request;
    request.url = repo_url(endpoint);
    request.headers = auth_headers();
    http::Response response = client_.send(request);
    // Only a 403 whose body mentions "rate limit", in any case, becomes the advice; any other 403
    // fails in raise_for_status.
    if (response.status == 403 && lower(response.body).find("rate limit") != std::string::npos)
        _handle_rate_limit_error(response);
    http::raise_for_status(response);
    return response;
}

void FirmwareClient::_handle_rate_limit_error(const http::Response& response) {
    // Unix seconds, to compare with the X-RateLimit-Reset header.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    throw ValueError(
        rate_limit_message(response.header("X-RateLimit-Remaining"), response.header("X-RateLimit-Reset"), now.count()));
}

// A release that the API gives in a shape the record cannot be made from is
// left out with a warning, and a field of the wrong type that the record
// can go without is ignored with one, so that one such release never fails
// a listing. A field that is missing altogether is a lookup error.
std::optional<FirmwareInfo> FirmwareClient::_get_firmware_info_from_release(const ordered_json& release) {
    // A missing tag_name throws through required and fails the whole listing; a tag of the wrong
    // type only skips this release.
    const auto& tag_value = required(release, "tag_name", "release");
    if (!tag_value.is_string()) {
        log::warning("Leaving out release {}: its 'tag_name' is not text", term::escape(tag_label(tag_value)));
        return std::nullopt;
    }
    const std::string tag = tag_value.get<std::string>();
    FirmwareInfo info;
    // Every leading 'v' is removed: "vv1.2" gives "1.2", and "v" alone gives an empty version.
    info.version = tag.substr(std::min(tag.find_first_not_of('v'), tag.size()));

    const ordered_json* package = nullptr;
    const ordered_json* metadata_asset = nullptr;
    std::size_t package_assets = 0;
    if (release.contains("assets") && release.at("assets").is_array()) {
        for (const auto& asset : release.at("assets")) {
            // An asset without a name throws, which ends the listing; a name of the wrong type
            // only skips that asset.
            const auto& name_value = required(asset, "name", "release asset");
            if (!name_value.is_string()) {
                log::warning("Release {}: ignoring an asset whose 'name' is not text", term::escape(tag));
                continue;
            }
            const std::string& name = name_value.get_ref<const std::string&>();
            // When several assets match, the last one is used; package_assets counts all package
            // assets for the digest rule below.
            if (name.ends_with(PACKAGE_EXTENSION)) {
                package = &asset;
                ++package_assets;
            } else if (name.starts_with(METADATA_ASSET_PREFIX)) {
                metadata_asset = &asset;
            }
        }
    }
    // A release without a package is left out without a warning.
    if (!package) return std::nullopt;

    const auto& download_url = required(*package, "browser_download_url", "package asset");
    if (!download_url.is_string()) {
        log::warning("Leaving out release {}: its package asset's 'browser_download_url' is not text",
                     term::escape(tag));
        return std::nullopt;
    }
    info.changelog = optional_text(release, "body", tag);
    info.upload_time = optional_text(release, "published_at", tag);
    if (info.upload_time) {
        // The commands show it with format_timestamp, which must accept it.
        try {
            format_timestamp(*info.upload_time);
        } catch (const ValueError&) {
            log::warning("Release {}: ignoring its 'published_at', which is no ISO 8601 time", term::escape(tag));
            info.upload_time.reset();
        }
    }
    info.filename = package->at("name").get<std::string>();
    info.download_url = download_url.get<std::string>();
    // A missing or unusable size leaves declared_size empty and shows size 0, and then no size
    // check is made on download.
    if (package->contains("size")) info.declared_size = byte_count(package->at("size"));
    info.size = info.declared_size.value_or(0);
    if (package->contains("digest") && package->at("digest").is_string()) {
        std::string digest = package->at("digest").get<std::string>();
        // The hex digest is lowered so it compares with hex_digest's output whatever its case.
        if (digest.starts_with(SHA256_DIGEST_PREFIX)) info.asset_sha256 = lower(digest.substr(SHA256_DIGEST_PREFIX.size()));
    }

    if (metadata_asset) {
        // Any failure here, a bad URL, a transfer error, invalid JSON or a failed check_metadata,
        // only warns and keeps the release without metadata. A status other than 200 is ignored
        // silently.
        try {
            const auto& url = required(*metadata_asset, "browser_download_url", "metadata asset");
            if (!url.is_string()) throw ValueError("its 'browser_download_url' is not text");
            http::Request request;
            request.url = url.get<std::string>();
            request.follow_redirects = true;
            // Redirects are followed, and the answer is capped at MAX_METADATA_SIZE.
            request.max_answer_size = MAX_METADATA_SIZE;
            http::Response response = client_.send(request);
            if (response.status == 200) {
                ordered_json document = parse_json(response);
                check_metadata(document);
                // package_info becomes null when the file has none.
                info.package_info = document.contains("package_info") ? document.at("package_info") : ordered_json();
                info.metadata = std::move(document);
            }
        } catch (const std::exception& e) {
            log::warning("Failed to fetch metadata for v{}: {}", term::escape(info.version),
                         term::escape(e.what()));
        }
    }
    if (info.metadata && info.metadata->contains(PACKAGE_SHA256_KEY) && info.metadata->at(PACKAGE_SHA256_KEY).is_string()) {
        const auto& metadata = *info.metadata;
        // A digest vouches only for the asset it names; an older file names
        // none, and then it can only be for the release's one package.
        bool for_this_package = metadata.contains(PACKAGE_ASSET_KEY)
                                    ? metadata.at(PACKAGE_ASSET_KEY) == info.filename
                                    : package_assets == 1;
        if (for_this_package) info.metadata_sha256 = lower(metadata.at(PACKAGE_SHA256_KEY).get<std::string>());
    }
    return info;
}

std::vector<FirmwareInfo> FirmwareClient::list_firmwares() {
    // Only the releases returned by this one request are listed.
    ordered_json releases = parse_json(_make_github_request("releases"));
    if (!releases.is_array()) throw ValueError("The release API did not answer a list of releases");
    std::vector<FirmwareInfo> records;
    for (const auto& release : releases)
        if (auto info = _get_firmware_info_from_release(release)) records.push_back(std::move(*info));
    // Text order of the UTC times is time order; a missing time sorts last.
    std::stable_sort(records.begin(), records.end(), [](const FirmwareInfo& a, const FirmwareInfo& b) {
        // Descending: newest first. stable_sort keeps the API order among equal times, and a
        // missing time, read as "", sorts last.
        return a.upload_time.value_or("") > b.upload_time.value_or("");
    });
    return records;
}

std::optional<FirmwareInfo> FirmwareClient::get_firmware_info(const std::string& version) {
    std::string tag = "v" + version;
    http::Response response;
    try {
        // The tag is escaped because repo_url appends the endpoint unescaped.
        response = _make_github_request("releases/tags/" + http::escape(tag));
    } catch (const http::StatusError& e) {
        // Only a 404 means "not found"; any other status error passes on.
        if (e.status() != 404) throw;
        log::warning("Firmware v{} not found", term::escape(version));
        return std::nullopt;
    }
    return _get_firmware_info_from_release(parse_json(response));
}

std::optional<FirmwareInfo> FirmwareClient::get_latest_firmware_info() {
    http::Response response;
    try {
        response = _make_github_request("releases/latest");
    } catch (const http::StatusError& e) {
        if (e.status() != 404) throw;
        log::warning("No firmware releases found");
        return std::nullopt;
    }
    return _get_firmware_info_from_release(parse_json(response));
}

std::string FirmwareClient::download_firmware(std::optional<std::string> version,
                                              std::optional<fs::path> output_path, bool use_latest, Target kind) {
    std::optional<FirmwareInfo> info;
    // A version is looked up only when it is given and use_latest is false; with the latest
    // release, version takes its number for the log line.
    if (use_latest || !version) {
        info = get_latest_firmware_info();
        if (!info) throw ValueError("No firmware available");
        version = info->version;
    } else {
        info = get_firmware_info(*version);
        if (!info) throw ValueError(fmt::format("Firmware version {} not found", *version));
    }
    // The asset name comes from the server: only its last component may
    // name the file, so it cannot point outside the target directory.
    std::string file_name = asset_file_name(info->filename);
    fs::path target = output_path ? *output_path : fs::path(file_name);
    // A path that cannot be looked at (a link loop) is the output's to report.
    std::error_code ec;
    // An existing directory receives the file under its asset name. An error checking the path
    // counts as "not a directory", so the path is used as given.
    if (fs::is_directory(target, ec)) target /= file_name;

    log::info("Downloading firmware v{} from {}", term::escape(*version), term::escape(info->download_url));
    http::Request request;
    request.url = info->download_url;
    request.follow_redirects = true;

    // The digest the file must match: the API's own for the asset, else the
    // one our upload recorded for it in the release metadata.
    std::optional<std::pair<std::string, std::string>> expected;
    // The API's digest is preferred over the metadata's; the first element names the source for
    // the error message.
    if (info->asset_sha256)
        expected.emplace("the release API", *info->asset_sha256);
    else if (info->metadata_sha256)
        expected.emplace("the release metadata", *info->metadata_sha256);
    const std::optional<std::uint64_t> declared_size = info->declared_size;
    std::unique_ptr<term::ProgressBar> progress;
    std::unique_ptr<OutputFile> file;
    // A device or pipe took the bytes as they came: nothing can be undone.
    auto outcome = [&] {
        // The message says what remains after a failure: a device or pipe already got the bytes,
        // while a regular file was not kept.
        return file && file->in_place() ? fmt::format("what was written to {} is not that file", target.string())
                                         : std::string("the file was not kept");
    };
    auto wrong_size = [&](std::string_view received) {
        return RuntimeError(fmt::format("Received {} bytes of {}, but the release API gives its size as {} bytes; {}",
                                        received, file_name, *declared_size, outcome()));
    };

    Sha256 hasher;
    std::uint64_t received = 0;
    // Ctrl+C stops the transfer cleanly, so the temporary file is removed.
    InterruptScope interrupt_scope;
    // The head callback runs once the headers arrive, creating the progress bar and the OutputFile
    // before any body piece is written.
    client_.stream(
        request,
        [&](const http::Response& head) {
            std::uint64_t total = 0;
            if (auto length = head.header("content-length")) {
                auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), total);
                // A content-length that is not a whole decimal number gives a total of 0 for the
                // progress bar.
                if (ec != std::errc() || end != length->data() + length->size()) total = 0;
            }
            progress = std::make_unique<term::ProgressBar>(term::Console::out(), "[green]Downloading " + file_name,
                                                           total, term::ProgressLayout::transfer);
            // Downloads into the programs' cache use the KeptByProgram form of OutputFile.
            file = kind == Target::programs_cache
                       ? std::make_unique<OutputFile>(target, DOWNLOAD_MODE, OutputFile::KeptByProgram{})
                       : std::make_unique<OutputFile>(target, DOWNLOAD_MODE);
        },
        [&](std::string_view piece) {
            // The count is checked before the write, so the piece that overruns the declared size
            // is never written.
            received += piece.size();
            // A server that sends more than the asset holds is stopped there.
            if (declared_size && received > *declared_size) throw wrong_size(fmt::format("more than {}", *declared_size));
            file->write(piece);
            if (expected) hasher.update(piece);
            progress->advance(piece.size());
        });
    if (progress) progress->finish();

    // After the stream ends, a short transfer is caught too.
    if (declared_size && received != *declared_size) throw wrong_size(std::to_string(received));
    if (expected) {
        std::string digest = hasher.hex_digest();
        const auto& [source, sha] = *expected;
        if (sha != digest)
            throw RuntimeError(fmt::format("SHA-256 of the downloaded {} is {}, but {} gives {}; {}", file_name,
                                           digest, source, printable_text(sha), outcome()));
    }
    // The file is committed only after the size and digest checks; any throw before this leaves it
    // uncommitted.
    file->commit();

    log::info("Firmware saved to {}", term::escape(target.string()));
    return target.string();
}

ordered_json FirmwareClient::create_metadata(const std::string& version, const std::string& created_at,
                                             const std::vector<std::string>& supported_robots,
                                             const std::vector<std::string>& package_content_types,
                                             const std::optional<PackageDigest>& package) const {
    ordered_json metadata;
    // The upload time is local wall-clock time with no offset; contents_summary appears only when
    // types are given, and the digest keys only when a package is given.
    metadata["package_info"] = {{"created_at", created_at}, {"version", version}};
    metadata["supported_robots"] = supported_robots;
    metadata["build_info"] = {{"upload_tool", "rovial-cli"}, {"upload_time", local_iso_now()}};
    if (!package_content_types.empty())
        metadata["contents_summary"] = {{"firmware_count", package_content_types.size()},
                                        {"firmware_types", package_content_types}};
    if (package) {
        metadata[PACKAGE_ASSET_KEY] = package->asset;
        metadata[PACKAGE_SHA256_KEY] = package->sha256;
    }
    return metadata;
}

std::string FirmwareClient::upload_firmware(const fs::path& firmware_path, const std::string& version,
                                            const std::string& changelog, const std::string& created_at,
                                            const std::vector<std::string>& supported_robots,
                                            const std::vector<std::string>& package_content_types) {
    // Checked first, so nothing is created without a token.
    if (!github_token_) throw ValueError("GitHub token is required for upload");
    const std::string releases_url = repo_url("releases");
    http::Headers api_headers = auth_headers();
    api_headers.push_back({"Accept", "application/vnd.github.v3+json"});
    api_headers.push_back({"Content-Type", "application/json"});

    ordered_json creation = {{"tag_name", "v" + version},
                             {"name", "Release v" + version},
                             {"body", changelog},
                             {"draft", false},
                             {"prerelease", false}};
    const std::string creation_text = dump_json(creation, "the release");
    http::Request create{"POST", releases_url, api_headers, creation_text, std::chrono::seconds(30)};
    http::Response created = client_.send(create);
    ordered_json release;
    // A 422 on creation is taken to mean the tag exists; that release is fetched by tag, and any
    // status other than 200 fails the upload.
    if (created.status == 422) {
        // The tag exists already: attach the files to that release.
        http::Request lookup{"GET", releases_url + "/tags/" + http::escape("v" + version), api_headers, {},
                             std::chrono::seconds(30)};
        http::Response found = client_.send(lookup);
        if (found.status != 200)
            throw ValueError(fmt::format("Release v{} already exists and cannot be accessed", version));
        release = parse_json(found);
    } else {
        http::raise_for_status(created);
        release = parse_json(created);
    }

    std::string upload_url = required_text(release, "upload_url", "release");
    // Every "{?name,label}" template is removed before "?name=" is appended.
    for (auto at = upload_url.find("{?name,label}"); at != std::string::npos; at = upload_url.find("{?name,label}"))
        upload_url.erase(at, std::string_view("{?name,label}").size());

    // The package goes from its file into the request, hashed on the way by
    // the reader's own thread, so memory stays flat whatever its size and
    // the digest costs the upload no time.
    Fd package(::open(firmware_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!package) throw_os_error(firmware_path);
    struct stat st {};
    if (::fstat(package.get(), &st) != 0) throw_os_error(firmware_path);
    if (!S_ISREG(st.st_mode)) throw RuntimeError(fmt::format("{} is not a regular file", firmware_path.string()));
    const std::string package_name = firmware_path.filename().string();
    // The declared body size is the size at fstat time; growth of the file after that is never
    // sent.
    HashingFileReader reader(package.get(), static_cast<std::uint64_t>(st.st_size), firmware_path);
    std::uint64_t sent = 0;
    http::Headers package_headers = auth_headers();
    package_headers.push_back({"Content-Type", "application/octet-stream"});
    http::Request send_package{"POST", upload_url + "?name=" + http::escape(package_name), package_headers, {},
                               std::chrono::seconds(60)};
    send_package.body_size = static_cast<std::uint64_t>(st.st_size);
    send_package.read_body = [&](char* buffer, std::size_t size) -> std::size_t {
        // At most the bytes still owed are given; 0 ends the body once the declared size is sent.
        std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, send_package.body_size - sent));
        if (wanted == 0) return 0;
        std::size_t got = reader.read(buffer, wanted);
        // A read of 0 before the declared size is reached means the file shrank, and the upload
        // fails instead of sending a short body.
        if (got == 0) throw RuntimeError(fmt::format("{} got shorter while it was uploaded", firmware_path.string()));
        sent += got;
        return got;
    };
    http::Response uploaded = client_.send(send_package);
    http::raise_for_status(uploaded);
    // The service may store the asset under a tidied name: the metadata
    // names it as the service does, so downloads can match the two.
    std::string asset_name = package_name;
    // If the answer cannot be parsed, the local file name is kept as the asset name.
    try {
        ordered_json asset = parse_json(uploaded);
        if (asset.is_object() && asset.contains("name") && asset.at("name").is_string())
            asset_name = asset.at("name").get<std::string>();
    } catch (const ValueError&) {
    }

    const std::string metadata_name = METADATA_ASSET_PREFIX + version + ".json";
    // A republished version replaces the metadata file of the earlier
    // package, which would otherwise vouch for the wrong file.
    if (release.contains("assets") && release.at("assets").is_array()) {
        for (const auto& asset : release.at("assets")) {
            // Every existing asset with this metadata name is deleted, and each deletion must
            // succeed before the new file goes up.
            if (!asset.is_object() || asset.value("name", ordered_json()) != metadata_name) continue;
            const auto& id = required(asset, "id", "release asset");
            // Only an unsigned id is put into the deletion URL.
            if (!id.is_number_unsigned()) throw ValueError("The release API gave an asset id that is no number");
            http::Request remove{"DELETE", repo_url(fmt::format("releases/assets/{}", id.get<std::uint64_t>())),
                                 api_headers, {}, std::chrono::seconds(30)};
            http::raise_for_status(client_.send(remove));
        }
    }

    const std::string metadata_text =
        dump_json(create_metadata(version, created_at, supported_robots, package_content_types,
                                  PackageDigest{asset_name, reader.hex_digest()}),
                  "the release metadata", 2);
    http::Headers metadata_headers = auth_headers();
    metadata_headers.push_back({"Content-Type", "application/json"});
    http::Request send_metadata{"POST", upload_url + "?name=" + http::escape(metadata_name), metadata_headers,
                                metadata_text, std::chrono::seconds(30)};
    http::raise_for_status(client_.send(send_metadata));

    // The release's web page is returned; a missing html_url throws after all files were uploaded.
    return required_text(release, "html_url", "release");
}

}  // namespace rovial
