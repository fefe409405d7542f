#include "rovial/cert/store.hpp"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/proverr.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <initializer_list>
#include <memory>
#include <climits>

#include "rovial/sys/file.hpp"
#include "rovial/sys/interrupt.hpp"
#include "rovial/sys/kdf.hpp"
#include "rovial/sys/random.hpp"
#include "rovial/console/logger.hpp"
#include "rovial/console/prompt.hpp"
#include "rovial/console/console.hpp"

namespace rovial {

namespace fs = std::filesystem;
using namespace ossl;

const std::string CertificateManager::ENCRYPTED_KEY_WITHOUT_PASSWORD =
    "the private key is encrypted and no password was given";

namespace {

const std::string_view BEGIN_CERTIFICATE = "-----BEGIN CERTIFICATE-----";
const std::string_view END_CERTIFICATE = "-----END CERTIFICATE-----";
const std::string LOAD_CA_PREFIX = "Failed to load existing CA: ";

// ---- paths and files ---------------------------------------------------------

// Absolute, with symbolic links resolved as far as the path exists.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) throw OsError(ec, p);
    fs::path real = fs::weakly_canonical(abs, ec);
    if (ec) throw OsError(ec, abs);
    return real;
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void set_mode(const fs::path& p, mode_t mode) {
    if (::chmod(p.c_str(), mode) != 0) throw OsError({errno, std::generic_category()}, p);
}

// Creates `dir` with its missing parents and gives it `mode`, new or not.
void make_dirs(const fs::path& dir, mode_t mode) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw OsError(ec, dir);
    set_mode(dir, mode);
}

bool is_missing(const OsError& e) { return e.code() == std::errc::no_such_file_or_directory; }

// A key, certificate or salt file: a regular file of bounded size.
std::string read_pem(const fs::path& p) { return read_regular_file(p, CertFiles::MAX_PEM_SIZE); }

// The salt file beside a key file: its last extension replaced by ".salt".
fs::path salt_path(fs::path key_path) { return key_path.replace_extension(".salt"); }

// Overwrites a string that held key material before it is freed.
struct Wiped {
    std::string data;
    ~Wiped() { OPENSSL_cleanse(data.data(), data.size()); }
};

// Files written as one set: each is written in full beside its target
// before any is renamed in, so running out of space leaves none of them. A
// commit that fails halfway removes the files it made new. Given a
// directory, the files go there under their names, each still named by its
// path in errors: the place it is written for.
class FileSet {
public:
    FileSet() = default;
    explicit FileSet(int dir_fd) : dir_fd_(dir_fd) {}

    void add(const fs::path& path, std::string_view data, mode_t mode) {
        const std::string name = path.filename().string();
        struct stat st {};
        const bool existed = dir_fd_ < 0 ? ::lstat(path.c_str(), &st) == 0
                                         : ::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        auto file = dir_fd_ < 0 ? std::make_unique<AtomicFile>(path, mode)
                                : std::make_unique<AtomicFile>(dir_fd_, name, mode, std::nullopt, path);
        files_.push_back({std::move(file), name, existed});
        files_.back().file->write(data);
    }

    void commit() {
        std::size_t done = 0;
        try {
            for (; done < files_.size(); ++done) files_[done].file->commit();
        } catch (...) {
            for (std::size_t i = 0; i < done; ++i)
                if (!files_[i].existed) remove(files_[i]);
            throw;
        }
    }

private:
    struct Staged {
        std::unique_ptr<AtomicFile> file;
        std::string name;
        bool existed;
    };

    void remove(const Staged& staged) const {
        if (dir_fd_ < 0)
            ::unlink(staged.file->path().c_str());
        else
            ::unlinkat(dir_fd_, staged.name.c_str(), 0);
    }

    int dir_fd_ = -1;
    std::vector<Staged> files_;
};

// ---- passwords and keys ------------------------------------------------------

// The password to hand to the toolkit: none for std::nullopt and "".
const std::string* usable(const CertificateManager::Password& password) {
    return password && !password->empty() ? &*password : nullptr;
}

CertificateManager::Password normalised(const CertificateManager::Password& password) {
    if (!password || password->empty()) return std::nullopt;
    return password;
}

struct PasswordSource {
    const std::string* password;
    bool asked = false;
};

// Tells an encrypted key apart: the toolkit asks for a password only then.
// Returning -1 without a password stops it from prompting on the terminal.
int password_callback(char* buf, int size, int, void* user) {
    auto* source = static_cast<PasswordSource*>(user);
    source->asked = true;
    if (!source->password || source->password->size() > static_cast<size_t>(size)) return -1;
    source->password->copy(buf, source->password->size());
    return static_cast<int>(source->password->size());
}

enum class KeyFailure { none, encrypted_without_password, other };

struct LoadedKey {
    PkeyPtr key;
    KeyFailure failure = KeyFailure::none;
    std::string error;
};

// The key in `pem`, read from the file `shown`.
LoadedKey load_private_key_pem(std::string_view pem, const CertificateManager::Password& password,
                               const fs::path& shown) {
    PasswordSource source{usable(password)};
    ERR_clear_error();
    auto bio = read_bio(pem);
    PkeyPtr key(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, password_callback, &source, nullptr, nullptr));
    if (key && source.password && !source.asked) {
        return {nullptr, KeyFailure::other, "a password was given but the private key is not encrypted"};
    }
    if (key) return {std::move(key), KeyFailure::none, {}};
    const std::vector<unsigned long> codes = take_error_codes();
    if (source.asked && !source.password) {
        return {nullptr, KeyFailure::encrypted_without_password, CertificateManager::ENCRYPTED_KEY_WITHOUT_PASSWORD};
    }
    // A key that the password does not open decrypts to padding that does
    // not check out: "bad decrypt", of the cipher's provider or of EVP; or,
    // about once in 256 passwords, to padding that does and bytes that are
    // no key: PKCS#12's "decode error".
    const bool bad_decrypt = std::any_of(codes.begin(), codes.end(), [](unsigned long code) {
        return (ERR_GET_LIB(code) == ERR_LIB_PROV && ERR_GET_REASON(code) == PROV_R_BAD_DECRYPT) ||
               (ERR_GET_LIB(code) == ERR_LIB_EVP && ERR_GET_REASON(code) == EVP_R_BAD_DECRYPT) ||
               (ERR_GET_LIB(code) == ERR_LIB_PKCS12 && ERR_GET_REASON(code) == PKCS12_R_DECODE_ERROR);
    });
    if (source.asked && bad_decrypt)
        return {nullptr, KeyFailure::other, fmt::format("wrong password for the private key '{}'", shown.string())};
    if (source.asked)
        return {nullptr, KeyFailure::other,
                fmt::format("could not decrypt the private key '{}' ({})", shown.string(), error_reasons(codes))};
    return {nullptr, KeyFailure::other, "no PEM private key could be decoded (" + error_reasons(codes) + ")"};
}

