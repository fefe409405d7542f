#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "rovial/errors.hpp"
#include "rovial/firmware/package.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/process.hpp"
#include "test_support.hpp"

using namespace rovial;
using json = nlohmann::ordered_json;
using test_support::CaptureLog;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& data, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << data;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string sh(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return check_process(argv, ProcessOutput::capture).stdout_text;
}

// Messages logged at `level` or above.
std::vector<std::string> logged(const CaptureLog& log, log::Level level) {
    std::vector<std::string> lines;
    for (const auto& r : log.records())
        if (r.level >= level) lines.push_back(r.message);
    return lines;
}

std::vector<std::string> errors(const CaptureLog& log) { return logged(log, log::Level::error); }

// Leftover extraction directories in `tmp`.
std::vector<std::string> extraction_dirs(const fs::path& tmp) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(tmp))
        if (entry.path().filename().string().starts_with("morvane_extract_")) found.push_back(entry.path());
    return found;
}

// A package made with the standard tools from the files under `dir`, named
// in the given order; `zstd_args` decide how the frame is made.
fs::path tool_package(const fs::path& dir, const std::vector<std::string>& members, const fs::path& out,
                      const std::string& zstd_from_file = "yes") {
    std::vector<std::string> argv = {"tar", "-cf", (out.string() + ".tar"), "-P", "-C", dir.string()};
    argv.insert(argv.end(), members.begin(), members.end());
    check_process(argv, ProcessOutput::capture);
    if (zstd_from_file == "yes")
        sh("zstd -q -f -3 \"$1\" -o \"$2\"", {out.string() + ".tar", out.string()});
    else  // through a pipe zstd cannot know the size in advance
        sh("cat \"$1\" | zstd -q -3 > \"$2\"", {out.string() + ".tar", out.string()});
    fs::remove(out.string() + ".tar");
    return out;
}

// A package whose tar holds, in order, each layer's members (tar
// arguments relative to the layer's directory): later layers are appended,
// so one name may come twice.
fs::path layered_package(const fs::path& out, const std::vector<std::pair<fs::path, std::vector<std::string>>>& layers) {
    const std::string tar = out.string() + ".tar";
    fs::remove(tar);
    for (const auto& [dir, members] : layers) {
        std::vector<std::string> argv = {"tar", fs::exists(tar) ? "-rf" : "-cf", tar, "-C", dir.string()};
        argv.insert(argv.end(), members.begin(), members.end());
        check_process(argv, ProcessOutput::capture);
    }
    sh("zstd -q -f -3 \"$1\" -o \"$2\" && rm \"$1\"", {tar, out.string()});
    return out;
}

struct Images {
    fs::path dir;
    fs::path soc, arm, chassis, head;
};

Images four_images(const fs::path& root) {
    Images im{root / "src", {}, {}, {}, {}};
    fs::create_directories(im.dir);
    im.soc = im.dir / "robot-server";
    im.arm = im.dir / "upgrade_arm_v1.2.3.bin";
    im.chassis = im.dir / "upgrade_chassis_v2.0.0.bin";
    im.head = im.dir / "upgrade_physical_head_v3.1.4.bin";
    write(im.soc, std::string(5000, 's'), 0700);
    write(im.arm, std::string(1234, 'a'), 0600);
    write(im.chassis, "chassis image", 0644);
    write(im.head, std::string(70000, 'h'), 0640);
    return im;
}

}  // namespace

TEST(FirmwarePackageNames, VersionRulesAndPackageName) {
    struct Case {
        const char* name;
        const char* version;
    };
    for (auto [name, version] : std::vector<Case>{{"upgrade_arm_v1.2.3.bin", "1.2.3"},
                                                  {"upgrade_chassis_v10.0.12", "10.0.12"},
                                                  {"upgrade_arm_v1.2.3.4.bin", "1.2.3"},
                                                  {"upgrade_arm_rev2.0.1.bin", "2.0.1"},
                                                  {"upgrade_arm_x_v1.2_v3.4.5.bin", "3.4.5"},
                                                  {"upgrade_arm_V1.2.3.bin", ""},
                                                  {"upgrade_arm_v1.2.bin", ""},
                                                  {"upgrade_arm_1.2.3.bin", ""}})
        EXPECT_EQ(FirmwarePackage::extract_version_from_filename(name), version) << name;

    using Soc = std::pair<bool, std::optional<std::string>>;
    EXPECT_EQ(FirmwarePackage::validate_soc_filename("robot-server"), (Soc{true, std::nullopt}));
    EXPECT_EQ(FirmwarePackage::validate_soc_filename("robot-server-v1.2.3"), (Soc{true, "1.2.3"}));
    EXPECT_EQ(FirmwarePackage::validate_soc_filename("robot-server-v01.002.3"), (Soc{true, "01.002.3"}));
    for (const char* bad : {"robot-server-1.2.3", "robot-server-v1.2", "robot-server-v1.2.3-rc1", "robot-server.bin",
                            "robot-server-V1.2.3", "my-robot-server", "robot-server-v", "robot-server-v1..3", ""})
        EXPECT_EQ(FirmwarePackage::validate_soc_filename(bad), (Soc{false, std::nullopt})) << bad;

    // Names of any length are read in one plain pass (a backtracking
    // matcher recursed once per character and overflowed the stack).
    const std::string run(200000, '7');
    EXPECT_EQ(FirmwarePackage::extract_version_from_filename("upgrade_arm_v" + run + ".2.3.bin"), run + ".2.3");
    EXPECT_EQ(FirmwarePackage::extract_version_from_filename("upgrade_arm_v" + run + ".bin"), "");
    EXPECT_EQ(FirmwarePackage::validate_soc_filename("robot-server-v1.2." + run), (Soc{true, "1.2." + run}));
    EXPECT_EQ(FirmwarePackage::validate_soc_filename("robot-server-v1.2." + run + "x"), (Soc{false, std::nullopt}));

    char date[16];
    std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y%m%d", std::localtime(&now));
    EXPECT_EQ(FirmwarePackage::generate_package_name("1.2.3"), std::string("firmware_v1.2.3_") + date + ".morvane");
    EXPECT_EQ(FirmwarePackage::generate_package_name("v1.2.3"), std::string("firmware_vv1.2.3_") + date + ".morvane");

    for (auto [path, ext] : std::vector<std::pair<const char*, const char*>>{{"pkg.tar", ".tar"},
                                                                             {"a/b/x.morvane", ".morvane"},
                                                                             {"x.MORVANE", ".MORVANE"},
                                                                             {"build", ""},
                                                                             {".cache", ""},
                                                                             {"out.", ""},
                                                                             {"dir.d/", ".d"},
                                                                             {"a.b/c", ""}})
        EXPECT_EQ(path_extension(path), ext) << path;
}

