/*
 * Holds the rules a package manifest must meet and the values derived from it. validate_manifest
 * checks the shape of "contents" and the hardware versions and throws on the first fault.
 * declared_images skips bad entries instead, for use while unpacking. package_summary validates
 * first, then builds the summary with defaults and sizes in MB, and package_facts turns a summary
 * into display texts. whole_number_within is the one bound check behind both image sizes and
 * hardware versions.
 */
#include "rovial/firmware/package.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "rovial/errors.hpp"
#include "rovial/sys/text.hpp"

namespace rovial {

using json = nlohmann::ordered_json;

namespace {

// Whether `value` is a number without fraction from `low` to `high`.
bool whole_number_within(const json& value, double low, double high) {
    // An unsigned value is never negative, and every low passed in this file is at most 0, so only
    // the upper bound needs checking.
    if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>()) <= high;
    if (value.is_number_integer()) {
        auto n = static_cast<double>(value.get<std::int64_t>());
        return n >= low && n <= high;
    }
    if (!value.is_number_float()) return false;
    double n = value.get<double>();
    // Rejects NaN, infinities and fractions: 1024.0 passes, while 1024.5 fails because trunc gives
    // 1024.
    return std::isfinite(n) && std::trunc(n) == n && n >= low && n <= high;
}

// Whether `value` is a whole number of bytes an image may hold.
bool image_size(const json& value) {
    // The bound is 4 << 30 = 4294967296 bytes.
    return whole_number_within(value, 0, static_cast<double>(FirmwarePackage::MAX_ARCHIVE_SIZE));
}

// `bytes` in MB rounded to the nearest hundredth, an exact tie to even
// (bytes * 100 / 2^20 is exact in a double for any real image size).
double size_in_mb(double bytes) { return std::nearbyint(bytes * 100.0 / 1048576.0) / 100.0; }

json summary_entry(const json& entry) {
    // The const operator[] expects these keys to exist; package_summary calls validate_manifest
    // before any entry gets here.
    return json{{"filename", entry["filename"]},
                {"size", entry["size"]},
                {"size_mb", size_in_mb(entry["size"].get<double>())},
                {"version", entry.contains("version") ? entry["version"] : json("")}};
}

// Texts come back without quotes; other values are dumped as JSON, so 2 gives "2" and null gives
// "null".
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string text_or_unknown(const json& summary, const char* key) {
    auto it = summary.find(key);
    // A missing key and a JSON null both read as "Unknown"; any other value goes through text_of.
    return it == summary.end() || it->is_null() ? "Unknown" : text_of(*it);
}

}  // namespace

// The paths in the archive of the images a manifest lists, each with the
// size it declares. Entries that no installation could take (no plain file
// name, no whole size) are left to the manifest's own checks.
std::vector<std::pair<std::string, std::uint64_t>> declared_images(const json& manifest) {
    std::vector<std::pair<std::string, std::uint64_t>> images;
    // A manifest of the wrong shape yields an empty list rather than an error; refusing it is left
    // to validate_manifest.
    if (!manifest.is_object() || !manifest.contains("contents") || !manifest["contents"].is_object()) return images;
    for (const auto& [type, entry] : manifest["contents"].items()) {
        if (!entry.is_object() || !entry.contains("filename") || !entry.contains("size")) continue;
        const json& name = entry["filename"];
        const json& size = entry["size"];
        if (!name.is_string() || !image_size(size)) continue;
        const std::string filename = name.get<std::string>();
        if (filename.empty() || filename == "." || filename == ".." || filename.find('/') != std::string::npos)
            continue;
        // {"arm": {"filename": "upgrade_arm_v1.2.3.bin", "size": 1024}} gives
        // ("firmware/upgrade_arm_v1.2.3.bin", 1024). The cast is exact because image_size has
        // already admitted only whole values up to 4 GiB.
        images.emplace_back(std::string(FirmwarePackage::FIRMWARE_DIR) + "/" + filename,
                            static_cast<std::uint64_t>(size.get<double>()));
    }
    return images;
}