// Called between the candidates of a prime: a key takes seconds, and Ctrl+C
// must not wait for it.
int go_on_unless_interrupted(EVP_PKEY_CTX*) { return interrupted() ? 0 : 1; }

// Throws Interrupted when a signal came while the key was made.
PkeyPtr generate_rsa_key() {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    bool ok = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), CertificateManager::RSA_KEY_BITS) == 1;
    if (ok) {
        EVP_PKEY_CTX_set_cb(ctx.get(), go_on_unless_interrupted);
        ok = EVP_PKEY_generate(ctx.get(), &made) == 1;
    }
    PkeyPtr key(made);
    if (interrupted()) {
        ERR_clear_error();
        throw Interrupted{};
    }
    if (!ok || !key) throw RuntimeError("RSA key generation failed (" + take_errors() + ")");
    return key;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// ---- certificates ----------------------------------------------------------------

void check(bool ok, std::string_view what) {
    if (!ok) throw RuntimeError(fmt::format("{} ({})", what, take_errors()));
}

int no_password(char*, int, int, void*) { return -1; }

// The first PEM certificate block of `pem`.
X509Ptr decode_certificate(std::string_view pem) {
    ERR_clear_error();
    auto bio = read_bio(pem);
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
    if (!cert) throw ValueError("Unable to load PEM certificate: " + take_errors());
    return cert;
}

std::string certificate_pem(X509* cert) {
    auto bio = memory_bio();
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "could not encode the certificate");
    return bio_contents(bio.get());
}

// The key file and, for an encrypted key, its salt file, added to `set`.
void stage_private_key(FileSet& set, const fs::path& path, EVP_PKEY* private_key,
                       const CertificateManager::Password& password) {
    try {
        auto [pem, salt] = CertificateManager::_secure_encrypt_key(private_key, password);
        Wiped wiped{std::move(pem)};
        set.add(path, wiped.data, Permissions::PRIVATE_KEY);
        if (salt) set.add(salt_path(path), base64(*salt), Permissions::SALT_FILE);
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Failed to save private key: ") + error_text(e));
    }
}

void stage_certificate(FileSet& set, const fs::path& path, std::string_view pem) {
    try {
        set.add(path, pem, Permissions::PUBLIC_CERT);
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Failed to save certificate: ") + error_text(e));
    }
}

// A name of one UTF8String attribute per relative distinguished name.
X509NamePtr make_name(std::initializer_list<std::pair<int, std::string_view>> attributes) {
    X509NamePtr name(X509_NAME_new());
    check(name != nullptr, "could not build a name");
    for (const auto& [nid, value] : attributes) {
        check(X509_NAME_add_entry_by_NID(name.get(), nid, V_ASN1_UTF8STRING,
                                         reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0) == 1,
              "could not build a name");
    }
    return name;
}

// 20 random bytes read big-endian and shifted right by one: positive, at most
// 159 bits, so the DER integer never exceeds 20 bytes.
void set_random_serial(X509* cert) {
    BignumPtr serial(BN_new());
    check(serial != nullptr, "could not make a serial number");
    do {
        std::string bytes = secure_random_bytes(20);
        check(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), 20, serial.get()) != nullptr &&
                  BN_rshift1(serial.get(), serial.get()) == 1,
              "could not make a serial number");
    } while (BN_is_zero(serial.get()));
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr, "could not set the serial number");
}

struct Extension {
    int nid;
    const char* value;
};

const std::array<Extension, 3> CA_EXTENSIONS = {{
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_subject_key_identifier, "hash"},
    {NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"},
}};

const std::array<Extension, 3> LEAF_EXTENSIONS = {{
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
    {NID_ext_key_usage, "critical,clientAuth,serverAuth"},
}};

// A version 3 certificate valid from now for `validity_days`, signed with
// SHA-256 by `signing_key`.
X509Ptr build_certificate(const X509_NAME* subject, const X509_NAME* issuer, EVP_PKEY* public_key,
                          int validity_days, const std::array<Extension, 3>& extensions, EVP_PKEY* signing_key) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "could not build the certificate");
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1 && X509_set_subject_name(cert.get(), subject) == 1 &&
              X509_set_issuer_name(cert.get(), issuer) == 1 && X509_set_pubkey(cert.get(), public_key) == 1,
          "could not build the certificate");
    set_random_serial(cert.get());
    check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::time(nullptr)) != nullptr &&
              ASN1_TIME_adj(X509_getm_notAfter(cert.get()), std::time(nullptr), validity_days, 0) != nullptr,
          "could not set the validity period");
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& ext : extensions) {
        X509ExtPtr made(X509V3_EXT_nconf_nid(nullptr, &ctx, ext.nid, ext.value));
        check(made && X509_add_ext(cert.get(), made.get(), -1) == 1, "could not add an extension");
    }
    check(X509_sign(cert.get(), signing_key, EVP_sha256()) > 0, "could not sign the certificate");
    return cert;
}

// A key pair and the certificate issued for it.
struct Issued {
    PkeyPtr key;
    X509Ptr cert;
};

Issued make_ca_certificate(int validity_days) {
    PkeyPtr key = generate_rsa_key();
    X509NamePtr name = make_name(
        {{NID_commonName, "Morvane Root CA"}, {NID_organizationName, "Morvane"}, {NID_organizationalUnitName, "Security"}});
    X509Ptr cert = build_certificate(name.get(), name.get(), key.get(), validity_days, CA_EXTENSIONS, key.get());
    return {std::move(key), std::move(cert)};
}

