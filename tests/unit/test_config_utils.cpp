/*
 * Tests for choosing a Zenoh config file. A non-empty ZENOH_CONFIG names the file outright, and it
 * must be a readable, non-empty regular file. Otherwise the install directory is searched at any
 * depth for files named exactly "zenoh_peer_config.json5". Finding none prints a message and
 * returns nothing, one is used without asking, and several are listed and chosen by number. The
 * helpers build an install tree with near-miss decoys, and run a selection on given standard
 * input, capturing its output, chosen path and error text.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "rovial/errors.hpp"
#include "rovial/rovial.hpp"
#include "rovial/zenoh/config_choice.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace rovial;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::with_stdio;

namespace {

// Printed after the numbered listing, before each answer is read.
const std::string PROMPT = "Please select which config file you want to use (enter the order number): ";
// Closes every refusal of a ZENOH_CONFIG value, whatever the cause.
const std::string NOT_READABLE = ". File does not exist or is not readable.";

// Parent directories are created first. The default content is non-empty because an empty file is
// refused.
fs::path write_file(const fs::path& path, const std::string& content = "{}\n") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path;
}

// An install directory holding "zenoh_peer_config.json5" files at the given
// relative directories, and files and a directory with names close to it.
struct InstallDir {
    TempDir tmp;
    // Initialised from `tmp.path`, so `tmp` must stay declared before it.
    fs::path dir = tmp.path / "zenoh";
    // Kept in the order of `places`; the search may return another order.
    std::vector<fs::path> files;
    explicit InstallDir(const std::vector<std::string>& places) {
        fs::create_directories(dir);
        // An empty place puts the file directly in the install directory.
        for (const auto& place : places) files.push_back(write_file(dir / place / "zenoh_peer_config.json5"));
        // Decoys: a longer name, another extension, a prefixed name, and a directory with the
        // exact name. None may be found.
        write_file(dir / "zenoh_peer_config2.json5");
        write_file(dir / "zenoh_peer_config.json");
        write_file(dir / "a" / "my_zenoh_peer_config.json5");
        fs::create_directories(dir / "b" / "zenoh_peer_config.json5");
    }
};

struct Outcome {
    std::optional<fs::path> chosen;
    std::string error;
    std::string out;
};

// Empty input means no answer at all. `out` is set only when selection returns, so it stays empty
// on an error.
Outcome choose(const fs::path& install_dir, const std::string& input = "") {
    Outcome o;
    try {
        o.out = with_stdio(input, [&] { o.chosen = select_zenoh_config_file(install_dir); });
    } catch (const ValueError& e) {
        o.error = e.what();
    } catch (const prompt::Unanswered& unanswered) {
        o.error = unanswered.line;
    }
    return o;
}

}  // namespace

TEST(ZenohConfigChoice, NamedFileIsUsedOrRefusedWithoutSearching) {
    InstallDir install({"robot-a"});
    TempDir named;
    const fs::path good = write_file(named.path / "conf" / "peer.json5");
    const fs::path empty = write_file(named.path / "empty.json5", "");
    // A dangling symlink: the name exists but its target does not.
    fs::create_symlink(named.path / "gone.json5", named.path / "dangling.json5");
    test_support::ScopedCwd cwd(named.path);

    struct Case {
        std::string value;
        bool usable;
    };
    const Case cases[] = {
        {good.string(), true},
        {"conf/peer.json5", true},  // relative to the working directory, returned as given
        {"missing.json5", false},
        {empty.string(), false},
        {(named.path / "conf").string(), false},
        {"dangling.json5", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env("ZENOH_CONFIG", c.value);
        // Usable cases print only the ZENOH_CONFIG line, showing that no search or listing
        // happened.
        Outcome o = choose(install.dir, "1\n");
        if (c.usable) {
            EXPECT_EQ(o.error, "");
            // A relative value comes back as given, not made absolute.
            EXPECT_EQ(o.chosen, fs::path(c.value));
            EXPECT_EQ(o.out, "Using Zenoh config file from ZENOH_CONFIG: " + c.value + "\n");
        } else {
            EXPECT_EQ(o.error, "Invalid config file specified in ZENOH_CONFIG: " + c.value + NOT_READABLE);
            EXPECT_EQ(o.chosen, std::nullopt);
        }
    }
    {
        ScopedEnv env("ZENOH_CONFIG", good.string());
        std::optional<fs::path> root_choice;
        // get_default_config_path honours ZENOH_CONFIG in the same way.
        with_stdio("", [&] { root_choice = get_default_config_path(); });
        EXPECT_EQ(root_choice, good);
    }
    // An empty value names nothing: the install directory is searched.
    ScopedEnv env("ZENOH_CONFIG", "");
    // With a single file in the tree, the search takes it without prompting.
    EXPECT_EQ(choose(install.dir).chosen, install.files[0]);
}

TEST(ZenohConfigChoice, NamedFileTheUserMayNotReadIsRefused) {
    TempDir named;
    const fs::path secret = write_file(named.path / "peer.json5");
    // Mode 0755 lets the unprivileged child enter the directory.
    fs::permissions(named.path, fs::perms(0755));
    // Root owns the file at 0600, which uid 65534 cannot read; any other user is shut out by mode
    // 0.
    fs::permissions(secret, fs::perms(geteuid() == 0 ? 0600 : 0));
    ScopedEnv env("ZENOH_CONFIG", secret.string());
    const std::string expected = "Invalid config file specified in ZENOH_CONFIG: " + secret.string() + NOT_READABLE;
    if (geteuid() != 0) {
        EXPECT_EQ(choose(named.path).error, expected);
        return;
    }
    // Root reads everything: ask as an unprivileged user in a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Groups, then gid, then uid: after setuid the process could no longer change its groups
        // or gid.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        try {
            select_zenoh_config_file(named.path);
            _exit(11);
        } catch (const ValueError& e) {
            // Exit 0 only for the exact refusal message; the other codes are decoded in the
            // assertion below.
            _exit(e.what() == expected ? 0 : 12);
        } catch (...) {
            _exit(13);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no privilege drop, 11: accepted, 12: wrong message";
}

TEST(ZenohConfigChoice, NoneOrOneFileNeedsNoPrompt) {
    ScopedEnv env("ZENOH_CONFIG", std::nullopt);
    TempDir tmp;
    const fs::path missing = tmp.path / "no-such-dir";
    // A missing install directory is no error: nothing is chosen and a message is printed.
    Outcome none = choose(missing, "1\n");
    EXPECT_EQ(none.chosen, std::nullopt);
    EXPECT_EQ(none.out, "No Zenoh config file found in " + missing.string() + "\n");

    for (const char* place : {"", "robot-a/deeper/still"}) {
        InstallDir install({place});
        Outcome one = choose(install.dir, "1\n");
        EXPECT_EQ(one.chosen, install.files[0]);
        EXPECT_EQ(one.out, "Using Zenoh config file: " + install.files[0].string() + "\n");
    }
}

TEST(ZenohConfigChoice, SeveralFilesAreListedAndPickedByNumber) {
    ScopedEnv env("ZENOH_CONFIG", std::nullopt);
    // ".hidden/x/y" shows that the search descends into dot-directories.
    InstallDir install({".hidden/x/y", "robot-a", ""});
    const std::vector<fs::path> found = find_zenoh_config_files(install.dir);
    ASSERT_EQ(found.size(), 3u);
    // The search order is unspecified, so the files are compared as a permutation; the listing is
    // built from the returned order.
    EXPECT_TRUE(std::is_permutation(found.begin(), found.end(), install.files.begin()));

    std::string listing = "Found 3 Zenoh config files in " + install.dir.string() + ":\n";
    for (std::size_t i = 0; i < found.size(); ++i) listing += "  " + std::to_string(i + 1) + ". " + found[i].string() + "\n";
    Outcome third = choose(install.dir, "3\n");
    EXPECT_EQ(third.chosen, found[2]);
    EXPECT_EQ(third.out, listing + PROMPT + "Using Zenoh config file: " + found[2].string() + "\n");

    const std::string unanswered = "No terminal to ask \"Please select which config file you want to use (enter "
                                   "the order number)\"; set ZENOH_CONFIG to the file to use";
    struct Case {
        const char* input;
        std::optional<std::size_t> index;
        std::string error;
    };
    const Case cases[] = {
        {"1\n", 0, ""},
        {"abc\n2\n", 1, ""},
        {"0\n", std::nullopt, "Invalid selection: Invalid choice: 0"},
        {"4\n", std::nullopt, "Invalid selection: Invalid choice: 4"},
        {"-1\n", std::nullopt, "Invalid selection: Invalid choice: -1"},
        // Too large to hold, yet an integer all the same; two signs are none.
        {"99999999999999999999\n", std::nullopt, "Invalid selection: Invalid choice: 99999999999999999999"},
        // Named as the integer it is, however typed.
        {"+04\n", std::nullopt, "Invalid selection: Invalid choice: 4"},
        {"-0\n", std::nullopt, "Invalid selection: Invalid choice: 0"},
        {"+-1\n2\n", 1, ""},
        {"", std::nullopt, unanswered},
        {"abc\n", std::nullopt, unanswered},
    };
    for (const auto& c : cases) {
        Outcome o = choose(install.dir, c.input);
        EXPECT_EQ(o.error, c.error) << c.input;
        if (c.index) {
            EXPECT_EQ(o.chosen, found[*c.index]) << c.input;
        }
    }

    // Nothing is remembered: a second call lists and asks again.
    std::optional<fs::path> first, second;
    // Both calls share one input; each reads its own answer.
    std::string out = with_stdio("1\n2\n", [&] {
        first = select_zenoh_config_file(install.dir);
        second = select_zenoh_config_file(install.dir);
    });
    EXPECT_EQ(first, found[0]);
    EXPECT_EQ(second, found[1]);
    // Finding PROMPT a second time shows that the second call asked again.
    EXPECT_NE(out.find(PROMPT, out.find(PROMPT) + 1), std::string::npos) << out;
}
