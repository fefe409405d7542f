#pragma once

// The firmware package file: one Zstandard frame (level 3, content size in
// the header) around a tar archive of "manifest.json" and the "firmware"
// directory of images. Nothing else reads or writes the format.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovial/sys/process.hpp"

namespace rovial {

// The arguments of FirmwarePackage::create_package, named at the call:
// create_package({.output_path = ..., .version = ...}).
struct CreatePackageArgs {
    std::filesystem::path output_path;
    std::optional<std::filesystem::path> robot_server_path;
    std::optional<std::vector<std::filesystem::path>> mcu_firmware_paths;
    std::string version = "1.0.0";
    std::int64_t minimal_hardware_version = 1;
    std::optional<nlohmann::ordered_json> metadata;
    // When given, set to the package's size in bytes once it is written.
    std::uint64_t* written_size = nullptr;
};

// What extract_package hands back: the parsed manifest and the directory
// that holds the unpacked members. A directory of the caller's choice is the
// caller's to remove; a temporary one is owned by `temporary`, which removes
// it when the last copy goes (or at once with remove()), and until then also
// when a fatal signal ends the process.
struct ExtractedPackage {
    nlohmann::ordered_json manifest;
    std::filesystem::path directory;
    std::shared_ptr<TempDirectory> temporary;
};

class FirmwarePackage {
public:
    static constexpr const char* MANIFEST_FILE = "manifest.json";
    static constexpr const char* FIRMWARE_DIR = "firmware";
    static constexpr const char* PACKAGE_VERSION = "1.0";
    // Image type to the prefix its file name begins with, in the order MCU
    // files are classified ("soc" is never given to an MCU file).
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> FIRMWARE_TYPES{{
        {"soc", "robot-server"},
        {"arm", "upgrade_arm"},
        {"chassis", "upgrade_chassis"},
        {"head", "upgrade_physical_head"},
    }};
    static constexpr const char* PACKAGE_EXTENSION = ".morvane";
    // Largest archive a package may declare: far above any set of images,
    // and a bound on what a damaged or hostile download can make us write.
    static constexpr std::uint64_t MAX_ARCHIVE_SIZE = std::uint64_t{4} << 30;
    // Largest manifest read: a real one is a few hundred bytes.
    static constexpr std::size_t MAX_MANIFEST_SIZE = std::size_t{1} << 20;

    // The first "v" followed by three dot-separated runs of digits, anywhere
    // in `filename`: upgrade_arm_v1.2.3.bin gives "1.2.3"; "" when none.
    static std::string extract_version_from_filename(std::string_view filename);

    // Whether `filename` is "robot-server" or "robot-server-vX.Y.Z", and the
    // version it carries.
    static std::pair<bool, std::optional<std::string>> validate_soc_filename(std::string_view filename);

    // "firmware_v<version>_<YYYYMMDD>.morvane" for today's local date.
    static std::string generate_package_name(std::string_view version);

    // Writes a package of the given images to args.output_path, an
    // OutputFile: a file there is replaced only once the new one is
    // complete, a device or pipe takes the bytes as they come. False after
    // the cause was logged; Ctrl+C ends it with Interrupted and no file
    // written.
    static bool create_package(const CreatePackageArgs& args);

    // Unpacks a package into `extract_dir` (created when missing) or into a
    // new private temporary directory "morvane_extract_*". Each member is
    // checked before it is written, and links are made only once all are
    // judged: an absolute or ".." name, a link that leads outside the
    // directory (or whose target is longer or follows more links than the
    // kernel allows), a special file, a sparse file, a member that names the
    // directory itself or would overwrite the package refuse the package, as
    // do a second member of one path (a directory may be named again) or one
    // inside a file, a manifest that is no plain file or whose header
    // declares more than MAX_MANIFEST_SIZE, a file whose header declares
    // another size than the data the archive holds for it, and an image (a
    // file the manifest lists under "firmware") that is no file or not of the
    // size the manifest declares: a file is never written beyond what was
    // declared for it, wherever the manifest stands. Only the manifest, the
    // images it lists, directories and links are written; any other file
    // (and a hard link to one) is checked alike but left out, as nothing
    // declares its size and nothing reads it. A package whose files
    // come before its manifest is read through once without writing, then
    // unpacked. Nothing after the cause was logged; a temporary directory is
    // then gone (also on Ctrl+C, which ends it with Interrupted), while a
    // caller's directory may keep the files and directories written before
    // the refusal.
    static std::optional<ExtractedPackage> extract_package(const std::filesystem::path& package_path,
                                                           const std::optional<std::filesystem::path>& extract_dir = {});

    // The package summary of `package_path`, judged member by member as
    // extract_package judges it, in one pass that writes nothing to disk.
    // Nothing when extract_package would refuse the package (the cause is
    // logged the same way); throws ValueError when validate_manifest refuses
    // its manifest.
    static std::optional<nlohmann::ordered_json> list_contents(const std::filesystem::path& package_path);
};

// Throws ValueError ("Invalid manifest: ...") unless "contents" is a map of
// entries that each carry a "filename" text and a "size" that is a whole
// number of bytes up to MAX_ARCHIVE_SIZE, and a minimal hardware version,
// when it is a number, is a whole one.
void validate_manifest(const nlohmann::ordered_json& manifest);

// The images a manifest lists, as their paths in the archive ("firmware/"
// and the file name) with the sizes it declares. Entries that no
// installation could take (no plain file name, no whole size) are left to
// validate_manifest.
std::vector<std::pair<std::string, std::uint64_t>> declared_images(const nlohmann::ordered_json& manifest);

// validate_manifest, then a ValueError ("The package holds no firmware to
// install") when "contents" names none of FirmwarePackage::FIRMWARE_TYPES:
// checked before an installation touches the robot.
void validate_installable_manifest(const nlohmann::ordered_json& manifest);

// The package summary of a manifest, as list_contents gives it. Throws
// ValueError when validate_manifest refuses the manifest.
nlohmann::ordered_json package_summary(const nlohmann::ordered_json& manifest);

// A package's values as inspect and upload show them, a release records them
// and an installation compares them with the robot: the one reading of a
// package summary. Texts are the manifest's own, control characters included
// (the console removes them; a row that must stay one line shows them through
// printable_text); values that are no text are given as JSON, and a missing
// or null version or creation time as "Unknown".
struct PackageFacts {
    std::string version;
    std::string created_at;
    std::string minimal_hardware_version;
    // The robot models the package supports; empty means any robot. A list
    // gives its entries, a null or empty value none, any other value itself.
    std::vector<std::string> supported_robots;
    std::vector<std::string> content_types;  // in the manifest's order
    double total_mb = 0;                     // the images' "size_mb" added up
};

PackageFacts package_facts(const nlohmann::ordered_json& summary);

// Robot models as one row's text, "a, b": a line feed in a name cannot start
// a row of its own.
std::string shown_robots(const std::vector<std::string>& robots);

// The extension of the path's last component from its last "." on, or ""
// when that dot is the component's first or last character.
std::string path_extension(const std::filesystem::path& path);

}  // namespace rovial
