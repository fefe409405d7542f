#pragma once

// Zenoh sessions for the unit tests: 127.0.0.1 endpoints only and multicast
// scouting off, so tests running side by side never see each other.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "rovial/zenoh/session.hpp"
#include "test_support.hpp"

namespace zenoh_fixture {

// Ports for the tests' own listeners, which must know their port before
// they listen. One that was free a moment ago is not enough: a parallel
// test's socket can take it before the listen (the kernel picks the source
// port of a connection and a bind to port 0 from its own range, 32768-60999
// unless set otherwise). These come from a range below that one, which
// scripts/test-namespace also reserves from the kernel's picks; within a run
// (ROVIAL_TEST_RUN_DIR) each port is given once, to one test, by a claim file
// that only one process can create. tests/e2e/ports.py and
// zenoh-shim/test_ports.rs take theirs the same way.
constexpr int TEST_PORT_FIRST = 20000;
constexpr int TEST_PORT_LAST = 29999;

inline bool claim_port(int port) {
    const char* run_dir = std::getenv("ROVIAL_TEST_RUN_DIR");
    if (run_dir == nullptr || *run_dir == '\0') {
        // Outside a run: the ports this process gave.
        static std::mutex mutex;
        static std::set<int> given;
        std::lock_guard<std::mutex> lock(mutex);
        return given.insert(port).second;
    }
    std::filesystem::path claims = std::filesystem::path(run_dir) / "ports";
    std::error_code ignored;
    std::filesystem::create_directory(claims, ignored);
    int fd = ::open((claims / std::to_string(port)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw std::system_error(errno, std::generic_category(), "cannot claim test port " + std::to_string(port));
    }
    ::close(fd);
    return true;
}

inline bool port_listenable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// The first of `count` consecutive TCP ports on 127.0.0.1 for this test alone.
inline int free_port(int count = 1) {
    const int starts = TEST_PORT_LAST - TEST_PORT_FIRST + 2 - count;
    const int offset = static_cast<int>(std::random_device{}() % static_cast<unsigned>(starts));
    for (int step = 0; step < starts; ++step) {
        const int first = TEST_PORT_FIRST + (offset + step) % starts;
        bool ours = true;
        for (int port = first; ours && port < first + count; ++port)
            ours = claim_port(port) && port_listenable(port);
        if (ours) return first;
    }
    throw std::runtime_error("no free test ports left in " + std::to_string(TEST_PORT_FIRST) + "-" +
                             std::to_string(TEST_PORT_LAST));
}

// A peer configuration listening on `listen_port` (0: any free port) and
// connecting to `connect_ports`.
inline std::filesystem::path write_config(const std::filesystem::path& dir, const std::string& name, int listen_port,
                                          const std::vector<int>& connect_ports = {}) {
    std::string connect;
    for (int port : connect_ports)
        connect += (connect.empty() ? "" : ", ") + std::string("\"tcp/127.0.0.1:") + std::to_string(port) + "\"";
    std::filesystem::path path = dir / (name + ".json5");
    std::ofstream(path) << "{\n  mode: \"peer\",\n  listen: { endpoints: [\"tcp/127.0.0.1:" << listen_port
                        << "\"] },\n  connect: { endpoints: [" << connect
                        << "] },\n  scouting: { multicast: { enabled: false } },\n}\n";
    return path;
}

// Polls `done` every 10 ms for at most `limit`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A listening session `a` and a configuration that connects to it, for the
// code under test to open.
struct Listener {
    test_support::TempDir dir;
    int port = free_port();
    rovial::zenoh::Session a = rovial::zenoh::Session::open(write_config(dir.path, "listener", port));
    std::filesystem::path client_config = write_config(dir.path, "client", 0, {port});
};

// Calls `put` every 20 ms on a thread of its own until destroyed.
class Repeater {
public:
    explicit Repeater(std::function<void()> put)
        : thread_([this, put = std::move(put)] {
              while (!stop_) {
                  try {
                      put();
                  } catch (const std::exception&) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~Repeater() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zenoh_fixture
