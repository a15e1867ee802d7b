/*
 * Checks the menu exporter from the host's side: a `DBusMenu` is exported on one connection and
 * queried through a client on a second, so requests, replies and signals travel as D-Bus messages.
 * Tests feed trees in with `setEntries` and compare what comes back with the exporter's own ids
 * and revision. The recording observer stands in for the owner and can swap the tree while a host
 * call is still being answered. Signals and clicks arrive later than the call that caused them, so
 * tests run the main loop before counting them.
 */
#include "platform/statusitem/dbus_menu.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/main_loop.h"
#include "platform/statusitem/testing/tray_host.h"

namespace vexa::platform::statusitem {
namespace {

using testing::LayoutItem;
using testing::MenuClient;
using testing::PrivateSessionBus;

// `onShow` runs inside the exporter's callback, so a tree set there is in place before the
// AboutToShow reply is made. Clicked entries are stored as copies, which stay valid when the tree
// is replaced.
struct RecordingObserver final : DBusMenuObserver {
    std::vector<int> shown;
    std::vector<MenuEntry> clicks;
    std::function<void()> onShow;
    void menuAboutToShow(int parent) override {
        shown.push_back(parent);
        if (onShow) onShow();
    }
    void menuEntryClicked(const MenuEntry& entry) override { clicks.push_back(entry); }
};

MenuEntry item(std::string key, std::string label) {
    MenuEntry entry;
    entry.key = std::move(key);
    entry.label = std::move(label);
    // Reads `entry.key`, since `key` has been moved from by now. The key "check" gives the action
    // "run.check", which the click test uses to tell entries apart.
    entry.action = "run." + entry.key;
    return entry;
}

// Builds a new tree with equal values on each call, so setting it twice counts as no change. Tests
// rely on the positions: 0 disabled, 1 separator, 2 checkmark, 3 submenu with one child. The
// separator has no key, so its id is not stable across rebuilds.
std::vector<MenuEntry> sampleTree() {
    MenuEntry disabled = item("none", "Nothing");
    disabled.enabled = false;
    MenuEntry check = item("check", "Keep awake");
    check.toggle = MenuEntry::Toggle::checkmark;
    check.checked = true;
    MenuEntry parent = item("device", "Laptop");
    parent.iconName = "computer";
    parent.children.push_back(item("device.end", "Disconnect"));
    return {disabled, MenuEntry::separator(), check, parent};
}

struct DBusMenuTest : ::testing::Test {
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        server = bus.connect();
        client = bus.connect();
        menu = std::make_unique<DBusMenu>(server, observer);
        // The menu claims no well-known bus name, so the client addresses the server connection by
        // its unique name.
        menus = std::make_unique<MenuClient>(client, g_dbus_connection_get_unique_name(server));
    }
    void TearDown() override {
        // The client and the menu go before the connections they were built on are released.
        menus.reset();
        menu.reset();
        g_object_unref(client);
        g_object_unref(server);
    }
    PrivateSessionBus bus;
    GDBusConnection* server = nullptr;
    GDBusConnection* client = nullptr;
    RecordingObserver observer;
    std::unique_ptr<DBusMenu> menu;
    std::unique_ptr<MenuClient> menus;
};

TEST_F(DBusMenuTest, LayoutCarriesEachKindOfEntryWithTheProtocolsPropertiesAndDepth) {
    menu->setEntries(sampleTree());
    auto [revision, root] = menus->layout();
    EXPECT_EQ(revision, menu->revision());
    EXPECT_EQ(root.id, 0);
    EXPECT_EQ(root.property("children-display"), "submenu");
    // Fatal on a mismatch, because the lines below index the children by position.
    ASSERT_EQ(root.children.size(), 4u);

    const LayoutItem& none = root.children[0];
    EXPECT_EQ(none.label(), "Nothing");
    EXPECT_FALSE(none.enabled());
    EXPECT_TRUE(root.children[1].isSeparator());
    EXPECT_EQ(root.children[1].properties.size(), 1u) << "a separator carries its type only";
    EXPECT_EQ(root.children[2].property("toggle-type"), "checkmark");
    EXPECT_EQ(root.children[2].property("toggle-state"), "1");
    EXPECT_TRUE(root.children[2].enabled());
    const LayoutItem& device = root.children[3];
    EXPECT_EQ(device.property("children-display"), "submenu");
    EXPECT_EQ(device.property("icon-name"), "computer");
    ASSERT_EQ(device.children.size(), 1u);
    EXPECT_EQ(device.children[0].label(), "Disconnect");

    // Depth 1 stops below the root's children; a submenu can be fetched on its own.
    auto shallow = menus->layout(0, 1).second;
    ASSERT_EQ(shallow.children.size(), 4u);
    EXPECT_TRUE(shallow.children[3].children.empty());
    // Depth 0 gives the requested item alone; depth 1 above added its direct children but not the
    // one under "device".
    EXPECT_TRUE(menus->layout(0, 0).second.children.empty());
    auto submenu = menus->layout(device.id).second;
    EXPECT_EQ(submenu.id, device.id);
    ASSERT_EQ(submenu.children.size(), 1u);
    EXPECT_EQ(submenu.children[0].id, device.children[0].id);

    EXPECT_THROW(menus->layout(9999), std::runtime_error);
}

TEST_F(DBusMenuTest, PropertyQueriesFilterByNameAndRefuseUnknownItems) {
    menu->setEntries(sampleTree());
    // Dereferenced unchecked, which holds because the sample tree has this key.
    const int check = *menu->idForKey("check");
    GVariant* value = menus->call("com.canonical.dbusmenu", "GetProperty", g_variant_new("(is)", check, "label"));
    gchar* text = g_variant_print(value, FALSE);
    // GetProperty answers with a variant inside a one-element tuple, hence the angle brackets and
    // the trailing comma in the printed text.
    EXPECT_STREQ(text, "(<'Keep awake'>,)");
    g_free(text);
    g_variant_unref(value);
    // This entry has no icon name. A property that is not set is refused, not answered with an
    // empty string.
    EXPECT_THROW(menus->call("com.canonical.dbusmenu", "GetProperty", g_variant_new("(is)", check, "icon-name")),
                 std::runtime_error);
    EXPECT_THROW(menus->call("com.canonical.dbusmenu", "GetProperty", g_variant_new("(is)", 4242, "label")),
                 std::runtime_error);

    // The `^as` format below reads a C array of strings up to the null at its end.
    const char* names[] = {"toggle-state", nullptr};
    GVariantBuilder ids;
    g_variant_builder_init(&ids, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&ids, "i", check);
    g_variant_builder_add(&ids, "i", 4242);
    // Building the message also consumes the `ids` builder, so it needs no clearing. The unknown
    // id 4242 is left out of the reply, whereas GetProperty fails on it.
    GVariant* group =
        menus->call("com.canonical.dbusmenu", "GetGroupProperties", g_variant_new("(ai^as)", &ids, names));
    text = g_variant_print(group, FALSE);
    // The filter keeps one property although the entry also has a label and a toggle type. With id
    // 3 the expected text would be ([(3, {'toggle-state': <1>})],).
    EXPECT_EQ(std::string(text), "([(" + std::to_string(check) + ", {'toggle-state': <1>})],)");
    g_free(text);
    g_variant_unref(group);

    GVariant* version = menus->call("org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"));
    text = g_variant_print(version, FALSE);
    EXPECT_STREQ(text, "(<uint32 3>,)");
    g_free(text);
    g_variant_unref(version);
}

