/*
 * Checks the menu at two levels: first the entry list and the source texts as plain function
 * results, then a StatusMenu exported on a private session bus and read by a client the way a tray
 * host would. FakeConnections supplies the connections and records what was ended, a simple action
 * group stands in for the application, and the settings live in memory. On the bus, server and
 * client are two connections within one process, so the tests run the main loop until a click has
 * had its effect. Expected labels go through localized(), which keeps the comparisons free of any
 * particular language.
 */
#include "app/views/status_menu.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "guest/bundle_identity.h"
#include "platform/statusitem/status_notifier_item.h"
#include "platform/statusitem/testing/tray_host.h"
#include "settings/settings_keys.h"

namespace vexa::app::views {
namespace {

using platform::statusitem::MenuEntry;
using platform::statusitem::StatusNotifierItem;
using platform::statusitem::testing::LayoutItem;
using platform::statusitem::testing::MenuClient;
using platform::statusitem::testing::pollUntil;
using platform::statusitem::testing::PrivateSessionBus;
using platform::statusitem::testing::WatcherStandIn;
namespace keys = settings::keys;

// Tests fill list and read ended and endedAll. Ending a connection does not remove it from list,
// so a test that wants it gone has to change list itself.
struct FakeConnections final : StatusConnections {
    std::vector<StatusConnection> list;
    std::vector<StatusConnection::Source> ended;
    int endedAll = 0;
    std::vector<StatusConnection> activeConnections() override { return list; }
    void disconnect(const StatusConnection::Source& source) override { ended.push_back(source); }
    void disconnectAll() override { ++endedAll; }
};

// StatusNotifierItem is constructed with an observer; activation plays no part in these tests, so
// the call is ignored.
struct NoActivation final : platform::statusitem::StatusNotifierItemObserver {
    void statusItemActivated() override {}
};

using Use = StatusConnection::Use;

// Direction and kind of source go together in these two helpers: incoming means Registered,
// outgoing means Link. The source found in a target therefore shows which helper made the
// connection.
StatusConnection incoming(std::string fingerprint, std::string name, std::vector<Use> uses = {}) {
    return {StatusConnection::Registered{std::move(fingerprint)}, true, std::move(name), "display.2", std::move(uses)};
}
StatusConnection outgoing(std::string peer, std::string name) {
    return {StatusConnection::Link{std::move(peer)}, false, std::move(name), "laptopcomputer", {}};
}

// Separators turn into "-", so an expected menu can be written as a list of strings. Children are
// left out, which is why the disconnect entry below a connection does not appear in these lists.
std::vector<std::string> labels(const std::vector<MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.kind == MenuEntry::Kind::separator ? "-" : e.label);
    return out;
}
// The same reduction for a layout read over the bus, so both levels can be compared with the same
// expected lists.
std::vector<std::string> labels(const LayoutItem& root) {
    std::vector<std::string> out;
    for (const auto& e : root.children) out.push_back(e.isSeparator() ? "-" : e.label());
    return out;
}
// A "-" passes through as it is; anything else is taken as a localization key.
std::vector<std::string> texts(std::initializer_list<const char*> keysOrDashes) {
    std::vector<std::string> out;
    for (const char* k : keysOrDashes) out.push_back(std::string(k) == "-" ? "-" : localized(k));
    return out;
}

// The title is formatted with the application's name, so texts() cannot produce it.
std::string quitTitle() { return localizedFormat("menu.quit.app", {guest::appDisplayName()}); }

// The fixed entries below the connection section.
std::vector<std::string> fixedEntries(bool hasLid) {
    // The block has eight labels with a lid and seven without.
    auto out = texts({"menu.open.app", "terminal.open", "-", "screen.lock.prevent"});
    if (hasLid) out.push_back(localized("screen.lock.closed.lid"));
    for (const auto& t : texts({"menu.settings", "-"})) out.push_back(t);
    out.push_back(quitTitle());
    return out;
}

// The first list is taken by value and extended, so the caller's own list stays as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StatusMenuEntries, ConnectionSectionByDirection) {
    struct Case {
        const char* name;
        std::vector<StatusConnection> connections;
        std::vector<std::string> section;
    };
    const std::string all = localized("menu.status.disconnect.all");
    const std::string in = localized("connection.incoming.mac.badge");
    const std::string out = localized("connection.outgoing.mac.badge");
    const std::vector<Case> cases = {
        {"none", {}, concat(texts({"menu.status.none"}), {"-"})},
        {"one incoming", {incoming("AA", "Studio")}, {in, "Studio", all, "-"}},
        {"one outgoing", {outgoing("BB", "Laptop")}, {out, "Laptop", all, "-"}},
        // Incoming ones first, each group in the list's order.
        {"mixed",
         {outgoing("BB", "Laptop"), incoming("AA", "Studio"), outgoing("CC", "Tower"), incoming("DD", "Desk")},
         {in, "Studio", "Desk", out, "Laptop", "Tower", all, "-"}},
        {"the uses follow a dash",
         {incoming("AA", "Studio", {Use::screenControl, Use::terminal}), incoming("EE", "Mini", {})},
         {in,
          "Studio \u2014 " + localized("menu.status.screen.controlling") + " \u00B7 " + localized("terminal.title"),
          "Mini", all, "-"}},
    };
    // One set of preferences can serve all the cases, since statusMenuEntries takes it as const
    // and the test writes nothing to it.
    auto preferences = UserDefaults::inMemory();
    for (const auto& c : cases) {
        // The lid may change only the fixed part, so the same section is expected in both runs.
        for (const bool hasLid : {false, true}) {
            const auto entries = statusMenuEntries(c.connections, *preferences, hasLid);
            EXPECT_EQ(labels(entries), concat(c.section, fixedEntries(hasLid))) << c.name << " lid " << hasLid;
            // rfind with position 0 returns 0 just when the key starts with the prefix. For "one
            // incoming" the entries 0 to 3, header and separator included, must carry it, and
            // those from 4 on must not.
            for (std::size_t i = 0; i < c.section.size(); ++i)
                EXPECT_EQ(entries[i].key.rfind(kStatusConnectionsKey, 0), 0u) << c.name << " entry " << i;
            for (std::size_t i = c.section.size(); i < entries.size(); ++i)
                EXPECT_NE(entries[i].key.rfind(kStatusConnectionsKey, 0), 0u) << c.name << " entry " << i;
        }
    }
}

