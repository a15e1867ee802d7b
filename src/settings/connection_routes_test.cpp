#include "settings/connection_routes.h"

#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "base/notification_center.h"
#include "lan/lan_connection_monitor.h"
#include "lan/lan_connection_rules.h"

namespace vexa::settings {
namespace {

struct RouteTest : ::testing::Test {
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::vector<const void*> posts;
    Subscription observer = defaults->notifications().observe(
        kConnectionRoutesChanged, nullptr, [this](const Notification& n) { posts.push_back(n.object); });
};

TEST_F(RouteTest, FreshDefaultsHaveEveryRouteButTheLocalNetworkOn) {
    for (auto route : kAllConnectionRoutes)
        EXPECT_EQ(isEnabled(route, *defaults), route != ConnectionRoute::lan) << rawValue(route);
    // Only a stored false turns a Boolean route off.
    defaults->set("connection.apns", "no");
    defaults->set("connection.iCloud", 0);
    EXPECT_TRUE(isEnabled(ConnectionRoute::apns, *defaults));
    EXPECT_TRUE(isEnabled(ConnectionRoute::icloud, *defaults));
    defaults->set("connection.guest", false);
    EXPECT_FALSE(isEnabled(ConnectionRoute::guest, *defaults));
}

// Without a cloud database a fresh install starts with the cloud route off and push preferred; what is
// stored stays, and with a database nothing is written.
TEST_F(RouteTest, WithoutACloudDatabaseTheCloudStartsOffAndPushPreferred) {
    struct Case {
        const char* name;
        bool database;
        std::optional<bool> cloud, preferPush;  // stored before
        std::optional<bool> cloudAfter, preferPushAfter;
    } cases[] = {
        {"fresh", false, std::nullopt, std::nullopt, false, true},
        {"stored choices", false, true, false, true, false},
        {"with a database", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = UserDefaults::inMemory();
        if (c.database) d->set("cloud.folder.account", "me");
        if (c.cloud) d->set("connection.iCloud", *c.cloud);
        if (c.preferPush) d->set("connection.preferPush", *c.preferPush);
        settleCloudDefaults(*d);
        EXPECT_EQ(d->boolean("connection.iCloud"), c.cloudAfter) << c.name;
        EXPECT_EQ(d->boolean("connection.preferPush"), c.preferPushAfter) << c.name;
        EXPECT_EQ(isEnabled(ConnectionRoute::icloud, *d), c.cloudAfter.value_or(true)) << c.name;
    }
}

TEST_F(RouteTest, SwitchingABooleanRouteWritesAndAnnouncesOnce) {
    setEnabled(ConnectionRoute::hotspot, true, *defaults);  // already on
    EXPECT_TRUE(posts.empty());
    EXPECT_FALSE(defaults->has("connection.hotspotDirect"));

    struct Case {
        ConnectionRoute route;
        const char* key;
    };
    for (const auto& c :
         {Case{ConnectionRoute::icloud, "connection.iCloud"}, Case{ConnectionRoute::apns, "connection.apns"},
          Case{ConnectionRoute::guest, "connection.guest"},
          Case{ConnectionRoute::hotspot, "connection.hotspotDirect"}}) {
        posts.clear();
        setEnabled(c.route, false, *defaults);
        EXPECT_EQ(defaults->boolean(c.key), false) << c.key;
        ASSERT_EQ(posts.size(), 1u) << c.key;
        EXPECT_EQ(posts[0], defaults.get());
        setEnabled(c.route, false, *defaults);
        EXPECT_EQ(posts.size(), 1u) << c.key;
    }
}

TEST_F(RouteTest, TheLocalNetworkSwitchLivesInTheAllowedNetworkRules) {
    auto rules = lan::LANConnectionRules::load(*defaults);
    rules.ssids = {"Office"};
    rules.gatewayAccessGranted = true;
    rules.save(*defaults);

    setEnabled(ConnectionRoute::lan, true, *defaults);
    const auto after = lan::LANConnectionRules::load(*defaults);
    EXPECT_TRUE(after.isEnabled);
    EXPECT_EQ(after.ssids, std::vector<std::string>{"Office"});
    EXPECT_TRUE(after.gatewayAccessGranted);
    EXPECT_TRUE(isEnabled(ConnectionRoute::lan, *defaults));
    // The announcement comes from saving the rules, once, with these defaults.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0], defaults.get());
}

struct NoNetworks : platform::net::NetworkFacts {
    std::vector<platform::net::InterfaceFacts> interfaces() override { return {}; }
    std::vector<platform::net::Neighbour> neighbours(const std::set<std::string>&, unsigned) override { return {}; }
};

TEST_F(RouteTest, TheLocalNetworkSwitchGoesThroughTheMonitorThatSamplesWithTheseDefaults) {
    MainLoop::adoptCurrentThread();
    auto monitor =
        lan::LANConnectionMonitor::make(std::make_shared<NoNetworks>(), defaults, std::make_shared<TestClock>());
    auto other = UserDefaults::inMemory();
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        posts.clear();
        setEnabled(ConnectionRoute::lan, enabled, *defaults, monitor.get());
        EXPECT_EQ(monitor->rules->isEnabled, enabled);
        EXPECT_EQ(lan::LANConnectionRules::load(*defaults).isEnabled, enabled);
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0], defaults.get());
    }
    // Another store's switch is its own: the monitor keeps its rules.
    setEnabled(ConnectionRoute::lan, true, *other);
    EXPECT_TRUE(isEnabled(ConnectionRoute::lan, *other));
    EXPECT_FALSE(monitor->rules->isEnabled);
}

}  // namespace
}  // namespace vexa::settings