TEST_F(DBusMenuTest, KeyedEntriesKeepTheirIdsAndOnlyAChangedTreeAnnouncesANewRevision) {
    unsigned updates = 0;
    // Subscribed before the first tree is set, so that update is counted too. The callback is a
    // plain C function and captures nothing; it reaches `updates` through the user data pointer,
    // so it must be unsubscribed before that local goes.
    const unsigned subscription = g_dbus_connection_signal_subscribe(
        client, g_dbus_connection_get_unique_name(server), "com.canonical.dbusmenu", "LayoutUpdated", "/MenuBar",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            ++*static_cast<unsigned*>(data);
        },
        &updates, nullptr);

    menu->setEntries(sampleTree());
    const int check = *menu->idForKey("check");
    const int device = *menu->idForKey("device");
    const auto revision = menu->revision();
    menu->setEntries(sampleTree());
    EXPECT_EQ(menu->revision(), revision) << "an identical tree is no new layout";

    auto changed = sampleTree();
    changed[2].checked = false;
    // Inserting at the front moves "check" from index 2 to 3, which is why its toggle state is
    // read from child 3 below. Its id must follow the key and not the position.
    changed.insert(changed.begin(), item("fresh", "New"));
    menu->setEntries(changed);
    EXPECT_EQ(menu->revision(), revision + 1);
    EXPECT_EQ(menu->idForKey("check"), check);
    EXPECT_EQ(menu->idForKey("device"), device);
    EXPECT_NE(menu->idForKey("fresh"), check);
    EXPECT_EQ(menus->layout().second.children[3].property("toggle-state"), "0");

    // Two entries under one key: the second gets an id of its own.
    std::vector<MenuEntry> twins = {item("twin", "A"), item("twin", "B")};
    menu->setEntries(twins);
    auto root = menus->layout().second;
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_NE(root.children[0].id, root.children[1].id);

    // Three updates are due: the first sample tree, the changed tree and the twins. The repeated
    // sample tree adds none.
    EXPECT_TRUE(MainLoop::runUntil([&] { return updates == 3; }, std::chrono::seconds(5)));
    g_dbus_connection_signal_unsubscribe(client, subscription);
}