Issued make_device_certificate(const std::string& common_name, X509* ca_cert, EVP_PKEY* ca_key, int validity_days) {
    PkeyPtr key = generate_rsa_key();
    X509NamePtr subject = make_name({{NID_commonName, common_name}, {NID_organizationName, "Morvane"}});
    X509Ptr cert = build_certificate(subject.get(), X509_get_subject_name(ca_cert), key.get(), validity_days,
                                     LEAF_EXTENSIONS, ca_key);
    return {std::move(key), std::move(cert)};
}

// A device's three files for `dir`, added to `set`.
void stage_device_set(FileSet& set, const fs::path& dir, const Issued& device, X509* ca_cert,
                      const CertificateManager::Password& key_password) {
    stage_private_key(set, dir / CertFiles::PRIVATE_KEY, device.key.get(), key_password);
    stage_certificate(set, dir / CertFiles::PUBLIC_CERT, certificate_pem(device.cert.get()));
    stage_certificate(set, dir / CertFiles::PUBLIC_CHAIN, certificate_pem(device.cert.get()) + certificate_pem(ca_cert));
}

std::time_t to_time_t(const ASN1_TIME* time) {
    std::tm tm{};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) throw ValueError("invalid validity time (" + take_errors() + ")");
    return timegm(&tm);
}

// ---- revoked list --------------------------------------------------------------

// One block of the revoked list. A block that does not decode keeps its text
// so that rewriting the list never drops it.
struct RevokedEntry {
    X509Ptr cert;
    std::string raw;
    std::string error;
};

// Every block of the list at `path`, in file order; text outside blocks is
// skipped. A missing file is an empty list; a file that cannot be read throws
// OsError.
std::vector<RevokedEntry> read_revoked_list(const fs::path& path) {
    std::string data;
    try {
        data = read_regular_file(path, CertFiles::MAX_REVOKED_LIST_SIZE);
    } catch (const OsError& e) {
        if (is_missing(e)) return {};
        throw;
    }
    std::vector<RevokedEntry> entries;
    std::string_view all = data;
    for (size_t pos = all.find(BEGIN_CERTIFICATE); pos != std::string_view::npos;) {
        size_t next = all.find(BEGIN_CERTIFICATE, pos + 1);
        std::string_view block = all.substr(pos, next == std::string_view::npos ? next : next - pos);
        RevokedEntry entry;
        try {
            entry.cert = decode_certificate(block);
        } catch (const ValueError& e) {
            if (size_t end = block.find(END_CERTIFICATE); end != std::string_view::npos) {
                size_t eol = block.find('\n', end);
                block = block.substr(0, eol == std::string_view::npos ? eol : eol + 1);
            }
            entry.raw = std::string(block);
            if (entry.raw.back() != '\n') entry.raw += '\n';
            entry.error = error_text(e);
        }
        entries.push_back(std::move(entry));
        pos = next;
    }
    return entries;
}

bool same_serial(X509* a, X509* b) {
    return ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)) == 0;
}

// ---- a new CA in the place of the earlier one -------------------------------------

// Inside a new CA's directory until the device set issued with it is in
// place: the set, and in PENDING_TARGET the absolute path of the device's
// directory.
constexpr std::string_view PENDING_SET = ".pending-set";
constexpr std::string_view PENDING_TARGET = "directory";
// ".<CA directory's name>.replacing" beside the CA directory: the new CA's
// directory until it takes the CA directory's place, then the earlier one's
// until it is removed.
constexpr std::string_view SWAP_SUFFIX = ".replacing";
// A directory into which a run of an earlier version set a CA or a device's
// files aside: ".earlier." and six letters or digits.
constexpr std::string_view EARLIER_PREFIX = ".earlier.";

fs::path swap_path(const fs::path& ca_dir) {
    return ca_dir.parent_path() / ("." + ca_dir.filename().string() + std::string(SWAP_SUFFIX));
}

bool exists_here(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) throw OsError(ec, p);
}

// The directory `dir`, links followed.
Fd open_directory(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_os_error(dir);
    return fd;
}

bool holds_nothing_but_lock(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != CertFiles::CA_LOCK) return false;
    return true;
}

