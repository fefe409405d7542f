#include "rovial/cli/cert_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <set>
#include <system_error>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "rovial/cert/store.hpp"
#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/cert/admin_auth.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/robot/random_names.hpp"
#include "rovial/console/console.hpp"
#include "rovial/cert/zip.hpp"

namespace rovial::cli {

namespace {

using term::echo;
using term::echo_err;

namespace fs = std::filesystem;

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

// Opens the store. Ctrl+C at the store's own password prompt ends the run as
// an interrupt anywhere does, instead of becoming the command's error line.
template <typename Open>
CertificateManager open_store(Open&& open) {
    try {
        return open();
    } catch (const prompt::PromptAborted& e) {
        if (e.kind() != prompt::AbortKind::interrupt) throw;
        echo_err("Aborted!");
        throw ExitRequest{1};
    }
}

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
    PackSources s{resolved_path(cert_dir_arg), resolved_path(ca_dir_arg), {}};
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
        fs::path abs = resolved_path(it->path());
        if (skip.count(abs)) continue;
        members.push_back({prefix + it->path().lexically_relative(root).generic_string(), it->path()});
    }
}

void admin_pack_cert(const fs::path& cert_dir_arg, const fs::path& ca_dir_arg, const fs::path& output_dir) {
    with_error_prefix("Error packing admin certificates: ", [&] {
        PackSources s = check_pack_sources(cert_dir_arg, ca_dir_arg, output_dir);
        fs::path zip_path = output_dir / (s.cert_name + "_admin.zip");
        // An output directory inside a packed tree must not pack its own package.
        std::set<fs::path> skip = {resolved_path(zip_path)};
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

void unpack_cert(const fs::path& package_arg) {
    with_error_prefix("Error unpacking certificates: ", [&] {
        fs::path package = resolved_path(package_arg);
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
        for (const auto& f : required_files) write_file_atomic(target_dir / f.name, contents.at(f.name), f.mode);
        echo("Successfully installed certificates to " + target_dir.string());
        echo("All files have been installed with proper permissions");
        echo("");
        echo("You can now use these certificates");
    });
}

// ---- issuing ---------------------------------------------------------------

std::optional<std::string> prompt_for_ca_password() {
    if (!prompt::confirm("Would you like to set a password for the new CA?", true)) {
        echo("Proceeding without CA password");
        return std::nullopt;
    }
    if (prompt::confirm("Would you like us to generate a secure random password for you?", true)) {
        std::string password = generate_secure_password(16);
        const std::string rule(60, '=');
        echo("\n" + rule);
        echo("🔐 GENERATED CA PASSWORD");
        echo(rule);
        term::Console::out().write("PASSWORD: ");
        term::print("[bold green]" + term::escape(password) + "[/bold green]");
        echo(rule);
        echo("📝 IMPORTANT: Please save this password immediately!");
        echo("   This is a secure 16-character password.");
        echo("   You will need it to:");
        echo("   - Generate additional certificates with this CA");
        echo("   - Revoke certificates");
        echo("   - Validate certificates");
        echo(rule);
        term::Console::out().write("\n");
        if (prompt::confirm("Do you want to proceed with this generated password?", true)) return password;
        echo("Let's create a custom password instead...");
    }
    return prompt::hidden("Enter your custom CA password", true);
}

struct GenOptions {
    std::optional<std::string> name;
    std::string output_dir = DEFAULT_OUTPUT_DIR.string();
    std::optional<std::string> existing_ca;
    std::optional<std::string> ca_password;
};

void generate_cert(const GenOptions& o) {
    with_error_prefix("Failed to generate certificate: ", [&] {
        std::string name;
        if (o.name) {
            name = *o.name;
        } else {
            name = generate_random_name();
            echo("Generated random name: " + name);
        }
        fs::path output_dir = o.output_dir;
        fs::path ca_dir;
        std::optional<std::string> password = o.ca_password;
        bool new_ca = false;
        if (o.existing_ca) {
            if (!fs::exists(fs::path(*o.existing_ca)))
                fail("Error: CA directory not found at " + *o.existing_ca);
            echo("Using existing CA from: " + *o.existing_ca);
            ca_dir = *o.existing_ca;
        } else {
            ca_dir = output_dir / "ca";
            fs::create_directories(ca_dir);
            if (fs::directory_iterator(ca_dir) != fs::directory_iterator()) {
                echo("Found existing CA in " + ca_dir.string());
                if (prompt::confirm("Delete existing CA and create a new one?", false)) {
                    // The whole content goes, subdirectories included, so
                    // no half-deleted CA is left behind.
                    for (const auto& entry : fs::directory_iterator(ca_dir)) fs::remove_all(entry.path());
                    echo("Existing CA deleted");
                    new_ca = true;
                } else {
                    echo("Will use existing CA from " + ca_dir.string());
                }
            } else {
                new_ca = true;
            }
        }
        if (new_ca) {
            if (!password || password->empty()) password = prompt_for_ca_password();
            if (password && !password->empty()) echo("Creating new CA with provided password");
        }
        fs::path cert_root = output_dir / "certs";
        fs::create_directories(cert_root);
        CertificateManager store = open_store([&] { return CertificateManager(cert_root, ca_dir, password); });
        fs::path issued = store.generate_certificate(name, cert_root);
        echo("Generated certificates in " + issued.string());
    });
}

// ---- revocation and validation ---------------------------------------------

// A given --ca-dir, absolute with links resolved; it must exist.
fs::path given_ca_dir(const std::string& ca_dir) {
    fs::path p = resolved_path(ca_dir);
    if (!fs::exists(p)) fail("Error: CA directory not found at " + p.string());
    return p;
}

struct StoreOptions {
    std::string cert_path;
    std::string cert_dir = DEFAULT_CERT_DIR.string();
    std::optional<std::string> ca_dir;
    std::optional<std::string> ca_password;
};

void revoke_cert(const StoreOptions& o) {
    with_error_prefix("Failed to revoke certificate: ", [&] {
        fs::path ca_dir = o.ca_dir ? given_ca_dir(*o.ca_dir) : DEFAULT_CA_DIR;
        try {
            CertificateManager store = open_store([&] { return CertificateManager(o.cert_dir, ca_dir, o.ca_password); });
            store.revoke_certificate(o.cert_path);
        } catch (const EncryptedKeyError&) {
            std::string password = prompt::hidden("CA private key is encrypted. Please enter the password");
            CertificateManager store = open_store([&] { return CertificateManager(o.cert_dir, ca_dir, password); });
            store.revoke_certificate(o.cert_path);
        }
        echo("Certificate revoked successfully");
    });
}

std::string common_name(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) throw ValueError("certificate has no common name");
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) throw ValueError("certificate common name cannot be decoded");
    std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return cn;
}

std::string not_after_utc(X509* cert) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) throw ValueError("certificate end date cannot be read");
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

