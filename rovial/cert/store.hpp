#pragma once

// The file-based certificate store: a self-signed root CA in the CA directory
// and the device certificates it issues, revokes and validates for mutual TLS
// on the robot's Zenoh network. A store holds only paths and the CA key
// password; every operation reads keys and certificates from their files.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/file.hpp"
#include "rovial/sys/kdf.hpp"
#include "rovial/sys/openssl_ptr.hpp"

namespace rovial {

// Opening the CA failed because its key is encrypted and no password was
// given (or the one typed at the prompt was empty). The message is the
// store's usual "Failed to load existing CA: " line; the type lets a caller
// ask for the password itself and try again.
class EncryptedKeyError : public ValueError {
public:
    using ValueError::ValueError;
};

// A file of the store and its mode.
struct CertFile {
    std::string_view name;
    mode_t mode;
};
// The files of a device's certificate directory that issuing writes.
inline constexpr CertFile DEVICE_FILES[] = {{CertFiles::PRIVATE_KEY, Permissions::PRIVATE_KEY},
                                            {CertFiles::PUBLIC_CERT, Permissions::PUBLIC_CERT},
                                            {CertFiles::PUBLIC_CHAIN, Permissions::PUBLIC_CERT}};

class CertificateManager {
public:
    // A key password as text (UTF-8) or raw bytes. std::nullopt and the empty
    // string both mean "no password": a key is never encrypted under "".
    using Password = std::optional<std::string>;
    // The valid flag, and the reason exactly when the flag is false.
    using ValidationResult = std::pair<bool, std::optional<std::string>>;

    static constexpr int RSA_KEY_BITS = 4096;
    // PBKDF2-HMAC-SHA256 rounds of an encrypted PKCS#8 key file.
    static constexpr int KEY_FILE_KDF_ITERATIONS = PBKDF2_SHA256_ITERATIONS;

    // The toolkit's report of an encrypted key loaded without a password, as
    // it appears in error messages.
    static const std::string ENCRYPTED_KEY_WITHOUT_PASSWORD;

    // Creates `cert_dir` (mode 0750) and opens or creates the CA:
    // - no `ca_dir`: "ca" beside `cert_dir`, created with mode 0700;
    // - a given `ca_dir` must exist (NotFoundError "CA directory not found: ").
    // The CA directory is settled first (settle_ca_directory).
    // With both CA files present the key must open with `ca_key_password`
    // (an encrypted key given no password makes it ask on the terminal once)
    // and belong to the certificate, which must be a CA's. Failures there
    // are ValueError "Failed to load existing CA: ..." (EncryptedKeyError
    // when still no password). With neither file present a
    // new CA valid `ca_validity_days` is made, under the lock file of the CA
    // directory, so runs that start together make one CA and share it;
    // with only one, ValueError "Incomplete CA: ..." names the missing file
    // and nothing is written. A new CA's files are written whole before any
    // is put in place, so a failure (a full disk) leaves none of them.
    explicit CertificateManager(const std::filesystem::path& cert_dir = DEFAULT_CERT_DIR,
                                const std::optional<std::filesystem::path>& ca_dir = std::nullopt,
                                Password ca_key_password = std::nullopt, int ca_validity_days = 365);

    // Opens the CA in `ca_dir` for reading: creates no directory, changes no
    // mode and never creates a CA; it settles the CA directory all the same. NotFoundError "CA directory not found: "
    // or "CA file not found: " when it is missing; the key is checked (and
    // its password asked for) as by the constructor.
    static CertificateManager open_existing(const std::filesystem::path& ca_dir,
                                            Password ca_key_password = std::nullopt);

    const std::filesystem::path& cert_dir() const { return cert_dir_; }
    const std::filesystem::path& ca_dir() const { return ca_dir_; }
    const std::filesystem::path& ca_key_path() const { return ca_key_path_; }
    const std::filesystem::path& ca_cert_path() const { return ca_cert_path_; }
    const std::filesystem::path& crl_path() const { return crl_path_; }
    // Whether this store made its CA (there was none when it opened).
    bool made_ca() const { return made_ca_; }

    // What issue_under_new_ca finds in the CA directory.
    enum class FoundCa { nothing, ca_to_replace };