TEST(FirmwarePackageCreate, PackageOfAllFourImagesIsOneSizedFrameOfAnOrderedTar) {
    TempDir tmp;
    Images im = four_images(tmp.path);
    fs::path out = tmp.path / "firmware.morvane";
    CaptureLog log;
    ASSERT_TRUE(FirmwarePackage::create_package({.output_path = out,
                                                 .robot_server_path = im.soc,
                                                 .mcu_firmware_paths = {{im.head, im.arm, im.chassis}},
                                                 .version = "1.2.3",
                                                 .minimal_hardware_version = 2,
                                                 .metadata = json{{"supported_robots", {"zelto-1", "zelto-\u00e9"}}}}));
    EXPECT_TRUE(logged(log, log::Level::info).empty());

    // One frame that records its content size and carries no checksum.
    std::string frames = sh("zstd -lv \"$1\" 2>/dev/null", {out});
    EXPECT_NE(frames.find("# Zstandard Frames: 1\n"), std::string::npos) << frames;
    EXPECT_NE(frames.find("Check: None"), std::string::npos) << frames;
    std::smatch size;
    ASSERT_TRUE(std::regex_search(frames, size, std::regex(R"(Decompressed Size: .*\((\d+) B\))"))) << frames;
    EXPECT_EQ(std::stoull(size[1]) % 10240, 0u);
    EXPECT_EQ(sh("zstd -dc \"$1\" | wc -c", {out}), size[1].str() + "\n");

    // Members in order, with their modes: the server 0755 whatever its
    // source, MCU images as their sources, the rest as the umask makes them.
    std::string listing = sh("zstd -dc \"$1\" | tar -tvv -f -", {out});
    std::regex line(R"(^(\S+) \S+\s+(\d+) \S+ \S+ (\S+)$)");
    std::vector<std::string> rows;
    std::istringstream lines(listing);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        rows.push_back(m[1].str() + " " + (m[1].str()[0] == 'd' ? "" : m[2].str()) + " " + m[3].str());
    }
    mode_t mask = ::umask(022);
    ::umask(mask);
    ASSERT_EQ(mask, 022) << "the expected modes assume the usual umask";
    std::string manifest = sh("zstd -dc \"$1\" | tar -xOf - manifest.json", {out});
    EXPECT_EQ(rows, (std::vector<std::string>{"-rw-r--r-- " + std::to_string(manifest.size()) + " manifest.json",
                                              "drwxr-xr-x  firmware/", "-rwxr-xr-x 5000 firmware/robot-server",
                                              "-rw------- 1234 firmware/upgrade_arm_v1.2.3.bin",
                                              "-rw-r--r-- 13 firmware/upgrade_chassis_v2.0.0.bin",
                                              "-rw-r----- 70000 firmware/upgrade_physical_head_v3.1.4.bin"}));

    // The manifest: keys in order, two-space indentation, ASCII only, no
    // final line end.
    json parsed = json::parse(manifest);
    EXPECT_EQ(manifest, parsed.dump(2, ' ', true));
    EXPECT_NE(manifest.find(R"("zelto-\u00e9")"), std::string::npos) << manifest;
    EXPECT_TRUE(std::regex_match(parsed["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
    parsed.erase("created_at");
    json expected = json::parse(R"({
      "package_version": "1.0", "version": "1.2.3", "minimal_hardware_version": 2,
      "contents": {
        "soc": {"filename": "robot-server", "size": 5000, "type": "soc", "version": "1.2.3"},
        "head": {"filename": "upgrade_physical_head_v3.1.4.bin", "size": 70000, "type": "head", "version": "3.1.4"},
        "arm": {"filename": "upgrade_arm_v1.2.3.bin", "size": 1234, "type": "arm", "version": "1.2.3"},
        "chassis": {"filename": "upgrade_chassis_v2.0.0.bin", "size": 13, "type": "chassis", "version": "2.0.0"}
      },
      "metadata": {"supported_robots": ["zelto-1", "zelto-\u00e9"]}})");
    EXPECT_EQ(parsed.dump(), expected.dump());
}

TEST(FirmwarePackageCreate, ChoosesImagesAndVersionsAsTheNamesSay) {
    TempDir tmp;
    fs::path src = tmp.path / "src";
    fs::create_directories(src);
    for (const char* name : {"upgrade_arm_v1.0.0.bin", "upgrade_chassis_v2.0.0.bin", "upgrade_arm_v1.1.0.bin",
                             "upgrade_head_v1.bin", "Upgrade_arm.bin", "robot-server-v1.2.3"})
        write(src / name, name);
    fs::path out = tmp.path / "p.morvane";
    CaptureLog log;
    ASSERT_TRUE(FirmwarePackage::create_package(
        {.output_path = out,
         .robot_server_path = src / "robot-server-v1.2.3",
         .mcu_firmware_paths = {{src / "upgrade_arm_v1.0.0.bin", src / "upgrade_chassis_v2.0.0.bin",
                                 src / "upgrade_arm_v1.1.0.bin", src / "upgrade_head_v1.bin", src / "Upgrade_arm.bin",
                                 src / "missing_v9.9.9.bin"}},
         .version = ""}));
    EXPECT_EQ(logged(log, log::Level::warning),
              (std::vector<std::string>{"Unknown firmware type: upgrade_head_v1.bin",
                                        "Unknown firmware type: Upgrade_arm.bin",
                                        "Firmware file not found: " + (src / "missing_v9.9.9.bin").string()}));
    auto extracted = FirmwarePackage::extract_package(out, tmp.path / "x");
    ASSERT_TRUE(extracted);
    const json& m = extracted->manifest;
    EXPECT_EQ(m["version"], "");
    EXPECT_EQ(m["contents"].dump(),
              json::parse(R"({
        "soc": {"filename": "robot-server-v1.2.3", "size": 19, "type": "soc", "version": "1.2.3"},
        "arm": {"filename": "upgrade_arm_v1.1.0.bin", "size": 22, "type": "arm", "version": "1.1.0"},
        "chassis": {"filename": "upgrade_chassis_v2.0.0.bin", "size": 26, "type": "chassis", "version": "2.0.0"}})")
                  .dump());
    // The replaced arm image still travels in the archive, but no entry
    // lists it, so extraction leaves it out.
    EXPECT_NE(sh("zstd -dc \"$1\" | tar -tf -", {out.string()}).find("firmware/upgrade_arm_v1.0.0.bin"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(tmp.path / "x/firmware/upgrade_arm_v1.0.0.bin"));
    EXPECT_EQ(m["metadata"], json::object());

    // A bare server name takes the package version; none at all is allowed.
    write(src / "robot-server", "x");
    ASSERT_TRUE(FirmwarePackage::create_package(
        {.output_path = out, .robot_server_path = src / "robot-server", .version = "2.0.0"}));
    EXPECT_EQ(log.records().back().message, "Package compressed with zstandard");
    EXPECT_EQ(FirmwarePackage::list_contents(out).value()["contents"]["soc"]["version"], "2.0.0");
    bool named = false;
    for (const auto& r : log.records()) named = named || r.message == "Added SOC firmware: robot-server (version: 2.0.0)";
    EXPECT_TRUE(named);
}

TEST(FirmwarePackageCreate, RefusalsLogTheirCauseAndLeaveAnExistingPackageAlone) {
    TempDir tmp;
    Images im = four_images(tmp.path);
    fs::path out = tmp.path / "keep.morvane";
    write(out, "old package");
    write(im.dir / "robot-server-1.2.3", "x");
    write(im.dir / "robot-server-v1.2.3", "x");
    fs::create_directories(im.dir / "upgrade_arm_dir.bin");
    struct Case {
        CreatePackageArgs args;
        std::string error;
    };
    std::vector<Case> cases = {
        {{.output_path = out}, "No firmware files provided"},
        {{.output_path = out, .mcu_firmware_paths = std::vector<fs::path>{}}, "No firmware files provided"},
        {{.output_path = out, .robot_server_path = im.dir / "robot-server-1.2.3"},
         "Invalid SOC firmware filename: robot-server-1.2.3. Must be 'robot-server' or 'robot-server-vX.Y.Z'"},
        {{.output_path = out, .robot_server_path = im.dir / "robot-server-v1.2.3", .version = "1.2.4"},
         "Version mismatch: SOC filename version '1.2.3' does not match provided package version '1.2.4'"},
        {{.output_path = out, .mcu_firmware_paths = {{im.arm, im.dir / "upgrade_arm_dir.bin"}}},
         "Failed to create package: Is a directory: '" + (im.dir / "upgrade_arm_dir.bin").string() + "'"},
        {{.output_path = out, .robot_server_path = im.dir},
         "Invalid SOC firmware filename: src. Must be 'robot-server' or 'robot-server-vX.Y.Z'"},
        {{.output_path = tmp.path / "no/such/dir/p.morvane", .mcu_firmware_paths = {{im.arm}}},
         "Failed to create package: No such file or directory: '" + (tmp.path / "no/such/dir/p.morvane").string() +
             "'"},
    };
    for (const auto& c : cases) {
        CaptureLog log;
        EXPECT_FALSE(FirmwarePackage::create_package(c.args));
        EXPECT_EQ(errors(log), std::vector<std::string>{c.error});
        EXPECT_EQ(read_file(out), "old package");
    }
    EXPECT_FALSE(fs::exists(tmp.path / "no"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"keep.morvane", "src"})) << "no temporary file beside the output";

    // A server path that names nothing is left out without a word.
    CaptureLog log;
    ASSERT_TRUE(FirmwarePackage::create_package({.output_path = out, .robot_server_path = im.dir / "nothing"}));
    EXPECT_TRUE(logged(log, log::Level::info).empty());
    EXPECT_EQ(sh("zstd -dc \"$1\" | tar -tf -", {out}), "manifest.json\nfirmware/\n");
    EXPECT_EQ(mode_of(out), 0644u);
}

