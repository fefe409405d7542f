/*
 * Registers the certificate commands with CLI11 and implements their bodies: packing and unpacking
 * certificate packages, issuing a certificate under a new or existing CA, and revoking, listing
 * revoked and validating certificates. set_cert_commands binds each command's options to a struct
 * held by a shared_ptr that the callback captures, so the parsed values still exist when CLI11
 * runs the callback. Every body runs inside run_command, which turns any exception into an error
 * line and exit status 1; the commands that change the CA are wrapped in require_admin. The
 * reading commands open an existing CA only, while gen may create or replace one through
 * CertificateManager.
 */
#include <CLI/CLI.hpp>

#include "rovial/cli/groups.hpp"


#include <fmt/format.h>
#include <optional>
#include <set>
#include <vector>


#include "rovial/cert/pack.hpp"
#include "rovial/cert/store.hpp"
#include "rovial/cli/command.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/cert/admin_auth.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/robot/random_names.hpp"
#include "rovial/console/console.hpp"
#include "rovial/sys/text.hpp"

namespace rovial::cli {

namespace {

using term::echo;
using term::echo_err;

namespace fs = std::filesystem;

// Checks the sources first. keep_lines_out_of runs before the first echo, so when the package goes
// to standard output no status line is mixed into the zip bytes.
void pack_cert(const fs::path& cert_dir, const fs::path& ca_dir, const fs::path& output_dir) {
    // A ValueError is reported after "Error: " instead of the general prefix.
    run_command("Error packing certificates: ", [&] {
        PackSources s = check_pack_sources(cert_dir, ca_dir);
        keep_lines_out_of(device_pack_path(s, output_dir));
        echo("Using certificate name: " + printable_text(s.cert_name));
        create_private_dirs(output_dir);
        fs::path zip_path = pack_device_certificates(s, output_dir);
        echo(fmt::format("Successfully packed certificates for {} in {}", printable_text(s.cert_name),
                         printable_text(zip_path.string())));
        echo("The package contains:");
        echo("  - User certificates (private_key.pem, public_cert.pem, public_chain.pem)");
        echo("  - CA public certificate (ca_public_cert.pem)");
        echo("");
        echo("To install the certificates, share this file with the user");
        // positional_words quotes the path as a shell word and puts "--" in front when the path
        // starts with '-', so the printed command can be pasted as it is.
        echo("They can install it by running: rovial cert unpack " + positional_words({zip_path.string()}));
    }, "Error: ");
}

// Same order of steps as pack_cert, but the admin package path and packer include every private
// key, the CA's among them.
void admin_pack_cert(const fs::path& cert_dir, const fs::path& ca_dir, const fs::path& output_dir) {
    run_command("Error packing admin certificates: ", [&] {
        PackSources s = check_pack_sources(cert_dir, ca_dir);
        keep_lines_out_of(admin_pack_path(s, output_dir));
        echo("Using certificate name: " + printable_text(s.cert_name));
        create_private_dirs(output_dir);
        fs::path zip_path = pack_admin_certificates(s, output_dir);
        echo(fmt::format("Successfully packed admin certificates for {} in {}", printable_text(s.cert_name),
                         printable_text(zip_path.string())));
        echo("The admin package contains:");
        echo("  - Complete certs/ directory (including all private keys)");
        echo("  - Complete ca/ directory (including CA private key)");
        echo("");
        echo("⚠️  WARNING: This package contains sensitive private keys!");
        echo("   - Keep this file secure and only share with trusted administrators");
        echo("   - Use secure channels for distribution");
        echo("   - Delete after use if no longer needed");
    }, "Error: ");
}

// install_certificate_pack returns the files it replaced, and each one is reported before the
// success lines.
void unpack_cert(const fs::path& package_arg) {
    run_command("Error unpacking certificates: ", [&] {
        fs::path package = find_certificate_package(package_arg);
        echo("Unpacking certificates from: " + printable_text(package.string()));
        fs::path target_dir = certificate_install_dir(package, install_directory());
        echo("Unpacking certificates to: " + printable_text(target_dir.string()));
        for (const auto& replaced : install_certificate_pack(package, usable_home_directory(), target_dir))
            echo("Removed existing file: " + printable_text(replaced.string()));
        echo("Successfully installed certificates to " + printable_text(target_dir.string()));
        echo("All files have been installed with proper permissions");
        echo("");
        echo("You can now use these certificates");
    }, "Error: ");
}

// ---- issuing ---------------------------------------------------------------

const char* const GIVE_CA_PASSWORD = "give the CA password with --ca-password";

// `shown` tells whether the password returned is one generated and shown
// here: the only copy the operator gets.
std::optional<std::string> prompt_for_ca_password(bool& shown) {
    // Declining leaves the new CA with no password.
    if (!prompt::confirm("Would you like to set a password for the new CA?", true, GIVE_CA_PASSWORD)) {
        echo("Proceeding without CA password");
        return std::nullopt;
    }
    if (prompt::confirm("Would you like us to generate a secure random password for you?", true, GIVE_CA_PASSWORD)) {
        std::string password = generate_secure_password(16);
        const std::string rule(60, '=');
        echo("\n" + rule);
        echo("🔐 GENERATED CA PASSWORD");
        echo(rule);
        term::Console::out().write("PASSWORD: ");
        // The password is escaped so any markup characters in it print literally inside the bold
        // tag.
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
        // Nobody saw a password that could not be written: no CA under it.
        term::require_output_written();
        // Declining drops the generated password and falls through to the custom prompt, so
        // `shown` stays false.
        if (prompt::confirm("Do you want to proceed with this generated password?", true, GIVE_CA_PASSWORD)) {
            shown = true;
            return password;
        }
        echo("Let's create a custom password instead...");
    }
    // Also reached when the operator asked for a custom password from the start; the `true`
    // argument requests the entry be confirmed.
    return prompt::hidden("Enter your custom CA password", true, GIVE_CA_PASSWORD);
}

// Values of the gen command's options; output_dir starts at the default shown in the help.
struct GenOptions {
    std::optional<std::string> name;
    std::string output_dir = DEFAULT_OUTPUT_DIR.string();
    std::optional<std::string> existing_ca;
    std::optional<std::string> ca_password;
};

void generate_cert(const GenOptions& o) {
    run_command("Failed to generate certificate: ", [&] {
        std::string name;
        if (o.name) {
            name = *o.name;
            // Only a name the operator gave is checked; a generated random name is used as it is.
            CertificateManager::check_common_name(name);
        } else {
            name = generate_random_name();
            echo("Generated random name: " + name);
        }
        fs::path output_dir = o.output_dir;
        fs::path ca_dir;
        std::optional<std::string> password = o.ca_password;
        std::optional<CertificateManager::FoundCa> new_ca;
        if (o.existing_ca) {
            // Only the directory's existence is checked here; its contents are left to
            // CertificateManager.
            if (!fs::exists(fs::path(*o.existing_ca)))
                fail("Error: CA directory not found at " + *o.existing_ca);
            echo("Using existing CA from: " + printable_text(*o.existing_ca));
            ca_dir = *o.existing_ca;
        } else {
            ca_dir = output_dir / "ca";
            // A false result means the CA directory already holds entries, which is taken as an
            // existing CA.
            if (!make_ca_directory_report_empty(ca_dir)) {
                echo("Found existing CA in " + printable_text(ca_dir.string()));
                if (prompt::confirm("Delete existing CA and create a new one?", false,
                                    "give --existing-ca to keep it, or answer y or n on standard input")) {
                    // It stays in place until the new one takes its place whole.
                    check_ca_entries_removable(ca_dir);
                    echo("Existing CA deleted");
                    // The old CA is only checked to be removable here; ca_to_replace tells
                    // issue_under_new_ca to swap it out. Declining leaves new_ca empty, so the
                    // found CA is used with any password given.
                    new_ca = CertificateManager::FoundCa::ca_to_replace;
                } else {
                    echo("Will use existing CA from " + printable_text(ca_dir.string()));
                }
            } else {
                new_ca = CertificateManager::FoundCa::nothing;
            }
        }
        bool password_shown = false;
        if (new_ca) {
            // An empty --ca-password counts as none: `--ca-password ""` still leads to the prompt.
            if (!password || password->empty()) password = prompt_for_ca_password(password_shown);
            if (password && !password->empty()) echo("Creating new CA with provided password");
        }
        fs::path cert_root = output_dir / "certs";
        fs::create_directories(cert_root);
        // A CA under the password shown once is kept only when all of the
        // run's output was written: a reader that went away later (a pipe
        // into `head`) may never have read the password either.
        auto report = [&](const fs::path& issued) {
            echo("Generated certificates in " + printable_text(issued.string()));
            if (password_shown) term::require_output_written();
        };
        // A true result means the certificate was issued under the new CA and reported. False
        // falls through to the store below.
        if (new_ca && CertificateManager::issue_under_new_ca(cert_root, ca_dir, password, name, *new_ca, report))
            return;
        // The CA found; or, when another run made one meanwhile or the file
        // system cannot swap directories, the one the store opens or makes.
        CertificateManager store(cert_root, ca_dir, password);
        std::vector<fs::path> issued;
        try {
            issued.push_back(store.generate_certificate(name, cert_root));
            report(issued.back());
        } catch (...) {
            // Removes a CA this run made only when its password was shown and standard output had
            // a write error. `issued` is empty when generation threw, or holds the one path when
            // report threw after it.
            if (password_shown && term::Console::out().write_error() != 0) store.remove_made_ca(issued);
            // Rethrown so run_command prints the failure and ends with status 1.
            throw;
        }
    });
}

// ---- revocation and validation ---------------------------------------------

// A given --ca-dir, absolute with links resolved; it must exist.
fs::path given_ca_dir(const std::string& ca_dir) {
    // The error names the resolved path, not the text as typed.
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
    run_command("Failed to revoke certificate: ", [&] {
        // Without --ca-dir the fixed default CA directory is used, unchecked here.
        fs::path ca_dir = o.ca_dir ? given_ca_dir(*o.ca_dir) : DEFAULT_CA_DIR;
        try {
            CertificateManager store(o.cert_dir, ca_dir, o.ca_password);
            store.revoke_certificate(o.cert_path);
        } catch (const EncryptedKeyError&) {
            std::string password =
                prompt::hidden("CA private key is encrypted. Please enter the password", false, GIVE_CA_PASSWORD);
            CertificateManager store(o.cert_dir, ca_dir, password);
            store.revoke_certificate(o.cert_path);
        }
        echo("Certificate revoked successfully");
    });
}

void list_revoked_certs(const StoreOptions& o) {
    run_command("Failed to list revoked certificates: ", [&] {
        // Listing only reads: no directory is made and no CA is created.
        fs::path ca_dir = o.ca_dir ? given_ca_dir(*o.ca_dir) : DEFAULT_CA_DIR;
        // Opening an existing CA only: a missing CA is an error rather than being created.
        CertificateManager store = CertificateManager::open_existing(ca_dir, o.ca_password);
        auto revoked = store.revoked_list();
        echo("Revoked certificates:");
        for (const auto& cert : revoked.certificates) {
            CertificateSummary summary = summarize_certificate(cert.get());
            term::echo_row(fmt::format("- {} (revoked on: {})", summary.common_name, summary.not_after_utc));
        }
        // The entries that could not be read may be any certificate's.
        if (revoked.damaged_blocks > 0)
            fail(fmt::format("Failed to list revoked certificates: the revoked list {} is damaged: {} of its "
                             "blocks could not be read",
                             store.crl_path().string(), revoked.damaged_blocks));
    });
}

void validate_cert(const StoreOptions& o) {
    run_command("Failed to validate certificate: ", [&] {
        fs::path ca_dir;
        if (o.ca_dir) {
            ca_dir = given_ca_dir(*o.ca_dir);
        } else {
            // Looks for "ca" beside the certificate's parent directory: /x/out/certs/a.pem gives
            // /x/out/certs, then /x/out, then /x/out/ca.
            fs::path candidate = resolved_path(o.cert_path).parent_path().parent_path() / "ca";
            ca_dir = fs::exists(candidate) ? candidate : DEFAULT_CA_DIR;
        }
        // Validation only reads: no directory is made, no mode changed and
        // no CA created.
        CertificateManager store = CertificateManager::open_existing(ca_dir, o.ca_password);
        auto [valid, reason] = store.validate_certificate(o.cert_path);
        // A missing reason leaves only the prefix on the line.
        if (!valid) fail("Certificate is invalid: " + reason.value_or(""));
        echo("Certificate is valid");
    });
}

// Values of the pack and admin_pack commands; output_dir starts at the default package directory.
struct PackOptions {
    std::string cert_dir;
    std::string ca_dir;
    std::string output_dir = DEFAULT_PACKAGE_DIR.string();
};

}  // namespace

// --ca-dir and --ca-password, alike on revoke, ls-revoked and validate.
void add_ca_options(CLI::App* command, StoreOptions& opts) {
    // Both stay empty when not given, so the commands fall back to their defaults.
    command->add_option("--ca-dir", opts.ca_dir, "Path to CA directory");
    command->add_option("--ca-password", opts.ca_password, "Password for CA private key");
}

// The arguments of pack and admin_pack, which differ only in the CA help.
void add_pack_arguments(CLI::App* command, PackOptions& opts, const std::string& ca_dir_help) {
    // Both directories are required positionals; --output-dir shows its default in the help.
    command->add_option("CERT_DIR", opts.cert_dir, "Directory containing the user's certificates")->required();
    command->add_option("CA_DIR", opts.ca_dir, ca_dir_help)->required();
    command->add_option("--output-dir", opts.output_dir, "Output directory for the packed certificates")
        ->capture_default_str();
}

void set_cert_commands(CLI::App& group) {
    // Held by shared_ptr because the callback runs after this function returns, and the options
    // must still hold the parsed values.
    auto gen_opts = std::make_shared<GenOptions>();
    CLI::App* gen = group.add_subcommand("gen");
    // An empty group name keeps the command out of the help listing.
    gen->group("");  // hidden
    gen->add_option("NAME", gen_opts->name,
                    "Name for the certificate. If not provided, generates a random human-readable name");
    gen->add_option("--output-dir", gen_opts->output_dir, "Output directory for certificates and CA")
        ->capture_default_str();
    gen->add_option("--existing-ca", gen_opts->existing_ca,
                    "Path to existing CA directory. If not specified, creates new CA");
    gen->add_option("--ca-password", gen_opts->ca_password,
                    "Password for CA private key. If not provided for new CA, will prompt");
    // require_admin wraps the body, so the admin check runs before any option is used.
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
    // ls-revoked has no admin wrapper, unlike gen, revoke and admin_pack.
    list->callback([list_opts] { list_revoked_certs(*list_opts); });

    auto validate_opts = std::make_shared<StoreOptions>();
    CLI::App* validate = group.add_subcommand("validate");
    validate->add_option("CERT_PATH", validate_opts->cert_path, "Path to the certificate to validate")->required();
    add_ca_options(validate, *validate_opts);
    // validate gets no --cert-dir option, so its cert_dir keeps the default.
    validate->callback([validate_opts] { validate_cert(*validate_opts); });

    auto pack_opts = std::make_shared<PackOptions>();
    CLI::App* pack = group.add_subcommand("pack");
    add_pack_arguments(pack, *pack_opts, "Directory containing the CA public certificate");
    // pack has no admin wrapper; only admin_pack, whose package holds the CA key, requires admin.
    pack->callback([pack_opts] { pack_cert(pack_opts->cert_dir, pack_opts->ca_dir, pack_opts->output_dir); });

    auto admin_opts = std::make_shared<PackOptions>();
    CLI::App* admin_pack = group.add_subcommand("admin_pack");
    admin_pack->group("");  // hidden
    add_pack_arguments(admin_pack, *admin_opts, "Directory containing the CA files");
    admin_pack->callback(require_admin(
        [admin_opts] { admin_pack_cert(admin_opts->cert_dir, admin_opts->ca_dir, admin_opts->output_dir); }));

    // A shared string is enough here, since unpack has only the one argument.
    auto package_file = std::make_shared<std::string>();
    CLI::App* unpack = group.add_subcommand("unpack");
    unpack->add_option("PACKAGE_FILE", *package_file, "Path to the certificate package zip file")->required();
    unpack->callback([package_file] { unpack_cert(*package_file); });
}

}  // namespace rovial::cli