TEST(StatusMenuEntries, HeadersAndTheIdleLineAreDisabledAndEachConnectionOffersItsDisconnect) {
    auto preferences = UserDefaults::inMemory();
    const auto idle = statusMenuEntries({}, *preferences, false);
    EXPECT_FALSE(idle[0].enabled);
    EXPECT_TRUE(idle[0].action.empty());

    // The order is 0 incoming header, 1 Studio, 2 outgoing header, 3 Laptop, then disconnect all
    // and the separator.
    const auto entries = statusMenuEntries({incoming("AA", "Studio"), outgoing("BB", "Laptop")}, *preferences, false);
    EXPECT_FALSE(entries[0].enabled);
    EXPECT_FALSE(entries[2].enabled);
    for (std::size_t i : {1u, 3u}) {
        ASSERT_EQ(entries[i].children.size(), 1u);
        // The helpers' symbols "display.2" and "laptopcomputer" both take the fallback icon.
        EXPECT_EQ(entries[i].iconName, "computer");
        EXPECT_EQ(entries[i].children[0].label, localized("menu.status.disconnect.device"));
        EXPECT_TRUE(entries[i].action.empty()) << "a connection item itself runs nothing";
    }
    // Parsing the target back, as a click does, keeps this check independent of how the text is
    // spelled.
    EXPECT_EQ(sourceFromText(entries[1].children[0].target),
              StatusConnection::Source(StatusConnection::Registered{"AA"}));
    EXPECT_EQ(sourceFromText(entries[3].children[0].target), StatusConnection::Source(StatusConnection::Link{"BB"}));
}

TEST(StatusMenuEntries, KeepAwakeChecksFollowTheSettings) {
    struct Case {
        // An empty optional means the key is never written, so the first case covers the defaults.
        std::optional<bool> awake, closedLid;
        bool awakeChecked, lidChecked, lidEnabled;
    };
    // In the second case the closed-lid choice is stored as true and must still show off and
    // disabled, because the display is not kept awake.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, false, false},
        {false, true, false, false, false},
        {true, false, true, false, true},
        {true, true, true, true, true},
    };
    for (const auto& c : cases) {
        auto preferences = UserDefaults::inMemory();
        if (c.awake) preferences->set(keys::displayAwakeEnabled.key, *c.awake);
        if (c.closedLid) preferences->set(keys::keepAwakeWithLidClosed.key, *c.closedLid);
        const auto entries = statusMenuEntries({}, *preferences, true);
        // The idle line and its separator take two places, and open, terminal and a separator
        // three more, hence 5 and 6. The label checks below end the test at once if that order
        // changes.
        const auto& awake = entries[5];
        const auto& lid = entries[6];
        ASSERT_EQ(awake.label, localized("screen.lock.prevent"));
        ASSERT_EQ(lid.label, localized("screen.lock.closed.lid"));
        EXPECT_EQ(awake.toggle, MenuEntry::Toggle::checkmark);
        EXPECT_EQ(awake.checked, c.awakeChecked);
        EXPECT_TRUE(awake.enabled);
        EXPECT_EQ(lid.checked, c.lidChecked);
        EXPECT_EQ(lid.enabled, c.lidEnabled);
    }
}

