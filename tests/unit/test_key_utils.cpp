/*
 * Checks how a key gets the robot name in front of it and how the robot name is read from the
 * ROBOT_NAME environment variable. Each case sets or clears the variable through ScopedEnv for one
 * loop pass, so both functions must read the environment at every call and not keep an earlier
 * value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rovial/errors.hpp"
#include "rovial/rovial.hpp"
#include "test_support.hpp"

using namespace rovial;
using test_support::CaptureLog;
using test_support::ScopedEnv;

// Leading slashes of the key are dropped while inner and trailing ones stay, so
// "//update/firmware" joins the name with one slash. A name that ends in a slash keeps it, so
// "name/" plus "heartbeat" gives a double slash.
TEST(ResolveKeyName, PrefixesTheRobotNameReadAtEachCall) {
    struct Case {
        std::optional<std::string> robot_name;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {std::nullopt, "heartbeat", "robot/heartbeat"},
        {"", "heartbeat", "/heartbeat"},
        {"kx/abc123def456-7", "update/firmware", "kx/abc123def456-7/update/firmware"},
        {"kx/abc123def456-7", "//update/firmware", "kx/abc123def456-7/update/firmware"},
        {"kx/abc123def456-7", "info//version/", "kx/abc123def456-7/info//version/"},
        {"kx/abc123def456-7", "", "kx/abc123def456-7/"},
        {"kx/abc123def456-7", "///", "kx/abc123def456-7/"},
        {"name/", "heartbeat", "name//heartbeat"},
    };
    for (const auto& c : cases) {
        // A nullopt value leaves the variable unset for this pass only, so the next case starts
        // from its own setting.
        ScopedEnv env("ROBOT_NAME", c.robot_name);
        EXPECT_EQ(resolve_key_name(c.key), c.expected) << c.robot_name.value_or("(unset)") << " + " << c.key;
    }
}

TEST(CheckRobotName, ReturnsASetNameAsItIs) {
    // Only emptiness is refused: a name of two spaces comes back unchanged and logs nothing.
    for (const char* name : {"kx/abc123def456-7", "  "}) {
        ScopedEnv env("ROBOT_NAME", name);
        CaptureLog log;
        EXPECT_EQ(check_robot_name(), name);
        EXPECT_TRUE(log.records().empty());
    }
}

TEST(CheckRobotName, MissingOrEmptyNameLogsAndRequestsExitStatus1) {
    // Unset and empty count alike. The exit status travels in an ExitRequest exception, so if
    // nothing is thrown, status stays empty and the check below fails.
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ScopedEnv env("ROBOT_NAME", value);
        CaptureLog log;
        std::optional<int> status;
        try {
            check_robot_name();
        } catch (const ExitRequest& request) {
            status = request.status;
        }
        EXPECT_EQ(status, 1);
        // ASSERT stops the test here so the indexing below never reads an empty record list.
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].level, log::Level::error);
        EXPECT_EQ(log.records()[0].message,
                  "Robot name must be set to use this command, please set the ROBOT_NAME environment variable");
    }
}
