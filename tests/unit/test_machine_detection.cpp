/*
 * Tests ethernet address discovery, which runs the `ip` program found on PATH and parses its
 * address listing, and the machine classification built on it. StubIp puts a shell script named ip
 * at the front of PATH that prints fixed text and exits with a chosen status. The parser therefore
 * sees controlled output, and each call runs the script again. The parser cases pin down what
 * counts as an interface header and as an IPv4 address. The classification cases pair a login name
 * with an address set.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "rovial/constants.hpp"
#include "rovial/robot/machine_detection.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace rovial;
using test_support::CaptureLog;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// Holds an address before any header and sections for lo, wlan, docker, veth and bridge interfaces
// next to eth and en ones. Only eth and en addresses are expected, including names with an @
// suffix and a secondary address.
const char* IP_ADDR_OUTPUT = R"(    inet 10.9.9.9/8 scope global before-any-header
1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000
    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00
    inet 127.0.0.1/8 scope host lo
    inet6 ::1/128 scope host
2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default qlen 1000
    link/ether 02:00:00:00:00:01 brd ff:ff:ff:ff:ff:ff
    inet 192.168.50.20/24 brd 192.168.50.255 scope global eth0
       valid_lft forever preferred_lft forever
    inet6 fe80::1/64 scope link
3: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP group default qlen 1000
    inet 10.0.0.5/24 brd 10.0.0.255 scope global dynamic wlan0
4: enp3s0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default qlen 1000
    inet 172.16.0.2/16 brd 172.16.255.255 scope global enp3s0
    inet 172.16.0.3/16 brd 172.16.255.255 scope global secondary enp3s0
5: docker0: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc noqueue state DOWN group default
    inet 172.17.0.1/16 brd 172.17.255.255 scope global docker0
6: eno1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default qlen 1000
    inet 10.1.1.1/24 brd 10.1.1.255 scope global eno1
7: veth12ab@if6: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue master docker0 state UP group default
    inet 10.2.2.2/32 scope global veth12ab
8: eth1@if12: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP group default
    inet 172.18.0.5/16 brd 172.18.255.255 scope global eth1
9: br-3f2a: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP group default
    inet 172.19.0.1/16 brd 172.19.255.255 scope global br-3f2a
10: enP8p1s0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default qlen 1000
    inet 192.168.55.1/24 brd 192.168.55.255 scope global enP8p1s0
11: eth2: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc mq state DOWN group default qlen 1000
)";

// A stand-in `ip` first on PATH that prints `output` and ends with `status`.
struct StubIp {
    // bin is declared before path, so its directory exists when path's initializer reads bin.path.
    TempDir bin;
    ScopedEnv path;
    explicit StubIp(const std::string& output, int status = 0, bool executable = true, bool keep_path = true)
        : path("PATH", keep_path ? bin.path.string() + ":" + std::getenv("PATH") : bin.path.string()) {
        write(output, status, executable);
    }
    void write(const std::string& output, int status = 0, bool executable = true) const {
        fs::path ip = bin.path / "ip";
        // The quoted heredoc delimiter stops the shell expanding anything in the text. cat is
        // named by absolute path because PATH may hold only the stub directory. Output needs a
        // trailing newline, or the closing OUTPUT joins its last line.
        std::ofstream(ip) << "#!/bin/sh\n/bin/cat <<'OUTPUT'\n" << output << "OUTPUT\nexit " << status << "\n";
        // Mode 0644 leaves the script unexecutable, which one failure case needs.
        fs::permissions(ip, fs::perms(executable ? 0755 : 0644));
    }
};

}  // namespace

TEST(EthernetIps, TakesIpv4AddressesOfEthAndEnInterfacesOnly) {
    StubIp ip(IP_ADDR_OUTPUT);
    EXPECT_EQ(get_ethernet_ips(),
              (IpSet{"192.168.50.20", "172.16.0.2", "172.16.0.3", "10.1.1.1", "172.18.0.5", "192.168.55.1"}));
    // Each call runs the program anew.
    ip.write("2: eth0: <UP>\n    inet 192.168.50.11/24 scope global eth0\n");
    EXPECT_EQ(get_ethernet_ips(), IpSet{"192.168.50.11"});
}

TEST(EthernetIps, FailingOrMissingProgramGivesNoAddresses) {
    const std::string eth0 = "2: eth0: <UP>\n    inet 192.168.50.20/24 scope global eth0\n";
    {
        StubIp failing(eth0, 1);
        // A nonzero exit status gives an empty set, not an error.
        EXPECT_TRUE(get_ethernet_ips().empty());
    }
    {
        TempDir empty;
        ScopedEnv path("PATH", empty.path.string());
        EXPECT_TRUE(get_ethernet_ips().empty());
    }
    {
        StubIp not_executable(eth0, 0, false, false);
        // A program that is found but cannot be run throws, unlike an absent one.
        EXPECT_THROW(get_ethernet_ips(), std::system_error);
    }
}

TEST(EthernetIps, HeaderAndAddressShapes) {
    struct Case {
        std::string output;
        IpSet ips;
    };
    const std::string long_name(200000, 'a');
    const std::string long_digits(200000, '1');
    // Tabs separate fields, and inet may sit inside a word such as "xinet". Only the first address
    // on a line counts. Octets are digit runs of any length, not values up to 255. A carriage
    // return ends an address.
    const std::vector<Case> cases = {
        {"1:\teth0:\n inet\t10.0.0.1/8", {"10.0.0.1"}},
        {"12: en@a@b: <UP>\n inet  10.0.0.2 inet 10.0.0.3", {"10.0.0.2"}},
        {"1: eth0@: x\n  xinet 10.0.0.4/8", {"10.0.0.4"}},
        // Not headers: the section before goes on.
        {"1: lo:\n2:eth0:\n inet 10.0.0.5", {}},
        {"1: lo:\n 2: eth0:\n inet 10.0.0.5", {}},
        {"1: lo:\n2: eth0 :\n inet 10.0.0.5", {}},
        {"1: lo:\n2: eth0@if1 x:\n inet 10.0.0.5", {}},
        {"1: lo:\n: eth0:\n inet 10.0.0.5", {}},
        {"1: eth9:\n2: eth0 :\n inet 10.0.0.6", {"10.0.0.6"}},
        // Only a whole dotted quad after "inet" and white space counts; the first one wins.
        {"1: eth0:\n inet6 ::1 inet 1.2.3 inet 4.5.6.7 inet 8.8.8.8", {"4.5.6.7"}},
        {"1: eth0:\n inet 1.2.3.4567.8\n inet1.1.1.1\n inet 1..2.3.4", {"1.2.3.4567"}},
        {"1: eth0:\r\n inet 10.0.0.7\r", {"10.0.0.7"}},
        // Long lines are read in one pass.
        {"1: eth" + long_name + ":\n inet " + long_digits + ".2.3.4", {long_digits + ".2.3.4"}},
        {"1: eth" + long_name + "\n inet 10.0.0.8\n inet " + long_digits + "\n", {}},
    };
    // The prefix of 60 characters keeps failure messages short for the 200000-character inputs.
    for (const Case& c : cases) EXPECT_EQ(parse_ethernet_ips(c.output), c.ips) << c.output.substr(0, 60);
}

TEST(MachineKind, NeedsTheAccountAndAnAddressOfTheMachine) {
    // The two logins must differ, or the cases below would not be distinct.
    ASSERT_NE(REMOTE_SSH, "morvane");
    struct Case {
        std::string login;
        IpSet ips;
        bool soc;
        bool jetson;
    };
    // Each kind needs both its own login, compared case-sensitively, and a matching address. The
    // right addresses under the wrong login, or the login with the wrong addresses, give false for
    // both kinds.
    const Case cases[] = {
        {REMOTE_SSH, {REMOTE_IP_ADDRESS}, true, false},
        {REMOTE_SSH, {"10.0.0.5", "192.168.50.11"}, true, false},
        {REMOTE_SSH, {"192.168.50.20"}, false, false},
        {REMOTE_SSH, {}, false, false},
        {"morvane", {"192.168.50.20"}, false, true},
        {"morvane", {REMOTE_IP_ADDRESS, "192.168.50.11"}, false, false},
        {"Morvane", {"192.168.50.20"}, false, false},
        {"someone", {REMOTE_IP_ADDRESS, "192.168.50.11", "192.168.50.20"}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_soc_machine(c.login, c.ips), c.soc) << c.login;
        EXPECT_EQ(is_jetson_machine(c.login, c.ips), c.jetson) << c.login;
    }
}

TEST(MachineKind, DeveloperMachineReportsWhatItFound) {
    const std::string login = login_name();
    // A robot account could be classified as a robot from the stub's addresses, so the test only
    // runs for other logins.
    if (login == REMOTE_SSH || login == "morvane") GTEST_SKIP() << "runs as a robot account";
    StubIp ip("2: eth0: <UP>\n    inet 192.168.50.20/24 scope global eth0\n    inet 192.168.50.11/24 scope global eth0\n");
    EXPECT_EQ(get_machine_type(), MachineType::DEVELOPER);
    MachineInfo info = get_machine_info();
    EXPECT_EQ(info.username, login);
    EXPECT_EQ(info.ethernet_ips, (IpSet{"192.168.50.11", "192.168.50.20"}));
    EXPECT_EQ(info.machine_type, "developer");

    CaptureLog log;
    // The report goes out as info records only. Addresses come out sorted and joined with ", ",
    // and booleans print as "False".
    machine_detection_main();
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.level, log::Level::info);
        lines.push_back(r.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         std::string(30, '='), "Machine Detection Test", "Username: " + login,
                         "Ethernet IPs: 192.168.50.11, 192.168.50.20", "Machine Type: developer", "Detailed Checks:",
                         "- Is SOC machine: False", "- Is Jetson machine: False", "- Detected as: developer"}));
}
