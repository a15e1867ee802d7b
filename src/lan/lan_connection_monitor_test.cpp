/*
 * Runs the monitor on the test's own thread against faked network facts, in-memory defaults and a
 * clock moved by hand. A test fills the fake's interfaces and neighbours, saves rules and builds a
 * monitor through `start`, lets a sample finish and compares the published lists. The fake counts
 * its reads, which shows whether a sample or a neighbour lookup took place at all.
 */
#include "lan/lan_connection_monitor.h"

#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "base/task_outcome.h"

namespace vexa::lan {
namespace {

using platform::net::InterfaceFacts;
using platform::net::InterfaceKind;
using platform::net::Neighbour;

// Editing `list` tells the monitor nothing by itself: a test must emit `changed` or cause a new
// sample for the edit to be noticed.
struct FakeFacts : platform::net::NetworkFacts {
    std::vector<InterfaceFacts> list;
    std::map<std::pair<unsigned, std::string>, std::string> neighbourTable;  // (index, ip) -> mac
    int neighbourReads = 0;
    int interfaceReads = 0;
    std::vector<InterfaceFacts> interfaces() override {
        ++interfaceReads;
        return list;
    }
    // The interface index is part of the key, so a router entered for index 2 is not found through
    // index 3. Routers without an entry are left out of the result.
    std::vector<Neighbour> neighbours(const std::set<std::string>& routers, unsigned index) override {
        ++neighbourReads;
        std::vector<Neighbour> out;
        for (const auto& r : routers)
            if (auto it = neighbourTable.find({index, r}); it != neighbourTable.end()) out.push_back({r, it->second});
        return out;
    }
};

// The name is stored as raw bytes, so a test can pass one that is not valid UTF-8.
InterfaceFacts wifi(std::string name, unsigned index, std::string ssid, std::vector<std::string> routers = {}) {
    InterfaceFacts f;
    f.interface = {std::move(name), index, InterfaceKind::wifi};
    f.broadcast = f.up = true;
    f.ssid = Bytes(ssid.begin(), ssid.end());
    f.ipv4Routers = std::move(routers);
    return f;
}

// Leaves `ssid` unset, so such an interface can be allowed only through its gateway.
InterfaceFacts wired(std::string name, unsigned index, std::vector<std::string> routers) {
    InterfaceFacts f;
    f.interface = {std::move(name), index, InterfaceKind::wired};
    f.broadcast = f.up = true;
    f.ipv4Routers = std::move(routers);
    return f;
}

struct MonitorTest : ::testing::Test {
    // The monitor spawns its tasks on the main loop, so the thread must take that role before a
    // monitor is made.
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    std::shared_ptr<FakeFacts> facts = std::make_shared<FakeFacts>();
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<LANConnectionMonitor> monitor;

