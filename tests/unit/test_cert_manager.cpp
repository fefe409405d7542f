// The certificate store, judged where possible by the openssl command:
// profiles with `x509 -text`, chains with `verify`, key files with `pkcs8`,
// and a mutual-TLS handshake between issued certificates on 127.0.0.1.

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>

#include "rovial/cert/store.hpp"
#include "rovial/sys/file.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace rovial;
using namespace std::chrono_literals;
using test_support::ScopedCwd;
using test_support::TempDir;

// ---- processes ----------------------------------------------------------------

// A child with standard input on a pipe and standard output and error
// together on another.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
    }
    ~Child() {
        close_input();
        if (out_ >= 0) close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = write(in_, data.data(), data.size());
            if (n <= 0) return;
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Reads until `pattern` matches the output so far (without one: until the
    // end of the output), or the time limit.
    bool read_until(const std::regex* pattern, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (pattern ? !std::regex_search(output_, *pattern) : out_ >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || out_ < 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) {
                close(out_);
                out_ = -1;
            } else {
                output_.append(buf, static_cast<size_t>(n));
            }
        }
        return true;
    }
    // Collects the rest of the output and the exit status; kills the child
    // when it outlives the limit (status -1).
    int wait(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        read_until(nullptr, limit);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            usleep(10000);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
};

struct Ran {
    int status;
    std::string output;
};

Ran run(const std::vector<std::string>& argv, const std::string& input = "") {
    Child child(argv);
    child.send(input);
    child.close_input();
    int status = child.wait(60s);
    return {status, child.output()};
}

// The fields of `x509 -text` that every certificate of the store shares.
void expect_fields(const std::string& text, const std::string& subject) {
    const std::string fields[] = {"Version: 3 (0x2)",
                                  "Signature Algorithm: sha256WithRSAEncryption",
                                  "Issuer: CN = Morvane Root CA, O = Morvane, OU = Security",
                                  "Subject: " + subject,
                                  "Public-Key: (4096 bit)",
                                  "Exponent: 65537 (0x10001)"};
    for (const auto& field : fields) EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text;
}

std::string openssl_text(const fs::path& cert) {
    Ran r = run({"openssl", "x509", "-noout", "-text", "-in", cert.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

// ---- files ----------------------------------------------------------------------

std::string slurp(const fs::path& p) { return read_file(p); }

void put(const fs::path& p, const std::string& data, mode_t mode = 0644) {
    { std::ofstream(p, std::ios::binary) << data; }
    chmod(p.c_str(), mode);
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// ---- certificates made by the tests themselves (small keys, any dates) -----------

ossl::PkeyPtr small_key() { return ossl::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})); }

ossl::PkeyPtr read_key(const fs::path& p) {
    std::string pem = slurp(p);
    auto bio = ossl::read_bio(pem);
    return ossl::PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
}

ossl::X509Ptr read_cert(const fs::path& p) {
    std::string pem = slurp(p);
    auto bio = ossl::read_bio(pem);
    return ossl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string pem_of(X509* cert) {
    auto bio = ossl::memory_bio();
    PEM_write_bio_X509(bio.get(), cert);
    return ossl::bio_contents(bio.get());
}

struct CertSpec {
    std::string cn;
    EVP_PKEY* key;             // subject key
    EVP_PKEY* signer;          // signing key
    const X509_NAME* issuer;   // null: self-issued
    long start = -3600;        // seconds from now
    long end = 3600;
    long serial = 0;           // 0: a fresh one
    bool ca = false;
};

ossl::X509Ptr make_cert(const CertSpec& s) {
    static long next_serial = 1000;
    ossl::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), s.serial ? s.serial : ++next_serial);
    ossl::X509NamePtr name(X509_NAME_new());
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.cn.c_str()),
                               -1, -1, 0);
    X509_set_subject_name(cert.get(), name.get());
    X509_set_issuer_name(cert.get(), s.issuer ? s.issuer : name.get());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), s.start);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), s.end);
    X509_set_pubkey(cert.get(), s.key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const char* bc = s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
    const std::initializer_list<std::pair<int, const char*>> extensions = {{NID_basic_constraints, bc},
                                                                           {NID_ext_key_usage, "clientAuth,serverAuth"}};
    for (auto [nid, value] : extensions) {
        ossl::X509ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
        X509_add_ext(cert.get(), ext.get(), -1);
    }
    EXPECT_GT(X509_sign(cert.get(), s.signer, EVP_sha256()), 0);
    return cert;
}

fs::path write_cert(const fs::path& p, X509* cert) {
    put(p, pem_of(cert));
    return p;
}

void write_key(const fs::path& p, EVP_PKEY* key) {
    auto bio = ossl::memory_bio();
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    put(p, ossl::bio_contents(bio.get()), 0600);
}

long serial_of(X509* cert) { return ASN1_INTEGER_get(X509_get0_serialNumber(cert)); }

