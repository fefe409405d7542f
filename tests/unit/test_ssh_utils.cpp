/*
 * Unit tests of the SSH helpers: Fernet tokens, password-based decryption of the stored temporary
 * key, the sliding-window rate limit that every SSHManager operation checks first, remote paths
 * and shell quoting for send, and trimming of the kept end of a SoC answer. The rate-limit tests
 * give SSHManager a clock lambda, so time moves only when the test changes `now`.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "rovial/constants.hpp"
#include "rovial/errors.hpp"
#include "rovial/sys/fernet.hpp"
#include "rovial/ssh/key_store.hpp"
#include "rovial/ssh/manager.hpp"
#include "rovial/sys/users.hpp"
#include "rovial/console/ssh_log.hpp"
#include "test_support.hpp"

using namespace rovial;
using test_support::CaptureLog;
using test_support::TempDir;

namespace {

// The tail of a private key text. Putting SSH_KEY_HEADER or SSH_KEY_MARKER in front of it makes a
// key with or without its header.
const std::string KEY_BODY =
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

void write(const std::filesystem::path& path, std::string_view data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Returns level and message pairs, so a single comparison checks the whole log sequence.
std::vector<std::pair<log::Level, std::string>> entries(const CaptureLog& log) {
    std::vector<std::pair<log::Level, std::string>> out;
    for (const auto& r : log.records()) out.emplace_back(r.level, r.message);
    return out;
}

}  // namespace

TEST(Fernet, OpensThePublishedTokenAndRefusesEveryAlteration) {
    const std::string key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
    const std::string token =
        "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
    EXPECT_EQ(fernet::decrypt(key, token), "hello");

    // Decoded so that single bytes can be altered. Fernet lays out 1 version byte, 8 timestamp
    // bytes and a 16-byte IV, so offsets 0, 3, 12 and 30 fall in the version, timestamp, IV and
    // ciphertext, and the last byte falls in the MAC.
    const std::string raw = fernet::urlsafe_b64decode(token);
    // Version byte, time stamp, IV, ciphertext and MAC: a change anywhere fails.
    for (std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{12}, std::size_t{30}, raw.size() - 1}) {
        std::string bad = raw;
        bad[at] = static_cast<char>(bad[at] ^ 0x01);
        EXPECT_THROW(fernet::decrypt(key, fernet::urlsafe_b64encode(bad)), fernet::InvalidToken) << at;
    }
    const std::string other_key = fernet::urlsafe_b64encode(std::string(32, 'k'));
    EXPECT_THROW(fernet::decrypt(other_key, token), fernet::InvalidToken);
    // Forty characters decode to 30 bytes, which is fewer than the fixed fields need.
    EXPECT_THROW(fernet::decrypt(key, token.substr(0, 40)), fernet::InvalidToken);
    EXPECT_THROW(fernet::decrypt(key, "not base64!"), fernet::InvalidToken);
    EXPECT_THROW(fernet::decrypt(key, ""), fernet::InvalidToken);
}

TEST(Fernet, RoundTripsEveryPaddingLength) {
    const std::string key = fernet::urlsafe_b64encode(std::string(32, '\x07'));
    // With 16-byte blocks, 0 and 16 bytes of data each need a whole block of padding, 15 bytes
    // need one byte and 17 bytes need fifteen.
    for (std::size_t n : {0, 1, 15, 16, 17, 1000}) {
        std::string data(n, '\0');
        for (std::size_t k = 0; k < n; ++k) data[k] = static_cast<char>(k * 7);
        std::string token = fernet::encrypt(key, data);
        EXPECT_NE(token, fernet::encrypt(key, data)) << "fresh IV per token";
        EXPECT_EQ(fernet::decrypt(key, token), data) << n;
    }
}

TEST(DecryptTempSshKey, ReturnsTheKeyOrOneErrorNamingTheCause) {
    TempDir dir;
    const auto token_path = dir.path / "temp_key.encrypted", salt_path = dir.path / "temp_key.salt";
    const std::string private_key = SSH_KEY_HEADER + KEY_BODY;
    const std::string salt(16, 's');
    // A 32-byte key in URL-safe base64: ten 3-byte groups make 40 characters, and the 2 bytes left
    // over make 4 more that end in a single '='.
    auto key = generate_key_from_password("pw", salt);
    ASSERT_EQ(key.get().size(), 44u);
    ASSERT_EQ(key.get().back(), '=');
    write(salt_path, salt);
    // The token holds the key in its marked form, and decryption gives back exactly `private_key`.
    write(token_path, encrypt_marked_key(private_key, key));
    EXPECT_EQ(SSHManager::decrypt_temp_ssh_key(token_path, salt_path, "pw").get(), private_key);

    auto message = [&](std::string_view password) {
        try {
            SSHManager::decrypt_temp_ssh_key(token_path, salt_path, password);
        } catch (const ValueError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // A wrong password derives a different key, so authentication fails and the Fernet failure is
    // reported under the common prefix.
    EXPECT_EQ(message("other"), "Failed to decrypt key: Invalid token");

    // A token that decrypts but lacks the marker, or the header.
    write(token_path, fernet::encrypt(key.view(), private_key));
    // Marker and header are both required: plaintext with only the header is refused, then
    // plaintext with only the marker.
    EXPECT_EQ(message("pw"), "Failed to decrypt key: Invalid key format");
    write(token_path, fernet::encrypt(key.view(), SSH_KEY_MARKER + KEY_BODY));
    EXPECT_EQ(message("pw"), "Failed to decrypt key: Invalid key format");

    std::filesystem::remove(salt_path);
    EXPECT_EQ(message("pw"), "Failed to decrypt key: No such file or directory: '" + salt_path.string() + "'");
}

TEST(RateLimit, FiftyStartsPerSixtySecondsAndRefusalsAreNotCounted) {
    double now = 1000;
    SSHManager manager([&] { return now; });
    CaptureLog log;
    // Fifty stamps from 1000 to 1024.5, half a second apart.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(manager._check_rate_limit()) << i;
        now += 0.5;
    }
    // now = 1025: the 51st within the window is refused, again and again.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(manager._check_rate_limit());
    EXPECT_EQ(manager.attempts.size(), 50u);
    EXPECT_EQ(log.records().back().message, "SSH rate limit exceeded");

    now = 1059.999;
    // The oldest stamp, 1000, is 59.999 seconds old and still inside the window.
    EXPECT_FALSE(manager._check_rate_limit());
    now = 1060;  // the first stamp is exactly 60 seconds old and no longer counts
    EXPECT_TRUE(manager._check_rate_limit());
    // The accepted call filled the window again, and the stamp at 1000.5 is only 59.5 seconds old.
    EXPECT_FALSE(manager._check_rate_limit());
}

TEST(RateLimit, EveryOperationFailsItsOwnWayWithoutTouchingTheNetwork) {
    double now = 0;
    SSHManager manager([&] { return now; });
    // `now` stays at 0, so the window stays full for every operation below.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(manager._check_rate_limit());
    const std::string refusal = "Too many connection attempts. Please try again later.";
    const ConnectOptions options{.use_password_auth = true, .hostname = "127.0.0.1", .username = "nobody"};
    using L = log::Level;
    {
        CaptureLog log;
        try {
            // get_ssh_client throws the refusal, and the limiter's warning is logged first.
            manager.get_ssh_client("pw", options);
            ADD_FAILURE() << "no refusal";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), refusal);
        }
        EXPECT_EQ(entries(log), (std::vector<std::pair<L, std::string>>{
                                    {L::warning, "SSH rate limit exceeded"},
                                    {L::error, "Rate limit exceeded - SSH connection denied"}}));
    }
    {
        CaptureLog log;
        // execute_command turns the refusal into nullopt and logs it after its own debug line.
        EXPECT_EQ(manager.execute_command("pw", "echo x", options), std::nullopt);
        EXPECT_EQ(entries(log), (std::vector<std::pair<L, std::string>>{
                                    {L::debug, "Attempting to execute command (redacted for security)"},
                                    {L::warning, "SSH rate limit exceeded"},
                                    {L::error, "Rate limit exceeded - SSH connection denied"},
                                    {L::error, "Command execution failed: " + refusal}}));
    }
    {
        CaptureLog log;
        // execute_sudo_command reports the refusal in its result instead of throwing.
        SudoResult r = manager.execute_sudo_command("pw", "id", "", options);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.error, refusal);
        EXPECT_EQ(log.records().back().message, "Sudo command execution failed: " + refusal);
    }
    {
        TempDir dir;
        write(dir.path / "fw.bin", "x");
        CaptureLog log;
        EXPECT_FALSE(manager.send("pw", dir.path / "fw.bin", std::nullopt, options));
        auto all = entries(log);
        EXPECT_EQ(all.back(), std::make_pair(L::error, "Transfer failed: " + refusal));
        // There is no close message, because no connection was opened.
        for (const auto& [level, text] : all) EXPECT_NE(text, "SSH connection closed");
    }
    // None of the four refused operations added a stamp.
    EXPECT_EQ(manager.attempts.size(), 50u);
}

TEST(Send, RemoteDestinationFollowsTheDestinationForm) {
    struct Case {
        const char* source;
        std::optional<std::string> dest;
        const char* remote_path;
        bool is_dir;
    };
    // For user `u` the home is /home/u. Without a destination, the source's base name goes in the
    // home, with any trailing slash dropped; "." leaves the name empty. A destination of "~", "~/"
    // or "", or one ending in '/', is a directory. A leading "~/" is expanded, an absolute path or
    // one containing a slash is kept as given, and a bare name goes in the home.
    const Case cases[] = {
        {"fw.bin", std::nullopt, "/home/u/fw.bin", false},
        {"/data/proj/", std::nullopt, "/home/u/proj", false},
        {".", std::nullopt, "/home/u/", false},
        {"fw.bin", "~", "/home/u", true},
        {"fw.bin", "~/", "/home/u/", true},
        {"fw.bin", "~/x.bin", "/home/u/x.bin", false},
        {"fw.bin", "/opt/app/", "/opt/app/", true},
        {"fw.bin", "/opt/app", "/opt/app", false},
        {"fw.bin", "logs/x", "logs/x", false},
        {"fw.bin", "name", "/home/u/name", false},
        {"fw.bin", "", "/home/u/", true},
    };
    for (const auto& c : cases) {
        auto d = remote_destination(c.source, c.dest, "u");
        EXPECT_EQ(d.remote_path, c.remote_path) << c.source << " -> " << c.dest.value_or("(none)");
        EXPECT_EQ(d.is_dest_dir_path, c.is_dir) << c.source << " -> " << c.dest.value_or("(none)");
    }
}

TEST(Send, ParentsAndQuotingOfRemotePaths) {
    // A trailing slash is dropped before the parent is taken, so "a/b/" gives "a". A doubled slash
    // counts as one, the root is its own parent, and a bare name's parent is ".".
    const std::pair<const char*, const char*> parents[] = {
        {"a/b/", "a"}, {"/x", "/"}, {"/", "/"}, {"x", "."}, {"/home/u/", "/home"}, {"logs/x", "logs"},
        {"/home/u//f", "/home/u"}};
    for (auto [path, parent] : parents) EXPECT_EQ(posix_parent(path), parent) << path;

    // The shell must read each quoted text back as the very same single word.
    for (std::string text : {"plain/path", "", "it's", "a b", "$(touch /tmp/x)", "`x`", "\"q\" \\ *", "~/x", "-n"}) {
        std::string cmd = "printf '%s|' " + shell_quote(text);
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[256];
        std::string got;
        while (size_t n = fread(buf, 1, sizeof buf, p)) got.append(buf, n);
        pclose(p);
        EXPECT_EQ(got, text + "|") << text;
    }
}

// An answer that kept its end shows whole lines after the line that says
// earlier ones were left out; a newest line longer than what was kept shows
// its end from a character's start.
TEST(SocAnswerEnd, ShowsTheWholeLinesOfWhatWasKept) {
    const std::string mark = std::string(SOC_ANSWER_START_CUT_MARK) + "\n";
    struct Case {
        std::string end;
        char before;
        std::string shown;
    };
    // `before` is the byte just ahead of the kept end. Unless it is a newline, the first kept line
    // is partial and is dropped. When no whole line is left, the ellipsis replaces the cut start:
    // the lead byte \xc3 owns one continuation byte, so \xa9 goes, while \xf0 owns three, so the
    // fourth \x80 stays.
    const std::vector<Case> cases = {
        {"ne 1\nline 2\nline 3\n", 'i', mark + "line 2\nline 3\n"},
        {"line 1\nline 2\n", '\n', mark + "line 1\nline 2\n"},
        {"ne 1\nline 2", 'i', mark + "line 2"},
        {"ewest line\n", 'n', mark + "…ewest line\n"},
        {"ewest line", 'n', mark + "…ewest line"},
        {"\xa9t\xc3\xa9\n", '\xc3', mark + "…t\xc3\xa9\n"},
        {"\x80\x80\x80\x80x", '\xf0', mark + "…\x80x"},
    };
    for (const auto& c : cases) EXPECT_EQ(soc_answer_end(c.end, c.before), c.shown) << testing::PrintToString(c.end);
}
