/*
 * These tests drive a StatusNotifierItem over a real but private message bus and look at it as a
 * tray host would. The item lives on one connection and the checks go through a second one, both
 * served by the main loop of the test's own thread, so waiting means turning that loop. They cover
 * registration with a watcher that comes and goes, property values, change signals, activation
 * calls and destruction while a registration may be pending.
 */
#include "platform/statusitem/status_notifier_item.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/main_loop.h"
#include "platform/statusitem/dbus_menu.h"
#include "platform/statusitem/testing/tray_host.h"

namespace vexa::platform::statusitem {
namespace {

using testing::MenuClient;
using testing::PrivateSessionBus;
using testing::WatcherStandIn;

// Must outlive the item, which is given it by reference; as a fixture member it outlives items
// local to a test body.
struct CountingObserver final : StatusNotifierItemObserver {
    int activations = 0;
    void statusItemActivated() override { ++activations; }
};

// The icon is a single pixel of four bytes, so a test can compare the whole IconPixmap property as
// text.
StatusNotifierItem::Appearance appearance() {
    StatusNotifierItem::Appearance a;
    a.id = "dev.quenmor.vexa";
    a.title = "VEXA";
    a.icon = {IconPixmap{1, 1, {0xff, 0x0d, 0x71, 0x37}}};
    a.toolTip = "VEXA";
    return a;
}

// Takes over the caller's reference to the reply and releases it, so the result of itemProperty
// can be passed straight in. Printing without type annotations gives text such as (<'VEXA'>,),
// where the angle brackets mark the variant that Properties.Get wraps a value in.
std::string printed(GVariant* reply) {
    gchar* text = g_variant_print(reply, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(reply);
    return out;
}

struct StatusNotifierItemTest : ::testing::Test {
    void SetUp() override {
        MainLoop::adoptCurrentThread();
        server = bus.connect();
        client = bus.connect();
    }
    // Runs before the fixture's members are destroyed, so both connections are released while the
    // bus daemon is still up.
    void TearDown() override {
        g_object_unref(client);
        g_object_unref(server);
    }
    // Needs both sides to agree: the item believes it is registered and the watcher lists exactly
    // this one service. A duplicate or a leftover entry makes the lists differ and the poll runs
    // on until it times out.
    bool registeredWith(WatcherStandIn& watcher, const StatusNotifierItem& item) {
        return testing::pollUntil([&] {
            auto items = watcher.registeredItems();
            return item.isRegistered() && items == std::vector<std::string>{item.serviceName()};
        });
    }
    // The item asks the bus for its name without waiting: a call that reaches the bus first finds no owner.
    bool owned(const StatusNotifierItem& item) {
        return testing::pollUntil([&] { return testing::hasOwner(client, item.serviceName().c_str()); });
    }
    // Waits for the name first, because a call to a name without an owner fails and
    // MenuClient::call turns that into an exception. The caller owns the returned reply.
    GVariant* itemProperty(const StatusNotifierItem& item, const char* name) {
        EXPECT_TRUE(owned(item));
        MenuClient calls(client, item.serviceName(), StatusNotifierItem::objectPath);
        return calls.call("org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    }
    PrivateSessionBus bus;
    GDBusConnection* server = nullptr;
    GDBusConnection* client = nullptr;
    CountingObserver observer;
};

TEST_F(StatusNotifierItemTest, RegistersWithTheWatcherAgainEachTimeItReturns) {
    WatcherStandIn watcher(bus.address());
    watcher.start();
    StatusNotifierItem item(server, appearance(), observer);
    EXPECT_EQ(item.serviceName().rfind("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-", 0), 0u);
    ASSERT_TRUE(registeredWith(watcher, item));

    watcher.stop();
    // The loss has to be seen before the restart; otherwise a stale true from isRegistered could
    // count towards the check that follows.
    EXPECT_TRUE(MainLoop::runUntil([&] { return !item.isRegistered(); }, std::chrono::seconds(5)));
    watcher.start();
    EXPECT_TRUE(registeredWith(watcher, item)) << "a restarted watcher knows the item again";
}

TEST_F(StatusNotifierItemTest, WithoutAWatcherTheItemWaitsAndRegistersWhenOneAppears) {
    StatusNotifierItem item(server, appearance(), observer);
    // The condition never holds, so this simply turns the loop for the full 200 ms.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(item.isRegistered());
    // The item answers on the bus all the same.
    EXPECT_EQ(printed(itemProperty(item, "Title")), "(<'VEXA'>,)");

    WatcherStandIn watcher(bus.address());
    watcher.start();
    EXPECT_TRUE(registeredWith(watcher, item));
}

TEST_F(StatusNotifierItemTest, PropertiesPointHostsAtTheMenuAndChangesAreAnnounced) {
    StatusNotifierItem item(server, appearance(), observer);
    EXPECT_EQ(printed(itemProperty(item, "Menu")), "(<objectpath '/MenuBar'>,)");
    EXPECT_EQ(printed(itemProperty(item, "ItemIsMenu")), "(<true>,)");
    EXPECT_EQ(printed(itemProperty(item, "Category")), "(<'ApplicationStatus'>,)");
    EXPECT_EQ(printed(itemProperty(item, "Status")), "(<'Active'>,)");
    EXPECT_EQ(printed(itemProperty(item, "IconPixmap")), "(<[(1, 1, [byte 0xff, 0x0d, 0x71, 0x37])]>,)");
    EXPECT_EQ(printed(itemProperty(item, "ToolTip")), "(<('', @a(iiay) [], 'VEXA', '')>,)");

    std::vector<std::string> signals;
    // Neither sender nor signal name is filtered, so any signal of this interface on the item's
    // path is recorded, in order of arrival.
    const unsigned subscription = g_dbus_connection_signal_subscribe(
        client, nullptr, "org.kde.StatusNotifierItem", nullptr, StatusNotifierItem::objectPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*, gpointer data) {
            static_cast<std::vector<std::string>*>(data)->push_back(name);
        },
        &signals, nullptr);
    // A round trip to the daemon on the same connection: messages are handled in order, so once
    // this returns the subscription's match rule is in place and the signals below cannot slip
    // past it.
    g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);

    const std::vector<IconPixmap> green = {IconPixmap{1, 1, {0xff, 0x72, 0xec, 0x7a}}};
    // Each value is set twice, yet two signals are expected in total: setting an equal value must
    // stay silent.
    item.setIcon(green);
    item.setIcon(green);
    item.setToolTip("VEXA — connected");
    item.setToolTip("VEXA — connected");
    EXPECT_TRUE(MainLoop::runUntil([&] { return signals.size() == 2; }, std::chrono::seconds(5)));
    // Keeps listening after the second signal, so that a surplus one has time to arrive and fail
    // the comparison.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(signals, (std::vector<std::string>{"NewIcon", "NewToolTip"}));
    EXPECT_EQ(printed(itemProperty(item, "ToolTip")), "(<('', @a(iiay) [], 'VEXA — connected', '')>,)");
    // The callback holds a pointer to the local vector, so the subscription ends within the test
    // body.
    g_dbus_connection_signal_unsubscribe(client, subscription);

    MenuClient calls(client, item.serviceName(), StatusNotifierItem::objectPath);
    // Both methods must be answered, since call throws on an error reply, but the pair may count
    // as one activation only.
    g_variant_unref(calls.call("org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10)));
    g_variant_unref(calls.call("org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 10, 10)));
    EXPECT_EQ(observer.activations, 1);
}

TEST_F(StatusNotifierItemTest, AnItemGoneBeforeTheWatcherAnswersLeavesNothingBehind) {
    WatcherStandIn watcher(bus.address());
    watcher.start();
    {
        StatusNotifierItem item(server, appearance(), observer);
        // Turn the loop just long enough for the name and the registration call to leave.
        MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(5));
    }
    // The first item is gone by now; a late answer to a call it made is delivered while the loop
    // turns here.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    // A second item can take the same paths on the connection.
    StatusNotifierItem again(server, appearance(), observer);
    EXPECT_TRUE(MainLoop::runUntil([&] { return again.isRegistered(); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace vexa::platform::statusitem
