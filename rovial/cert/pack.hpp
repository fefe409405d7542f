#pragma once

// Certificate packs: a device's certificate files (or, for administrators,
// the whole store) in one zip archive, and their installation.

#include <filesystem>
#include <string>
#include <vector>

namespace rovial {

// The directories one pack is made from, absolute with links resolved.
struct PackSources {
    std::filesystem::path cert_dir;
    std::filesystem::path ca_dir;
    std::string cert_name;  // the certificate directory's own name
};

// Throws ValueError("Certificate directory not found: ...") or
// ValueError("CA directory not found: ..."). Both directories are settled
// first (settle_ca_directory, settle_certificate_directory): what a run cut
// short left there is put right or named (RuntimeError).
PackSources check_pack_sources(const std::filesystem::path& cert_dir, const std::filesystem::path& ca_dir);

// Creates the missing directories of `dir` with mode 0700: packs hold
// private keys.
void create_private_dirs(const std::filesystem::path& dir);

// <output_dir>/<cert_name>_certs.zip and <output_dir>/<cert_name>_admin.zip:
// where the two packs go.
std::filesystem::path device_pack_path(const PackSources& sources, const std::filesystem::path& output_dir);
std::filesystem::path admin_pack_path(const PackSources& sources, const std::filesystem::path& output_dir);

// Writes <output_dir>/<cert_name>_certs.zip (mode 0600) with the three device
// files and the CA certificate; returns its path. Throws
// ValueError("Required certificate file not found: ...") or
// ValueError("CA public certificate not found: ...") before writing.
std::filesystem::path pack_device_certificates(const PackSources& sources, const std::filesystem::path& output_dir);

// Writes <output_dir>/<cert_name>_admin.zip (mode 0600) with every regular
// file of both trees under "certs/" and "ca/"; returns its path. The package
// never packs itself when the output lies inside a packed tree. Directories
// of the certificate tree where a run cut short left a set going into place
// are settled first.
std::filesystem::path pack_admin_certificates(const PackSources& sources, const std::filesystem::path& output_dir);

// The package file, absolute with links resolved. Throws
// ValueError("Package file not found: ...") unless it is a regular file.
std::filesystem::path find_certificate_package(const std::filesystem::path& package);

// Where `package` installs under `install_dir`: its file name without the
// last extension and without one trailing "_certs". Throws
// ValueError("Package name gives no installation directory: ...") for a name
// that is empty, "." or "..", which would install into or above
// `install_dir` itself.
std::filesystem::path certificate_install_dir(const std::filesystem::path& package,
                                              const std::filesystem::path& install_dir);

// Installs the four files of `package` in `target_dir`, which lies inside
// `root` (the operator's home): made 0700, missing parents with the default
// mode, no link below `root` followed. The package is read and checked whole
// before anything is made: ValueError("Missing required files in package:
// ...") or ValueError("Invalid package: ...") for a link, a directory, a
// duplicate name or an oversized member. The four files go in together
// (PendingFiles): any failure leaves the earlier installation as it was and
// no directory made by this call, and a kill the earlier one or the new one. Runs installing into one directory take turns under its
// lock (Ctrl+C ends the wait: Interrupted), so the four files there are
// always one pack's. Returns the files that were replaced.
std::vector<std::filesystem::path> install_certificate_pack(const std::filesystem::path& package,
                                                            const std::filesystem::path& root,
                                                            const std::filesystem::path& target_dir);

}  // namespace rovial