bool is_earlier_name(std::string_view name) {
    constexpr std::size_t RANDOM = 6;
    if (name.size() != EARLIER_PREFIX.size() + RANDOM || !name.starts_with(EARLIER_PREFIX)) return false;
    return std::all_of(name.begin() + EARLIER_PREFIX.size(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Whether the directory `aside` holds a file of a CA or a device's set: only
// such a one was set aside by this program; another tool's of a like name
// stays as it is.
bool holds_store_files(const fs::path& aside) {
    for (std::string_view name : {CertFiles::CA_PRIVATE_KEY, CertFiles::CA_PUBLIC_CERT, CertFiles::REVOKED_CERTS,
                                  CertFiles::PRIVATE_KEY, CertFiles::PUBLIC_CERT, CertFiles::PUBLIC_CHAIN}) {
        if (exists_here(aside / name)) return true;
    }
    return false;
}

std::vector<fs::path> earlier_set_asides(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (is_earlier_name(entry.path().filename().native()) &&
            entry.symlink_status().type() == fs::file_type::directory && holds_store_files(entry.path()))
            found.push_back(entry.path());
    }
    return found;
}

// Puts back into `dir` what a run of an earlier version set aside there and
// never put back (it was killed), unless something of the same name stands
// in the way: which of the two is wanted, nobody here knows. What it put
// back may hold a set-aside of its own (a later run set aside the first
// one's): that is put back in turn.
void put_back_earlier_files(const fs::path& dir) {
    for (int depth = 0; depth < 8; ++depth) {
        std::vector<fs::path> asides = earlier_set_asides(dir);
        if (asides.empty()) return;
        if (asides.size() > 1)
            throw RuntimeError(fmt::format("{} holds {} directories that runs cut short had set aside ({} and "
                                           "more): move back what you need of them, then remove them",
                                           dir.string(), asides.size(), asides.front().string()));
        const fs::path& aside = asides.front();
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(aside)) {
            names.push_back(entry.path().filename());
            if (exists_here(dir / names.back()))
                throw RuntimeError(fmt::format("{} holds files that a run cut short had set aside, and {} holds "
                                               "files of the same names: move back what you need of it, then "
                                               "remove it",
                                               aside.string(), dir.string()));
        }
        for (const fs::path& name : names) {
            const fs::path from = aside / name, to = dir / name;
            int moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
            if (moved != 0 && errno == EINVAL) moved = ::rename(from.c_str(), to.c_str());
            // Gone: another run put it back first.
            if (moved != 0 && errno != ENOENT) throw_os_error(to);
        }
        if (::rmdir(aside.c_str()) != 0 && errno != ENOENT) throw_os_error(aside);
        sync_directory(dir);
        log::warning("Put back the files that a run cut short had set aside in {}", term::escape(aside.string()));
    }
}

// Moves the device set issued with the CA in `ca_dir` out of its
// PENDING_SET into the device directory named there, where it replaces the
// three files of the earlier set and nothing else. Each step may run again
// after a kill. Returns that directory.
fs::path place_pending_set(const fs::path& ca_dir) {
    const fs::path pending = ca_dir / PENDING_SET;
    const fs::path record = pending / PENDING_TARGET;
    if (!exists_here(record)) {
        // Removed last: without it the set went in already.
        for (const auto& file : DEVICE_FILES) {
            if (exists_here(pending / file.name))
                throw RuntimeError(fmt::format("{} holds a device's files but not the directory they belong in: "
                                               "move them there, then remove it",
                                               pending.string()));
        }
        remove_tree(pending);
        return {};
    }
    const std::string text = read_regular_file_nofollow(record, PATH_MAX);
    const fs::path target(text);
    if (!target.is_absolute() || text.find_first_of(std::string_view("\0\n", 2)) != std::string::npos)
        throw RuntimeError(fmt::format("{} names no directory", record.string()));
    make_dirs(target, Permissions::CERT_DIR);
    // Beside a run that issues into the same directory, never among its files.
    Fd target_fd = open_directory(target);
    FileLock target_lock(target_fd.get(), target);
    settle_pending_files(target_fd.get(), target);
    for (const auto& file : DEVICE_FILES) {
        const fs::path from = pending / file.name, to = target / file.name;
        if (!exists_here(from)) continue;  // in place already
        if (::rename(from.c_str(), to.c_str()) == 0) continue;
        if (errno != EXDEV) throw_os_error(to);
        // On another file system: copied whole, then let go.
        write_file_atomic(to, Wiped{read_pem(from)}.data, file.mode);
        if (::unlink(from.c_str()) != 0) throw_os_error(from);
    }
    sync_directory(target);
    remove_tree(pending);
    sync_directory(ca_dir);
    return target;
}

// A directory where a device file is to go would take the set only in part.
void refuse_directories_in_the_way(const fs::path& device_dir) {
    for (const auto& file : DEVICE_FILES) {
        if (fs::is_directory(fs::symlink_status(device_dir / file.name)))
            throw RuntimeError(fmt::format("Failed to generate certificate: cannot replace the directory {}",
                                           (device_dir / file.name).string()));
    }
}

bool unsettled(const fs::path& ca_dir) {
    return exists_here(ca_dir / PENDING_SET) || exists_here(swap_path(ca_dir)) || !earlier_set_asides(ca_dir).empty();
}

// settle_ca_directory with the CA directory's lock held.
void settle_locked(const fs::path& ca_dir) {
    if (exists_here(ca_dir / PENDING_SET)) {
        const fs::path placed = place_pending_set(ca_dir);
        if (!placed.empty())
            log::warning("Put the certificates issued with the CA in {} into {}: a run cut short had left them",
                         term::escape(ca_dir.string()), term::escape(placed.string()));
    }
    // Beside the CA in place: a new CA that never took its place, or the
    // earlier one that a new CA replaced.
    if (const fs::path beside = swap_path(ca_dir); exists_here(beside)) remove_tree(beside);
    put_back_earlier_files(ca_dir);
}

// The directory beside the CA directory that a new CA is written into, and
// that then swaps places with the CA directory in one rename: the CA
// directory holds the earlier CA or the new one at every instant. Whatever
// it holds when this goes is removed: the new CA before the swap (or after
// swap_back), the earlier CA after it. Its own lock file, locked from the
// start, comes into place with it.
class CaSwap {
public:
    explicit CaSwap(const fs::path& ca_dir)
        : ca_name_(ca_dir.filename().native()),
          name_("." + ca_name_ + std::string(SWAP_SUFFIX)),
          path_(ca_dir.parent_path() / name_) {
        parent_.reset(::open(ca_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent_) throw_os_error(ca_dir.parent_path());
        if (::mkdirat(parent_.get(), name_.c_str(), Permissions::CA_DIR) != 0) throw_os_error(path_);
        try {
            fd_ = open_directory_at(parent_.get(), name_, path_);
            if (::fchmod(fd_.get(), Permissions::CA_DIR) != 0) throw_os_error(path_);
            // The CA directory keeps its owner (root replacing an operator's CA).
            struct stat ca {};
            if (::fstatat(parent_.get(), ca_name_.c_str(), &ca, 0) == 0) {
                const int kept = ::fchown(fd_.get(), ca.st_uid, ca.st_gid);
                (void)kept;  // only root may give it away, and only then it matters
            }
            lock_.emplace(path_ / CertFiles::CA_LOCK);
        } catch (...) {
            remove();
            throw;
        }
    }
    ~CaSwap() { remove(); }
    CaSwap(const CaSwap&) = delete;
    CaSwap& operator=(const CaSwap&) = delete;

    int fd() const { return fd_.get(); }
    const fs::path& path() const { return path_; }

    // False, with nothing changed, when the file system cannot swap two
    // directories (or the CA directory is a mount point).
    bool swap() {
        if (exchange() != 0) {
            // EXDEV: an overlay whose lower layer holds either directory.
            if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBUSY || errno == EXDEV)
                return false;
            throw_os_error(path_.parent_path() / ca_name_);
        }
        sync_directory(parent_.get(), path_.parent_path());
        return true;
    }

    void swap_back() noexcept {
        if (exchange() == 0) ::fsync(parent_.get());
    }

private:
    int exchange() const {
        return ::renameat2(parent_.get(), name_.c_str(), parent_.get(), ca_name_.c_str(), RENAME_EXCHANGE);
    }

    void remove() noexcept {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }

    std::string ca_name_;
    std::string name_;
    fs::path path_;
    Fd parent_;
    Fd fd_;
    std::optional<FileLock> lock_;
};

// ---- self-test ---------------------------------------------------------------------

// Settings of the self-test: two device names and the key passwords of its
// throw-away CA and certificates.
const std::array<const char*, 2> SELF_TEST_NAMES = {"device-one.robot.local", "device-two.robot.local"};
const std::array<const char*, 2> SELF_TEST_PASSWORDS = {"self-test-password-1", "self-test-password-2"};

std::string describe(const CertificateManager::ValidationResult& result) {
    return fmt::format("({}, {})", result.first ? "True" : "False", result.second.value_or("None"));
}

}  // namespace

