/*
 * Checks the route switches, the fingerprint texts and the suite descriptions. The route tests
 * work on an in-memory store and record the posted route changes, so they can assert both what was
 * written and how often it was announced. One test uses the process-wide standard defaults and the
 * shared monitor, and puts the switch back when it ends.
 */
#include "transport/connection_route.h"

#include <gtest/gtest.h>

#include "base/notification_center.h"
#include "routes/lan_connection_rules.h"

namespace vexa::transport {
namespace {

// gtest builds a new fixture for each test, so stored values and recorded posts do not carry over.
// `posts` is declared before `observer` because the callback writes into it, and it keeps the
// address of the posting object for comparison with `defaults`.
struct RouteTest : ::testing::Test {
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::vector<const void*> posts;
    Subscription observer = NotificationCenter::defaultCenter().observe(
        kConnectionRoutesChanged, nullptr, [this](const Notification& n) { posts.push_back(n.object); });
};

TEST_F(RouteTest, FreshDefaultsHaveEveryRouteButTheLocalNetworkOn) {
    for (auto route : kAllConnectionRoutes)
        EXPECT_EQ(isEnabled(route, *defaults), route != ConnectionRoute::lan) << rawValue(route);
    // Only a stored false turns a Boolean route off.
    defaults->set("connection.apns", "no");
    // Neither the text "no" nor the integer 0 is taken as a stored false, so both routes fall back
    // to on.
    defaults->set("connection.iCloud", 0);
    EXPECT_TRUE(isEnabled(ConnectionRoute::apns, *defaults));
    EXPECT_TRUE(isEnabled(ConnectionRoute::icloud, *defaults));
    defaults->set("connection.guest", false);
    EXPECT_FALSE(isEnabled(ConnectionRoute::guest, *defaults));
}

TEST_F(RouteTest, SwitchingABooleanRouteWritesAndAnnouncesOnce) {
    setEnabled(ConnectionRoute::hotspot, true, *defaults);  // already on
    EXPECT_TRUE(posts.empty());
    // The default of on must stay implicit; asking for the state a route already has leaves no
    // entry behind.
    EXPECT_FALSE(defaults->has("connection.hotspotDirect"));

    struct Case {
        ConnectionRoute route;
        const char* key;
    };
    for (const auto& c : {Case{ConnectionRoute::icloud, "connection.iCloud"}, Case{ConnectionRoute::apns, "connection.apns"},
                          Case{ConnectionRoute::guest, "connection.guest"},
                          Case{ConnectionRoute::hotspot, "connection.hotspotDirect"}}) {
        posts.clear();
        setEnabled(c.route, false, *defaults);
        // Comparing the optional with false also fails when the entry is missing, so this proves
        // that a value was written.
        EXPECT_EQ(defaults->boolean(c.key), false) << c.key;
        ASSERT_EQ(posts.size(), 1u) << c.key;
        EXPECT_EQ(posts[0], defaults.get());
        // The second identical call must stop at the early return, which leaves the count at one.
        setEnabled(c.route, false, *defaults);
        EXPECT_EQ(posts.size(), 1u) << c.key;
    }
}

TEST_F(RouteTest, TheLocalNetworkSwitchLivesInTheAllowedNetworkRules) {
    auto rules = routes::LANConnectionRules::load(*defaults);
    // Values other than the switch are filled in to show that setEnabled carries them over.
    rules.ssids = {"Office"};
    rules.gatewayAccessGranted = true;
    // This save leaves the switch as it was and so must not post; the count of one at the end
    // covers it too.
    rules.save(*defaults);

    setEnabled(ConnectionRoute::lan, true, *defaults);
    const auto after = routes::LANConnectionRules::load(*defaults);
    EXPECT_TRUE(after.isEnabled);
    EXPECT_EQ(after.ssids, std::vector<std::string>{"Office"});
    EXPECT_TRUE(after.gatewayAccessGranted);
    EXPECT_TRUE(isEnabled(ConnectionRoute::lan, *defaults));
    // The announcement comes from saving the rules, once, with these defaults.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0], defaults.get());
}

TEST_F(RouteTest, TheLocalNetworkSwitchOfTheStandardDefaultsGoesThroughTheMonitor) {
    auto standard = UserDefaults::standard();
    auto& monitor = routes::LANConnectionMonitor::shared();
    // The standard defaults outlive this test, so it flips whatever value it finds. The checks are
    // EXPECT rather than ASSERT, so a failed one still lets the restoring call run.
    const bool before = monitor.rules->isEnabled;
    setEnabled(ConnectionRoute::lan, !before, *standard);
    EXPECT_EQ(monitor.rules->isEnabled, !before);
    EXPECT_EQ(routes::LANConnectionRules::load(*standard).isEnabled, !before);
    setEnabled(ConnectionRoute::lan, before, *standard);
    EXPECT_EQ(routes::LANConnectionRules::load(*standard).isEnabled, before);
}

TEST(Fingerprint, FirstHalfOfSHA256InUpperCaseHex) {
    // The expected texts are the first 32 digits of the well-known SHA-256 digests of "abc" and of
    // empty input.
    EXPECT_EQ(keyFingerprint(bytesOf("abc")), "BA7816BF8F01CFEA414140DE5DAE2223");
    EXPECT_EQ(keyFingerprint(Bytes{}), "E3B0C44298FC1C149AFBF4C8996FB924");
}

TEST(Fingerprint, GroupsOfFourOnlyForHexText) {
    struct Case {
        const char* text;
        const char* grouped;
    };
    // Covers full groups, a short last group, a single group, empty text, and text whose
    // separators switch grouping off.
    const Case cases[] = {
        {"BA7816BF8F01CFEA414140DE5DAE2223", "BA78 16BF 8F01 CFEA 4141 40DE 5DAE 2223"},
        {"ABCDEF", "ABCD EF"},
        {"abcd", "abcd"},
        {"", ""},
        {"ABCD-EF01", "ABCD-EF01"},
        {"ABCD EF01", "ABCD EF01"},
        {"12345", "1234 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(groupedFingerprint(c.text), c.grouped) << c.text;
}

TEST(ConnectionSignaling, DescribesTheSealingSuite) {
    EXPECT_EQ(ConnectionSignaling::hpkeSuite(), (HPKESuite{0x0020, 0x0001, 0x0003}));
    EXPECT_FALSE(ConnectionSignaling::suiteName().empty());
    // Looks for the suite name inside the sentence instead of comparing the whole text, so the
    // check does not depend on the wording of a translation.
    EXPECT_NE(ConnectionSignaling::encryptedOfferDescription().find(ConnectionSignaling::suiteName()),
              std::string::npos);
    EXPECT_NE(ConnectionSignaling::plaintextOfferDescription().find(ConnectionSignaling::suiteName()),
              std::string::npos);
}

}  // namespace
}  // namespace vexa::transport