void validate_manifest(const json& manifest) {
    const json* contents = manifest.is_object() && manifest.contains("contents") ? &manifest["contents"] : nullptr;
    if (!contents || !contents->is_object()) throw ValueError("Invalid manifest: contents is not an object");
    // Only numeric values are checked, against the int64 range: 2.5 is refused, while a text such
    // as "2" passes untouched.
    for (const char* key : {"minimal_hardware_version", "minimal_mcu_hardware_version"}) {
        auto it = manifest.find(key);
        if (it != manifest.end() && it->is_number() &&
            !whole_number_within(*it, static_cast<double>(std::numeric_limits<std::int64_t>::min()),
                                 static_cast<double>(std::numeric_limits<std::int64_t>::max())))
            throw ValueError(fmt::format("Invalid manifest: {} is not a whole number", key));
    }
    for (const auto& [key, entry] : contents->items()) {
        // The key is made printable only for the error message, so a control character in it
        // cannot break the message's line.
        const std::string type = printable_text(key);
        if (!entry.is_object()) throw ValueError(fmt::format("Invalid manifest: the '{}' entry is not an object", type));
        if (!entry.contains("filename") || !entry["filename"].is_string())
            throw ValueError(fmt::format("Invalid manifest: the '{}' entry has no filename", type));
        if (!entry.contains("size") || !entry["size"].is_number())
            throw ValueError(fmt::format("Invalid manifest: the '{}' entry has no numeric size", type));
        if (!image_size(entry["size"]))
            throw ValueError(fmt::format("Invalid manifest: the '{}' entry's size is not a whole number of bytes up to {} MB",
                                         type, FirmwarePackage::MAX_ARCHIVE_SIZE >> 20));
    }
}

void validate_installable_manifest(const json& manifest) {
    validate_manifest(manifest);
    const json& contents = manifest["contents"];
    // A single entry of any of the four image types is enough; a manifest whose only keys are
    // other names is refused.
    for (const auto& [type, prefix] : FirmwarePackage::FIRMWARE_TYPES)
        if (contents.contains(type)) return;
    throw ValueError("The package holds no firmware to install");
}

json package_summary(const json& manifest) {
    validate_manifest(manifest);
    json summary = json::object();
    // A present version of null is copied as null; package_facts later reads it as "Unknown".
    summary["version"] = manifest.contains("version") ? manifest["version"] : json("Unknown");
    summary["created_at"] = manifest.contains("created_at") ? manifest["created_at"] : json("Unknown");
    // minimal_hardware_version takes precedence over minimal_mcu_hardware_version, and the value
    // defaults to 1 when neither key is present.
    if (manifest.contains("minimal_hardware_version"))
        summary["minimal_hardware_version"] = manifest["minimal_hardware_version"];
    else if (manifest.contains("minimal_mcu_hardware_version"))
        summary["minimal_hardware_version"] = manifest["minimal_mcu_hardware_version"];
    else
        summary["minimal_hardware_version"] = 1;
    summary["contents"] = json::object();
    // supported_robots is copied as it stands, whatever its type, and only from a metadata object.
    if (manifest.contains("metadata") && manifest["metadata"].is_object() &&
        manifest["metadata"].contains("supported_robots"))
        summary["supported_robots"] = manifest["metadata"]["supported_robots"];
    // ordered_json keeps the manifest's key order, which content_types in package_facts then
    // follows.
    for (const auto& [type, entry] : manifest["contents"].items()) summary["contents"][type] = summary_entry(entry);
    return summary;
}

PackageFacts package_facts(const json& summary) {
    PackageFacts facts;
    facts.version = text_or_unknown(summary, "version");
    facts.created_at = text_or_unknown(summary, "created_at");
    // A missing key reads as the number 1 and is shown as "1".
    facts.minimal_hardware_version = text_of(summary.value("minimal_hardware_version", json(1)));
    if (auto robots = summary.find("supported_robots"); robots != summary.end()) {
        // A null or an empty array or object adds nothing, because empty() is true for them; a
        // single text such as "X1" becomes one entry.
        if (robots->is_array())
            for (const json& robot : *robots) facts.supported_robots.push_back(text_of(robot));
        else if (!robots->empty())
            facts.supported_robots.push_back(text_of(*robots));
    }
    if (auto contents = summary.find("contents"); contents != summary.end() && contents->is_object()) {
        for (const auto& [type, entry] : contents->items()) {
            facts.content_types.push_back(type);
            // The sum adds the already rounded size_mb values, so it can differ slightly from
            // rounding the total of the byte sizes.
            facts.total_mb += entry.value("size_mb", 0.0);
        }
    }
    return facts;
}

std::string shown_robots(const std::vector<std::string>& robots) {
    // The names are joined first and then the whole row is made printable, so a line feed inside a
    // name cannot start a new row.
    return printable_text(fmt::format("{}", fmt::join(robots, ", ")));
}

}  // namespace rovial