void list_revoked_certs(const StoreOptions& o) {
    with_error_prefix("Failed to list revoked certificates: ", [&] {
        // Listing only reads: no directory is made and no CA is created.
        fs::path ca_dir = o.ca_dir ? given_ca_dir(*o.ca_dir) : DEFAULT_CA_DIR;
        CertificateManager store = open_store([&] { return CertificateManager::open_existing(ca_dir, o.ca_password); });
        auto revoked = store.list_revoked_certificates();
        echo("Revoked certificates:");
        for (const auto& cert : revoked)
            echo(fmt::format("- {} (revoked on: {})", common_name(cert.get()), not_after_utc(cert.get())));
    });
}

void validate_cert(const StoreOptions& o) {
    with_error_prefix("Failed to validate certificate: ", [&] {
        fs::path ca_dir;
        if (o.ca_dir) {
            ca_dir = given_ca_dir(*o.ca_dir);
        } else {
            fs::path candidate = resolved_path(o.cert_path).parent_path().parent_path() / "ca";
            ca_dir = fs::exists(candidate) ? candidate : DEFAULT_CA_DIR;
        }
        // Validation only reads: no directory is made, no mode changed and
        // no CA created.
        CertificateManager store = open_store([&] { return CertificateManager::open_existing(ca_dir, o.ca_password); });
        auto [valid, reason] = store.validate_certificate(o.cert_path);
        if (!valid) fail("Certificate is invalid: " + reason.value_or(""));
        echo("Certificate is valid");
    });
}