std::vector<long> serials(const std::vector<ossl::X509Ptr>& certs) {
    std::vector<long> out;
    for (const auto& c : certs) out.push_back(serial_of(c.get()));
    return out;
}

template <typename Error, typename Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception type: " << e.what();
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

// ---- the shared CA: one per process, made with the default arguments ---------------

struct SharedStore {
    TempDir tmp;
    fs::path out;
    std::optional<CertificateManager> store;
    std::map<std::string, fs::path> leaves;

    SharedStore() {
        ScopedCwd cwd(tmp.path);
        store.emplace();
        out = tmp.path / "rovial_output";
    }
    fs::path leaf(const std::string& name) {
        auto it = leaves.find(name);
        if (it == leaves.end()) it = leaves.emplace(name, store->generate_certificate(name, out / "certs")).first;
        return it->second;
    }
    // A store on a copy of the CA directory, for tests that change its files.
    CertificateManager copy_to(const fs::path& dir) {
        fs::copy(out / "ca", dir, fs::copy_options::recursive);
        return CertificateManager::open_existing(dir);
    }
};

SharedStore& shared() {
    static SharedStore s;
    return s;
}

// ---- construction and the CA --------------------------------------------------------

TEST(CertStore, DefaultStoreCreatesPlainCaWithItsProfile) {
    auto& s = shared();
    EXPECT_EQ(mode_of(s.out / "certs"), 0750u);
    EXPECT_EQ(mode_of(s.out / "ca"), 0700u);
    EXPECT_EQ(s.store->ca_dir(), s.out / "ca");
    EXPECT_EQ(mode_of(s.out / "ca" / "ca_private_key.pem"), 0600u);
    EXPECT_EQ(mode_of(s.out / "ca" / "ca_public_cert.pem"), 0644u);
    EXPECT_FALSE(fs::exists(s.out / "ca" / "ca_private_key.salt"));
    EXPECT_FALSE(fs::exists(s.out / "ca" / "revoked_certs.pem"));
    EXPECT_TRUE(slurp(s.out / "ca" / "ca_private_key.pem").starts_with("-----BEGIN PRIVATE KEY-----\n"));

    std::string text = openssl_text(s.out / "ca" / "ca_public_cert.pem");
    expect_fields(text, "CN = Morvane Root CA, O = Morvane, OU = Security");
    std::regex extensions(
        "X509v3 extensions:\\s+X509v3 Basic Constraints: critical\\s+CA:TRUE\\s+"
        "X509v3 Subject Key Identifier:\\s+[0-9A-F:]{59}\\s+"
        "X509v3 Key Usage: critical\\s+Digital Signature, Certificate Sign, CRL Sign\\s+Signature Algorithm");
    EXPECT_TRUE(std::regex_search(text, extensions)) << text;

    auto ca = read_cert(s.out / "ca" / "ca_public_cert.pem");
    EXPECT_EQ(X509_get_ext_count(ca.get()), 3);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(ca.get()), X509_get0_notAfter(ca.get())), 1);
    EXPECT_EQ(days, 365);
    EXPECT_LE(secs, 1);
    Ran self = run({"openssl", "verify", "-CAfile", (s.out / "ca" / "ca_public_cert.pem").string(),
                    (s.out / "ca" / "ca_public_cert.pem").string()});
    EXPECT_EQ(self.status, 0) << self.output;
}

TEST(CertStore, ReopeningKeepsTheCaAndResetsDirectoryModes) {
    auto& s = shared();
    std::string cert_before = slurp(s.out / "ca" / "ca_public_cert.pem");
    chmod((s.out / "certs").c_str(), 0755);
    chmod((s.out / "ca").c_str(), 0755);
    {
        ScopedCwd cwd(s.tmp.path);
        CertificateManager again;
    }
    EXPECT_EQ(mode_of(s.out / "certs"), 0750u);
    EXPECT_EQ(mode_of(s.out / "ca"), 0700u);
    EXPECT_EQ(slurp(s.out / "ca" / "ca_public_cert.pem"), cert_before);

    // A symbolic link to the certificate root is replaced by its target.
    TempDir tmp;
    fs::create_directory(tmp.path / "real", tmp.path);
    chmod((tmp.path / "real").c_str(), 0777);
    fs::create_directory_symlink(tmp.path / "real", tmp.path / "link");
    CertificateManager linked(tmp.path / "link", s.out / "ca");
    EXPECT_EQ(linked.cert_dir(), fs::canonical(tmp.path / "real"));
    EXPECT_EQ(mode_of(tmp.path / "real"), 0750u);
}