TEST(FirmwarePackageExtract, RoundTripRestoresFilesModesAndSummary) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path.string());
    Images im = four_images(tmp.path);
    fs::path out = tmp.path / "p.morvane";
    ASSERT_TRUE(FirmwarePackage::create_package(
        {.output_path = out,
         .robot_server_path = im.soc,
         .mcu_firmware_paths = {{im.arm, im.chassis, im.head}},
         .version = "1.2.3",
         .metadata = json{{"supported_robots", {"zelto-1"}}}}));

    CaptureLog log;
    auto extracted = FirmwarePackage::extract_package(out);
    ASSERT_TRUE(extracted);
    fs::path dir = extracted->directory;
    EXPECT_TRUE(dir.filename().string().starts_with("morvane_extract_"));
    EXPECT_EQ(dir.parent_path(), tmp.path);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(read_file(dir / "firmware/robot-server"), read_file(im.soc));
    EXPECT_EQ(read_file(dir / "firmware/upgrade_physical_head_v3.1.4.bin"), read_file(im.head));
    EXPECT_EQ(mode_of(dir / "firmware/robot-server"), 0755u);
    EXPECT_EQ(mode_of(dir / "firmware/upgrade_arm_v1.2.3.bin"), 0600u);
    EXPECT_EQ(fs::last_write_time(dir / "firmware/upgrade_arm_v1.2.3.bin"),
              std::chrono::floor<std::chrono::seconds>(fs::last_write_time(im.arm)));
    EXPECT_EQ(json::parse(read_file(dir / "manifest.json")), extracted->manifest);
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir)) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"firmware", "manifest.json"})) << "no temp.tar is left";
    EXPECT_EQ(log.records().back().message, "Extracted package to: " + dir.string());
    fs::remove_all(dir);

    auto summary = FirmwarePackage::list_contents(out);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->dump(), json::parse(R"({
      "version": "1.2.3", "created_at": )" + extracted->manifest["created_at"].dump() + R"(,
      "minimal_hardware_version": 1,
      "contents": {
        "soc": {"filename": "robot-server", "size": 5000, "size_mb": 0.0, "version": "1.2.3"},
        "arm": {"filename": "upgrade_arm_v1.2.3.bin", "size": 1234, "size_mb": 0.0, "version": "1.2.3"},
        "chassis": {"filename": "upgrade_chassis_v2.0.0.bin", "size": 13, "size_mb": 0.0, "version": "2.0.0"},
        "head": {"filename": "upgrade_physical_head_v3.1.4.bin", "size": 70000, "size_mb": 0.07, "version": "3.1.4"}
      },
      "supported_robots": ["zelto-1"]})")
                                  .dump());
    EXPECT_TRUE(extraction_dirs(tmp.path).empty());
}