// ---- construction --------------------------------------------------------------------

CertificateManager::CertificateManager(const fs::path& cert_dir, const std::optional<fs::path>& ca_dir,
                                       Password ca_key_password, int ca_validity_days) {
    cert_dir_ = resolved(cert_dir);
    make_dirs(cert_dir_, Permissions::CERT_DIR);
    fs::path ca;
    if (!ca_dir) {
        ca = cert_dir_.parent_path() / "ca";
        make_dirs(ca, Permissions::CA_DIR);
    } else {
        ca = resolved(*ca_dir);
        if (!path_exists(ca)) throw NotFoundError("CA directory not found: " + ca.string());
    }
    set_ca_paths(ca);
    ca_key_password_ = normalised(ca_key_password);
    settle_ca_directory(ca_dir_);

    if (!path_exists(ca_cert_path_) || !path_exists(ca_key_path_)) {
        // Runs that start together without a CA take turns: the first one
        // makes it, the others find it made. The lock is let go before the
        // key is opened, which may wait at a password prompt.
        FileLock lock = lock_ca_directory(ca_dir_);
        bool has_cert = path_exists(ca_cert_path_);
        bool has_key = path_exists(ca_key_path_);
        if (!has_cert && !has_key) {
            _generate_ca(ca_validity_days);
            return;
        }
        if (!has_cert || !has_key) {
            // A new CA would replace the lone file, and a lone key may be the
            // only copy of the CA's key.
            const fs::path& missing = has_cert ? ca_key_path_ : ca_cert_path_;
            const fs::path& present = has_cert ? ca_cert_path_ : ca_key_path_;
            throw ValueError(fmt::format("Incomplete CA: {} not found beside {}", missing.string(),
                                         present.filename().string()));
        }
    }
    open_existing_ca();
}

CertificateManager::CertificateManager(OpenOnly, const fs::path& ca_dir, Password ca_key_password) {
    fs::path ca = resolved(ca_dir);
    if (!path_exists(ca)) throw NotFoundError("CA directory not found: " + ca.string());
    cert_dir_ = ca.parent_path();
    set_ca_paths(ca);
    ca_key_password_ = normalised(ca_key_password);
    settle_ca_directory(ca_dir_);
    for (const fs::path* file : {&ca_cert_path_, &ca_key_path_}) {
        if (!path_exists(*file)) throw NotFoundError("CA file not found: " + file->string());
    }
    open_existing_ca();
}

CertificateManager CertificateManager::open_existing(const fs::path& ca_dir, Password ca_key_password) {
    return CertificateManager(OpenOnly{}, ca_dir, std::move(ca_key_password));
}

void CertificateManager::set_ca_paths(const fs::path& ca_dir) {
    ca_dir_ = ca_dir;
    ca_key_path_ = ca_dir / CertFiles::CA_PRIVATE_KEY;
    ca_cert_path_ = ca_dir / CertFiles::CA_PUBLIC_CERT;
    crl_path_ = ca_dir / CertFiles::REVOKED_CERTS;
}

// Checks that the CA key opens (an encrypted key given no password is asked
// for once and the answer kept for this store's later operations) and that
// it belongs to a CA certificate: a mismatched pair would issue certificates
// that never verify.
void CertificateManager::open_existing_ca() {
    PkeyPtr key = open_ca_key();
    X509Ptr cert;
    try {
        cert = decode_certificate(read_pem(ca_cert_path_));
    } catch (const std::exception& e) {
        throw ValueError(LOAD_CA_PREFIX + error_text(e));
    }
    if ((X509_get_extension_flags(cert.get()) & EXFLAG_CA) == 0)
        throw ValueError(LOAD_CA_PREFIX + fmt::format("{} is not a CA certificate (it has no CA basic constraint)",
                                                      ca_cert_path_.string()));
    bool matches = X509_check_private_key(cert.get(), key.get()) == 1;
    ERR_clear_error();
    if (!matches)
        throw ValueError(LOAD_CA_PREFIX + fmt::format("the CA private key {} does not belong to the CA certificate {}",
                                                      ca_key_path_.string(), ca_cert_path_.string()));
}

PkeyPtr CertificateManager::open_ca_key() {
    Wiped pem;
    try {
        pem.data = read_pem(ca_key_path_);
    } catch (const std::exception& e) {
        throw ValueError(LOAD_CA_PREFIX + error_text(e));
    }
    LoadedKey loaded = load_private_key_pem(pem.data, ca_key_password_, ca_key_path_);
    if (loaded.key) return std::move(loaded.key);
    if (loaded.failure != KeyFailure::encrypted_without_password)
        throw ValueError(LOAD_CA_PREFIX + "Invalid CA private key password: " + loaded.error);

    std::string answer;
    try {
        term::Console::out().print_plain("The CA private key is encrypted. Please enter the password to decrypt it.");
        answer = prompt::hidden("Enter CA private key password", false, "give it with --ca-password");
    } catch (const prompt::EndOfInput&) {
        throw ValueError(LOAD_CA_PREFIX);
    } catch (const std::exception& e) {
        throw ValueError(LOAD_CA_PREFIX + error_text(e));
    }
    ca_key_password_ = normalised(answer);
    loaded = load_private_key_pem(pem.data, ca_key_password_, ca_key_path_);
    if (loaded.key) return std::move(loaded.key);
    if (loaded.failure == KeyFailure::encrypted_without_password) throw EncryptedKeyError(LOAD_CA_PREFIX + loaded.error);
    throw ValueError(LOAD_CA_PREFIX + loaded.error);
}

