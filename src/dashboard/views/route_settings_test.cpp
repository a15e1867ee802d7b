/*
 * Exercises the connection route settings page from outside: tests press its widgets, then compare
 * what was written to an in-memory defaults store and what the page shows. The session model, the
 * network monitor and the page share that one store, while a fake interface list decides which
 * networks the monitor finds. A test calls showPage first, since it saves the starting rules,
 * builds the monitor and page and resets the counters. Changes to the fake list reach the page
 * only after a sampling pass, so tests run one explicitly or provoke one and then let the main
 * loop settle.
 */
#include "dashboard/views/route_settings.h"

#include <gtest/gtest.h>

#include "base/notification_center.h"
#include "base/strings.h"
#include "base/task_outcome.h"
#include "dashboard/views/testing/status_fixture.h"
#include "platform/power/lid_power_client.h"
#include "session/testing/test_support.h"
#include "ui/testing/text_styles.h"

namespace vexa::dashboard::views {
namespace {

using lan::LANConnectionMonitor;
using lan::LANConnectionRules;
using lan::LANGateway;
using platform::net::InterfaceFacts;
using platform::net::InterfaceKind;
using settings::ConnectionRoute;
using testing::findNamed;
using testing::shownText;

// The interfaces the monitor samples: what a test puts here is what it finds on its next pass.
struct ListedNetworks : platform::net::NetworkFacts {
    std::vector<InterfaceFacts> links;
    std::map<std::string, std::string> routerHardware;  // router address -> hardware address
    std::vector<InterfaceFacts> interfaces() override { return links; }
    // Answers just for the routers asked about that have an entry in routerHardware. A router
    // missing there yields no neighbour at all, which is how a test models a gateway whose
    // hardware address is unknown. The interface index is ignored.
    std::vector<platform::net::Neighbour> neighbours(const std::set<std::string>& routers, unsigned) override {
        std::vector<platform::net::Neighbour> found;
        for (const auto& r : routers)
            if (routerHardware.contains(r)) found.push_back({r, routerHardware.at(r)});
        return found;
    }
    void join(std::string name, InterfaceKind kind, std::optional<std::string> ssid, std::vector<std::string> routers) {
        InterfaceFacts f;
        f.interface = {std::move(name), unsigned(links.size() + 2), kind};
        f.broadcast = f.up = true;
        f.addresses = {"192.168.1." + std::to_string(20 + links.size())};
        // The name is kept as raw bytes. Without one, as for a wired link, the field stays empty,
        // which differs from a name of length zero.
        if (ssid) f.ssid = Bytes(ssid->begin(), ssid->end());
        f.ipv4Routers = std::move(routers);
        links.push_back(std::move(f));
    }
};

// Puts the page on a store, clock and network list that the test controls, and records two
// independent signs of a change: keys written to the store and posts of the route notification.
// Tests check both, because a change could be stored without being announced, or announced twice.
class RouteSettingsTest : public testing::StatusViewsTest {
protected:
    void SetUp() override {
        StatusViewsTest::SetUp();
        session::SessionModel::Configuration c;
        c.role = session::Role::mac;
        c.clock = clock;
        // The model stores its preferences in the same defaults, so a change made through the
        // model also lands in `written`.
        c.cloudPreferences = defaults;
        c.identityProvider = [this] { return session::testing::identityOn(clock); };
        model = session::SessionModel::create(std::move(c));
        // Counts posts as they arrive rather than looking at their content. The tests read the
        // resulting values from the defaults instead.
        routesChanged = defaults->notifications().observe(settings::kConnectionRoutesChanged, nullptr,
                                                                    [this](const Notification&) { ++posts; });
        // Repeated writes of one key are recorded separately, so a control that saves twice for
        // one press is caught.
        writes = defaults->changed().connect([this](const std::string& key) { written.push_back(key); });
    }
    void TearDown() override {
        // The raw page pointer is dropped before the base class tears down, and the fixture's
        // reference to the monitor is released after it, so the monitor is still held during that
        // step.
        page = nullptr;
        WindowTest::TearDown();
        monitor = nullptr;
    }
    // The order matters: the rules are saved before the monitor is built on the store, and a first
    // sample is taken before the page exists, so the page opens with known networks. Call it once
    // the test has put its starting links in place.
    ConnectionRouteSettings& showPage(LANConnectionRules rules = {}) {
        rules.save(*defaults);
        monitor = LANConnectionMonitor::make(networks, defaults, clock);
        sample();
        // Cleared after the setup writes but before the page is built, so a page that saved
        // something merely by being shown would be counted.
        written.clear();
        posts = 0;
        page = &show(std::make_unique<ConnectionRouteSettings>(model, monitor, std::make_unique<Gtk::Button>("NAT")), 560);
        settle();
        return *page;
    }
    // Runs one sampling pass to its end and then drains the main loop, so work queued by the
    // result is delivered before the caller checks anything.
    void sample() {
        runToCompletion(monitor->refresh());
        MainLoop::drain();
    }
    LANConnectionSettings& lan() { return page->lanSettings(); }
    // Reads the rules back from the store on each call, so comparisons test what was saved and not
    // what the page holds in memory.
    LANConnectionRules stored() const { return LANConnectionRules::load(*defaults); }
    int writesOf(const std::string& key) const { return int(std::count(written.begin(), written.end(), key)); }
    // Presses an offer and lets its task sample the networks and decide.
    void drive(Gtk::Button& button) {
        press(button);
        // The pause lets the task started by the press get going before the explicit sample, and
        // the second pause lets it act on the result and the page redraw.
        settle(std::chrono::milliseconds(50));
        sample();
        settle(std::chrono::milliseconds(50));
    }
    static LANConnectionRules on() {
        LANConnectionRules rules;
        rules.isEnabled = true;
        return rules;
    }

    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<ListedNetworks> networks = std::make_shared<ListedNetworks>();
    std::shared_ptr<session::SessionModel> model;
    std::shared_ptr<LANConnectionMonitor> monitor;
    // Not owned: showPage hands the page itself to show and keeps this pointer for the test.
    ConnectionRouteSettings* page = nullptr;
    int posts = 0;
    std::vector<std::string> written;
    // The subscriptions come after the counters their callbacks use. Members are destroyed in
    // reverse order, so these go while the counters still exist.
    Subscription routesChanged;
    Subscription writes;
};

TEST_F(RouteSettingsTest, AFreshInstallHasEveryRouteButTheSameNetworkOn) {
    auto& routes = showPage();
    // The route's raw value is printed on failure, since the loop would otherwise not tell which
    // switch was off.
    for (auto route : {ConnectionRoute::icloud, ConnectionRoute::apns, ConnectionRoute::guest, ConnectionRoute::hotspot})
        EXPECT_TRUE(routes.routeSwitch(route).get_active()) << settings::rawValue(route);
    EXPECT_FALSE(routes.routeSwitch(ConnectionRoute::lan).get_active());
    EXPECT_FALSE(lan().details().get_visible());
    EXPECT_TRUE(routes.preferredSection().get_visible());
    EXPECT_EQ(routes.preferredPicker().get_selected(), 0u);  // "Cloud": push is not preferred
    EXPECT_EQ(std::string(routes.routeSwitch(ConnectionRoute::icloud).get_name()), "settings.connection.icloud");
    EXPECT_TRUE(snapshotBoth("connection-routes"));
}

TEST_F(RouteSettingsTest, ASwitchWritesItsKeyOnceAndThePreferredSectionFollowsBothSwitches) {
    auto& routes = showPage();
    // Push is chosen beforehand because 1 is not the picker's initial selection. Seeing 1 again
    // after the section was hidden then proves that the choice survived.
    model->setPreferPush(true);
    routes.refresh();
    written.clear();
    const struct {
        ConnectionRoute route;
        const char* key;
    } plain[] = {{ConnectionRoute::icloud, "connection.iCloud"}, {ConnectionRoute::apns, "connection.apns"}};
    // Each round switches its route back on before the next begins. The preferred section needs
    // both routes on, so a route left off would spoil the following round.
    for (const auto& c : plain) {
        SCOPED_TRACE(c.key);
        posts = 0;
        written.clear();
        routes.routeSwitch(c.route).set_active(false);
        EXPECT_EQ(defaults->boolean(c.key), false);
        EXPECT_EQ(posts, 1);
        EXPECT_EQ(writesOf(c.key), 1);
        EXPECT_FALSE(routes.preferredSection().get_visible());
        EXPECT_EQ(defaults->boolean("connection.preferPush"), true);  // hiding keeps the stored choice
        // The value already held writes and posts nothing.
        settings::setEnabled(c.route, false, *defaults);
        routes.routeSwitch(c.route).set_active(false);
        EXPECT_EQ(posts, 1);
        EXPECT_EQ(writesOf(c.key), 1);
        routes.routeSwitch(c.route).set_active(true);
        EXPECT_TRUE(routes.preferredSection().get_visible());
        EXPECT_EQ(routes.preferredPicker().get_selected(), 1u);
    }
    // Switched elsewhere (the status menu): the page follows the notification at once.
    defaults->set("connection.apns", false);
    // No settle follows, so the page has to be up to date by the time the post returns.
    defaults->notifications().post(settings::kConnectionRoutesChanged, defaults.get());
    EXPECT_FALSE(routes.routeSwitch(ConnectionRoute::apns).get_active());
    EXPECT_FALSE(routes.preferredSection().get_visible());
}

TEST_F(RouteSettingsTest, ThePreferredPickerStoresOnlyAChange) {
    auto& routes = showPage();
    routes.preferredPicker().set_selected(1);
    EXPECT_TRUE(model->preferPush());
    EXPECT_EQ(writesOf("connection.preferPush"), 1);
    // Neither choosing the selected row again nor a refresh that sets the picker from the model
    // may write the key a second time.
    routes.preferredPicker().set_selected(1);
    routes.refresh();
    EXPECT_EQ(writesOf("connection.preferPush"), 1);
    routes.preferredPicker().set_selected(0);
    EXPECT_FALSE(model->preferPush());
    // The list was not cleared in between, so this is the total: one write for choosing push and
    // one for going back.
    EXPECT_EQ(writesOf("connection.preferPush"), 2);
}

TEST_F(RouteSettingsTest, TheNATButtonSitsInASectionOfItsOwnWithItsHint) {
    auto& routes = showPage();
    auto* section = routes.natButton().get_parent();
    ASSERT_NE(section, nullptr);
    bool hinted = false;
    // Climbs from the button's container towards the window and looks at the direct children of
    // each ancestor, stopping at the first label with the hint. The test therefore does not depend
    // on how deeply the section nests its button.
    for (auto* w = section; w && !hinted; w = w->get_parent())
        for (auto* c = w->get_first_child(); c; c = c->get_next_sibling())
            if (auto* label = dynamic_cast<Gtk::Label*>(c); label && label->get_text().raw() == localized("nat.entry.hint"))
                hinted = true;
    EXPECT_TRUE(hinted) << "the section's footer is the diagnosis hint";
}

TEST_F(RouteSettingsTest, TheSameNetworkSwitchStoresTheRulesAndKeepsTheirLists) {
    // The switch starts off but both lists and the consent are filled, so any field that toggling
    // drops or resets shows up in the comparisons.
    LANConnectionRules rules;
    rules.ssids = {"Home"};
    rules.gatewayAccessGranted = true;
    rules.gateways = {{"192.168.1.1", "aa:bb:cc:dd:ee:01"}};
    showPage(rules);
    lan().routeSwitch().set_active(true);
    // Differs from the starting rules in the switch alone, so equality shows that the other fields
    // went through the save unchanged.
    auto expected = rules;
    expected.isEnabled = true;
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(posts, 1);
    settle(std::chrono::milliseconds(50));
    EXPECT_TRUE(lan().details().get_visible());
    EXPECT_NE(lan().removeButton("Home"), nullptr);
    lan().routeSwitch().set_active(false);
    EXPECT_EQ(stored(), rules);  // off keeps the lists and the consent
    settle(std::chrono::milliseconds(50));
    EXPECT_FALSE(lan().details().get_visible());
    // Switching on again must bring back the same lists without anything being entered anew.
    lan().routeSwitch().set_active(true);
    EXPECT_EQ(stored(), expected);
}

TEST_F(RouteSettingsTest, TheCurrentNameIsOfferedAndAddedOnlyWhileItIsStillThere) {
    networks->join("wlan0", InterfaceKind::wifi, "Home", {"192.168.1.1"});
    showPage(on());
    const std::string offer = localizedFormat("lan.add.current.ssid", {"Home"});
    ASSERT_NE(lan().offerButton(offer), nullptr);
    EXPECT_NE(shownText(*page).find(localizedFormat("lan.status.unlisted.wifi", {"Home"})), std::string::npos);
    EXPECT_TRUE(snapshotBoth("allowed-networks-offer"));
    // The access point goes away between display and press: the press samples again and adds nothing.
    networks->links.clear();
    // The monitor has not sampled since the links were cleared, so the offer is still on the page
    // and can be pressed.
    drive(*lan().offerButton(offer));
    EXPECT_TRUE(stored().ssids.empty());
    // Stronger than an empty list: the key was not written at all, not even with the same content.
    EXPECT_EQ(writesOf("connection.allowedLANs"), 0);
    EXPECT_NE(shownText(*page).find(localized("lan.ssid.unavailable")), std::string::npos);
    EXPECT_TRUE(ui::testing::showsInTextStyle(page, localized("lan.ssid.unavailable"), "vexa-footnote"));

    networks->join("wlan0", InterfaceKind::wifi, "Home", {"192.168.1.1"});
    // The link is back in the fake list, but the page learns of it through this pass, which also
    // makes the offer return.
    sample();
    settle(std::chrono::milliseconds(50));
    drive(*lan().offerButton(offer));
    EXPECT_EQ(stored().ssids, std::vector<std::string>{"Home"});
    // Once the name is on the list it is no longer offered. The same network is now reported as
    // matched and marked as current.
    EXPECT_EQ(lan().offerButton(offer), nullptr);
    EXPECT_NE(shownText(*page).find(localizedFormat("lan.status.matched.wifi", {"Home"})), std::string::npos);
    EXPECT_NE(shownText(*page).find(localized("lan.entry.current")), std::string::npos);
    EXPECT_TRUE(ui::testing::showsInTextStyle(page, localized("lan.entry.current"), "vexa-caption"));
    EXPECT_TRUE(snapshotBoth("allowed-networks-matched"));
}

// The section samples the networks again whenever its app becomes active (another app's doing so changes
// nothing): a network joined meanwhile is offered without a change announced by the system.
TEST_F(RouteSettingsTest, BecomingActiveSamplesTheNetworksAgain) {
    showPage(on());
    const std::string offer = localizedFormat("lan.add.current.ssid", {"Cafe"});
    EXPECT_EQ(lan().offerButton(offer), nullptr);
    networks->join("wlan0", InterfaceKind::wifi, "Cafe", {});
    // Time alone must not reveal the joined network. Otherwise the offer found at the end would
    // prove nothing about the notification.
    settle(std::chrono::milliseconds(50));
    EXPECT_EQ(lan().offerButton(offer), nullptr);
    // This store is a second instance with a notification centre of its own, standing for another
    // app. The section must not react to it.
    UserDefaults::inMemory()->notifications().post(platform::power::applicationDidBecomeActive);
    settle(std::chrono::milliseconds(50));
    EXPECT_EQ(lan().offerButton(offer), nullptr);
    defaults->notifications().post(platform::power::applicationDidBecomeActive);
    // The sampling started by the post is asynchronous, so the test waits for the offer to appear,
    // for at most three seconds.
    EXPECT_TRUE(MainLoop::runUntil([&] { return lan().offerButton(offer) != nullptr; }, std::chrono::seconds(3)));
}

TEST_F(RouteSettingsTest, GatewaysAreOfferedAndTypedOnlyAfterConsent) {
    // A wired link has no network name, so its gateway is what the page can offer here.
    networks->join("eth0", InterfaceKind::wired, std::nullopt, {"192.168.1.1"});
    networks->routerHardware["192.168.1.1"] = "aa:bb:cc:dd:ee:01";
    showPage(on());
    const std::string offer = localizedFormat("lan.add.current.gateway", {"192.168.1.1 \u00b7 aa:bb:cc:dd:ee:01"});
    // The router and its hardware address are both known already. Only the missing consent keeps
    // the offer away.
    EXPECT_EQ(lan().offerButton(offer), nullptr);
    EXPECT_EQ(std::string(lan().gatewayAccessButton().get_label()), localized("lan.gateway.access"));

    // Choosing the gateway type first asks; cancelling leaves the type with nothing below it.
    lan().manualEntry().set_expanded(true);
    lan().entryTypePicker().set_selected(1);
    ASSERT_NE(lan().gatewayAlert(), nullptr);
    lan().answerGatewayAlert(false);
    EXPECT_EQ(lan().gatewayAlert(), nullptr);
    EXPECT_EQ(lan().entryType(), LANConnectionSettings::EntryType::gateway);
    // Mapped rather than visible is checked, because an entry can be flagged visible inside a
    // hidden parent and still not be on screen.
    EXPECT_FALSE(lan().entry().get_mapped());
    EXPECT_FALSE(stored().gatewayAccessGranted);

    press(lan().gatewayAccessButton());
    ASSERT_NE(lan().gatewayAlert(), nullptr);
    settle();
    lan().answerGatewayAlert(true);
    EXPECT_TRUE(stored().gatewayAccessGranted);
    // A pass after the consent lets the monitor look at the gateway, which the offer below needs.
    sample();
    settle(std::chrono::milliseconds(50));
    EXPECT_TRUE(lan().entry().get_mapped());
    EXPECT_TRUE(lan().macEntry().get_mapped());
    ASSERT_NE(lan().offerButton(offer), nullptr);
    EXPECT_TRUE(snapshotBoth("allowed-networks-gateway"));
    drive(*lan().offerButton(offer));
    EXPECT_EQ(stored().gateways, (std::vector<LANGateway>{{"192.168.1.1", "aa:bb:cc:dd:ee:01"}}));
    EXPECT_NE(shownText(*page).find(localized("lan.status.matched.network")), std::string::npos);

    // Revoking keeps the list; the offers and the form go until access is granted again.
    press(lan().gatewayAccessButton());
    // No alert is answered here: pressing the same button while access is granted revokes it at
    // once.
    EXPECT_FALSE(stored().gatewayAccessGranted);
    EXPECT_EQ(stored().gateways.size(), 1u);
    settle(std::chrono::milliseconds(50));
    EXPECT_FALSE(lan().entry().get_mapped());
}

TEST_F(RouteSettingsTest, ATypedGatewayReplacesItsLegacyAddressAndAnEditThatChangesNothingSavesNothing) {
    auto rules = on();
    rules.gatewayAccessGranted = true;
    rules.legacyGatewayIPs = {"192.168.1.1"};
    showPage(rules);
    ASSERT_NE(findNamed(*page, "settings.connection.lanLegacyNote"), nullptr);
    EXPECT_TRUE(ui::testing::showsInTextStyle(page, localized("lan.gateway.legacy"), "vexa-footnote"));
    lan().manualEntry().set_expanded(true);
    lan().setEntryType(LANConnectionSettings::EntryType::gateway);
    // Compare the consent test, where choosing the same type raised the alert.
    EXPECT_EQ(lan().gatewayAlert(), nullptr);  // consent is there already
    const struct {
        const char* ip;
        const char* mac;
        bool enabled;
    } typed[] = {
        {"192.168.1.1", "01:00:5e:00:00:01", false}, {"192.168.1.1", "00:00:00:00:00:00", false},
        {"192.168.1.1", "02:00:00:00:00:00", false}, {"192.168.1.1", "aa:bb:cc:dd:ee", false},
        {"192.168.1.1", "a:bb:cc:dd:ee:ff", false},  {"fe80::1%eth0", "aa:bb:cc:dd:ee:ff", false},
        {" 192.168.1.1 ", "AA-BB-CC-DD-EE-FF", true},
    };
    // The last row is the valid one, so its text is still in both entries when the button is
    // pressed below. The rows before it cover hardware addresses with too few groups or a
    // one-digit group, and an IPv6 gateway.
    for (const auto& t : typed) {
        lan().entry().set_text(t.ip);
        lan().macEntry().set_text(t.mac);
        EXPECT_EQ(lan().addButton().get_sensitive(), t.enabled) << t.ip << " " << t.mac;
    }
    press(lan().addButton());
    settle(std::chrono::milliseconds(50));
    // The saved form is normalised: the spaces around the address are gone, and AA-BB-CC-DD-EE-FF
    // became lower case with colons. Typing the stored form later therefore counts as the same
    // gateway.
    EXPECT_EQ(stored().gateways, (std::vector<LANGateway>{{"192.168.1.1", "aa:bb:cc:dd:ee:ff"}}));
    // The address alone was listed before. The full entry takes its place, so the note about such
    // entries goes as well.
    EXPECT_TRUE(stored().legacyGatewayIPs.empty());
    EXPECT_EQ(findNamed(*page, "settings.connection.lanLegacyNote"), nullptr);
    EXPECT_TRUE(lan().entry().get_text().empty());

    // The same gateway again: the button is off, and adding anyway keeps both drafts and saves nothing.
    written.clear();
    lan().entry().set_text("192.168.1.1");
    lan().macEntry().set_text("aa:bb:cc:dd:ee:ff");
    EXPECT_FALSE(lan().addButton().get_sensitive());
    // Calls the action directly, past the disabled button, to show that it checks for duplicates
    // itself.
    lan().addDraftGateway();
    EXPECT_EQ(writesOf("connection.allowedLANs"), 0);
    EXPECT_EQ(std::string(lan().entry().get_text()), "192.168.1.1");
    EXPECT_EQ(std::string(lan().macEntry().get_text()), "aa:bb:cc:dd:ee:ff");
}

TEST_F(RouteSettingsTest, ATypedNameStaysForCorrectionUntilItCanBeAdded) {
    auto rules = on();
    rules.ssids = {"Home"};
    showPage(rules);
    lan().manualEntry().set_expanded(true);
    settle(std::chrono::milliseconds(50));
    lan().entry().set_text("Home");
    EXPECT_FALSE(lan().addButton().get_sensitive());
    // Pressing Enter is a second way to add. It must refuse a duplicate as the button does, and
    // leave the text for correction.
    lan().entry().activate();
    EXPECT_EQ(std::string(lan().entry().get_text()), "Home");
    EXPECT_EQ(writesOf("connection.allowedLANs"), 0);
    // Names are compared exactly: a leading space makes a different network name, so it is neither
    // trimmed nor treated as a duplicate. Gateway fields, in contrast, are trimmed.
    lan().entry().set_text(" Home");
    EXPECT_TRUE(lan().addButton().get_sensitive());
    press(lan().addButton());
    EXPECT_EQ(stored().ssids, (std::vector<std::string>{"Home", " Home"}));
    EXPECT_TRUE(lan().entry().get_text().empty());
    settle(std::chrono::milliseconds(50));
    ASSERT_NE(lan().removeButton(" Home"), nullptr);
    // Removal matches the exact name too, so the entry without the space stays.
    press(*lan().removeButton(" Home"));
    EXPECT_EQ(stored().ssids, std::vector<std::string>{"Home"});
}

}  // namespace
}  // namespace vexa::dashboard::views
