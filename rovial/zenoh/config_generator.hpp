#pragma once

// The Zenoh peer configuration of one installed certificate directory: TLS
// listening, mutual TLS from the directory's key and certificates, and
// multicast scouting on a group address and port derived from the CA
// certificate, so that peers of one CA find each other.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rovial {

class ZenohConfigGenerator {
public:
    using TrustedPeers = std::optional<std::vector<std::string>>;

    // True when `port` can be bound for TCP and UDP on all IPv4 interfaces.
    static bool _is_port_available(int port);

    // The configuration document. Throws ValueError with an operator-facing
    // message for a bad port (range, in use, multicast port in use), a
    // missing directory or a missing key/certificate file.
    nlohmann::ordered_json generate_config(std::optional<int> port, const std::filesystem::path& cert_path,
                                           const TrustedPeers& trusted_peers = std::nullopt) const;

    // Throws ValueError unless `name` is a plain file name (not empty, no "/"
    // or NUL, not "." or ".."), so the file stays inside its directory.
    static void check_config_name(const std::string& name);

    // Writes `cert_path`/`name`.json5 whole (temporary file, then rename), so
    // a failed write leaves any earlier configuration in place. Checks `name`
    // first.
    void save_config(std::optional<int> port, const std::filesystem::path& cert_path, const std::string& name = "zenoh",
                     const TrustedPeers& trusted_peers = std::nullopt) const;

    // The multicast scouting address "224.0.0.<n>:<port>" for the bytes of a
    // CA certificate file.
    static std::string multicast_address(std::string_view ca_cert_data);
};

}  // namespace rovial