TEST(CertStore, CaDirectoryProblemsAreRefusedWithoutTouchingFiles) {
    TempDir tmp;
    EXPECT_EQ(error_of<NotFoundError>([&] { CertificateManager(tmp.path / "certs", tmp.path / "nope"); }),
              "CA directory not found: " + (tmp.path / "nope").string());
    EXPECT_EQ(mode_of(tmp.path / "certs"), 0750u);

    // One CA file alone: a new CA would destroy it.
    for (const char* lone : {"ca_private_key.pem", "ca_public_cert.pem"}) {
        fs::path dir = tmp.path / (std::string("lone-") + lone);
        fs::create_directory(dir);
        put(dir / lone, "precious\n");
        std::string missing = lone == std::string("ca_private_key.pem") ? "ca_public_cert.pem" : "ca_private_key.pem";
        std::string message = error_of<ValueError>([&] { CertificateManager(tmp.path / "certs", dir); });
        EXPECT_NE(message.find((dir / missing).string()), std::string::npos) << message;
        EXPECT_EQ(slurp(dir / lone), "precious\n");
        EXPECT_FALSE(fs::exists(dir / missing));
    }

    // Opening for reading creates nothing and changes no mode.
    fs::path parent = tmp.path / "keep";
    fs::create_directories(parent / "ca");
    chmod(parent.c_str(), 0755);
    chmod((parent / "ca").c_str(), 0755);
    EXPECT_EQ(error_of<NotFoundError>([&] { CertificateManager::open_existing(parent / "ca"); }),
              "CA file not found: " + (parent / "ca" / "ca_public_cert.pem").string());
    EXPECT_EQ(error_of<NotFoundError>([&] { CertificateManager::open_existing(parent / "absent"); }),
              "CA directory not found: " + (parent / "absent").string());
    fs::copy(shared().out / "ca", parent / "ca", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    chmod((parent / "ca").c_str(), 0755);
    auto opened = CertificateManager::open_existing(parent / "ca");
    EXPECT_EQ(opened.ca_cert_path(), parent / "ca" / "ca_public_cert.pem");
    EXPECT_EQ(mode_of(parent), 0755u);
    EXPECT_EQ(mode_of(parent / "ca"), 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), 1);
}