void CertificateManager::_generate_ca(int validity_days) {
    Issued ca = make_ca_certificate(validity_days);
    // A key without its certificate would be an incomplete CA that later
    // runs refuse: the three files go in together or not at all, also when
    // the run is killed halfway.
    Fd dir = open_directory(ca_dir_);
    FileLock lock(dir.get(), ca_dir_);
    PendingFiles pending(dir.get(), ca_dir_);
    FileSet files(pending.fd());
    stage_private_key(files, ca_key_path_, ca.key.get(), ca_key_password_);
    stage_certificate(files, ca_cert_path_, certificate_pem(ca.cert.get()));
    files.commit();
    commit_step([&] {
        pending.commit();
        made_ca_ = true;
        set_mode(ca_dir_, Permissions::CA_DIR);
    });
}

void CertificateManager::remove_made_ca(const std::vector<fs::path>& issued) const noexcept {
    if (!made_ca_) return;
    for (const fs::path& dir : issued) {
        for (const auto& file : DEVICE_FILES) ::unlink((dir / file.name).c_str());
        ::unlink(salt_path(dir / CertFiles::PRIVATE_KEY).c_str());
        ::rmdir(dir.c_str());
    }
    for (const fs::path& file : {ca_cert_path_, salt_path(ca_key_path_), ca_key_path_}) ::unlink(file.c_str());
}

// ---- key and certificate files -------------------------------------------------------

std::pair<std::string, std::optional<std::string>> CertificateManager::_secure_encrypt_key(EVP_PKEY* private_key,
                                                                                         const Password& password) {
    try {
        BioPtr bio(BIO_new(BIO_s_secmem()));
        check(bio != nullptr, "could not encode the private key");
        const std::string* pass = usable(password);
        if (!pass) {
            check(PEM_write_bio_PKCS8PrivateKey(bio.get(), private_key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
                  "could not encode the private key");
            return {bio_contents(bio.get()), std::nullopt};
        }
        std::string salt = secure_random_bytes(16);
        P8InfoPtr info(EVP_PKEY2PKCS8(private_key));
        check(info != nullptr, "could not encode the private key");
        // PBES2: AES-256-CBC under PBKDF2-HMAC-SHA256 with the toolkit's own salt.
        X509SigPtr encrypted(PKCS8_encrypt_ex(-1, EVP_aes_256_cbc(), pass->data(), static_cast<int>(pass->size()),
                                              nullptr, 0, KEY_FILE_KDF_ITERATIONS, info.get(), nullptr, nullptr));
        check(encrypted != nullptr, "could not encrypt the private key");
        check(PEM_write_bio_PKCS8(bio.get(), encrypted.get()) == 1, "could not encode the private key");
        return {bio_contents(bio.get()), std::move(salt)};
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Failed to encrypt private key: ") + error_text(e));
    }
}

void CertificateManager::_save_private_key(const fs::path& path, EVP_PKEY* private_key, const Password& password) {
    FileSet files;
    stage_private_key(files, path, private_key, password);
    try {
        files.commit();
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Failed to save private key: ") + error_text(e));
    }
}

PkeyPtr CertificateManager::_load_private_key(const fs::path& path, const Password& password) {
    try {
        Wiped pem{read_pem(path)};
        if (usable(password)) {
            fs::path salt = salt_path(path);
            if (!path_exists(salt)) throw RuntimeError("Salt file not found for encrypted key at " + salt.string());
            std::string text = read_pem(salt);
            std::string decoded(text.size(), '\0');
            if (text.size() % 4 != 0 ||
                EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) < 0)
                throw ValueError("the salt file is not Base64: " + salt.string());
        }
        LoadedKey loaded = load_private_key_pem(pem.data, password, path);
        if (!loaded.key) throw ValueError(loaded.error);
        return std::move(loaded.key);
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Failed to load private key: ") + error_text(e));
    }
}

void CertificateManager::_save_certificate(const fs::path& path, X509* cert) {
    try {
        write_file_atomic(path, certificate_pem(cert), Permissions::PUBLIC_CERT);
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Failed to save certificate: ") + error_text(e));
    }
}

std::pair<std::string, std::string> CertificateManager::_derive_key_encryption_key(std::string_view password,
                                                                                   std::optional<std::string> salt) {
    if (!salt) salt = secure_random_bytes(32);
    return {pbkdf2_sha256(password, *salt, 32), std::move(*salt)};
}

// ---- issuing ----------------------------------------------------------------------

fs::path CertificateManager::generate_certificate(const std::string& common_name, const fs::path& output_dir,
                                                  const Password& key_password, int validity_days) const {
    try {
        check_common_name(common_name);
        LoadedKey ca_key = load_private_key_pem(Wiped{read_pem(ca_key_path_)}.data, ca_key_password_, ca_key_path_);
        if (!ca_key.key) throw ValueError(ca_key.error);
        X509Ptr ca_cert = decode_certificate(read_pem(ca_cert_path_));

        Issued device = make_device_certificate(common_name, ca_cert.get(), ca_key.key.get(), validity_days);

        fs::path dir = output_dir / _sanitize_common_name(common_name);
        settle_certificate_directory(dir);
        const bool made_dir = !path_exists(dir);
        make_dirs(dir, Permissions::CERT_DIR);
        try {
            // A new key beside an earlier certificate would match nothing:
            // the set goes in whole, or the earlier one stays, also when the
            // run is killed halfway.
            Fd dir_fd = open_directory(dir);
            FileLock lock(dir_fd.get(), dir);
            refuse_directories_in_the_way(dir);
            PendingFiles pending(dir_fd.get(), dir);
            FileSet files(pending.fd());
            stage_device_set(files, dir, device, ca_cert.get(), key_password);
            files.commit();
            commit_step([&] { pending.commit(); });
        } catch (...) {
            if (made_dir) ::rmdir(dir.c_str());
            throw;
        }
        return dir;
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Failed to generate certificate: ") + error_text(e));
    }
}