TEST(FirmwarePackageExtract, SummaryFallbacksAndRounding) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path.string());
    fs::path work = tmp.path / "work";
    fs::create_directories(work);
    write(work / "manifest.json", R"({"minimal_mcu_hardware_version": 2, "metadata": {"other": 1}, "contents": {
        "a": {"filename": "a", "size": 131072}, "b": {"filename": "b", "size": 393216, "version": "1.0.0"},
        "c": {"filename": "c", "size": 1572864}, "d": {"filename": "d", "size": 10000000}}})");
    auto summary = FirmwarePackage::list_contents(tool_package(work, {"manifest.json"}, tmp.path / "s.morvane"));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->dump(), json::parse(R"({
      "version": "Unknown", "created_at": "Unknown", "minimal_hardware_version": 2, "contents": {
        "a": {"filename": "a", "size": 131072, "size_mb": 0.12, "version": ""},
        "b": {"filename": "b", "size": 393216, "size_mb": 0.38, "version": "1.0.0"},
        "c": {"filename": "c", "size": 1572864, "size_mb": 1.5, "version": ""},
        "d": {"filename": "d", "size": 10000000, "size_mb": 9.54, "version": ""}}})")
                                  .dump());

    for (const char* manifest : {R"({"contents": {"a": {"size": 1}}})", R"({"contents": {"a": {"filename": "a"}}})",
                                 R"({"contents": {"a": {"filename": "a", "size": "1"}}})", R"({"contents": [1]})"}) {
        write(work / "manifest.json", manifest);
        fs::path pkg = tool_package(work, {"manifest.json"}, tmp.path / "bad.morvane");
        EXPECT_THROW(FirmwarePackage::list_contents(pkg), ValueError) << manifest;
    }
    EXPECT_TRUE(extraction_dirs(tmp.path).empty());
}