TEST(CertStore, EncryptedCaOpensWithItsPasswordOrAsksForIt) {
    TempDir tmp;
    const std::string password = "pässwörd";
    fs::path ca = tmp.path / "ca";
    fs::create_directory(ca);
    chmod(ca.c_str(), 0755);
    CertificateManager created(tmp.path / "certs", ca, password);
    EXPECT_EQ(mode_of(ca), 0700u);
    EXPECT_TRUE(slurp(ca / "ca_private_key.pem").starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
    EXPECT_EQ(mode_of(ca / "ca_private_key.salt"), 0600u);
    put(tmp.path / "pw", password);
    Ran pkcs8 = run({"openssl", "pkcs8", "-in", (ca / "ca_private_key.pem").string(), "-passin",
                     "file:" + (tmp.path / "pw").string()});
    EXPECT_EQ(pkcs8.status, 0) << pkcs8.output;
    EXPECT_NE(pkcs8.output.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    auto open = [&](CertificateManager::Password pw) { CertificateManager(tmp.path / "certs", ca, pw); };
    const std::string prefix = "Failed to load existing CA: ";

    // A given password never prompts.
    EXPECT_EQ(test_support::with_stdio("", [&] { open(password); }), "");
    std::string printed = test_support::with_stdio("", [&] {
        EXPECT_TRUE(error_of<ValueError>([&] { open("wrong"); }).starts_with(prefix + "Invalid CA private key password: "));
    });
    EXPECT_EQ(printed, "");

    // No password (or an empty one): one hidden prompt, kept for later use.
    std::optional<CertificateManager> asked;
    printed = test_support::with_stdio(password + "\n", [&] { asked.emplace(tmp.path / "certs", ca, ""); });
    EXPECT_EQ(printed,
              "The CA private key is encrypted. Please enter the password to decrypt it.\n"
              "Enter CA private key password: ");
    fs::path issued = asked->generate_certificate("after-prompt", tmp.path / "issued");
    EXPECT_TRUE(asked->validate_certificate(issued / "public_cert.pem").first);

    test_support::with_stdio("wrong\n", [&] {
        std::string message = error_of<ValueError>([&] { open(std::nullopt); });
        EXPECT_EQ(message, prefix + "wrong password for the private key '" + (ca / "ca_private_key.pem").string() + "'");
    });
    test_support::with_stdio("\n", [&] {
        EXPECT_EQ(error_of<EncryptedKeyError>([&] { open(std::nullopt); }),
                  prefix + CertificateManager::ENCRYPTED_KEY_WITHOUT_PASSWORD);
    });
    EXPECT_EQ(test_support::unanswered_line("", [&] { open(std::nullopt); }),
              "No terminal to ask \"Enter CA private key password\"; give it with --ca-password");
    test_support::with_stdio("", [&] { CertificateManager::open_existing(ca, password); });
}

TEST(CertStore, PlainOrDamagedCaKeyRefusesAPassword) {
    TempDir tmp;
    auto& s = shared();
    const std::string invalid = "Failed to load existing CA: Invalid CA private key password: ";
    std::string message = error_of<ValueError>([&] { CertificateManager::open_existing(s.out / "ca", "secret"); });
    EXPECT_TRUE(message.starts_with(invalid)) << message;
    EXPECT_NE(message.find("not encrypted"), std::string::npos) << message;

    s.copy_to(tmp.path / "ca");
    put(tmp.path / "ca" / "ca_private_key.pem", "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
    message = error_of<ValueError>([&] { CertificateManager::open_existing(tmp.path / "ca"); });
    EXPECT_TRUE(message.starts_with(invalid)) << message;
}

// ---- issuing ---------------------------------------------------------------------------

TEST(CertIssuing, LeafProfileVerifiesAgainstTheCa) {
    auto& s = shared();
    fs::path dir = s.leaf("Front Door #2");
    EXPECT_EQ(dir, s.out / "certs" / "Front_Door__2");
    EXPECT_EQ(mode_of(dir), 0750u);
    EXPECT_EQ(mode_of(dir / "private_key.pem"), 0600u);
    EXPECT_EQ(mode_of(dir / "public_cert.pem"), 0644u);
    EXPECT_EQ(mode_of(dir / "public_chain.pem"), 0644u);
    EXPECT_FALSE(fs::exists(dir / "private_key.salt"));
    EXPECT_TRUE(slurp(dir / "private_key.pem").starts_with("-----BEGIN PRIVATE KEY-----\n"));

    std::string text = openssl_text(dir / "public_cert.pem");
    expect_fields(text, "CN = Front Door #2, O = Morvane");
    std::regex extensions(
        "X509v3 extensions:\\s+X509v3 Basic Constraints: critical\\s+CA:FALSE\\s+"
        "X509v3 Key Usage: critical\\s+Digital Signature, Key Encipherment\\s+"
        "X509v3 Extended Key Usage: critical\\s+TLS Web Client Authentication, TLS Web Server Authentication\\s+"
        "Signature Algorithm");
    EXPECT_TRUE(std::regex_search(text, extensions)) << text;

    // The exact encodings: cA false is left out, and the usage bits are 05 A0.
    auto leaf = read_cert(dir / "public_cert.pem");
    ASSERT_TRUE(leaf);
    EXPECT_EQ(X509_get_ext_count(leaf.get()), 3);
    auto der_of = [&](int nid) {
        X509_EXTENSION* ext = X509_get_ext(leaf.get(), X509_get_ext_by_NID(leaf.get(), nid, -1));
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
    };
    EXPECT_EQ(der_of(NID_basic_constraints), std::string("\x30\x00", 2));
    EXPECT_EQ(der_of(NID_key_usage), std::string("\x03\x02\x05\xa0", 4));
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(X509_get_subject_name(leaf.get()), 0));
    EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
    ossl::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.get()), nullptr));
    EXPECT_FALSE(BN_is_negative(serial.get()) || BN_is_zero(serial.get()));
    EXPECT_LE(BN_num_bits(serial.get()), 159);
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf.get()), X509_get0_notAfter(leaf.get()));
    EXPECT_EQ(days, 365);
    EXPECT_LE(secs, 1);

    std::string chain = slurp(dir / "public_chain.pem");
    EXPECT_EQ(chain, slurp(dir / "public_cert.pem") + slurp(s.out / "ca" / "ca_public_cert.pem"));
    for (const char* purpose : {"sslclient", "sslserver"}) {
        Ran verify = run({"openssl", "verify", "-purpose", purpose, "-CAfile",
                          (s.out / "ca" / "ca_public_cert.pem").string(), (dir / "public_cert.pem").string()});
        EXPECT_EQ(verify.status, 0) << verify.output;
    }
    Ran key_match = run({"openssl", "pkey", "-in", (dir / "private_key.pem").string(), "-pubout"});
    Ran cert_key = run({"openssl", "x509", "-in", (dir / "public_cert.pem").string(), "-noout", "-pubkey"});
    EXPECT_EQ(key_match.output, cert_key.output);

    for (const char* file : {"public_cert.pem", "public_chain.pem"}) {
        auto [valid, reason] = s.store->validate_certificate(dir / file);
        EXPECT_TRUE(valid) << file << ": " << reason.value_or("");
        EXPECT_FALSE(reason.has_value());
    }
}

TEST(CertIssuing, ReissueIntoRelativeExistingDirectoryAndFailureWritesNothing) {
    auto& s = shared();
    TempDir tmp;
    ScopedCwd cwd(tmp.path);
    fs::create_directories("out/certs/a_b");
    chmod("out/certs/a_b", 0700);
    put("out/certs/a_b/private_key.salt", "left over");
    put("out/certs/a_b/private_key.pem", "old key", 0644);

    fs::path dir = s.store->generate_certificate("a.b", "out/certs");
    EXPECT_EQ(dir, fs::path("out/certs/a_b"));
    EXPECT_EQ(mode_of(dir), 0750u);
    EXPECT_EQ(mode_of(dir / "private_key.pem"), 0600u);
    EXPECT_EQ(slurp(dir / "private_key.salt"), "left over");
    EXPECT_TRUE(s.store->validate_certificate(dir / "public_chain.pem").first);

    // A CA key that no longer opens: nothing is written.
    CertificateManager broken = s.copy_to(tmp.path / "ca");
    put(tmp.path / "ca" / "ca_private_key.pem", "not a key\n");
    std::string message = error_of<RuntimeError>([&] { broken.generate_certificate("x", tmp.path / "new"); });
    EXPECT_TRUE(message.starts_with("Failed to generate certificate: ")) << message;
    EXPECT_FALSE(fs::exists(tmp.path / "new"));
}