TEST(StatusConnectionSource, TextRoundTripsAndRefusesOtherTexts) {
    const auto guest = Uuid::random();
    // The peer id "peer:x" holds a colon itself and survives only if the parser splits at the
    // first one.
    const StatusConnection::Source sources[] = {StatusConnection::Registered{"0A1B"}, StatusConnection::Link{"peer:x"},
                                                StatusConnection::ReceivedGuest{42},
                                                StatusConnection::JoinedGuest{guest}};
    for (const auto& source : sources) EXPECT_EQ(sourceFromText(sourceText(source)), source) << sourceText(source);
    // In order: no colon (twice), an empty value (twice), a letter among the digits, a sign, more
    // than the 18 digits allowed, an id that does not parse, and an unknown kind.
    for (const char* text : {"", "registered", "registered:", "link:", "received-guest:x1", "received-guest:-3",
                             "received-guest:99999999999999999999", "joined-guest:not-a-uuid", "other:1"})
        EXPECT_EQ(sourceFromText(text), std::nullopt) << text;
}

// The menu as a tray host reads it: item registered with a watcher stand-in, menu over the bus.
struct StatusMenuOnTheBus : ::testing::Test {
    // The watcher runs before the item is created, so there is something to register with. Item
    // and menu share the server connection because hostView() looks for the menu under the service
    // name the item registered.
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        watcher.start();
        server = bus.connect();
        client = bus.connect();
        actions = g_simple_action_group_new();
        for (const char* name : {"home", "terminal", "settings", "quit"}) {
            GSimpleAction* action = g_simple_action_new(name, nullptr);
            // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can
            // cast.
            g_signal_connect(
                action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer data) {
                    // data is the fixture's activated list, which collects the names of the
                    // actions in the order they ran.
                    static_cast<std::vector<std::string>*>(data)->push_back(g_action_get_name(G_ACTION(a)));
                }),
                &activated);
            g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(action));
            // The action map holds a reference of its own by now, so the one from the creation is
            // given back.
            g_object_unref(action);
        }
        StatusNotifierItem::Appearance appearance;
        appearance.id = "dev.quenmor.vexa";
        appearance.title = "VEXA";
        item = std::make_unique<StatusNotifierItem>(server, appearance, noActivation);
        statusMenu = std::make_unique<StatusMenu>(server, G_ACTION_GROUP(actions), connections, preferences, true);
    }
    // Menu and item are destroyed before the connection they were created on is released. The menu
    // also returns its reference on the action group before the fixture drops its own.
    void TearDown() override {
        statusMenu.reset();
        item.reset();
        g_object_unref(actions);
        g_object_unref(client);
        g_object_unref(server);
    }
    // Finds the item as a host does: the watcher's list, then the item's Menu property.
    MenuClient hostView() {
        // ASSERT macros need a function that returns void, so a wait that fails is only recorded
        // here and the empty list is handled below.
        EXPECT_TRUE(pollUntil([&] { return !watcher.registeredItems().empty(); }));
        const auto items = watcher.registeredItems();
        const std::string service = items.empty() ? std::string() : items.back();
        MenuClient properties(client, service, StatusNotifierItem::objectPath);
        GVariant* reply = properties.call("org.freedesktop.DBus.Properties", "Get",
                                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
        GVariant* value = nullptr;
        // Get wraps the property in a variant, so the reply has the type "(v)". value is a
        // reference of its own and is released separately, after the path has been copied out,
        // because g_variant_get_string returns a pointer into it.
        g_variant_get(reply, "(v)", &value);
        std::string path = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        return MenuClient(client, service, path);
    }
    // Opens the menu as a host does and returns what it shows.
    LayoutItem open(MenuClient& menus) {
        // The order matters: the menu reads the connections anew on this call, so a layout fetched
        // without it would still show the earlier list.
        menus.aboutToShow(0);
        return menus.layout().second;
    }
    // Takes a localization key and returns a reference into root, so root has to outlive its use.
    // A temporary lasts until the end of the full expression, enough to read one property
    // directly.
    const LayoutItem& entryLabelled(const LayoutItem& root, const std::string& key) {
        const LayoutItem* found = root.find(localized(key));
        if (!found) throw std::runtime_error("no entry " + key);
        return *found;
    }

    // Declared before the watcher, which needs its address, and so also destroyed after it.
    PrivateSessionBus bus;
    WatcherStandIn watcher{bus.address()};
    // These three are owned by the fixture as raw GObject references: SetUp() obtains them and
    // TearDown() releases them.
    GDBusConnection* server = nullptr;
    GDBusConnection* client = nullptr;
    GSimpleActionGroup* actions = nullptr;
    std::vector<std::string> activated;
    // Shared with the menu, so a test can change the list or the settings behind its back.
    std::shared_ptr<FakeConnections> connections = std::make_shared<FakeConnections>();
    std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
    NoActivation noActivation;
    std::unique_ptr<StatusNotifierItem> item;
    std::unique_ptr<StatusMenu> statusMenu;
};

