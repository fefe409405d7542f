#include "rovial/cert/pack.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "rovial/cert/zip.hpp"
#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"

namespace rovial {

namespace fs = std::filesystem;

namespace {

struct PackFile {
    std::string_view name;
    mode_t mode;
};
// The device's files, then the CA certificate: what a pack holds.
constexpr PackFile DEVICE_FILES[] = {{CertFiles::PRIVATE_KEY, Permissions::PRIVATE_KEY},
                                     {CertFiles::PUBLIC_CERT, Permissions::PUBLIC_CERT},
                                     {CertFiles::PUBLIC_CHAIN, Permissions::PUBLIC_CERT}};
constexpr PackFile CA_FILE = {CertFiles::CA_PUBLIC_CERT, Permissions::PUBLIC_CERT};

// Every regular file (or link to one) below `root`, in walk order, named
// `prefix` + its relative path. `skip` lists files never to include.
void collect_tree(const fs::path& root, const std::string& prefix, const std::set<fs::path>& skip,
                  std::vector<zip::Member>& members) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        if (skip.count(resolved_path(it->path()))) continue;
        members.push_back({prefix + it->path().lexically_relative(root).generic_string(), it->path()});
    }
}

}  // namespace

PackSources check_pack_sources(const fs::path& cert_dir, const fs::path& ca_dir) {
    PackSources s{resolved_path(cert_dir), resolved_path(ca_dir), {}};
    if (!fs::is_directory(s.cert_dir)) throw ValueError("Certificate directory not found: " + s.cert_dir.string());
    if (!fs::is_directory(s.ca_dir)) throw ValueError("CA directory not found: " + s.ca_dir.string());
    s.cert_name = s.cert_dir.filename().string();
    return s;
}

void create_private_dirs(const fs::path& dir) {
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) throw_os_error(current);
    }
    if (!fs::is_directory(dir)) throw RuntimeError("not a directory: " + dir.string());
}

fs::path pack_device_certificates(const PackSources& s, const fs::path& output_dir) {
    std::vector<zip::Member> members;
    for (const auto& file : DEVICE_FILES) {
        fs::path source = s.cert_dir / file.name;
        if (!fs::exists(source)) throw ValueError("Required certificate file not found: " + source.string());
        members.push_back({std::string(file.name), source});
    }
    fs::path ca_cert = s.ca_dir / CA_FILE.name;
    if (!fs::exists(ca_cert)) throw ValueError("CA public certificate not found: " + ca_cert.string());
    members.push_back({std::string(CA_FILE.name), ca_cert});
    fs::path zip_path = output_dir / (s.cert_name + "_certs.zip");
    zip::write_archive(zip_path, members, 0600);
    return zip_path;
}

fs::path pack_admin_certificates(const PackSources& s, const fs::path& output_dir) {
    fs::path zip_path = output_dir / (s.cert_name + "_admin.zip");
    std::set<fs::path> skip = {resolved_path(zip_path)};
    std::vector<zip::Member> members;
    collect_tree(s.cert_dir, "certs/", skip, members);
    collect_tree(s.ca_dir, "ca/", skip, members);
    zip::write_archive(zip_path, members, 0600);
    return zip_path;
}

fs::path find_certificate_package(const fs::path& package) {
    fs::path resolved = resolved_path(package);
    if (!fs::is_regular_file(resolved)) throw ValueError("Package file not found: " + resolved.string());
    return resolved;
}

fs::path certificate_install_dir(const fs::path& package, const fs::path& install_dir) {
    std::string name = package.filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && dot != name.size() - 1) name.resize(dot);
    if (name.ends_with("_certs")) name.resize(name.size() - 6);
    if (name.empty() || name == "." || name == "..")
        throw ValueError("Package name gives no installation directory: " + package.filename().string());
    return install_dir / name;
}

std::vector<fs::path> install_certificate_pack(const fs::path& package, const fs::path& target_dir) {
    fs::create_directories(target_dir);
    fs::permissions(target_dir, fs::perms(Permissions::CA_DIR));

    std::vector<PackFile> files(std::begin(DEVICE_FILES), std::end(DEVICE_FILES));
    files.push_back(CA_FILE);
    auto names = zip::member_names(package);
    std::set<std::string> present(names.begin(), names.end());
    std::string missing;
    std::set<std::string> wanted;
    for (const auto& f : files) {
        wanted.insert(std::string(f.name));
        if (present.count(std::string(f.name))) continue;
        missing += (missing.empty() ? "" : ", ") + std::string(f.name);
    }
    if (!missing.empty()) throw ValueError("Missing required files in package: " + missing);
    auto contents = zip::read_members(package, wanted);

    std::vector<fs::path> replaced;
    for (const auto& f : files) {
        fs::path path = target_dir / f.name;
        auto st = fs::symlink_status(path);
        if (!fs::exists(st)) continue;
        if (fs::is_directory(st)) throw RuntimeError("cannot replace directory " + path.string());
        fs::remove(path);
        replaced.push_back(path);
    }
    for (const auto& f : files) write_file_atomic(target_dir / f.name, contents.at(std::string(f.name)), f.mode);
    return replaced;
}

}  // namespace rovial
