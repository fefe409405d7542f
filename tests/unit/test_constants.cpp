#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rovial/constants.hpp"
#include "rovial/sys/sha256.hpp"
#include "test_support.hpp"

using namespace rovial;
using test_support::ScopedEnv;

TEST(SocSettings, FirstPresentVariableWinsEvenWhenEmpty) {
    struct Case {
        std::optional<std::string> remote;
        std::optional<std::string> soc;
        const char* expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "192.168.50.21"},
        {std::nullopt, "10.0.0.7", "10.0.0.7"},
        {"10.0.0.8", "10.0.0.7", "10.0.0.8"},
        {"", "10.0.0.7", ""},
        {std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        ScopedEnv remote("REMOTE_IP_ADDRESS", c.remote);
        ScopedEnv soc("SOC_IP_ADDRESS", c.soc);
        EXPECT_EQ(env_choice("REMOTE_IP_ADDRESS", "SOC_IP_ADDRESS", "192.168.50.21"), c.expected)
            << c.remote.value_or("(unset)") << " / " << c.soc.value_or("(unset)");
    }
}

TEST(SshKeyFileConstants, HeaderAndMarkerHaveTheirFixedShape) {
    EXPECT_EQ(SSH_KEY_HEADER, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    ASSERT_EQ(SSH_KEY_MARKER.size(), 16u);
    EXPECT_EQ(SSH_KEY_MARKER.find_first_not_of("0123456789abcdef"), std::string::npos) << SSH_KEY_MARKER;
    // Key stores written by every earlier release carry this derivation.
    EXPECT_EQ(SSH_KEY_MARKER, sha256_hex("rovial encrypted remote key store").substr(0, 16));
}