void CertificateManager::check_common_name(std::string_view common_name) {
    // An empty name would put the key straight into the certificate root.
    if (common_name.empty()) throw ValueError("the certificate name is empty");
}

std::string CertificateManager::_sanitize_common_name(std::string_view common_name) {
    std::string out;
    const char* s = common_name.data();
    int32_t length = static_cast<int32_t>(common_name.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        bool keep = c >= 0 && (u_isalpha(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE);
        if (keep)
            out.append(s + start, static_cast<size_t>(i - start));
        else
            out += '_';
    }
    return out;
}

// ---- revocation ------------------------------------------------------------------

void CertificateManager::revoke_certificate(const fs::path& cert_path) const {
    const std::string prefix = "Failed to revoke certificate: ";
    fs::path path;
    try {
        path = resolved(cert_path);
    } catch (const std::exception& e) {
        throw RuntimeError(prefix + error_text(e));
    }
    if (!path_exists(path)) throw NotFoundError("Certificate not found at " + path.string());
    std::string data;
    try {
        // A set that a run cut short left going into place is the one read.
        settle_certificate_directory(path.parent_path());
        data = read_pem(path);
    } catch (const std::exception& e) {
        throw RuntimeError(prefix + error_text(e));
    }
    X509Ptr cert = decode_certificate(data);

    bool already_revoked = false;
    try {
        // Held from reading the list to writing it back, so that no
        // concurrent revocation is lost.
        FileLock lock = lock_ca_directory(ca_dir_);
        std::vector<RevokedEntry> entries = read_revoked_list(crl_path_);
        std::string list;
        for (const auto& entry : entries) {
            if (entry.cert && same_serial(entry.cert.get(), cert.get())) already_revoked = true;
            list += entry.cert ? certificate_pem(entry.cert.get()) : entry.raw;
        }
        if (!already_revoked) {
            list += certificate_pem(cert.get());
            commit_step([&] { write_file_atomic(crl_path_, list, Permissions::CRL_FILE); });
        }
    } catch (const std::exception& e) {
        throw RuntimeError(prefix + error_text(e));
    }
    if (already_revoked) throw ValueError("Certificate is already revoked");
}

std::vector<X509Ptr> CertificateManager::list_revoked_certificates() const {
    std::vector<RevokedEntry> entries;
    try {
        entries = read_revoked_list(crl_path_);
    } catch (const std::exception& e) {
        log::warning("Error loading revoked certificates: {}", term::escape(error_text(e)));
        return {};
    }
    std::vector<X509Ptr> certs;
    for (auto& entry : entries) {
        if (!entry.cert) break;
        certs.push_back(std::move(entry.cert));
    }
    return certs;
}

CertificateManager::RevokedList CertificateManager::revoked_list() const {
    RevokedList list;
    for (auto& entry : read_revoked_list(crl_path_)) {
        if (entry.cert)
            list.certificates.push_back(std::move(entry.cert));
        else
            ++list.damaged_blocks;
    }
    return list;
}

// ---- validation -----------------------------------------------------------------

CertificateManager::ValidationResult CertificateManager::validate_certificate(const fs::path& cert_path) const {
    try {
        settle_certificate_directory(resolved(cert_path).parent_path());
        X509Ptr cert = decode_certificate(read_pem(cert_path));

        std::vector<RevokedEntry> revoked = read_revoked_list(crl_path_);
        const RevokedEntry* damaged = nullptr;
        for (const auto& entry : revoked) {
            if (!entry.cert) {
                if (!damaged) damaged = &entry;
            } else if (same_serial(entry.cert.get(), cert.get())) {
                return {false, "Certificate has been revoked"};
            }
        }
        // A block that does not decode may be the entry of this certificate.
        if (damaged) {
            return {false, fmt::format("Validation error: the revoked list {} holds a block that does not decode ({})",
                                       crl_path_.string(), damaged->error)};
        }

        X509Ptr ca_cert = decode_certificate(read_pem(ca_cert_path_));
        std::time_t now = std::time(nullptr);
        if (now < to_time_t(X509_get0_notBefore(cert.get()))) return {false, "Certificate is not yet valid"};
        if (now > to_time_t(X509_get0_notAfter(cert.get()))) return {false, "Certificate has expired"};

        EVP_PKEY* ca_key = X509_get0_pubkey(ca_cert.get());
        bool signed_by_ca = ca_key && X509_verify(cert.get(), ca_key) == 1;
        ERR_clear_error();
        if (!signed_by_ca) return {false, "Certificate was not signed by this CA"};
        return {true, std::nullopt};
    } catch (const OsError& e) {
        if (is_missing(e)) return {false, "Certificate file not found"};
        return {false, std::string("Validation error: ") + error_text(e)};
    } catch (const std::exception& e) {
        return {false, std::string("Validation error: ") + error_text(e)};
    } catch (...) {
        return {false, "Validation error: unknown error"};
    }
}

// ---- self-test ------------------------------------------------------------------------

void CertificateManager::test() {
    const fs::path test_dir = "test_ca";
    if (fs::exists(test_dir)) fs::remove_all(test_dir);

    log::info("Creating Certificate Manager...");
    CertificateManager manager(test_dir, std::nullopt, SELF_TEST_PASSWORDS[0], 365);

    log::info("Generating first test certificate...");
    fs::path first = manager.generate_certificate(SELF_TEST_NAMES[0], DEFAULT_CERT_DIR, SELF_TEST_PASSWORDS[0], 180);
    log::info("Certificate generated at: {}", term::escape(first.string()));
    log::info("Generating second test certificate...");
    fs::path second = manager.generate_certificate(SELF_TEST_NAMES[1], DEFAULT_CERT_DIR, SELF_TEST_PASSWORDS[1], 90);
    log::info("Certificate generated at: {}", term::escape(second.string()));

    log::info("Validating certificates...");
    log::info("First cert valid: {}", term::escape(describe(manager.validate_certificate(first / CertFiles::PUBLIC_CERT))));
    log::info("Second cert valid: {}", term::escape(describe(manager.validate_certificate(second / CertFiles::PUBLIC_CERT))));

    const std::pair<const char*, const fs::path*> listings[] = {{"first", &first}, {"second", &second}};
    for (const auto& [which, dir] : listings) {
        log::info("Generated files for {} certificate:", which);
        for (const auto& entry : fs::directory_iterator(*dir))
            log::info("- {}", term::escape(entry.path().filename().string()));
    }
}

void run_cert_manager_self_test() {
    try {
        CertificateManager::test();
        log::info("Test completed successfully!");
    } catch (const prompt::EndOfInput& e) {
        log::error("Test failed with error: {}", term::escape(error_text(e)));
    } catch (const std::exception& e) {
        log::error("Test failed with error: {}", term::escape(error_text(e)));
    }
}

CertificateSummary summarize_certificate(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) throw ValueError("certificate has no common name");
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) throw ValueError("certificate common name cannot be decoded");
    CertificateSummary summary;
    summary.common_name.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) throw ValueError("certificate end date cannot be read");
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    summary.not_after_utc = buf;
    return summary;
}

