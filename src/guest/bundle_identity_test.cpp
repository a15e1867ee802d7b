/*
 * Checks the fallback rules on values built in memory, then the info.json the build put in place,
 * read through the process-wide accessors.
 */
#include "guest/bundle_identity.h"

#include <gtest/gtest.h>

namespace vexa::guest {
namespace {

TEST(BundleIdentity, TextValuesOrTheirFallbacks) {
    using nlohmann::json;
    struct Case {
        std::optional<json> information;
        BundleIdentity expected;
    };
    // In the third case the build is the number 42, not text, so "unknown" is expected; in the
    // fourth an empty name is text and stays empty.
    const std::vector<Case> cases = {
        {std::nullopt, {"VEXA", "unknown", "unknown"}},
        {json::array(), {"VEXA", "unknown", "unknown"}},
        {json{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", 42}}, {"VEXA", "2.1", "unknown"}},
        {json{{"CFBundleDisplayName", ""}, {"CFBundleVersion", "17"}}, {"", "unknown", "17"}},
        {json{{"CFBundleDisplayName", json::array({"VEXA"})}}, {"VEXA", "unknown", "unknown"}},
    };
    for (const auto& c : cases) {
        const auto identity = BundleIdentity::from(c.information);
        EXPECT_EQ(identity.displayName, c.expected.displayName);
        EXPECT_EQ(identity.shortVersion, c.expected.shortVersion);
        EXPECT_EQ(identity.buildVersion, c.expected.buildVersion);
    }
}

TEST(BundleIdentity, TheBuildWritesTheInformationOfThisInstallation) {
    const auto information = mainBundleInformation();
    // Ends the test here on failure, since the next line dereferences the optional.
    ASSERT_TRUE(information) << "share/vexa/info.json is missing";
    EXPECT_EQ((*information)["CFBundleIdentifier"], "dev.quenmor.vexa");
    EXPECT_EQ(appDisplayName(), "VEXA");
    EXPECT_NE(appShortVersion(), "unknown");
    EXPECT_NE(appBuildNumber(), "unknown");
    // Compares addresses: both accessors must return the one stored string, not equal copies.
    EXPECT_EQ(&appBuildNumber(), &appBuildVersion());
}

}  // namespace
}  // namespace vexa::guest
