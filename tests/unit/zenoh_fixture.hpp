#pragma once

// Zenoh sessions for the unit tests: 127.0.0.1 endpoints only and multicast
// scouting off, so tests running side by side never see each other.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rovial/zenoh/session.hpp"
#include "test_support.hpp"

namespace zenoh_fixture {

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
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
