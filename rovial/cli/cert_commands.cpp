#include "rovial/cli/cert_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <set>
#include <system_error>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/utils/admin_auth.hpp"
#include "rovial/utils/terminal_utils.hpp"
#include "rovial/utils/zip_utils.hpp"

namespace rovial::cli {

namespace {

namespace fs = std::filesystem;

void echo(std::string_view line) { term::Console::out().print_plain(line); }
void echo_err(std::string_view line) { term::Console::err().print_plain(line); }

// One error line on standard error, then status 1.
[[noreturn]] void fail(std::string_view line) {
    echo_err(line);
    throw ExitRequest{1};
}

// Runs `body`; any error prints `prefix` and its message and ends with
// status 1. Exit requests pass unchanged.
template <typename Body>
void with_error_prefix(std::string_view prefix, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        fail(fmt::format("{}{}", prefix, e.what()));
    }
}

// Absolute, with symbolic links resolved as far as the path exists.
fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// Creates the missing directories of `dir` with mode 0700: packages hold
// private keys.
void create_private_dirs(const fs::path& dir) {
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot create " + current.string());
    }
    if (!fs::is_directory(dir)) throw std::runtime_error("not a directory: " + dir.string());
}

const std::vector<std::string> required_cert_files = {"private_key.pem", "public_cert.pem", "public_chain.pem"};

struct RequiredFile {
    const char* name;
    mode_t mode;
};
const RequiredFile required_files[] = {{"private_key.pem", Permissions::PRIVATE_KEY},
                                       {"public_cert.pem", Permissions::PUBLIC_CERT},
                                       {"public_chain.pem", Permissions::PUBLIC_CERT},
                                       {"ca_public_cert.pem", Permissions::PUBLIC_CERT}};

struct PackSources {
    fs::path cert_dir;
    fs::path ca_dir;
    std::string cert_name;
};

// The common first steps of `pack` and `admin_pack`.
PackSources check_pack_sources(const fs::path& cert_dir_arg, const fs::path& ca_dir_arg, const fs::path& output_dir) {
    PackSources s{resolved(cert_dir_arg), resolved(ca_dir_arg), {}};
    if (!fs::is_directory(s.cert_dir)) fail("Error: Certificate directory not found: " + s.cert_dir.string());
    if (!fs::is_directory(s.ca_dir)) fail("Error: CA directory not found: " + s.ca_dir.string());
    s.cert_name = s.cert_dir.filename().string();
    echo("Using certificate name: " + s.cert_name);
    create_private_dirs(output_dir);
    return s;
}

void pack_cert(const fs::path& cert_dir_arg, const fs::path& ca_dir_arg, const fs::path& output_dir) {
    with_error_prefix("Error packing certificates: ", [&] {
        PackSources s = check_pack_sources(cert_dir_arg, ca_dir_arg, output_dir);
        fs::path zip_path = output_dir / (s.cert_name + "_certs.zip");
        std::vector<zip::Member> members;
        for (const auto& name : required_cert_files) {
            fs::path source = s.cert_dir / name;
            if (!fs::exists(source)) fail("Error: Required certificate file not found: " + source.string());
            members.push_back({name, source});
        }
        fs::path ca_cert = s.ca_dir / "ca_public_cert.pem";
        if (!fs::exists(ca_cert)) fail("Error: CA public certificate not found: " + ca_cert.string());
        members.push_back({"ca_public_cert.pem", ca_cert});
        zip::write_archive(zip_path, members, 0600);
        echo(fmt::format("Successfully packed certificates for {} in {}", s.cert_name, zip_path.string()));
        echo("The package contains:");
        echo("  - User certificates (private_key.pem, public_cert.pem, public_chain.pem)");
        echo("  - CA public certificate (ca_public_cert.pem)");
        echo("");
        echo("To install the certificates, share this file with the user");
        echo("They can install it by running: rovial cert unpack " + zip_path.string());
    });
}

// Every regular file (or link to one) below `root`, in walk order, named
// `prefix` + its relative path. `skip` lists files never to include.
void collect_tree(const fs::path& root, const std::string& prefix, const std::set<fs::path>& skip,
                  std::vector<zip::Member>& members) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        fs::path abs = resolved(it->path());
        if (skip.count(abs)) continue;
        members.push_back({prefix + it->path().lexically_relative(root).generic_string(), it->path()});
    }
}

void admin_pack_cert(const fs::path& cert_dir_arg, const fs::path& ca_dir_arg, const fs::path& output_dir) {
    with_error_prefix("Error packing admin certificates: ", [&] {
        PackSources s = check_pack_sources(cert_dir_arg, ca_dir_arg, output_dir);
        fs::path zip_path = output_dir / (s.cert_name + "_admin.zip");
        // An output directory inside a packed tree must not pack its own package.
        std::set<fs::path> skip = {resolved(zip_path)};
        std::vector<zip::Member> members;
        collect_tree(s.cert_dir, "certs/", skip, members);
        collect_tree(s.ca_dir, "ca/", skip, members);
        zip::write_archive(zip_path, members, 0600);
        echo(fmt::format("Successfully packed admin certificates for {} in {}", s.cert_name, zip_path.string()));
        echo("The admin package contains:");
        echo("  - Complete certs/ directory (including all private keys)");
        echo("  - Complete ca/ directory (including CA private key)");
        echo("");
        echo("⚠️  WARNING: This package contains sensitive private keys!");
        echo("   - Keep this file secure and only share with trusted administrators");
        echo("   - Use secure channels for distribution");
        echo("   - Delete after use if no longer needed");
    });
}