    // The rules are saved first because the monitor loads them while it is constructed. A second
    // call replaces the monitor but keeps the same defaults, so the new rules overwrite the old
    // ones there.
    void start(LANConnectionRules rules) {
        rules.save(*defaults);
        monitor = LANConnectionMonitor::make(facts, defaults, clock);
        settle();
    }
    // Joins the sample that construction or a restart has begun, or starts one. With the rules off
    // it returns without sampling.
    void settle() { runToCompletion(monitor->refresh()); }
    std::vector<std::string> allowedNames() const {
        std::vector<std::string> out;
        for (const auto& i : monitor->allowedInterfaces.get()) out.push_back(i.name);
        return out;
    }
};

TEST_F(MonitorTest, NetworksAreRecognisedByNameByteForByteOrByGatewayWithConsent) {
    // Both spell the same visible word: the first ends in one two-byte code point (5 bytes in
    // all), the second in a plain e plus a combining accent (6 bytes). Only equal bytes may match.
    const std::string composed = "Caf\xC3\xA9", decomposed = "Cafe\xCC\x81";
    struct Row {
        const char* name;
        std::vector<InterfaceFacts> interfaces;
        LANConnectionRules rules;
        std::vector<std::string> allowed;
    };
    LANConnectionRules byName;
    byName.isEnabled = true;
    byName.ssids = {composed};
    LANConnectionRules byGateway;
    byGateway.isEnabled = true;
    byGateway.gatewayAccessGranted = true;
    byGateway.gateways = {{"192.168.1.1", "aa:bb:cc:dd:ee:01"}};
    auto withoutConsent = byGateway;
    withoutConsent.gatewayAccessGranted = false;
    // Consent is granted and the address equals the router's, so the row fails to match only
    // because no MAC is stored with it.
    LANConnectionRules legacyOnly;
    legacyOnly.isEnabled = true;
    legacyOnly.gatewayAccessGranted = true;
    legacyOnly.legacyGatewayIPs = {"192.168.1.1"};
    auto off = byName;
    off.isEnabled = false;
    const Row rows[] = {
        {"the same bytes", {wifi("wlan0", 3, composed)}, byName, {"wlan0"}},
        {"another spelling of the name", {wifi("wlan0", 3, decomposed)}, byName, {}},
        {"a name that is not UTF-8", {wifi("wlan0", 3, "Caf\xE9")}, byName, {}},
        {"a wired link has no name", {wired("eth0", 2, {})}, byName, {}},
        {"gateway identity with consent", {wired("eth0", 2, {"192.168.1.1"})}, byGateway, {"eth0"}},
        {"gateway identity without consent", {wired("eth0", 2, {"192.168.1.1"})}, withoutConsent, {}},
        {"a legacy address never allows", {wired("eth0", 2, {"192.168.1.1"})}, legacyOnly, {}},
        {"rules off", {wifi("wlan0", 3, composed)}, off, {}},
    };
    for (const auto& row : rows) {
        facts->list = row.interfaces;
        // Index 2 is that of eth0 in the rows below, so the table has no effect on the Wi-Fi rows.
        facts->neighbourTable = {{{2, "192.168.1.1"}, "aa:bb:cc:dd:ee:01"}};
        start(row.rules);
        EXPECT_EQ(allowedNames(), row.allowed) << row.name;
    }
}

TEST_F(MonitorTest, PublishedNamesAndGatewaysAreUniqueAndSorted) {
    facts->list = {wifi("wlan0", 3, "Home", {"10.0.0.9"}), wifi("wlan1", 4, "Home", {"10.0.0.10"}),
                   wired("eth0", 2, {"10.0.0.9"})};
    facts->neighbourTable = {{{3, "10.0.0.9"}, "aa:bb:cc:dd:ee:09"},
                             {{4, "10.0.0.10"}, "aa:bb:cc:dd:ee:10"},
                             {{2, "10.0.0.9"}, "aa:bb:cc:dd:ee:09"}};
    LANConnectionRules rules;
    rules.isEnabled = true;
    rules.gatewayAccessGranted = true;
    rules.ssids = {"Home"};
    start(rules);
    EXPECT_EQ(monitor->currentSSIDs.get(), std::vector<std::string>{"Home"});
    EXPECT_EQ(monitor->currentGateways.get(),
              (std::vector<LANGateway>{{"10.0.0.10", "aa:bb:cc:dd:ee:10"}, {"10.0.0.9", "aa:bb:cc:dd:ee:09"}}));
    EXPECT_EQ(allowedNames(), (std::vector<std::string>{"wlan0", "wlan1"}));  // eth0's gateway is not listed

    // Consent off: routers are not even looked up.
    facts->neighbourReads = 0;
    auto noConsent = rules;
    noConsent.gatewayAccessGranted = false;
    monitor->setRules(noConsent);
    settle();
    EXPECT_EQ(facts->neighbourReads, 0);
    EXPECT_TRUE(monitor->currentGateways->empty());
}

TEST_F(MonitorTest, SwitchingOffEmptiesEverythingAndStopsRoaming) {
    facts->list = {wifi("wlan0", 3, "Home")};
    LANConnectionRules rules;
    rules.isEnabled = true;
    rules.ssids = {"Home"};
    start(rules);
    ASSERT_EQ(allowedNames(), std::vector<std::string>{"wlan0"});
    EXPECT_TRUE(monitor->isRoaming());
    std::vector<std::size_t> published;
    // Subscribed after the first sample has settled, so the single 0 expected below is the
    // clearing done by the restart; a second empty value would show up as another entry.
    auto watch = monitor->allowedInterfaces.observe([&](const auto& list) { published.push_back(list.size()); });

    auto off = rules;
    off.isEnabled = false;
    monitor->setRules(off);
    EXPECT_EQ(published, std::vector<std::size_t>{0});
    EXPECT_TRUE(monitor->currentSSIDs->empty());
    EXPECT_FALSE(monitor->isRoaming());
    // With the rules off no sample is taken, and the check after the wait answers false although
    // index and name are those allowed before.
    EXPECT_FALSE(runToCompletion(monitor->isAllowed({"wlan0", 3, InterfaceKind::wifi})));
    // Read back from the store, not from the monitor, to show that `setRules` has saved the
    // change.
    EXPECT_FALSE(LANConnectionRules::load(*defaults).isEnabled);

    monitor->setRules(rules);  // on again: a sample without waiting for the roaming period
    MainLoop::drain();
    EXPECT_EQ(allowedNames(), std::vector<std::string>{"wlan0"});
}

TEST_F(MonitorTest, RoamingResamplesEveryThreeSecondsAndChangesRestartOnlyWhenTheyMatter) {
    facts->list = {wifi("wlan0", 3, "Home")};
    LANConnectionRules rules;
    rules.isEnabled = true;
    rules.ssids = {"Home"};
    start(rules);
    // Serves as a baseline, since construction and the first sample have already read the
    // interfaces.
    const auto reads = facts->interfaceReads;
    // Exactly one roaming interval, enough to wake the loop once.
    clock->advance(std::chrono::seconds(3));
    MainLoop::drain();
    EXPECT_GT(facts->interfaceReads, reads);

    const auto generation = monitor->generation();
    facts->changed.emit();  // nothing watched changed
    EXPECT_EQ(monitor->generation(), generation);
    // The name is among the watched facts, so the next signal raises the generation by exactly
    // one.
    facts->list[0].ssid = Bytes{'C', 'a', 'f', 'e'};
    facts->changed.emit();
    EXPECT_EQ(monitor->generation(), generation + 1);
    // Holds before any new sample has run, because the restart empties the list synchronously.
    // After `settle` it is still empty, for "Cafe" is not in the rules, though it is published as
    // a current name.
    EXPECT_TRUE(monitor->allowedInterfaces->empty());
    settle();
    EXPECT_TRUE(monitor->allowedInterfaces->empty());
    EXPECT_EQ(monitor->currentSSIDs.get(), std::vector<std::string>{"Cafe"});
}

TEST_F(MonitorTest, AnAnswerOverlappingARulesChangeIsNo) {
    facts->list = {wifi("wlan0", 3, "Home")};
    LANConnectionRules rules;
    rules.isEnabled = true;
    rules.ssids = {"Home"};
    start(rules);
    EXPECT_TRUE(runToCompletion(monitor->isAllowed({"wlan0", 3, InterfaceKind::wifi})));
    EXPECT_FALSE(runToCompletion(monitor->isAllowed({"wlan0", 4, InterfaceKind::wifi})));  // another index
    EXPECT_FALSE(runToCompletion(monitor->isAllowed({"wlan9", 3, InterfaceKind::wifi})));  // another name

    // The question is under way when the rules change. "Home" is allowed before and after, so the
    // false comes from the change of generation alone, and asking again afterwards gives true.
    auto asking = startTask(monitor->isAllowed({"wlan0", 3, InterfaceKind::wifi}));
    auto more = rules;
    more.ssids.push_back("Office");
    monitor->setRules(more);
    ASSERT_TRUE(asking->waitFor());
    EXPECT_FALSE(*asking->value);
    settle();
    EXPECT_TRUE(runToCompletion(monitor->isAllowed({"wlan0", 3, InterfaceKind::wifi})));
}

}  // namespace
}  // namespace vexa::lan
