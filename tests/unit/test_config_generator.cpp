/*
 * Tests for ZenohConfigGenerator. Saving writes an exact JSON document whose certificate paths
 * come from the given directory. Dumping escapes non-ASCII path bytes. The scouting address
 * follows the CA file's bytes. Missing certificate pieces are refused in a fixed order. Ports are
 * checked for range and for use, together with the port just below. Saving replaces an existing
 * file and logs both steps. The helpers build a certificate directory, hold a port bound and turn
 * a thrown ValueError into its message.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "rovial/zenoh/config_generator.hpp"
#include "rovial/errors.hpp"
#include "test_support.hpp"
#include "zenoh_fixture.hpp"

namespace fs = std::filesystem;
using rovial::ValueError;
using rovial::ZenohConfigGenerator;
using test_support::TempDir;

namespace {

// Binary mode leaves line endings untouched, so the comparison with the expected document is byte
// for byte.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the file or truncates an existing one, then writes `content`, which is empty by default.
void touch(const fs::path& p, const std::string& content = {}) { std::ofstream(p, std::ios::binary) << content; }

void make_cert_dir(const fs::path& dir, const std::string& ca = {}) {
    fs::create_directories(dir);
    touch(dir / "private_key.pem");
    touch(dir / "public_cert.pem");
    touch(dir / "ca_public_cert.pem", ca);
}

// Holds an IPv4 socket of `type` bound to `port` on all interfaces.
struct HeldPort {
    // Stays -1 when binding fails, so each test asserts fd >= 0 before relying on the port being
    // held.
    int fd = -1;
    HeldPort(int type, int port) {
        fd = socket(AF_INET, type, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        // On a failed bind the socket is closed at once, so the destructor has nothing to release.
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        // Only a TCP socket is put into listening state; for UDP, being bound is enough to occupy
        // the port.
        if (type == SOCK_STREAM) listen(fd, 1);
    }
    // Closing releases the port, so the next block, or the final availability check, can bind it
    // again.
    ~HeldPort() {
        if (fd >= 0) close(fd);
    }
};

// Only ValueError is caught; any other exception propagates. A call that succeeds yields "(no
// error)", which fails the comparison instead of aborting the test.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

// The relative path "a/../robot1" is resolved against the working directory but not normalised:
// the expected paths keep "a/..". Directory "a" must exist so that the path resolves.
TEST(ZenohConfigGenerator, WritesTheDocumentByteForByte) {
    TempDir tmp;
    fs::path dir = tmp.path / "a" / ".." / "robot1";
    make_cert_dir(tmp.path / "robot1");
    fs::create_directories(tmp.path / "a");
    test_support::ScopedCwd cwd(tmp.path);
    ZenohConfigGenerator().save_config(std::nullopt, fs::path("a/../robot1"), "zenoh_peer_config");
    std::string base = (tmp.path / "a/../robot1").string();
    std::string expected = R"({
  "mode": "peer",
  "routing": {
    "peer": {
      "mode": "linkstate"
    }
  },
  "listen": {
    "endpoints": [
      "tls/0.0.0.0:0"
    ]
  },
  "connect": {
    "endpoints": []
  },
  "transport": {
    "link": {
      "protocols": [
        "tls"
      ],
      "tls": {
        "root_ca_certificate": "BASE/ca_public_cert.pem",
        "listen_private_key": "BASE/private_key.pem",
        "listen_certificate": "BASE/public_cert.pem",
        "connect_private_key": "BASE/private_key.pem",
        "connect_certificate": "BASE/public_cert.pem",
        "enable_mtls": true,
        "verify_name_on_connect": false,
        "close_link_on_expiration": true
      }
    }
  },
  "scouting": {
    "multicast": {
      "enabled": true,
      "address": "224.0.0.234:55252",
      "interface": null
    }
  }
})";
    // Every "BASE" placeholder becomes the absolute, unnormalised certificate directory.
    for (std::size_t at; (at = expected.find("BASE")) != std::string::npos;) expected.replace(at, 4, base);
    EXPECT_EQ(read_text(tmp.path / "robot1" / "zenoh_peer_config.json5"), expected);
}

TEST(ZenohConfigGenerator, EscapesNonAsciiAndKeepsSlashes) {
    TempDir tmp;
    fs::path dir = tmp.path / "rob\xc3\xa9t\xf0\x9f\xa4\x96";  // "robét🤖"
    make_cert_dir(dir);
    auto doc = ZenohConfigGenerator().generate_config(std::nullopt, dir, std::vector<std::string>{"tls/10.0.0.2:7447"});
    std::string text = doc.dump(2, ' ', true);
    EXPECT_NE(text.find("rob\\u00e9t\\ud83e\\udd16/private_key.pem"), std::string::npos) << text;
    EXPECT_NE(text.find("\"endpoints\": [\n      \"tls/10.0.0.2:7447\"\n    ]"), std::string::npos);
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
}

// Identical bytes give identical addresses, and "\n" against "\r\n" gives different ones, so line
// endings are not normalised.
TEST(ZenohConfigGenerator, ScoutingAddressFollowsCaBytes) {
    EXPECT_EQ(ZenohConfigGenerator::multicast_address(""), "224.0.0.234:55252");
    EXPECT_EQ(ZenohConfigGenerator::multicast_address("ca\n"), ZenohConfigGenerator::multicast_address("ca\n"));
    EXPECT_NE(ZenohConfigGenerator::multicast_address("ca\n"), ZenohConfigGenerator::multicast_address("ca\r\n"));
}

// The checks run directory, then private key, then certificate. A regular file passes the
// directory check and fails on the key instead.
TEST(ZenohConfigGenerator, RefusesMissingFilesInOrder) {
    TempDir tmp;
    ZenohConfigGenerator gen;
    fs::path dir = tmp.path / "robot";
    EXPECT_EQ(message_of([&] { gen.generate_config(std::nullopt, dir); }),
              "Certificate directory not found: " + dir.string());
    fs::create_directories(dir);
    touch(dir / "private_key.pem");
    EXPECT_EQ(message_of([&] { gen.generate_config(std::nullopt, dir); }),
              "Certificate not found: " + (dir / "public_cert.pem").string());
    touch(tmp.path / "file");
    EXPECT_EQ(message_of([&] { gen.generate_config(std::nullopt, tmp.path / "file"); }),
              "Private key not found: " + (tmp.path / "file" / "private_key.pem").string());
}

// 0 and 1023 fall below the range and 65536 and -1 outside it; each is named in the same range
// message.
TEST(ZenohConfigGenerator, PortChecks) {
    TempDir tmp;
    make_cert_dir(tmp.path);
    ZenohConfigGenerator gen;
    for (int bad : {0, 1023, 65536, -1})
        EXPECT_EQ(message_of([&] { gen.generate_config(bad, tmp.path); }),
                  fmt::format("Port {} is invalid. Please use a port between 1024 and 65535", bad));

    // A port whose predecessor, the multicast port it is checked with, is free too.
    int port = zenoh_fixture::free_port(2) + 1;
    auto doc = gen.generate_config(port, tmp.path);
    EXPECT_EQ(doc["listen"]["endpoints"][0], fmt::format("tls/0.0.0.0:{}", port));

    // Both the TCP-held and the UDP-held port give this same message, so both protocols are
    // probed.
    std::string in_use = fmt::format(
        "Port {0} is already in use.\nTo find and kill the process using this port, run:\n"
        "    sudo lsof -i :{0} | grep LISTEN\n    sudo kill <PID>",
        port);
    {
        HeldPort tcp(SOCK_STREAM, port);
        ASSERT_GE(tcp.fd, 0);
        EXPECT_EQ(message_of([&] { gen.generate_config(port, tmp.path); }), in_use);
    }
    {
        HeldPort udp(SOCK_DGRAM, port);
        ASSERT_GE(udp.fd, 0);
        EXPECT_EQ(message_of([&] { gen.generate_config(port, tmp.path); }), in_use);
    }
    {
        // Holding port - 1 is reported as the multicast port being in use, not the requested one.
        HeldPort below(SOCK_DGRAM, port - 1);
        ASSERT_GE(below.fd, 0);
        EXPECT_EQ(message_of([&] { gen.generate_config(port, tmp.path); }),
                  fmt::format("Multicast port {} is already in use", port - 1));
    }
    // Once every HeldPort is destroyed, the port reads as free again.
    EXPECT_TRUE(ZenohConfigGenerator::_is_port_available(port));
}

// With no name given, the file is "zenoh.json5". An existing one is removed and logged before the
// new one is written and logged.
TEST(ZenohConfigGenerator, ReplacesFileAndLogsInOrder) {
    TempDir tmp;
    make_cert_dir(tmp.path);
    touch(tmp.path / "zenoh.json5", "old");
    test_support::CaptureLog log;
    ZenohConfigGenerator().save_config(std::nullopt, tmp.path);
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_EQ(log.records()[0].message, "Removed existing config file: " + (tmp.path / "zenoh.json5").string());
    EXPECT_EQ(log.records()[1].message, "Generated config at " + (tmp.path / "zenoh.json5").string());
    EXPECT_EQ(read_text(tmp.path / "zenoh.json5").substr(0, 1), "{");
    // A refused port leaves the old file alone.
    EXPECT_THROW(ZenohConfigGenerator().save_config(80, tmp.path), ValueError);
    // Port 80 fails the range check before anything is removed, so the earlier generated file
    // remains.
    EXPECT_EQ(read_text(tmp.path / "zenoh.json5").substr(0, 1), "{");
}
