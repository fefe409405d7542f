/*
 * Checks how a robot name is made: collect_hardware_identifiers reads device-tree files, cpuinfo,
 * interface addresses and an `ip` listing under a chosen root; hardware_robot_name hashes the
 * sorted identifiers and adds a suffix taken from the host name; generate_unique_robot_name turns
 * to a random name when nothing is found; and robot_name_from_code turns a scanned code into a
 * full name. Hardware sources are laid out in temporary directories and a scripted `ip` is put
 * first on PATH. Log records are captured to check which sources were reported missing or broken.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "rovial/robot/name_generation.hpp"
#include "rovial/robot/name_sync.hpp"
#include "rovial/sys/process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace rovial;
using test_support::CaptureLog;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// Writes the bytes in binary, creating parent directories, and always adds owner read so the file
// can be opened; owner_all makes a script executable.
void put(const fs::path& path, const std::string& bytes, fs::perms perms = fs::perms::owner_read) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, perms | fs::perms::owner_read);
}

// A directory holding only an `ip` stub that prints `output`; put first on PATH.
struct IpStub {
    TempDir dir;
    explicit IpStub(const std::string& script_body) {
        put(dir.path / "ip", "#!/bin/sh\n" + script_body, fs::perms::owner_all);
    }
    std::string path() const { return dir.path.string(); }
};

// True when any captured record's message equals message exactly.
bool logged(const CaptureLog& log, const std::string& message) {
    return std::any_of(log.records().begin(), log.records().end(),
                       [&](const log::Record& r) { return r.message == message; });
}

}  // namespace

// Sources come in a fixed order: the device-tree serial, the CPU serial with each core's part and
// revision, MAC addresses from interface directories and then from the ip listing, and last the
// model.
TEST(RobotNameGeneration, ReadsEverySourceInOrderAndHashesTheSortedIdentifiers) {
    TempDir root;
    const fs::path dt = root.path / "proc/device-tree";
    put(dt / "serial-number", " 0 \n");            // placeholder after trimming: passed over
    put(dt / "serial", std::string("0\0", 2));     // a device-tree string keeps its NUL: usable
    put(dt / "compatible", "never read\n");
    // The model keeps its trailing NUL as well.
    put(dt / "model", std::string("Zelto Board\0", 12));
    // Two cores each add a part and a revision; the Serial lines yield the single cpu entry
    // 00000000abcdef01, its '\r' gone.
    put(root.path / "proc/cpuinfo",
        "processor\t: 0\nCPU part\t: 0xd08\nCPU revision\t: 3\n\n"
        "processor\t: 1\nCPU part\t: 0xd08\nCPU revision\t: 3\n"
        "Serial\t\t: 0000000000000000\nSerial\t\t: 00000000abcdef01\r\n");
    const fs::path net = root.path / "sys/class/net";
    put(net / "lo/address", "00:00:00:00:00:00\n");
    put(net / "eth0/address", "aa:bb:cc:dd:ee:ff\n");
    fs::create_directories(net / "wlan0");  // no address file: passed over silently
    // bonding_masters is a file, not an interface directory, so reading its address fails and is
    // logged while collection goes on.
    put(net / "bonding_masters", "bond0\n");
    IpStub ip(
        "echo '1: lo: <LOOPBACK> mtu 65536'\n"
        "echo '    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00'\n"
        "echo '2: eth0: <BROADCAST> mtu 1500'\n"
        "echo '    link/ether aa:bb:cc:dd:ee:ff brd ff:ff:ff:ff:ff:ff'\n"
        "echo '3: veth0: <BROADCAST> mtu 1500'\n"
        "echo '    link/ether 00:00:00:00:00:00 brd ff:ff:ff:ff:ff:ff'\n");
    ScopedEnv path("PATH", ip.path() + ":" + getenv("PATH"));
    CaptureLog log;

    // The root to read under, then the system and machine strings, which are logged.
    const HardwareSources sources{root.path, "linux", "aarch64"};
    const std::vector<std::string> ids = collect_hardware_identifiers(sources);
    const std::vector<std::string> expected = {
        std::string("serial:0\0", 9),
        "cpu:00000000abcdef01",
        "cpu-part:0xd08",
        "cpu-rev:3",
        "cpu-part:0xd08",
        "cpu-rev:3",
        "mac:aa:bb:cc:dd:ee:ff",  // from the interface directory
        "mac:aa:bb:cc:dd:ee:ff",  // and again from the link listing
        std::string("model:Zelto Board\0", 18),
    };
    // Duplicates stay: the same MAC from two sources and identical entries from each core all
    // appear.
    EXPECT_EQ(ids, expected);
    EXPECT_TRUE(logged(log, "System: linux, Machine: aarch64"));
    // A placeholder serial that exists is passed over without the not-found message.
    EXPECT_FALSE(logged(log, "File not found or permission denied: " + (dt / "serial-number").string()));
    EXPECT_TRUE(std::any_of(log.records().begin(), log.records().end(), [](const log::Record& r) {
        return r.message.starts_with("Error reading MAC for bonding_masters: ");
    }));

    // The digest, checked by sha256sum over the identifiers in byte order.
    TempDir work;
    // The identifiers sorted in byte order and joined with '-', NULs included.
    const std::string hardware_string = std::string("cpu-part:0xd08-cpu-part:0xd08-cpu-rev:3-cpu-rev:3-") +
                                        "cpu:00000000abcdef01-mac:aa:bb:cc:dd:ee:ff-mac:aa:bb:cc:dd:ee:ff-" +
                                        std::string("model:Zelto Board\0-serial:0\0", 28);
    put(work.path / "hw", hardware_string);
    const std::string digest = check_process({"sha256sum", (work.path / "hw").string()}, ProcessOutput::capture)
                                   .stdout_text.substr(0, 10);
    // The name is 'kx/zt', the first 10 hex characters of the SHA-256 of that string, '-' and the
    // host name's suffix.
    EXPECT_EQ(hardware_robot_name(ids, "zelto-3"), "kx/zt" + digest + "-3");
}

// A source that fails is logged and skipped, but what it gave before failing stays: cpuinfo yields
// cpu:1234 before the line without a colon stops it, and the eeprom name counts though its
// data-size file is missing.
TEST(RobotNameGeneration, PassesOverBrokenSourcesAndKeepsWhatCameBefore) {
    TempDir root;
    put(root.path / "proc/device-tree/eeprom-manager/name", "EEPROM-7\n");
    put(root.path / "proc/cpuinfo", "Serial : 1234\nCPU part 0xd08\n");  // no colon: the source ends
    put(root.path / "sys/class/net/eth0/address", "02:00:00:00:00:01\n");
    IpStub ip("exit 3\n");
    ScopedEnv path("PATH", ip.path() + ":" + getenv("PATH"));
    CaptureLog log;

    const auto ids = collect_hardware_identifiers({root.path, "linux", "x86_64"});
    EXPECT_EQ(ids, (std::vector<std::string>{"eeprom:EEPROM-7", "cpu:1234", "mac:02:00:00:00:00:01"}));
    // Each missing device-tree file that was tried is logged with its full path.
    for (const char* p : {"serial-number", "serial", "cpus/cpu@0/serial-number", "cpu@0/serial-number",
                          "eeprom-manager/data-size"})
        EXPECT_TRUE(logged(log, "File not found or permission denied: " +
                                    (root.path / "proc/device-tree" / p).string()))
            << p;
    auto starts = [&](const std::string& prefix) {
        return std::any_of(log.records().begin(), log.records().end(),
                           [&](const log::Record& r) { return r.message.starts_with(prefix); });
    };
    EXPECT_TRUE(starts("Error reading CPU info: "));
    EXPECT_TRUE(starts("Error running ip command: "));
}

// With PATH holding only the scripted ip, neither an empty root nor '/' read as darwin gives an
// identifier, so each call returns a fresh name of 12 hex digits and no host-name message is
// logged.
TEST(RobotNameGeneration, FallsBackToARandomNameWithoutIdentifiers) {
    TempDir empty;
    IpStub ip("exit 0\n");
    ScopedEnv path("PATH", ip.path());
    const std::regex fallback("robot-fallback-[0-9a-f]{12}");
    for (const auto& sources : {HardwareSources{empty.path, "linux", "x86_64"},
                                HardwareSources{"/", "darwin", "arm64"}}) {
        CaptureLog log;
        const std::string first = generate_unique_robot_name(sources);
        const std::string second = generate_unique_robot_name(sources);
        EXPECT_TRUE(std::regex_match(first, fallback)) << first;
        EXPECT_TRUE(std::regex_match(second, fallback)) << second;
        EXPECT_NE(first, second);
        EXPECT_TRUE(logged(log, "Could not determine any hardware identifiers, using fallback method"));
        EXPECT_FALSE(std::any_of(log.records().begin(), log.records().end(),
                                 [](const log::Record& r) { return r.message.starts_with("Hostname "); }));
    }
}

// The suffix comes after 'zelto' in the host name, with one leading '-' dropped and letters
// lowercased: 'zelto-RC2' gives 'rc2' and 'zelto--4' gives '-4'. The match is case-sensitive, so
// 'Zelto-4' logs two warnings and uses suffix '1'.
TEST(RobotNameGeneration, TakesTheModelVersionFromTheHostName) {
    struct Case {
        const char* host;
        const char* suffix;
        bool warned;
    };
    const Case cases[] = {
        {"zelto-1", "1", false},       {"zelto-rc2", "rc2", false},     {"zelto-RC2", "rc2", false},
        {"lab-zelto-07", "07", false}, {"zelto5", "5", false},          {"Zelto-4", "1", true},
        {"zelto", "", false},          {"zelto--4", "-4", false},       {"zelto-1-zelto", "1-", false},
        {"zelto-2.lab", "2.lab", false},
    };
    const std::vector<std::string> ids = {"serial:A", "mac:b", "cpu:C"};
    // The identifiers join in byte order: cpu:C-mac:b-serial:A.
    TempDir work;
    put(work.path / "hw", "cpu:C-mac:b-serial:A");
    const std::string digest = check_process({"sha256sum", (work.path / "hw").string()}, ProcessOutput::capture)
                                   .stdout_text.substr(0, 10);
    for (const auto& c : cases) {
        CaptureLog log;
        EXPECT_EQ(hardware_robot_name(ids, c.host), "kx/zt" + digest + "-" + c.suffix) << c.host;
        EXPECT_EQ(logged(log, std::string("Hostname ") + c.host +
                                  " does not contain 'zelto', please check the machine."),
                  c.warned)
            << c.host;
        EXPECT_EQ(logged(log, "Using default model: zelto1"), c.warned) << c.host;
    }
}

// The code is trimmed, lowercased and given 'kx/'. A leading 'kx' is read as a 'kx/' only when the
// rest is a full name, 'zt' with exactly 10 hex digits and a '-' suffix that may be empty, or
// 'robot-fallback-' with exactly 12 hex digits; otherwise 'kx' stays part of the name.
TEST(RobotNameGeneration, ScannedCodeCountsAsPrefixedOnlyWhenTheRestIsAFullName) {
    const std::pair<const char*, const char*> cases[] = {
        {"ZT0123456789-1", "kx/zt0123456789-1"},
        {"kxzt0123456789-1", "kx/zt0123456789-1"},  // "kx/zt0123456789-1" as the scanner hands it over
        {"KXZTABCDEF0123-RC2", "kx/ztabcdef0123-rc2"},
        {"kxzt0123456789-", "kx/zt0123456789-"},    // the name of the host "zelto"
        {"kx/zt0123456789-1", "kx/zt0123456789-1"},
        {"kxrobot-fallback-0123456789ab", "kx/robot-fallback-0123456789ab"},
        {"robot-fallback-0123456789ab", "kx/robot-fallback-0123456789ab"},
        {"KXYZ", "kx/kxyz"},
        {"kx", "kx/kx"},
        {"kxzt012345678-1", "kx/kxzt012345678-1"},
        {"kxzt0123456789", "kx/kxzt0123456789"},
        {"kxzt012345678g-1", "kx/kxzt012345678g-1"},
        {"kxrobot-fallback-0123456789a", "kx/kxrobot-fallback-0123456789a"},
        {"kxrobot-fallback-0123456789abc", "kx/kxrobot-fallback-0123456789abc"},
        {" \tABC \n", "kx/abc"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(robot_name_from_code(code), name) << code;
}