struct PackOptions {
    std::string cert_dir;
    std::string ca_dir;
    std::string output_dir = DEFAULT_PACKAGE_DIR.string();
};

}  // namespace

// --ca-dir and --ca-password, alike on revoke, ls-revoked and validate.
void add_ca_options(CLI::App* command, StoreOptions& opts) {
    command->add_option("--ca-dir", opts.ca_dir, "Path to CA directory");
    command->add_option("--ca-password", opts.ca_password, "Password for CA private key");
}

// The arguments of pack and admin_pack, which differ only in the CA help.
void add_pack_arguments(CLI::App* command, PackOptions& opts, const std::string& ca_dir_help) {
    command->add_option("CERT_DIR", opts.cert_dir, "Directory containing the user's certificates")->required();
    command->add_option("CA_DIR", opts.ca_dir, ca_dir_help)->required();
    command->add_option("--output-dir", opts.output_dir, "Output directory for the packed certificates")
        ->capture_default_str();
}

void set_cert_commands(CLI::App& group) {
    auto gen_opts = std::make_shared<GenOptions>();
    CLI::App* gen = group.add_subcommand("gen");
    gen->group("");  // hidden
    gen->add_option("NAME", gen_opts->name,
                    "Name for the certificate. If not provided, generates a random human-readable name");
    gen->add_option("--output-dir", gen_opts->output_dir, "Output directory for certificates and CA")
        ->capture_default_str();
    gen->add_option("--existing-ca", gen_opts->existing_ca,
                    "Path to existing CA directory. If not specified, creates new CA");
    gen->add_option("--ca-password", gen_opts->ca_password,
                    "Password for CA private key. If not provided for new CA, will prompt");
    gen->callback(require_admin([gen_opts] { generate_cert(*gen_opts); }));

    auto revoke_opts = std::make_shared<StoreOptions>();
    CLI::App* revoke = group.add_subcommand("revoke");
    revoke->group("");  // hidden
    revoke->add_option("CERT_PATH", revoke_opts->cert_path, "Path to the certificate to revoke")->required();
    revoke->add_option("--cert-dir", revoke_opts->cert_dir, "Directory containing certificates")
        ->capture_default_str();
    add_ca_options(revoke, *revoke_opts);
    revoke->callback(require_admin([revoke_opts] { revoke_cert(*revoke_opts); }));

    auto list_opts = std::make_shared<StoreOptions>();
    CLI::App* list = group.add_subcommand("ls-revoked");
    list->add_option("--cert-dir", list_opts->cert_dir, "Directory containing certificates")->capture_default_str();
    add_ca_options(list, *list_opts);
    list->callback([list_opts] { list_revoked_certs(*list_opts); });

    auto validate_opts = std::make_shared<StoreOptions>();
    CLI::App* validate = group.add_subcommand("validate");
    validate->add_option("CERT_PATH", validate_opts->cert_path, "Path to the certificate to validate")->required();
    add_ca_options(validate, *validate_opts);
    validate->callback([validate_opts] { validate_cert(*validate_opts); });

    auto pack_opts = std::make_shared<PackOptions>();
    CLI::App* pack = group.add_subcommand("pack");
    add_pack_arguments(pack, *pack_opts, "Directory containing the CA public certificate");
    pack->callback([pack_opts] { pack_cert(pack_opts->cert_dir, pack_opts->ca_dir, pack_opts->output_dir); });

    auto admin_opts = std::make_shared<PackOptions>();
    CLI::App* admin_pack = group.add_subcommand("admin_pack");
    admin_pack->group("");  // hidden
    add_pack_arguments(admin_pack, *admin_opts, "Directory containing the CA files");
    admin_pack->callback(require_admin(
        [admin_opts] { admin_pack_cert(admin_opts->cert_dir, admin_opts->ca_dir, admin_opts->output_dir); }));

    auto package_file = std::make_shared<std::string>();
    CLI::App* unpack = group.add_subcommand("unpack");
    unpack->add_option("PACKAGE_FILE", *package_file, "Path to the certificate package zip file")->required();
    unpack->callback([package_file] { unpack_cert(*package_file); });
}

}  // namespace rovial::cli
