/*
 * Builds and saves a Zenoh peer configuration that uses TLS with mutual authentication.
 * generate_config checks the requested port and the one below it, checks the three certificate
 * files, derives a multicast scouting address from the CA certificate and fills an ordered JSON
 * document. save_config checks the name and writes that document atomically next to the
 * certificates; under sudo in the operator's home, the file goes to the operator. Peers that share
 * one CA certificate derive the same multicast address and port.
 */
#include "rovial/zenoh/config_generator.hpp"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/json.hpp"
#include "rovial/sys/users.hpp"
#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"

namespace rovial {

namespace fs = std::filesystem;

namespace {

// Binds one socket (and listens for TCP); true on success. The socket is
// closed before returning.
bool try_bind(int family, int type, int port) {
    int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The probe socket gets one-second timeouts for receiving and sending.
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    bool ok;
    // Both families bind the wildcard address, so a port held on any interface counts as taken.
    if (family == AF_INET) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // A backlog of 1 is enough, since the socket is only probed and then closed.
    if (ok && type == SOCK_STREAM) ok = ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// A relative path is joined to the working directory without resolving links or "..", so the file
// keeps the names as given.
fs::path absolute_unresolved(const fs::path& p) { return p.is_absolute() ? p : fs::current_path() / p; }

mode_t default_file_mode() {
    // umask can only be read by setting it, so it is set to 0 and restored at once; with a mask of
    // 022 the mode is 0666 & ~022 = 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool ZenohConfigGenerator::_is_port_available(int port) {
    // The port must be free for both TCP and UDP on IPv4.
    if (!try_bind(AF_INET, SOCK_STREAM, port) || !try_bind(AF_INET, SOCK_DGRAM, port)) return false;
    // IPv6 is probed too, but a host without it (or a refused bind) does not
    // change the answer.
    if (try_bind(AF_INET6, SOCK_STREAM, port)) try_bind(AF_INET6, SOCK_DGRAM, port);
    return true;
}

std::string ZenohConfigGenerator::multicast_address(std::string_view ca_cert_data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(ca_cert_data.data(), ca_cert_data.size(), digest, &len, EVP_sha256(), nullptr);
    std::string ca_hash;
    // Only the first 4 bytes of the SHA-256 digest are used, as 8 hex digits.
    for (unsigned int i = 0; i < 4; ++i) ca_hash += fmt::format("{:02x}", digest[i]);
    int addr_suffix = std::stoi(ca_hash.substr(0, 2), nullptr, 16) % 31 + 224;
    int multicast_port = std::stoi(ca_hash.substr(2, 4), nullptr, 16) % 10000 + 50000;
    return fmt::format("224.0.0.{}:{}", addr_suffix, multicast_port);
}

nlohmann::ordered_json ZenohConfigGenerator::generate_config(std::optional<int> port, const fs::path& cert_path,
                                                             const TrustedPeers& trusted_peers) const {
    // Without a port, the listen endpoint uses port 0 and no port is probed.
    int listen_port = 0;
    if (port) {
        int p = *port;
        if (p < 1024 || p > 65535)
            throw ValueError(fmt::format("Port {} is invalid. Please use a port between 1024 and 65535", p));
        if (!_is_port_available(p))
            throw ValueErrorWithSteps(fmt::format("Port {0} is already in use.\nTo find and kill the process using "
                                                  "this port, run:\n    sudo lsof -i :{0} | grep LISTEN\n"
                                                  "    sudo kill <PID>",
                                                  p));
        // The port just below the chosen one must be free too, and is reported as the multicast
        // port; so port 1024 needs 1023 free.
        if (!_is_port_available(p - 1)) throw ValueError(fmt::format("Multicast port {} is already in use", p - 1));
        listen_port = p;
    }
    // symlink_status counts a link to the directory as present even when it dangles; the file
    // checks below follow links.
    if (!fs::exists(fs::symlink_status(cert_path)))
        throw ValueError("Certificate directory not found: " + cert_path.string());
    fs::path key_path = cert_path / CertFiles::PRIVATE_KEY;
    fs::path cert_file_path = cert_path / CertFiles::PUBLIC_CERT;
    fs::path ca_cert_path = cert_path / CertFiles::CA_PUBLIC_CERT;
    if (!fs::exists(key_path)) throw ValueError("Private key not found: " + key_path.string());
    if (!fs::exists(cert_file_path)) throw ValueError("Certificate not found: " + cert_file_path.string());
    if (!fs::exists(ca_cert_path)) throw ValueError("CA certificate not found: " + ca_cert_path.string());
    std::string ca_cert_data;
    try {
        // The CA file is read with a size cap, and a read failure becomes a ValueError like the
        // other refusals.
        ca_cert_data = read_regular_file(ca_cert_path, CertFiles::MAX_PEM_SIZE);
    } catch (const RuntimeError& e) {
        throw ValueError(error_text(e));
    }
    std::string multicast_addr = multicast_address(ca_cert_data);

    // The same key and certificate serve both listening and connecting, so each peer presents one
    // identity either way.
    std::string key = absolute_unresolved(key_path).string();
    std::string cert = absolute_unresolved(cert_file_path).string();
    std::string ca = absolute_unresolved(ca_cert_path).string();
    using json = nlohmann::ordered_json;
    json doc;
    doc["mode"] = "peer";
    doc["routing"]["peer"]["mode"] = "linkstate";
    doc["listen"]["endpoints"] = json::array({fmt::format("tls/0.0.0.0:{}", listen_port)});
    // Absent or empty trusted peers give an empty connect list, which leaves discovery to
    // multicast scouting.
    doc["connect"]["endpoints"] = trusted_peers && !trusted_peers->empty() ? json(*trusted_peers) : json::array();
    json& link = doc["transport"]["link"];
    link["protocols"] = json::array({"tls"});
    json& tls = link["tls"];
    tls["root_ca_certificate"] = ca;
    tls["listen_private_key"] = key;
    tls["listen_certificate"] = cert;
    tls["connect_private_key"] = key;
    tls["connect_certificate"] = cert;
    tls["enable_mtls"] = true;
    // Certificates are checked against the CA but not against the host name.
    tls["verify_name_on_connect"] = false;
    tls["close_link_on_expiration"] = true;
    json& multicast = doc["scouting"]["multicast"];
    multicast["enabled"] = true;
    multicast["address"] = multicast_addr;
    multicast["interface"] = nullptr;
    return doc;
}

void ZenohConfigGenerator::check_config_name(const std::string& name) {
    if (!is_plain_name(name))
        throw ValueError(fmt::format("Invalid configuration name '{}': give a plain file name, without '/' and "
                                     "other than '.' or '..'",
                                     name));
}

void ZenohConfigGenerator::save_config(std::optional<int> port, const fs::path& cert_path, const std::string& name,
                                       const TrustedPeers& trusted_peers) const {
    // The name is checked before any port is probed or any file is read.
    check_config_name(name);
    auto doc = generate_config(port, cert_path, trusted_peers);
    fs::path config_path = cert_path / (name + "." + DEFAULT_ZENOH_CONFIG_FILE_TYPE);
    // Whether a file was already there is recorded before writing; it only affects the log
    // message.
    bool existed = fs::exists(fs::symlink_status(config_path));
    std::string text = dump_json(doc, "the Zenoh configuration", 2);
    // Under sudo in the operator's own home, the file is theirs.
    std::optional<FileOwner> owner;
    try {
        // home_owner gives no owner outside the home or without sudo, and a RuntimeError here also
        // means no owner.
        owner = home_owner(usable_home_directory(), config_path);
    } catch (const RuntimeError&) {
        // No usable home: the file lies in none.
    }
    // The file is written through write_file_atomic with the mode the umask allows.
    write_file_atomic(config_path, text, default_file_mode(), owner);
    if (existed) log::info("Removed existing config file: {}", term::escape(config_path.string()));
    log::info("Generated config at {}", term::escape(config_path.string()));
}

}  // namespace rovial