    // Makes a new CA (valid 365 days, its key under `ca_key_password`) in
    // `ca_dir` and issues `common_name` under it into `cert_root` (made 0750
    // when missing), as generate_certificate does without a key password,
    // so that both come into place together. They are written whole into a
    // directory beside `ca_dir`, which then takes its place in one rename
    // (all earlier entries of `ca_dir` leave with the earlier directory; one
    // that is a directory refuses the replacement: check_ca_entries_removable);
    // the set then moves into the device's directory, where it replaces the
    // earlier set and nothing else. Until that rename the earlier CA and set
    // stand as they were; after it the new ones stand, and a run cut short
    // leaves the set for settle_ca_directory. `report` runs with the device
    // directory (relative when `cert_root` is) once the new CA is in place:
    // when it throws, the earlier CA is put back, the new one removed with
    // its set, and the error passes. Returns the device directory;
    // std::nullopt, with nothing changed, when nothing was found but the CA
    // directory holds entries now (another run made a CA meanwhile) or its
    // file system cannot swap directories: the constructor then opens or
    // makes the CA. Throws as the constructor and generate_certificate do,
    // and Interrupted when Ctrl+C comes while a key is made.
    static std::optional<std::filesystem::path> issue_under_new_ca(
        const std::filesystem::path& cert_root, const std::filesystem::path& ca_dir, const Password& ca_key_password,
        const std::string& common_name, FoundCa found,
        const std::function<void(const std::filesystem::path&)>& report);

    // Removes the CA this store made (its key, salt and certificate) and
    // the certificate sets issued under it into `issued` (directories that
    // generate_certificate returned, removed once empty): for a CA whose
    // password never reached the operator. Does nothing to a CA it opened.
    // Files that cannot be removed are left; nothing is thrown.
    void remove_made_ca(const std::vector<std::filesystem::path>& issued) const noexcept;

    // Issues a key pair and leaf certificate for `common_name` into
    // `output_dir`/<sanitised name> (mode 0750): "private_key.pem",
    // "public_cert.pem" and "public_chain.pem" (leaf, then CA). Returns that
    // directory, relative when `output_dir` is. Throws RuntimeError
    // "Failed to generate certificate: ...". The three files are written
    // whole before any is put in place, under the directory's lock, and go
    // in together (PendingFiles): a failure (a full disk) leaves an earlier
    // set as it was and no directory made by this call, a kill the earlier
    // set or the new one. What a run cut short left in that directory is
    // settled first (settle_certificate_directory).
    std::filesystem::path generate_certificate(const std::string& common_name,
                                               const std::filesystem::path& output_dir = DEFAULT_CERT_DIR,
                                               const Password& key_password = std::nullopt,
                                               int validity_days = 365) const;

    // Appends the certificate in `cert_path` (its first block) to the revoked
    // list. Throws NotFoundError "Certificate not found at ", ValueError
    // "Certificate is already revoked", the ValueError of an undecodable
    // certificate, or RuntimeError "Failed to revoke certificate: ...".
    // Blocks of the list that do not decode are kept as they are. The list
    // is read and rewritten under the CA directory's lock file, so
    // concurrent revocations all stay in it.
    void revoke_certificate(const std::filesystem::path& cert_path) const;

    // The revoked certificates in file order; empty without a list file. A
    // block that does not decode ends the list there; an unreadable file is
    // logged as a warning and gives an empty list.
    std::vector<ossl::X509Ptr> list_revoked_certificates() const;

    // The revoked list as stored: every block that decodes, in file order,
    // and how many do not. Empty without a list file; throws OsError when
    // the file cannot be read.
    struct RevokedList {
        std::vector<ossl::X509Ptr> certificates;
        std::size_t damaged_blocks = 0;
    };
    RevokedList revoked_list() const;

    // Whether the certificate in `cert_path` is not revoked, inside its
    // validity period and signed by this CA. Never throws; a revoked list
    // that cannot be read whole makes the result invalid.
    ValidationResult validate_certificate(const std::filesystem::path& cert_path) const;

    // Throws ValueError("the certificate name is empty") for a name that
    // cannot be issued.
    static void check_common_name(std::string_view common_name);

    // The directory name for a common name: every code point that is not a
    // Unicode letter or numeric character becomes "_".
    static std::string _sanitize_common_name(std::string_view common_name);

    // Self-test: a store on "test_ca" with two certificates, validated and
    // listed through the log.
    static void test();

    // Key and certificate files. They need no store state; the store's own
    // operations go through them.