TEST(CertIssuing, DirectoryNamesKeepOnlyLettersAndNumbers) {
    const std::pair<const char*, const char*> cases[] = {
        {"Front Door #2", "Front_Door__2"},
        {"Küche-3", "Küche_3"},
        {"Zone²", "Zone²"},
        {"名前.1", "名前_1"},
        {"e\u0301", "e_"},
        {"../x", "___x"},
        {"a/b\\c\td", "a_b_c_d"},
        {"Ⅻ½٣", "Ⅻ½٣"},
        {"", ""},
        {"bad\xff", "bad_"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(CertificateManager::_sanitize_common_name(name), expected) << name;
}

TEST(CertIssuing, MutualTlsBetweenIssuedCertificates) {
    auto& s = shared();
    fs::path server = s.leaf("robot-server");
    fs::path client = s.leaf("robot-client");
    fs::path ca = s.out / "ca" / "ca_public_cert.pem";

    TempDir tmp;
    auto other_key = small_key();
    auto other_ca = make_cert({"Other CA", other_key.get(), other_key.get(), nullptr, -60, 3600, 0, true});
    auto stranger_key = small_key();
    auto stranger = make_cert({"stranger", stranger_key.get(), other_key.get(), X509_get_subject_name(other_ca.get())});
    write_cert(tmp.path / "stranger.pem", stranger.get());
    write_key(tmp.path / "stranger.key", stranger_key.get());

    struct Case {
        fs::path cert, key;
        bool accepted;
    };
    const Case cases[] = {
        {client / "public_chain.pem", client / "private_key.pem", true},
        {tmp.path / "stranger.pem", tmp.path / "stranger.key", false},
    };
    for (const auto& c : cases) {
        Child srv({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert",
                   (server / "public_cert.pem").string(), "-key", (server / "private_key.pem").string(), "-CAfile",
                   ca.string(), "-Verify", "1", "-verify_return_error"});
        std::regex accept("ACCEPT 127\\.0\\.0\\.1:(\\d+)");
        ASSERT_TRUE(srv.read_until(&accept, 20s)) << srv.output();
        std::smatch m;
        std::regex_search(srv.output(), m, accept);
        Ran cli = run({"openssl", "s_client", "-connect", "127.0.0.1:" + m[1].str(), "-cert", c.cert.string(), "-key",
                       c.key.string(), "-CAfile", ca.string(), "-verify_return_error"});
        EXPECT_NE(cli.output.find("Verify return code: 0 (ok)"), std::string::npos) << cli.output;
        std::regex done(c.accepted ? "CIPHER is" : "ERROR|verify error");
        EXPECT_TRUE(srv.read_until(&done, 20s)) << srv.output();
        if (c.accepted) {
            EXPECT_NE(srv.output().find("subject=CN = robot-client, O = Morvane"), std::string::npos) << srv.output();
            EXPECT_EQ(srv.output().find("ERROR"), std::string::npos) << srv.output();
        }
        srv.close_input();
        srv.wait(10s);
    }
}

// ---- revocation and validation ------------------------------------------------------------

struct CaFixture {
    ossl::PkeyPtr ca_key;
    ossl::X509Ptr ca_cert;
    ossl::PkeyPtr key = small_key();
    explicit CaFixture(const CertificateManager& store)
        : ca_key(read_key(store.ca_key_path())), ca_cert(read_cert(store.ca_cert_path())) {}
    ossl::X509Ptr issue(const std::string& cn, long start = -3600, long end = 3600, long serial = 0) {
        return make_cert({cn, key.get(), ca_key.get(), X509_get_subject_name(ca_cert.get()), start, end, serial});
    }
};

TEST(CertValidation, ResultTable) {
    TempDir tmp;
    CertificateManager store = shared().copy_to(tmp.path / "ca");
    CaFixture ca(store);
    auto other_key = small_key();
    auto other_ca = make_cert({"Other CA", other_key.get(), other_key.get(), nullptr, -60, 3600, 0, true});
    auto by_other = [&](long start, long end) {
        return make_cert({"foreign", ca.key.get(), other_key.get(), X509_get_subject_name(other_ca.get()), start, end});
    };
    auto file = [&](const std::string& name, const ossl::X509Ptr& cert) {
        return write_cert(tmp.path / (name + ".pem"), cert.get());
    };

    fs::path revoked = file("revoked", ca.issue("revoked", -3600, 3600, 7001));
    fs::path revoked_expired = file("revoked-expired", ca.issue("revoked-expired", -7200, -3600));
    store.revoke_certificate(revoked);
    store.revoke_certificate(revoked_expired);
    put(tmp.path / "garbage.pem", "not a certificate\n");

    struct Case {
        fs::path path;
        std::optional<std::string> reason;  // none: valid
        bool prefix_only = false;
    };
    const Case cases[] = {
        {file("valid", ca.issue("valid")), std::nullopt},
        {revoked, "Certificate has been revoked"},
        {revoked_expired, "Certificate has been revoked"},
        {file("twin", ca.issue("twin", -3600, 3600, 7001)), "Certificate has been revoked"},
        {file("expired", ca.issue("expired", -7200, -60)), "Certificate has expired"},
        {file("not-yet", ca.issue("not-yet", 3600, 7200)), "Certificate is not yet valid"},
        {file("foreign", by_other(-3600, 3600)), "Certificate was not signed by this CA"},
        {file("foreign-expired", by_other(-7200, -60)), "Certificate has expired"},
        {tmp.path / "absent.pem", "Certificate file not found"},
        {tmp.path / "garbage.pem", "Validation error: ", true},
        {tmp.path, "Validation error: ", true},
    };
    for (const auto& c : cases) {
        auto [valid, reason] = store.validate_certificate(c.path);
        EXPECT_EQ(valid, !c.reason) << c.path;
        if (c.prefix_only)
            EXPECT_TRUE(reason && reason->starts_with(*c.reason) && reason->size() > c.reason->size()) << c.path;
        else
            EXPECT_EQ(reason, c.reason) << c.path;
    }

    // Without the CA certificate only a revoked certificate is still known.
    fs::remove(tmp.path / "ca" / "ca_public_cert.pem");
    EXPECT_EQ(store.validate_certificate(tmp.path / "valid.pem").second, "Certificate file not found");
    EXPECT_EQ(store.validate_certificate(revoked).second, "Certificate has been revoked");
}

TEST(CertRevocation, ListIsAppendedAndReadInOrder) {
    TempDir tmp;
    ScopedCwd cwd(tmp.path);
    CertificateManager store = shared().copy_to(tmp.path / "ca");
    CaFixture ca(store);
    auto a = ca.issue("a"), b = ca.issue("b"), c = ca.issue("c");
    fs::path a_file = write_cert(tmp.path / "a.pem", a.get());
    put(tmp.path / "a_chain.pem", pem_of(a.get()) + pem_of(ca.ca_cert.get()));
    const fs::path list = store.crl_path();

    EXPECT_TRUE(store.list_revoked_certificates().empty());
    store.revoke_certificate(a_file);
    EXPECT_EQ(slurp(list), pem_of(a.get()));
    EXPECT_EQ(mode_of(list), 0644u);
    for (const char* again : {"a.pem", "a_chain.pem"})
        EXPECT_EQ(error_of<ValueError>([&] { store.revoke_certificate(again); }), "Certificate is already revoked");
    EXPECT_EQ(slurp(list), pem_of(a.get()));

    EXPECT_EQ(error_of<NotFoundError>([&] { store.revoke_certificate("missing/x.pem"); }),
              "Certificate not found at " + (tmp.path / "missing" / "x.pem").string());
    put(tmp.path / "garbage.pem", "garbage\n");
    std::string decode = error_of<ValueError>([&] { store.revoke_certificate(tmp.path / "garbage.pem"); });
    EXPECT_FALSE(decode.starts_with("Failed to revoke certificate")) << decode;
    EXPECT_EQ(slurp(list), pem_of(a.get()));

    // Text around blocks is skipped and dropped by the next revocation.
    put(list, "header\n" + pem_of(a.get()) + "between\n" + pem_of(b.get()) + "\ntrailer");
    EXPECT_EQ(serials(store.list_revoked_certificates()), (std::vector{serial_of(a.get()), serial_of(b.get())}));
    store.revoke_certificate(write_cert(tmp.path / "c.pem", c.get()));
    EXPECT_EQ(slurp(list), pem_of(a.get()) + pem_of(b.get()) + pem_of(c.get()));

    put(list, "");
    EXPECT_TRUE(store.list_revoked_certificates().empty());
}

TEST(CertRevocation, DamagedOrUnreadableListFailsClosedAndLosesNothing) {
    TempDir tmp;
    CertificateManager store = shared().copy_to(tmp.path / "ca");
    CaFixture ca(store);
    auto a = ca.issue("a"), b = ca.issue("b"), fresh = ca.issue("fresh");
    fs::path b_file = write_cert(tmp.path / "b.pem", b.get());
    fs::path fresh_file = write_cert(tmp.path / "fresh.pem", fresh.get());
    const fs::path list = store.crl_path();

    std::string damaged = pem_of(ca.issue("lost").get());
    damaged.replace(damaged.find('\n') + 10, 8, "!!!!!!!!");
    put(list, pem_of(a.get()) + damaged + pem_of(b.get()));

    EXPECT_EQ(serials(store.list_revoked_certificates()), std::vector{serial_of(a.get())});
    // The damaged block may be the entry of any certificate.
    auto [valid, reason] = store.validate_certificate(fresh_file);
    EXPECT_FALSE(valid);
    EXPECT_TRUE(reason && reason->starts_with("Validation error: ")) << reason.value_or("");
    EXPECT_EQ(store.validate_certificate(b_file).second, "Certificate has been revoked");
    store.revoke_certificate(fresh_file);
    EXPECT_EQ(slurp(list), pem_of(a.get()) + damaged + pem_of(b.get()) + pem_of(fresh.get()));

    // A list that cannot be read at all.
    fs::remove(list);
    fs::create_directory(list);
    {
        test_support::CaptureLog captured;
        EXPECT_TRUE(store.list_revoked_certificates().empty());
        ASSERT_EQ(captured.records().size(), 1u);
        EXPECT_EQ(captured.records()[0].level, log::Level::warning);
        EXPECT_TRUE(captured.records()[0].message.starts_with("Error loading revoked certificates: "));
    }
    EXPECT_TRUE(store.validate_certificate(fresh_file).second.value_or("").starts_with("Validation error: "));
    EXPECT_TRUE(error_of<RuntimeError>([&] { store.revoke_certificate(b_file); })
                    .starts_with("Failed to revoke certificate: "));
}

// ---- key and salt files ----------------------------------------------------------------------

// A wrong password fails AES-CBC's padding check, except about once in 256
// tries: then the key decrypts to bytes that are no key. Either way it is the
// password that is wrong. One PBKDF2 round keeps the many tries quick.
TEST(CertKeyFiles, EveryWrongPasswordIsNamedAsSuch) {
    TempDir tmp;
    auto key = small_key();
    const fs::path path = tmp.path / "device_key.pem";
    ossl::P8InfoPtr info(EVP_PKEY2PKCS8(key.get()));
    ossl::X509SigPtr sealed(PKCS8_encrypt_ex(-1, EVP_aes_256_cbc(), "right", 5, nullptr, 0, 1, info.get(), nullptr,
                                             nullptr));
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    ASSERT_TRUE(sealed && bio && PEM_write_bio_PKCS8(bio.get(), sealed.get()) == 1);
    put(path, ossl::bio_contents(bio.get()), 0600);
    put(tmp.path / "device_key.salt", "c2FsdA==", 0600);
    ASSERT_TRUE(CertificateManager::_load_private_key(path, "right"));

    const std::string expected = "Failed to load private key: wrong password for the private key '" + path.string() + "'";
    bool padding_passed = false;
    for (int i = 0; i < 20000 && !padding_passed; ++i) {
        const std::string password = "wrong" + std::to_string(i);
        EXPECT_EQ(error_of<RuntimeError>([&] { CertificateManager::_load_private_key(path, password); }), expected)
            << password;
        ossl::P8InfoPtr opened(PKCS8_decrypt(sealed.get(), password.data(), static_cast<int>(password.size())));
        padding_passed = ossl::take_errors().find("cipherfinal") == std::string::npos;
    }
    EXPECT_TRUE(padding_passed);
}

TEST(CertKeyFiles, EncryptedAndPlainKeysWithTheirSaltFiles) {
    TempDir tmp;
    auto key = small_key();
    const std::string password = "pässwörd";
    put(tmp.path / "pw", password);
    const fs::path path = tmp.path / "ca_private_key.pem", salt = tmp.path / "ca_private_key.salt";
    put(path, "older file", 0644);
    put(salt, "older salt", 0644);

    CertificateManager::_save_private_key(path, key.get(), password);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(salt), 0600u);
    EXPECT_TRUE(slurp(path).starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
    std::string first_salt = slurp(salt);
    ASSERT_EQ(first_salt.size(), 24u);
    EXPECT_TRUE(first_salt.ends_with("=="));
    Ran decoded = run({"openssl", "base64", "-d", "-A"}, first_salt);
    EXPECT_EQ(decoded.output.size(), 16u);

    Ran right = run({"openssl", "pkcs8", "-in", path.string(), "-passin", "file:" + (tmp.path / "pw").string()});
    EXPECT_EQ(right.status, 0) << right.output;
    Ran wrong = run({"openssl", "pkcs8", "-in", path.string(), "-passin", "pass:wrong"});
    EXPECT_NE(wrong.status, 0);
    EXPECT_TRUE(CertificateManager::_load_private_key(path, password));
    const std::pair<CertificateManager::Password, std::string> failures[] = {
        {"wrong", "wrong password for the private key '" + path.string() + "'"},
        {std::nullopt, CertificateManager::ENCRYPTED_KEY_WITHOUT_PASSWORD}};
    for (const auto& [pw, needle] : failures) {
        std::string message = error_of<RuntimeError>([&] { CertificateManager::_load_private_key(path, pw); });
        EXPECT_TRUE(message.starts_with("Failed to load private key: ")) << message;
        EXPECT_NE(message.find(needle), std::string::npos) << message;
    }

    CertificateManager::_save_private_key(path, key.get(), password);
    EXPECT_NE(slurp(salt), first_salt);

    // Written without a password (none or ""): plain, and an older salt stays.
    std::string kept_salt = slurp(salt);
    for (CertificateManager::Password none : {CertificateManager::Password{}, CertificateManager::Password{""}}) {
        CertificateManager::_save_private_key(path, key.get(), none);
        EXPECT_TRUE(slurp(path).starts_with("-----BEGIN PRIVATE KEY-----\n"));
        EXPECT_EQ(slurp(salt), kept_salt);
        EXPECT_TRUE(CertificateManager::_load_private_key(path, none));
    }
    CertificateManager::_save_private_key(tmp.path / "blank.pem", key.get(), "");
    EXPECT_FALSE(fs::exists(tmp.path / "blank.salt"));

    // The salt file takes the key's name with its last extension replaced.
    CertificateManager::_save_private_key(tmp.path / "noext", key.get(), password);
    CertificateManager::_save_private_key(tmp.path / "two.ext.pem", key.get(), password);
    EXPECT_TRUE(fs::exists(tmp.path / "noext.salt"));
    EXPECT_TRUE(fs::exists(tmp.path / "two.ext.salt"));
    fs::remove(tmp.path / "noext.salt");
    EXPECT_EQ(error_of<RuntimeError>([&] { CertificateManager::_load_private_key(tmp.path / "noext", password); }),
              "Failed to load private key: Salt file not found for encrypted key at " +
                  (tmp.path / "noext.salt").string());
}

TEST(CertKeyFiles, CertificateFileAndWriteFailures) {
    TempDir tmp;
    auto key = small_key();
    auto cert = make_cert({"c", key.get(), key.get(), nullptr});
    put(tmp.path / "cert.pem", "older", 0600);
    CertificateManager::_save_certificate(tmp.path / "cert.pem", cert.get());
    EXPECT_EQ(mode_of(tmp.path / "cert.pem"), 0644u);
    EXPECT_EQ(slurp(tmp.path / "cert.pem"), pem_of(cert.get()));

    fs::path nowhere = tmp.path / "nowhere";
    std::string message = error_of<RuntimeError>(
        [&] { CertificateManager::_save_private_key(nowhere / "key.pem", key.get(), "pw"); });
    EXPECT_TRUE(message.starts_with("Failed to save private key: No such file or directory")) << message;
    message = error_of<RuntimeError>([&] { CertificateManager::_save_certificate(nowhere / "c.pem", cert.get()); });
    EXPECT_TRUE(message.starts_with("Failed to save certificate: No such file or directory")) << message;
    EXPECT_FALSE(fs::exists(nowhere));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(CertKeyFiles, DerivedKeyMatchesPbkdf2) {
    auto [key, salt] = CertificateManager::_derive_key_encryption_key("pw", std::string("\x01\x02", 2));
    EXPECT_EQ(salt, std::string("\x01\x02", 2));
    Ran expected = run({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "pass:pw", "-kdfopt",
                        "hexsalt:0102", "-kdfopt", "iter:600000", "PBKDF2"});
    std::string hex;
    for (unsigned char c : key) hex += fmt::format("{}{:02X}", hex.empty() ? "" : ":", c);
    EXPECT_EQ(expected.status, 0);
    EXPECT_EQ(hex, expected.output.substr(0, expected.output.find_first_of("\n")));

    auto [key2, salt2] = CertificateManager::_derive_key_encryption_key("pw");
    EXPECT_EQ(salt2.size(), 32u);
    EXPECT_EQ(key2.size(), 32u);
    EXPECT_EQ(CertificateManager::_derive_key_encryption_key("pw", salt2).first, key2);
}

// ---- self-test -------------------------------------------------------------------------------

TEST(CertSelfTest, RunsInAnEmptyDirectory) {
    TempDir tmp;
    ScopedCwd cwd(tmp.path);
    fs::create_directories("test_ca/old");
    test_support::CaptureLog log;
    run_cert_manager_self_test();
    std::vector<std::string> messages;
    for (const auto& r : log.records()) messages.push_back(r.message);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Test completed successfully!");
    for (const char* line : {"First cert valid: (True, None)", "Second cert valid: (True, None)"})
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    EXPECT_TRUE(fs::is_directory("test_ca"));
    EXPECT_FALSE(fs::exists("test_ca/old"));
    EXPECT_TRUE(fs::exists("ca/ca_private_key.salt"));
    int issued = 0;
    for (const auto& entry : fs::directory_iterator(DEFAULT_CERT_DIR)) {
        EXPECT_TRUE(fs::exists(entry.path() / "private_key.salt")) << entry.path();
        ++issued;
    }
    EXPECT_EQ(issued, 2);
}

}  // namespace