FileLock lock_ca_directory(const fs::path& ca_dir) {
    const fs::path path = ca_dir / CertFiles::CA_LOCK;
    for (int attempt = 0; attempt < 100; ++attempt) {
        FileLock lock(path);
        struct stat held {}, there {};
        if (::fstat(lock.fd(), &held) != 0) throw_os_error(path);
        if (::lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev && held.st_ino == there.st_ino)
            return lock;
    }
    throw RuntimeError(fmt::format("the lock file {} keeps being replaced", path.string()));
}

void settle_ca_directory(const fs::path& ca_dir) {
    const fs::path ca = resolved(ca_dir);
    if (!fs::is_directory(ca)) return;
    // A CA made in place that a kill cut short.
    settle_pending_files(ca);
    if (!unsettled(ca)) return;
    FileLock lock = lock_ca_directory(ca);
    settle_locked(ca);
}

void settle_certificate_directory(const fs::path& dir) {
    if (!fs::is_directory(dir)) return;
    settle_pending_files(dir);
    put_back_earlier_files(dir);
}

bool is_set_aside(const fs::path& dir) {
    const std::string name = dir.filename().native();
    return (is_earlier_name(name) && holds_store_files(dir)) || name == PENDING_SET || is_pending_files_name(name) ||
           (name.starts_with('.') && name.size() > SWAP_SUFFIX.size() + 1 && name.ends_with(SWAP_SUFFIX));
}

void check_ca_entries_removable(const fs::path& ca_dir) {
    for (const auto& entry : fs::directory_iterator(ca_dir)) {
        // A link to a directory goes as a file; a directory is the operator's.
        if (entry.symlink_status().type() == fs::file_type::directory)
            throw OsError(EISDIR, ca_dir / entry.path().filename());
    }
}

bool make_ca_directory_report_empty(const fs::path& ca_dir) {
    fs::create_directories(ca_dir);
    settle_ca_directory(ca_dir);
    return holds_nothing_but_lock(ca_dir);
}

std::optional<fs::path> CertificateManager::issue_under_new_ca(const fs::path& cert_root, const fs::path& ca_dir,
                                                               const Password& ca_key_password,
                                                               const std::string& common_name, FoundCa found,
                                                               const std::function<void(const fs::path&)>& report) {
    check_common_name(common_name);
    const fs::path root = resolved(cert_root);
    make_dirs(root, Permissions::CERT_DIR);
    const fs::path ca = resolved(ca_dir);
    if (!fs::is_directory(ca) || ca.filename().empty()) throw NotFoundError("CA directory not found: " + ca.string());
    const Password password = normalised(ca_key_password);
    const std::string name = _sanitize_common_name(common_name);
    const fs::path device_dir = root / name;

    // Seconds each: made before anything is locked or written.
    Issued new_ca = make_ca_certificate(365);
    Issued device;
    try {
        device = make_device_certificate(common_name, new_ca.cert.get(), new_ca.key.get(), 365);
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Failed to generate certificate: ") + error_text(e));
    }

    FileLock lock = lock_ca_directory(ca);
    settle_locked(ca);
    if (found == FoundCa::nothing && !holds_nothing_but_lock(ca)) return std::nullopt;
    if (found == FoundCa::ca_to_replace) check_ca_entries_removable(ca);
    settle_certificate_directory(device_dir);
    refuse_directories_in_the_way(device_dir);
    const bool made_dir = !path_exists(device_dir);
    make_dirs(device_dir, Permissions::CERT_DIR);
    std::optional<fs::path> placed;
    try {
        placed = commit_step([&]() -> std::optional<fs::path> {
            CaSwap swap(ca);
            FileSet ca_files(swap.fd());
            stage_private_key(ca_files, ca / CertFiles::CA_PRIVATE_KEY, new_ca.key.get(), password);
            stage_certificate(ca_files, ca / CertFiles::CA_PUBLIC_CERT, certificate_pem(new_ca.cert.get()));
            ca_files.commit();
            const fs::path pending_path = swap.path() / PENDING_SET;
            Fd pending = open_directory_at(swap.fd(), std::string(PENDING_SET), pending_path, Permissions::CA_DIR);
            try {
                FileSet set(pending.get());
                stage_device_set(set, device_dir, device, new_ca.cert.get(), std::nullopt);
                set.add(pending_path / PENDING_TARGET, device_dir.native(), Permissions::PRIVATE_KEY);
                set.commit();
            } catch (const std::exception& e) {
                throw RuntimeError(std::string("Failed to generate certificate: ") + error_text(e));
            }
            sync_directory(pending.get(), pending_path);
            sync_directory(swap.fd(), swap.path());
            if (!swap.swap()) {
                if (found == FoundCa::nothing) return std::nullopt;
                throw RuntimeError(fmt::format("Cannot replace the CA in {} at one stroke: its file system cannot "
                                               "swap two directories; the earlier CA is kept",
                                               ca.string()));
            }
            const fs::path shown = cert_root / name;
            try {
                report(shown);
            } catch (...) {
                swap.swap_back();
                throw;
            }
            place_pending_set(ca);
            return shown;
        });
    } catch (...) {
        if (made_dir) ::rmdir(device_dir.c_str());
        throw;
    }
    if (!placed && made_dir) ::rmdir(device_dir.c_str());
    return placed;
}

}  // namespace rovial