TEST(FirmwarePackageExtract, BrokenPackagesAreRefusedAndLeaveNoDirectory) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path.string());
    fs::path work = tmp.path / "work";
    fs::create_directories(work / "sub");
    write(work / "manifest.json", R"({"contents": {}})");
    write(work / "empty.json", "{}");
    write(work / "bad.json", "{");
    write(tmp.path / "plain.morvane", "not zstd");
    sh("zstd -q -3 \"$1\" -o \"$2\"", {(work / "manifest.json").string(), (tmp.path / "notar.morvane").string()});

    struct Case {
        fs::path package;
        std::string error;  // the whole line, or its start
    };
    std::vector<Case> cases = {
        {tmp.path / "missing.morvane", "Package file not found: " + (tmp.path / "missing.morvane").string()},
        {work / "sub", "Failed to extract package: Is a directory: '" + (work / "sub").string() + "'"},
        {tmp.path / "plain.morvane", "Failed to extract package: Not a Zstandard frame"},
        {tool_package(work, {"manifest.json"}, tmp.path / "stream.morvane", "pipe"),
         "Failed to extract package: The Zstandard frame header does not record the content size"},
        {tmp.path / "notar.morvane", "Failed to extract package: "},
        {tool_package(work, {"./manifest.json"}, tmp.path / "dot.morvane"), "Invalid package: missing manifest.json"},
        {tool_package(work, {"empty.json", "--transform=s/empty/manifest/"}, tmp.path / "empty.morvane"),
         "Invalid manifest: missing contents"},
        {tool_package(work, {"bad.json", "--transform=s/bad/manifest/"}, tmp.path / "badjson.morvane"),
         "Failed to extract package: Invalid JSON from manifest.json: it ends early"},
    };
    for (const auto& c : cases) {
        CaptureLog log;
        EXPECT_FALSE(FirmwarePackage::extract_package(c.package)) << c.package;
        auto lines = errors(log);
        ASSERT_EQ(lines.size(), 1u) << c.package;
        EXPECT_TRUE(lines[0].starts_with(c.error)) << lines[0];
        EXPECT_EQ(FirmwarePackage::list_contents(c.package), std::nullopt);
    }
    EXPECT_TRUE(extraction_dirs(tmp.path).empty());

    // Truncated: the frame ends early.
    std::string whole = read_file(tool_package(work, {"manifest.json"}, tmp.path / "whole.morvane"));
    write(tmp.path / "cut.morvane", whole.substr(0, whole.size() - 5));
    CaptureLog log;
    EXPECT_FALSE(FirmwarePackage::extract_package(tmp.path / "cut.morvane"));
    EXPECT_EQ(errors(log), std::vector<std::string>{"Failed to extract package: The package ends inside its Zstandard frame"});
    EXPECT_TRUE(extraction_dirs(tmp.path).empty());
}