TEST_F(StatusMenuOnTheBus, EachOpeningShowsTheConnectionsOfThatMomentOnce) {
    auto menus = hostView();
    const auto idle = concat(concat(texts({"menu.status.none"}), {"-"}), fixedEntries(true));
    // The constructor publishes the idle menu by itself, so a host that fetches the layout first
    // still gets a full menu.
    EXPECT_EQ(labels(menus.layout().second), idle) << "before the first opening";
    EXPECT_EQ(labels(open(menus)), idle);
    EXPECT_EQ(labels(open(menus)), idle) << "a second opening adds nothing";
    EXPECT_FALSE(entryLabelled(open(menus), "menu.status.none").enabled());

    connections->list = {incoming("AA", "Studio")};
    // Nothing changes until the menu opens again.
    EXPECT_EQ(labels(menus.layout().second), idle);
    const auto one =
        concat({localized("connection.incoming.mac.badge"), "Studio", localized("menu.status.disconnect.all"), "-"},
               fixedEntries(true));
    // The answer tells the host whether to fetch the layout again: true when the new connection
    // first appears, false below when the rebuild yields the same entries.
    EXPECT_TRUE(menus.aboutToShow(0));
    EXPECT_EQ(labels(menus.layout().second), one);
    EXPECT_FALSE(menus.aboutToShow(0));
    EXPECT_EQ(labels(open(menus)), one);

    connections->list.clear();
    EXPECT_EQ(labels(open(menus)), idle);
}

