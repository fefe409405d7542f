// The administrator check with settings the command guards never use
// (attempt counts, silent mode); the default flows run end to end in
// tests/e2e/test_admin_auth.py.

#include <unistd.h>

#include "rovial/errors.hpp"
#include "rovial/cert/admin_auth.hpp"
#include "test_support.hpp"

namespace {

using namespace rovial;

const std::string PASSWORD = "open sesame";
const std::string DIGEST = get_admin_hash(PASSWORD);
const std::string ENV = "ROVIAL_TEST_ADMIN_KEY";

struct Outcome {
    std::string out, err;
    std::optional<int> exit_status;  // set when the check ended the run
};

// Runs `check` with `input` on standard input, capturing both output streams.
Outcome run_check(const std::string& input, const std::function<void()>& check) {
    Outcome o;
    int err_pipe[2];
    EXPECT_EQ(pipe(err_pipe), 0);
    int saved_err = dup(STDERR_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(err_pipe[1]);
    o.out = test_support::with_stdio(input, [&] {
        try {
            check();
        } catch (const ExitRequest& request) {
            o.exit_status = request.status;
        }
    });
    dup2(saved_err, STDERR_FILENO);
    close(saved_err);
    o.err = test_support::drain(err_pipe[0]);
    close(err_pipe[0]);
    return o;
}

TEST(AdminAuth, DigestsAndPasswordChecks) {
    EXPECT_EQ(get_admin_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    AdminAuth auth(DIGEST, ENV);
    EXPECT_TRUE(auth.verify_password(PASSWORD));
    EXPECT_FALSE(auth.verify_password(""));
    EXPECT_FALSE(AdminAuth(get_admin_hash("")).verify_password(""));
    std::string upper = DIGEST;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_FALSE(AdminAuth(upper, ENV).verify_password(PASSWORD));

    // Neither asks nor prints, whatever the variable holds.
    for (const char* value : {"wrong", ""}) {
        test_support::ScopedEnv env(ENV, std::string(value));
        Outcome o = run_check(PASSWORD + "\n", [&] {
            EXPECT_FALSE(auth.is_admin());
            EXPECT_FALSE(is_admin_user(ENV, DIGEST));
        });
        EXPECT_EQ(o.out + o.err, "") << value;
    }
    test_support::ScopedEnv env(ENV, PASSWORD);
    EXPECT_TRUE(auth.is_admin());
    EXPECT_TRUE(is_admin_user(ENV, DIGEST));
}

TEST(AdminAuth, PromptAndRefusalFollowAttemptsAndSilence) {
    const std::string opening = "This command requires administrative access.\n";
    const std::string prompt = "Enter admin password: ";
    const std::string refusal = "\nAdmin access denied.\nTip: You can also set the " + ENV + " environment variable.\n";
    struct Case {
        const char* what;
        std::optional<std::string> env;
        int attempts;
        bool silent;
        std::string input, out, err;
        bool granted;
    };
    const Case cases[] = {
        {"right variable", PASSWORD, 3, false, "", "", "", true},
        {"second answer", std::nullopt, 3, false, "no\n" + PASSWORD + "\n",
         opening + prompt + prompt + "✓ Admin access granted.\n\n", "Invalid password. 2 attempt(s) remaining.\n", true},
        {"one attempt", std::nullopt, 1, false, "no\n", opening + prompt,
         "Invalid password. Access denied.\n" + refusal, false},
        {"no attempt", std::nullopt, 0, false, PASSWORD + "\n", opening, refusal, false},
        {"silent, wrong variable", "wrong", 2, true, "a\nb\n", prompt + prompt,
         "Invalid password. 1 attempt(s) remaining.\nInvalid password. Access denied.\n", false},
        {"silent, right answer", "wrong", 2, true, PASSWORD + "\n", prompt, "", true},
    };
    for (const auto& c : cases) {
        test_support::ScopedEnv env(ENV, c.env);
        bool ran = false;
        auto guarded = require_admin([&] { ran = true; }, {DIGEST, ENV, c.attempts, c.silent});
        Outcome o = run_check(c.input, guarded);
        EXPECT_EQ(o.out, c.out) << c.what;
        EXPECT_EQ(o.err, c.err) << c.what;
        EXPECT_EQ(ran, c.granted) << c.what;
        EXPECT_EQ(o.exit_status, c.granted ? std::nullopt : std::optional<int>(1)) << c.what;
    }
}

}  // namespace
