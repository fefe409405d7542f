// rovial_robot_server_peer: the robot-server stand-in as a process of its
// own, for tests that run rovial's firmware commands against it.
//
// usage: rovial_robot_server_peer --config FILE [--robot NAME] [--heartbeat-ms MS]
//            [--update OUTCOME]... [--version OUTCOME]... [--record-dir DIR]
//
// Each --update / --version gives the outcome of the next query on that key;
// the last one repeats. An OUTCOME is answers joined by "+", each one of
//   file:PATH  a sample reply carrying the file's bytes
//   hex:HEX    a sample reply carrying these bytes
//   err:TEXT   an error reply
//   errfile:PATH  an error reply whose text is the file's bytes
//   none       no answer (the query finishes without a reply)
//   hold       no answer, and the query is kept until the querier gives up
// --robot defaults to ROBOT_NAME; --heartbeat-ms 0 publishes no heartbeat
// (default 100). With --record-dir every query payload is written to
// DIR/update-firmware-N.bin or DIR/info-version-N.bin (N from 1).
//
// Standard output: "ready" once everything is declared, "query KEY N LEN"
// per query (LEN "none" without payload), "bye" after SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "robot_server_peer.hpp"

namespace {

using robot_server_peer::Answer;
using robot_server_peer::Outcome;

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "rovial_robot_server_peer: " << problem << "\n";
    std::exit(2);
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string from_hex(const std::string& hex) {
    if (hex.size() % 2) usage("odd number of hex digits: " + hex);
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

Outcome parse_outcome(const std::string& text) {
    Outcome outcome;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('+', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        if (part.rfind("file:", 0) == 0)
            outcome.answers.push_back(robot_server_peer::sample(read_all(part.substr(5))));
        else if (part.rfind("hex:", 0) == 0)
            outcome.answers.push_back(robot_server_peer::sample(from_hex(part.substr(4))));
        else if (part.rfind("errfile:", 0) == 0)
            outcome.answers.push_back(robot_server_peer::error(read_all(part.substr(8))));
        else if (part.rfind("err:", 0) == 0)
            outcome.answers.push_back(robot_server_peer::error(part.substr(4)));
        else if (part == "hold")
            outcome.hold = true;
        else if (part != "none")
            usage("unknown answer: " + part);
        start = end + 1;
    }
    return outcome;
}

void run(const std::string& config, const std::string& robot, int heartbeat_ms, const std::vector<Outcome>& update,
         const std::vector<Outcome>& version, const std::string& record_dir, const sigset_t& stop) {
    rovial::zenoh::Session session = rovial::zenoh::Session::open(config);
    // The peer goes before the session closes.
    auto peer = std::make_unique<robot_server_peer::RobotServerPeer>(session, robot);
    peer->observe([&](const std::string& key, std::size_t n, const std::optional<std::string>& payload) {
        if (!record_dir.empty() && payload) {
            std::string name = key;
            for (char& c : name)
                if (c == '/') c = '-';
            std::ofstream(record_dir + "/" + name + "-" + std::to_string(n) + ".bin", std::ios::binary) << *payload;
        }
        std::printf("query %s %zu %s\n", key.c_str(), n, payload ? std::to_string(payload->size()).c_str() : "none");
        std::fflush(stdout);
    });
    peer->program("update/firmware", update);
    peer->program("info/version", version);
    if (heartbeat_ms > 0) peer->start_heartbeat(std::chrono::milliseconds(heartbeat_ms));
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    peer.reset();
    session.close();
}

}  // namespace

int main(int argc, char** argv) {
    std::string config, record_dir;
    std::string robot = std::getenv("ROBOT_NAME") ? std::getenv("ROBOT_NAME") : "";
    int heartbeat_ms = 100;
    std::vector<Outcome> update, version;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) usage("missing value of " + option);
        const std::string value = argv[++i];
        if (option == "--config")
            config = value;
        else if (option == "--robot")
            robot = value;
        else if (option == "--heartbeat-ms")
            heartbeat_ms = std::stoi(value);
        else if (option == "--update")
            update.push_back(parse_outcome(value));
        else if (option == "--version")
            version.push_back(parse_outcome(value));
        else if (option == "--record-dir")
            record_dir = value;
        else
            usage("unknown option " + option);
    }
    if (config.empty()) usage("--config is required");
    if (robot.empty()) usage("no robot name: give --robot or set ROBOT_NAME");

    // Blocked before Zenoh starts its threads, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        run(config, robot, heartbeat_ms, update, version, record_dir, stop);
    } catch (const std::exception& e) {
        std::cerr << "rovial_robot_server_peer: " << e.what() << "\n";
        return 1;
    }
    std::printf("bye\n");
    return 0;
}