TEST_F(StatusMenuOnTheBus, ClickedEntriesRunTheirActions) {
    auto menus = hostView();
    auto root = open(menus);
    const std::pair<const char*, const char*> windowEntries[] = {{"menu.open.app", "home"},
                                                                 {"terminal.open", "terminal"},
                                                                 {"menu.settings", "settings"},
                                                                 {"menu.quit.app", "quit"}};
    for (const auto& [key, action] : windowEntries) {
        // Emptied for each entry, so the comparison below does not see the actions of earlier
        // clicks.
        activated.clear();
        const auto* found = root.find(std::string(key) == "menu.quit.app" ? quitTitle() : localized(key));
        ASSERT_TRUE(found) << key;
        menus.clicked(found->id);
        // The click crosses the bus, so the loop runs until its action has been recorded, for five
        // seconds at the longest.
        EXPECT_TRUE(MainLoop::runUntil([&] { return !activated.empty(); }, std::chrono::seconds(5))) << key;
        EXPECT_EQ(activated, std::vector<std::string>{action}) << key;
    }

    connections->list = {incoming("AA", "Studio"), outgoing("BB", "Laptop")};
    // The layout has to be opened again, since the earlier root knows neither of the new
    // connections.
    root = open(menus);
    // "Laptop" is a device's name and not a localization key, so this lookup relies on localized()
    // handing back unknown text unchanged.
    const auto& laptop = entryLabelled(root, "Laptop");
    ASSERT_EQ(laptop.children.size(), 1u);
    menus.clicked(laptop.children[0].id);
    menus.clicked(entryLabelled(root, "menu.status.disconnect.all").id);
    // A header is no action.
    menus.clicked(entryLabelled(root, "connection.incoming.mac.badge").id);
    // The disconnect-all click is sent after the one for Laptop, so waiting for its count covers
    // both. The two are recorded apart, which leaves Laptop's source as the only one in ended.
    ASSERT_TRUE(MainLoop::runUntil([&] { return connections->endedAll == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(connections->ended, std::vector<StatusConnection::Source>{StatusConnection::Link{"BB"}});
}

TEST_F(StatusMenuOnTheBus, KeepAwakeEntriesFlipTheSettingsAndTheirChecks) {
    std::vector<std::string> posted;
    auto observation =
        preferences->notifications().observe(settings::notifications::screenSharingPreferencesDidChange, nullptr,
                                             [&](const Notification& n) { posted.push_back(n.name); });
    auto menus = hostView();
    auto root = open(menus);
    // Both ids are taken once and used to the end, so the test also relies on an entry keeping its
    // id when the menu is redrawn.
    const int awake = entryLabelled(root, "screen.lock.prevent").id;
    const int lid = entryLabelled(root, "screen.lock.closed.lid").id;
    // Fetches the layout on each call without opening the menu, so it sees the redraw that
    // followed the click. An unchecked, disabled entry reads as "0 disabled".
    auto state = [&](int id) {
        for (const auto& e : menus.layout().second.children)
            if (e.id == id) return e.property("toggle-state") + (e.enabled() ? "" : " disabled");
        return std::string("absent");
    };
    auto click = [&](int id) {
        // A flipped switch redraws the menu, and the changed revision shows that this has
        // happened. A click without effect leaves the revision alone and the wait runs out after
        // two seconds; its result is not checked because that outcome is expected for the disabled
        // entry.
        const auto revision = statusMenu->menu().revision();
        menus.clicked(id);
        MainLoop::runUntil([&] { return statusMenu->menu().revision() != revision; }, std::chrono::seconds(2));
    };
    EXPECT_EQ(state(awake), "0");
    EXPECT_EQ(state(lid), "0 disabled");

    // Off: the closed-lid entry changes nothing.
    click(lid);
    // The key must be absent altogether, not merely false: the refused click wrote nothing.
    EXPECT_FALSE(preferences->boolean(keys::keepAwakeWithLidClosed.key).has_value());

    click(awake);
    EXPECT_EQ(preferences->boolean(keys::displayAwakeEnabled.key), true);
    EXPECT_EQ(state(awake), "1");
    // Keeping the display awake enables the closed-lid entry but does not check it.
    EXPECT_EQ(state(lid), "0");
    click(lid);
    EXPECT_EQ(preferences->boolean(keys::keepAwakeWithLidClosed.key), true);
    EXPECT_EQ(state(lid), "1");

    // Turning the display switch off must disable and uncheck the closed-lid entry while its
    // stored value stays true.
    click(awake);
    EXPECT_EQ(preferences->boolean(keys::displayAwakeEnabled.key), false);
    EXPECT_EQ(state(awake), "0");
    EXPECT_EQ(state(lid), "0 disabled") << "the stored closed-lid choice shows off while the display may sleep";
    EXPECT_EQ(preferences->boolean(keys::keepAwakeWithLidClosed.key), true);
    // Four clicks, three changes: awake on, lid on, awake off. The first click on the disabled
    // entry must post nothing.
    EXPECT_EQ(posted.size(), 3u);
}

TEST_F(StatusMenuOnTheBus, TheMenuIsFoundAgainAfterTheWatcherRestarts) {
    auto before = hostView();
    EXPECT_EQ(labels(open(before)).front(), localized("menu.status.none"));
    watcher.stop();
    // The item has to notice the loss first; otherwise isRegistered() further down could still be
    // answering for the old watcher.
    ASSERT_TRUE(MainLoop::runUntil([&] { return !item->isRegistered(); }, std::chrono::seconds(5)));
    watcher.start();
    // Looked up from scratch, as a host would do after the restart, so the service name comes from
    // the watcher's new list.
    auto after = hostView();
    EXPECT_TRUE(MainLoop::runUntil([&] { return item->isRegistered(); }, std::chrono::seconds(5)));
    // Exactly one registration is expected, so a second one for the same item would fail here.
    EXPECT_EQ(watcher.registeredItems(), std::vector<std::string>{item->serviceName()});
    connections->list = {outgoing("BB", "Laptop")};
    // Index 0 is the outgoing header, so the connection comes second.
    EXPECT_EQ(labels(open(after))[1], "Laptop");
}

}  // namespace
}  // namespace vexa::app::views
