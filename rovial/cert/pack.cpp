#include "rovial/cert/pack.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <set>

#include "rovial/cert/store.hpp"
#include "rovial/cert/zip.hpp"
#include "rovial/console/console.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/secure_bytes.hpp"
#include "rovial/sys/users.hpp"

namespace rovial {

namespace fs = std::filesystem;

namespace {

// The device's files (DEVICE_FILES), then the CA certificate: what a pack
// holds.
constexpr CertFile CA_FILE = {CertFiles::CA_PUBLIC_CERT, Permissions::PUBLIC_CERT};

// Every regular file (or link to one) below `root`, in walk order, named
// `prefix` + its relative path. `skip` lists files never to include; a
// directory holding files set aside by a run cut short is left out, named.
void collect_tree(const fs::path& root, const std::string& prefix, const std::set<fs::path>& skip,
                  std::vector<zip::Member>& members) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && is_set_aside(it->path())) {
            it.disable_recursion_pending();
            log::warning("Left out {}: files that a run cut short had set aside", term::escape(it->path().string()));
            continue;
        }
        if (!it->is_regular_file()) continue;
        if (skip.count(resolved_path(it->path()))) continue;
        members.push_back({prefix + it->path().lexically_relative(root).generic_string(), it->path()});
    }
}

// Holds back the signals that end a run (Ctrl+C, kill, a dropped session)
// while alive, so that staging and swapping finish or are undone first.
class SignalsHeldBack {
public:
    SignalsHeldBack() {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsHeldBack() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeldBack(const SignalsHeldBack&) = delete;
    SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

private:
    sigset_t previous_;
};

// The lock of the install directory, so that runs installing there at once
// take turns and the four files are always one pack's. The held-back
// signals are let in for the wait: Ctrl+C ends it.
FileLock wait_for_turn(int dir_fd, const fs::path& shown) {
    InterruptScope interrupts;
    sigset_t held;
    pthread_sigmask(SIG_SETMASK, nullptr, &held);
    sigset_t let_in;
    sigemptyset(&let_in);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&let_in, signal);
    pthread_sigmask(SIG_UNBLOCK, &let_in, nullptr);
    struct Restore {
        sigset_t& mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{held};
    FileLock lock(dir_fd, shown);
    if (interrupted()) throw Interrupted{};
    return lock;
}

}  // namespace

PackSources check_pack_sources(const fs::path& cert_dir, const fs::path& ca_dir) {
    PackSources s{resolved_path(cert_dir), resolved_path(ca_dir), {}};
    if (!fs::is_directory(s.cert_dir)) throw ValueError("Certificate directory not found: " + s.cert_dir.string());
    if (!fs::is_directory(s.ca_dir)) throw ValueError("CA directory not found: " + s.ca_dir.string());
    // What a run cut short left is settled before it is packed.
    settle_ca_directory(s.ca_dir);
    settle_certificate_directory(s.cert_dir);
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

fs::path device_pack_path(const PackSources& s, const fs::path& output_dir) {
    return output_dir / (s.cert_name + "_certs.zip");
}

fs::path admin_pack_path(const PackSources& s, const fs::path& output_dir) {
    return output_dir / (s.cert_name + "_admin.zip");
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
    fs::path zip_path = device_pack_path(s, output_dir);
    zip::write_archive(zip_path, members, 0600, CertFiles::MAX_PEM_SIZE);
    return zip_path;
}

// The directories below `root` where a run cut short left files going into
// place get them before anything there is packed.
void settle_tree(const fs::path& root) {
    std::vector<fs::path> unsettled;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && is_pending_files_name(it->path().filename().native())) {
            it.disable_recursion_pending();
            unsettled.push_back(it->path().parent_path());
        }
    }
    for (const fs::path& dir : unsettled) settle_pending_files(dir);
}

fs::path pack_admin_certificates(const PackSources& s, const fs::path& output_dir) {
    fs::path zip_path = admin_pack_path(s, output_dir);
    // The lock file only coordinates runs on this machine.
    std::set<fs::path> skip = {resolved_path(s.ca_dir / CertFiles::CA_LOCK)};
    // The package itself, when it is a file: a pipe it names (a link to
    // /dev/stdout) has no path to resolve, and lies in no tree.
    std::error_code ec;
    if (fs::path own = fs::weakly_canonical(fs::absolute(zip_path), ec); !ec) skip.insert(own);
    settle_tree(s.cert_dir);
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
    if (!is_plain_name(name))
        throw ValueError("Package name gives no installation directory: " + package.filename().string());
    return install_dir / name;
}

std::vector<fs::path> install_certificate_pack(const fs::path& package, const fs::path& root,
                                               const fs::path& target_dir) {
    const fs::path below = target_dir.lexically_relative(root);
    if (below.empty() || *below.begin() == "..")
        throw RuntimeError(fmt::format("{} lies outside {}", target_dir.string(), root.string()));

    std::vector<CertFile> files(std::begin(DEVICE_FILES), std::end(DEVICE_FILES));
    files.push_back(CA_FILE);
    std::set<std::string> wanted;
    for (const auto& f : files) wanted.insert(std::string(f.name));
    zip::PlainArchive archive = zip::read_plain_archive(package, wanted, CertFiles::MAX_PEM_SIZE);
    struct WipeOnExit {
        std::map<std::string, std::string>& contents;
        ~WipeOnExit() {
            for (auto& [name, data] : contents) wipe_string(data);
        }
    } wipe{archive.contents};
    std::string missing;
    for (const auto& f : files) {
        if (archive.contents.count(std::string(f.name))) continue;
        missing += (missing.empty() ? "" : ", ") + std::string(f.name);
    }
    if (!missing.empty()) throw ValueError("Missing required files in package: " + missing);

    // Under sudo in the operator's own home, what is made there is theirs.
    const std::optional<FileOwner> owner = home_owner(root, target_dir);
    SignalsHeldBack held_back;
    std::vector<fs::path> created;
    std::vector<fs::path> replaced;
    // Held until a failed run has removed the directories it made, so a run
    // waiting for its turn never installs into a removed directory.
    std::optional<FileLock> lock;
    try {
        Fd target;
        for (int attempt = 1;; ++attempt) {
            target = open_directory_below(root, below, 0777, &created, owner);
            lock.emplace(wait_for_turn(target.get(), target_dir));
            struct stat st {};
            if (::fstat(target.get(), &st) != 0) throw_os_error(target_dir);
            // Removed meanwhile by a run that made it and failed: made anew.
            if (st.st_nlink > 0 || attempt == 3) break;
            lock.reset();
        }
        if (::fchmod(target.get(), Permissions::CA_DIR) != 0) throw_os_error(target_dir);
        for (const auto& f : files) {
            struct stat st {};
            if (::fstatat(target.get(), std::string(f.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode))
                throw RuntimeError("cannot replace directory " + (target_dir / f.name).string());
        }
        // The four go in together: a kill at any instant leaves the earlier
        // installation or the new one.
        PendingFiles pending(target.get(), target_dir, owner);
        for (const auto& f : files) {
            const std::string name(f.name);
            AtomicFile file(pending.fd(), name, f.mode, owner, target_dir / name);
            file.write(archive.contents.at(name));
            file.commit();
        }
        for (const auto& f : files) {
            struct stat st {};
            if (::fstatat(target.get(), std::string(f.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                replaced.push_back(target_dir / f.name);
        }
        pending.commit();
    } catch (...) {
        for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
        throw;
    }
    return replaced;
}

}  // namespace rovial