    // PKCS#8 PEM of `private_key`, encrypted under `password` when there is
    // one, and the 16 random salt bytes written beside such a key. Throws
    // RuntimeError "Failed to encrypt private key: ...".
    static std::pair<std::string, std::optional<std::string>> _secure_encrypt_key(EVP_PKEY* private_key,
                                                                                const Password& password = {});
    // Writes the key file (mode 0600) and, for an encrypted key, its salt file
    // (the key's name with ".salt" as extension, mode 0600). Throws
    // RuntimeError "Failed to save private key: ...".
    static void _save_private_key(const std::filesystem::path& path, EVP_PKEY* private_key,
                                  const Password& password = {});
    // Reads a key file; with a password its salt file must exist and decode.
    // Throws RuntimeError "Failed to load private key: ...".
    static ossl::PkeyPtr _load_private_key(const std::filesystem::path& path, const Password& password = {});
    // Writes one PEM certificate block (mode 0644). Throws RuntimeError
    // "Failed to save certificate: ...".
    static void _save_certificate(const std::filesystem::path& path, X509* cert);
    // 32 bytes of PBKDF2-HMAC-SHA256 (600000 rounds) and the salt used (32
    // fresh random bytes when none is given).
    static std::pair<std::string, std::string> _derive_key_encryption_key(std::string_view password,
                                                                          std::optional<std::string> salt = {});

private:
    struct OpenOnly {};
    CertificateManager(OpenOnly, const std::filesystem::path& ca_dir, Password ca_key_password);

    void set_ca_paths(const std::filesystem::path& ca_dir);
    void open_existing_ca();
    ossl::PkeyPtr open_ca_key();
    void _generate_ca(int validity_days = 365);

    std::filesystem::path cert_dir_;
    std::filesystem::path ca_dir_;
    std::filesystem::path ca_key_path_;
    std::filesystem::path ca_cert_path_;
    Password ca_key_password_;
    std::filesystem::path crl_path_;
    bool made_ca_ = false;
};

// The self-test's entry point: runs CertificateManager::test() and logs
// "Test completed successfully!" or "Test failed with error: ...".
void run_cert_manager_self_test();

// What `cert ls-revoked` shows of a certificate.
struct CertificateSummary {
    std::string common_name;
    std::string not_after_utc;  // "YYYY-MM-DD HH:MM:SS"
};
// Throws ValueError when the name or the end date cannot be read.
CertificateSummary summarize_certificate(X509* cert);

// The CA directory's lock file, held while alive, so that runs that make,
// replace or change the CA take turns. A new CA takes the place of the whole
// directory, lock file included: a lock taken on the file of a directory
// swapped away meanwhile is taken anew on the one in place. Throws OsError,
// and Interrupted when Ctrl+C ends the wait.
FileLock lock_ca_directory(const std::filesystem::path& ca_dir);

// Called before anything reads the CA directory `ca_dir`: settles what a run
// cut short (a kill, a power loss) left of a change to it. A CA made in
// place goes in whole or not at all (settle_pending_files). The device set
// issued under a new CA that took the place of the earlier one is put in
// place; a new CA that never took it is removed, and so is an earlier CA
// that one replaced. A directory that a run of an earlier version set aside
// inside it (".earlier.XXXXXX", holding the CA) is put back, with a warning,
// when nothing of the same name stands in its way; otherwise RuntimeError
// names it and nothing changes. Writes nothing when there is nothing to
// settle.
void settle_ca_directory(const std::filesystem::path& ca_dir);

// The same for a device's certificate directory: a set that a run cut short
// left going into place goes in (settle_pending_files), and the device's
// files that a run of an earlier version set aside are put back unless
// something of the same name stands in their way (RuntimeError). Validate,
// revoke, pack and issuing call it for the certificate's directory first.
void settle_certificate_directory(const std::filesystem::path& dir);

// Whether the directory `dir` is one in which a CA or a device's files
// stand while they are replaced or set aside: never a CA, never packed.
bool is_set_aside(const std::filesystem::path& dir);

// Deleting a CA removes the entries of its directory as files: throws
// OsError (EISDIR) naming the first one that is a directory, which stays
// with the CA. Call it on a settled directory.
void check_ca_entries_removable(const std::filesystem::path& ca_dir);

// Makes the CA directory `ca_dir` with its parents when missing and settles
// it; true when it then holds nothing but the CA lock file.
bool make_ca_directory_report_empty(const std::filesystem::path& ca_dir);

}  // namespace rovial