TEST_F(DBusMenuTest, AboutToShowLetsTheOwnerRebuildAndSaysWhetherTheLayoutChanged) {
    std::vector<MenuEntry> extra = {item("late", "Late")};
    // Captures `extra` by reference, so clearing it later changes what the next AboutToShow
    // builds.
    observer.onShow = [&] {
        auto tree = sampleTree();
        tree.insert(tree.end(), extra.begin(), extra.end());
        menu->setEntries(tree);
    };
    menu->setEntries(sampleTree());
    // The tree grows from four entries to five, so the answer is true. The second call rebuilds
    // the same five and gets false; after `extra` is cleared the tree shrinks to four and the
    // answer is true again.
    EXPECT_TRUE(menus->aboutToShow(0));
    EXPECT_FALSE(menus->aboutToShow(0)) << "the same content twice is no change";
    EXPECT_EQ(menus->layout().second.children.size(), 5u);
    extra.clear();
    EXPECT_TRUE(menus->aboutToShow(0));
    EXPECT_EQ(menus->layout().second.children.size(), 4u);
    EXPECT_EQ(observer.shown, (std::vector<int>{0, 0, 0}));

    observer.onShow = nullptr;
    EXPECT_FALSE(menus->aboutToShow(0));
    EXPECT_THROW(menus->aboutToShow(777), std::runtime_error);

    GVariantBuilder ids;
    g_variant_builder_init(&ids, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&ids, "i", 0);
    g_variant_builder_add(&ids, "i", 777);
    GVariant* group = menus->call("com.canonical.dbusmenu", "AboutToShowGroup", g_variant_new("(ai)", &ids));
    gchar* text = g_variant_print(group, FALSE);
    // The first list holds ids whose layout changed, the second ids that were not found. The root
    // is known and unchanged, so it is in neither.
    EXPECT_STREQ(text, "([], [777])");
    g_free(text);
    g_variant_unref(group);
}

TEST_F(DBusMenuTest, ClicksReachTheOwnerOnlyForEnabledLeafEntries) {
    menu->setEntries(sampleTree());
    const auto root = menus->layout().second;
    const int disabled = root.children[0].id;
    const int separator = root.children[1].id;
    const int check = root.children[2].id;
    const int parent = root.children[3].id;
    const int leaf = root.children[3].children[0].id;

    // All five calls are answered without an error, but only `check` and `leaf` are enabled
    // entries without a submenu. An unknown id is an error instead.
    for (int id : {disabled, separator, parent, check, leaf}) menus->clicked(id);
    EXPECT_THROW(menus->clicked(31337), std::runtime_error);
    ASSERT_TRUE(MainLoop::runUntil([&] { return observer.clicks.size() == 2; }, std::chrono::seconds(5)));
    // The wait above stops at the second click; running what is still queued lets a wrongly
    // forwarded third one show up in the count.
    MainLoop::drain();
    ASSERT_EQ(observer.clicks.size(), 2u);
    EXPECT_EQ(observer.clicks[0].action, "run.check");
    EXPECT_EQ(observer.clicks[1].action, "run.device.end");

    // Other events ("hovered", "opened") are answered and change nothing.
    GVariant* reply = menus->call("com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", leaf, "hovered", g_variant_new_int32(0), 0u));
    g_variant_unref(reply);
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    g_variant_builder_add(&events, "(isvu)", leaf, "clicked", g_variant_new_int32(0), 0u);
    g_variant_builder_add(&events, "(isvu)", 31337, "clicked", g_variant_new_int32(0), 0u);
    GVariant* group = menus->call("com.canonical.dbusmenu", "EventGroup", g_variant_new("(a(isvu))", &events));
    gchar* text = g_variant_print(group, FALSE);
    // The reply lists only the ids not found. One bad id does not stop the valid click in the same
    // group.
    EXPECT_STREQ(text, "([31337],)");
    g_free(text);
    g_variant_unref(group);
    // Two clicks from before plus the one in the group make three; the hover event added none.
    ASSERT_TRUE(MainLoop::runUntil([&] { return observer.clicks.size() == 3; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vexa::platform::statusitem