TEST(FirmwarePackageExtract, HostileMembersAreRefusedAndNoLinkIsMade) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path.string());
    fs::path work = tmp.path / "work";
    fs::create_directories(work / "firmware");
    write(work / "manifest.json", R"({"contents": {"arm": {"filename": "a.bin", "size": 1}}})");
    write(work / "evil", "evil");
    write(work / "firmware/a.bin", "a");
    fs::create_hard_link(work / "firmware/a.bin", work / "firmware/b.bin");
    fs::create_directory_symlink("/etc", work / "etc_link");
    fs::create_symlink("../../outside", work / "firmware/up_link");
    fs::create_symlink("firmware/a.bin", work / "good_link");
    fs::create_directory_symlink("firmware", work / "dir_link");
    // Each link points inside by itself; through "s1" the second leads out.
    fs::create_directory_symlink(".", work / "s1");
    fs::create_directory_symlink("s1/s1/..", work / "s2");
    ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0644), 0);
    fs::path outside = tmp.path / "outside.txt";
    write(outside, "outside");
    fs::path absolute = tmp.path / "abs_target";

    // Names that lead out of the directory, made with GNU tar's -P.
    fs::create_directories(tmp.path / "deep/work");
    write(tmp.path / "deep/work/manifest.json", R"({"contents": {}})");
    std::vector<std::pair<fs::path, std::string>> cases = {
        {tool_package(tmp.path / "deep/work", {"manifest.json", "../../work/evil"}, tmp.path / "dotdot.morvane"),
         "'../../work/evil'"},
        {tool_package(work, {"manifest.json", (work / "evil").string(), "--transform=s," + work.string() + "/evil," +
                                                                            absolute.string() + ","},
                      tmp.path / "abs.morvane"),
         "'" + absolute.string() + "'"},
        {tool_package(work, {"manifest.json", "etc_link"}, tmp.path / "etc.morvane"), "'etc_link'"},
        {tool_package(work, {"manifest.json", "firmware/up_link"}, tmp.path / "up.morvane"), "'firmware/up_link'"},
        {tool_package(work, {"manifest.json", "pipe"}, tmp.path / "fifo.morvane"), "'pipe'"},
        {tool_package(work, {"manifest.json", "s2", "s1"}, tmp.path / "chain.morvane"), "'s2'"},
        {tool_package(work, {"manifest.json", "dir_link", "dir_link/a.bin"}, tmp.path / "through.morvane"),
         "'dir_link/a.bin'"},
        // A hard link whose file the archive lacks (stored under another name).
        {tool_package(work, {"manifest.json", "firmware/a.bin", "firmware/b.bin", "--transform=s,a.bin$,z.bin,H"},
                      tmp.path / "hard.morvane"),
         "'firmware/b.bin': hard link to 'firmware/a.bin', not a file of the package"},
    };
    for (const auto& [package, member] : cases) {
        CaptureLog log;
        EXPECT_FALSE(FirmwarePackage::extract_package(package)) << package;
        auto lines = errors(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Failed to extract package: Refused member " + member)) << lines[0];
        // Into a caller's directory too: what was written before the
        // refusal stays inside it, and no link is made.
        fs::path into = tmp.path / "into";
        EXPECT_FALSE(FirmwarePackage::extract_package(package, into));
        for (const auto& entry : fs::recursive_directory_iterator(into))
            EXPECT_FALSE(entry.is_symlink()) << package << ": " << entry.path();
        fs::remove_all(into);
    }
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(tmp.path / "evil"));
    EXPECT_EQ(read_file(outside), "outside");
    EXPECT_TRUE(extraction_dirs(tmp.path).empty());

    // Links that stay inside are fine.
    auto ok = FirmwarePackage::extract_package(tool_package(
        work, {"manifest.json", "firmware/a.bin", "firmware/b.bin", "good_link"}, tmp.path / "good.morvane"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(read_file(ok->directory / "good_link"), "a");
    EXPECT_TRUE(fs::equivalent(ok->directory / "firmware/b.bin", ok->directory / "firmware/a.bin"));
    fs::remove_all(ok->directory);
}

namespace {

// Sets the GNU real-size field of `member`'s header in the GNU tar at
// `tar`: the header then claims a file of `real_size` bytes.
void claim_real_size(const fs::path& tar, const std::string& member, std::uint64_t real_size) {
    std::string raw = read_file(tar);
    for (std::size_t at = 0; at + 512 <= raw.size() && raw[at] != '\0';) {
        const std::uint64_t size = std::stoull(raw.substr(at + 124, 12), nullptr, 8);
        if (raw.compare(at, member.size() + 1, member + '\0') == 0) {
            std::snprintf(&raw[at + 483], 13, "%011llo", static_cast<unsigned long long>(real_size));
            std::fill_n(&raw[at + 148], 8, ' ');
            unsigned sum = 0;
            for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(raw[at + i]);
            std::snprintf(&raw[at + 148], 8, "%06o", sum);
            write(tar, raw);
            return;
        }
        at += 512 + (size + 511) / 512 * 512;
    }
    FAIL() << member << " not in " << tar;
}

}  // namespace

TEST(FirmwarePackageExtract, NothingLargerThanTheManifestOrTheArchiveDeclaresIsWritten) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path.string());
    fs::path work = tmp.path / "work";
    fs::create_directories(work / "firmware");
    write(work / "manifest.json", R"({"contents": {"soc": {"filename": "robot-server", "size": 64}}})");
    write(work / "firmware/robot-server", std::string(64, 's'));
    write(work / "notes.txt", "n");
    auto gnu_package = [&](const std::string& member, std::uint64_t real_size, const std::string& name) {
        const fs::path tar = tmp.path / (name + ".tar"), out = tmp.path / name;
        sh("tar --format=gnu -cf \"$1\" -C \"$2\" manifest.json firmware/robot-server notes.txt",
           {tar.string(), work.string()});
        claim_real_size(tar, member, real_size);
        sh("zstd -q -f \"$1\" -o \"$2\"", {tar.string(), out.string()});
        return out;
    };
    struct Case {
        fs::path package;
        std::string refusal;
        std::string path;  // what the refused member would have been written to
        std::uintmax_t at_most;
    };
    std::vector<Case> cases = {
        {gnu_package("firmware/robot-server", std::uint64_t{300} << 20, "image.morvane"),
         "'firmware/robot-server': 314572800 bytes, but the manifest declares 64", "firmware/robot-server", 0},
        {gnu_package("notes.txt", std::uint64_t{6} << 30, "other.morvane"),
         "'notes.txt': its header declares 6442450944 bytes, but the archive holds 1", "notes.txt", 1},
    };
    // Images before the manifest: held to it all the same, and no second
    // copy of an image can stand in for the one judged.
    const fs::path early = tmp.path / "early";
    fs::create_directories(early / "firmware");
    write(early / "firmware/robot-server", std::string(1 << 20, '\0'));
    cases.push_back({layered_package(tmp.path / "before.morvane", {{early, {"firmware"}}, {work, {"manifest.json"}}}),
                     "'firmware/robot-server': 1048576 bytes, but the manifest declares 64", "firmware/robot-server",
                     0});
    cases.push_back({layered_package(tmp.path / "again.morvane",
                                     {{early, {"firmware"}}, {work, {"manifest.json", "firmware/robot-server"}}}),
                     "'firmware/robot-server': a second member of that name", "firmware/robot-server", 0});
    // A file the manifest does not list is checked as every member is, but
    // its size is declared nowhere, so it is not written, nor a hard link to
    // it; a hard link to a listed image is.
    fs::create_hard_link(work / "notes.txt", work / "notes-link");
    fs::create_hard_link(work / "firmware/robot-server", work / "image-link");
    for (const auto& members : std::vector<std::vector<std::string>>{
             {"manifest.json", "firmware", "notes.txt", "notes-link", "image-link"},
             {"notes.txt", "notes-link", "firmware", "manifest.json", "image-link"}}) {
        const fs::path pkg = tool_package(work, members, tmp.path / "unlisted.morvane");
        ASSERT_TRUE(FirmwarePackage::list_contents(pkg)) << members[0];
        const auto extracted = FirmwarePackage::extract_package(pkg, tmp.path / "into");
        ASSERT_TRUE(extracted) << members[0];
        EXPECT_EQ(read_file(extracted->directory / "firmware/robot-server"), std::string(64, 's'));
        EXPECT_EQ(read_file(extracted->directory / "image-link"), std::string(64, 's'));
        EXPECT_TRUE(fs::exists(extracted->directory / "manifest.json"));
        EXPECT_FALSE(fs::exists(extracted->directory / "notes.txt")) << members[0];
        EXPECT_FALSE(fs::exists(extracted->directory / "notes-link")) << members[0];
        fs::remove_all(extracted->directory);
    }
    // A manifest of blanks beyond the bound is judged by its header alone.
    write(work / "manifest.json", R"({"contents": {}})" + std::string(FirmwarePackage::MAX_MANIFEST_SIZE, ' '));
    cases.push_back({tool_package(work, {"manifest.json"}, tmp.path / "big.morvane"),
                     "'manifest.json': a manifest of 1048592 bytes, more than 1048576", "manifest.json", 0});

    for (const auto& c : cases) {
        const std::string line = "Failed to extract package: Refused member " + c.refusal;
        CaptureLog log;
        EXPECT_FALSE(FirmwarePackage::extract_package(c.package));
        const fs::path into = tmp.path / "into";
        EXPECT_FALSE(FirmwarePackage::extract_package(c.package, into));
        std::error_code ec;
        const std::uintmax_t written = fs::exists(into / c.path) ? fs::file_size(into / c.path, ec) : 0;
        EXPECT_LE(written, c.at_most) << c.package;
        // The summary judges the package the same way.
        EXPECT_EQ(FirmwarePackage::list_contents(c.package), std::nullopt);
        EXPECT_EQ(errors(log), (std::vector<std::string>{line, line, line}));
        fs::remove_all(into);
    }
    EXPECT_TRUE(extraction_dirs(tmp.path).empty());
}