// The installation directory's name: the package's file name without its
// last extension and without one trailing "_certs".
std::string package_username(const fs::path& package) {
    std::string name = package.filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && dot != name.size() - 1) name.resize(dot);
    if (name.ends_with("_certs")) name.resize(name.size() - 6);
    return name;
}

void write_new_file(const fs::path& path, const std::string& data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    bool ok = ::fchmod(fd, mode) == 0;
    std::string_view rest = data;
    while (ok && !rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) rest.remove_prefix(static_cast<size_t>(n));
    }
    int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) throw std::system_error(saved, std::generic_category(), "cannot write " + path.string());
}

void unpack_cert(const fs::path& package_arg) {
    with_error_prefix("Error unpacking certificates: ", [&] {
        fs::path package = resolved(package_arg);
        if (!fs::is_regular_file(package)) fail("Error: Package file not found: " + package.string());
        echo("Unpacking certificates from: " + package.string());
        std::string username = package_username(package);
        // An empty name, "." or ".." would install into or above the install
        // directory itself.
        if (username.empty() || username == "." || username == "..")
            fail(fmt::format("Error: Package name gives no installation directory: {}", package.filename().string()));
        fs::path target_dir = DEFAULT_INSTALL_DIR / username;
        echo("Unpacking certificates to: " + target_dir.string());
        fs::create_directories(target_dir);
        fs::permissions(target_dir, fs::perms(Permissions::CA_DIR));

        auto names = zip::member_names(package);
        std::set<std::string> present(names.begin(), names.end());
        std::string missing;
        std::set<std::string> wanted;
        for (const auto& f : required_files) {
            wanted.insert(f.name);
            if (present.count(f.name)) continue;
            missing += (missing.empty() ? "" : ", ") + std::string(f.name);
        }
        if (!missing.empty()) fail("Error: Missing required files in package: " + missing);
        auto contents = zip::read_members(package, wanted);

        for (const auto& f : required_files) {
            fs::path path = target_dir / f.name;
            auto st = fs::symlink_status(path);
            if (!fs::exists(st)) continue;
            if (fs::is_directory(st)) throw std::runtime_error("cannot replace directory " + path.string());
            fs::remove(path);
            echo("Removed existing file: " + path.string());
        }
        for (const auto& f : required_files) write_new_file(target_dir / f.name, contents.at(f.name), f.mode);
        echo("Successfully installed certificates to " + target_dir.string());
        echo("All files have been installed with proper permissions");
        echo("");
        echo("You can now use these certificates");
    });
}

struct PackOptions {
    std::string cert_dir;
    std::string ca_dir;
    std::string output_dir = DEFAULT_PACKAGE_DIR.string();
};

}  // namespace

void set_cert_commands(CLI::App& group) {
    auto pack_opts = std::make_shared<PackOptions>();
    CLI::App* pack = group.add_subcommand("pack");
    pack->add_option("cert_dir", pack_opts->cert_dir, "Directory containing the user's certificates")->required();
    pack->add_option("ca_dir", pack_opts->ca_dir, "Directory containing the CA public certificate")->required();
    pack->add_option("--output-dir", pack_opts->output_dir, "Output directory for the packed certificates")
        ->capture_default_str();
    pack->callback([pack_opts] { pack_cert(pack_opts->cert_dir, pack_opts->ca_dir, pack_opts->output_dir); });

    auto admin_opts = std::make_shared<PackOptions>();
    CLI::App* admin_pack = group.add_subcommand("admin_pack");
    admin_pack->group("");  // hidden
    admin_pack->add_option("cert_dir", admin_opts->cert_dir, "Directory containing the user's certificates")
        ->required();
    admin_pack->add_option("ca_dir", admin_opts->ca_dir, "Directory containing the CA files")->required();
    admin_pack->add_option("--output-dir", admin_opts->output_dir, "Output directory for the packed certificates")
        ->capture_default_str();
    admin_pack->callback(require_admin(
        [admin_opts] { admin_pack_cert(admin_opts->cert_dir, admin_opts->ca_dir, admin_opts->output_dir); }));

    auto package_file = std::make_shared<std::string>();
    CLI::App* unpack = group.add_subcommand("unpack");
    unpack->add_option("package_file", *package_file, "Path to the certificate package zip file")->required();
    unpack->callback([package_file] { unpack_cert(*package_file); });
}

}  // namespace rovial::cli