TEST(FirmwarePackageExtract, ImagesBeforeTheManifestAreExtractedWhole) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path.string());
    Images im = four_images(tmp.path);
    fs::path pkg = tmp.path / "p.morvane";
    ASSERT_TRUE(FirmwarePackage::create_package(
        {.output_path = pkg, .robot_server_path = im.soc, .mcu_firmware_paths = {{im.arm, im.head}}}));
    fs::path work = tmp.path / "work";
    fs::create_directories(work);
    sh("zstd -dc \"$1\" | tar -xf - -C \"$2\"", {pkg.string(), work.string()});
    fs::create_symlink("robot-server", work / "firmware/current");
    fs::path reordered = tool_package(work, {"firmware", "manifest.json"}, tmp.path / "reordered.morvane");

    const auto summary = FirmwarePackage::list_contents(reordered);
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, *FirmwarePackage::list_contents(pkg));
    for (const std::optional<fs::path>& into : {std::optional<fs::path>{}, std::optional(tmp.path / "into")}) {
        auto extracted = FirmwarePackage::extract_package(reordered, into);
        ASSERT_TRUE(extracted);
        for (const fs::path& image : {im.soc, im.arm, im.head})
            EXPECT_EQ(read_file(extracted->directory / "firmware" / image.filename()), read_file(image));
        EXPECT_EQ(mode_of(extracted->directory / "firmware/upgrade_arm_v1.2.3.bin"), 0600u);
        EXPECT_EQ(fs::read_symlink(extracted->directory / "firmware/current"), "robot-server");
        EXPECT_EQ(extracted->manifest, json::parse(read_file(work / "manifest.json")));
        fs::remove_all(extracted->directory);
    }
    EXPECT_TRUE(extraction_dirs(tmp.path).empty());
}

TEST(FirmwarePackageExtract, NoTwoMembersHoldOnePath) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path.string());
    fs::path first = tmp.path / "first", second = tmp.path / "second";
    fs::create_directories(first / "firmware");
    fs::create_directories(second / "firmware");
    fs::create_directories(second / "plain");
    write(first / "manifest.json", R"({"contents": {"soc": {"filename": "robot-server", "size": 4}}})");
    write(second / "manifest.json", R"({"contents": {}})");
    write(first / "firmware/robot-server", "srv1");
    write(second / "firmware/robot-server", "srv2");
    fs::create_symlink("manifest.json", first / "same");
    write(second / "same", "file second");
    write(first / "other", "file first");
    fs::create_symlink("manifest.json", second / "other");
    write(first / "plain", "a file");
    write(second / "plain/inner", "inside");

    using Layers = std::vector<std::pair<fs::path, std::vector<std::string>>>;
    struct Case {
        Layers layers;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {{{first, {"manifest.json", "same"}}, {second, {"same"}}}, "'same': a second member of that name"},
        {{{first, {"manifest.json", "other"}}, {second, {"other"}}}, "'other': a second member of that name"},
        {{{first, {"manifest.json", "other"}}, {first, {"./other"}}}, "'./other': a second member of that name"},
        {{{first, {"manifest.json"}}, {second, {"manifest.json"}}}, "'manifest.json': a second member of that name"},
        {{{first, {"manifest.json", "firmware/robot-server"}}, {second, {"firmware/robot-server"}}},
         "'firmware/robot-server': a second member of that name"},
        {{{first, {"manifest.json", "plain"}}, {second, {"plain/inner"}}}, "'plain/inner': inside the file 'plain'"},
        {{{second, {"plain/inner"}}, {first, {"manifest.json", "plain"}}},
         "'plain': the name of a directory of other members"},
    };
    for (const auto& c : cases) {
        const fs::path pkg = layered_package(tmp.path / "twice.morvane", c.layers);
        const std::string line = "Failed to extract package: Refused member " + c.refusal;
        CaptureLog log;
        EXPECT_FALSE(FirmwarePackage::extract_package(pkg)) << line;
        const fs::path into = tmp.path / "into";
        EXPECT_FALSE(FirmwarePackage::extract_package(pkg, into));
        for (const auto& entry : fs::recursive_directory_iterator(into))
            EXPECT_FALSE(entry.is_symlink()) << line << ": " << entry.path();
        EXPECT_EQ(FirmwarePackage::list_contents(pkg), std::nullopt);
        EXPECT_EQ(errors(log), (std::vector<std::string>{line, line, line}));
        fs::remove_all(into);
    }

    // A directory may be named again.
    auto extracted = FirmwarePackage::extract_package(layered_package(
        tmp.path / "dirs.morvane",
        {{first, {"--no-recursion", "manifest.json", "firmware"}}, {first, {"--no-recursion", "firmware"}}}));
    ASSERT_TRUE(extracted);
    EXPECT_TRUE(fs::is_directory(extracted->directory / "firmware"));
    fs::remove_all(extracted->directory);
    EXPECT_TRUE(extraction_dirs(tmp.path).empty());
}

TEST(FirmwarePackageExtract, CallersDirectoryKeepsOtherFilesAndNeverLosesThePackage) {
    TempDir tmp;
    fs::path work = tmp.path / "work";
    fs::create_directories(work / "firmware");
    write(work / "manifest.json", R"({"contents": {"arm": {"filename": "a.bin", "size": 5}}})");
    write(work / "firmware/a.bin", "new a");
    fs::path pkg = tool_package(work, {"manifest.json", "firmware"}, tmp.path / "p.morvane");

    fs::path into = tmp.path / "into";
    fs::create_directories(into / "firmware");
    write(into / "firmware/a.bin", "old a");
    write(into / "firmware/other.bin", "other");
    write(into / "temp.tar", "stale");
    auto extracted = FirmwarePackage::extract_package(pkg, into);
    ASSERT_TRUE(extracted);
    EXPECT_EQ(extracted->directory, into);
    EXPECT_EQ(read_file(into / "firmware/a.bin"), "new a");
    EXPECT_EQ(read_file(into / "firmware/other.bin"), "other");
    EXPECT_FALSE(fs::exists(into / "temp.tar"));

    // New parents are made for the caller's directory.
    ASSERT_TRUE(FirmwarePackage::extract_package(pkg, tmp.path / "new/parents"));
    EXPECT_TRUE(fs::exists(tmp.path / "new/parents/manifest.json"));

    // A package beside its own members cannot be overwritten by one of them.
    fs::copy_file(pkg, work / "firmware/p.morvane");
    fs::path own = tool_package(work, {"manifest.json", "firmware"}, tmp.path / "own.morvane");
    fs::rename(own, work / "firmware/p.morvane");
    CaptureLog log;
    EXPECT_FALSE(FirmwarePackage::extract_package(work / "firmware/p.morvane", work));
    EXPECT_EQ(errors(log), std::vector<std::string>{"Failed to extract package: Refused member 'firmware/p.morvane': "
                                                    "it would overwrite the package itself"});

    // Data that decodes but is no tar archive.
    sh("zstd -q -3 \"$1\" -o \"$2\"", {(work / "manifest.json").string(), (tmp.path / "notar.morvane").string()});
    EXPECT_FALSE(FirmwarePackage::extract_package(tmp.path / "notar.morvane", tmp.path / "caller"));
    EXPECT_TRUE(fs::is_directory(tmp.path / "caller"));
}

TEST(FirmwarePackage, CtrlCLeavesNoTemporaryDirectoryAndNoPartialPackage) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path.string());
    Images im = four_images(tmp.path);
    fs::path pkg = tmp.path / "p.morvane";
    ASSERT_TRUE(FirmwarePackage::create_package({.output_path = pkg, .robot_server_path = im.soc}));
    std::string before = read_file(pkg);
    {
        InterruptScope scope;
        ::raise(SIGINT);
        EXPECT_THROW(FirmwarePackage::extract_package(pkg), Interrupted);
        EXPECT_THROW(FirmwarePackage::create_package({.output_path = pkg, .robot_server_path = im.soc}), Interrupted);
        clear_interrupt();
    }
    EXPECT_TRUE(extraction_dirs(tmp.path).empty());
    EXPECT_EQ(read_file(pkg), before);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"p.morvane", "src"}));
}
