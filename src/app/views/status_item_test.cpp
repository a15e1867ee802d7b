/*
 * Tests the status icon at two levels: the pixels and tool tip text as the functions return them,
 * and what another party on a private session bus gets to see. The bus tests register a
 * GApplication on that bus, build the item and then the icon, and drive them with setConnected().
 * One reads the item's properties itself and records its signals; the other lets a separate Python
 * tray host do the reading and compares what it wrote to a file. Both set the bus address before
 * GTK starts and are skipped without a display.
 */
#include "app/views/status_item.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "guest/bundle_identity.h"
#include "base/testing/build_tree.h"
#include "platform/statusitem/testing/tray_host.h"

namespace vexa::app::views {
namespace {

// One pixel in the byte order of IconPixmap, with colours not multiplied by alpha.
struct Pixel {
    unsigned a, r, g, b;
    bool operator==(const Pixel&) const = default;
};

Pixel at(const platform::statusitem::IconPixmap& pixmap, int x, int y) {
    // Four bytes a pixel, row after row: (15, 15) at a width of 18 starts at byte (15 * 18 + 15) *
    // 4 = 1140. The position isn't checked, so it must lie inside the pixmap.
    const auto i = std::size_t(y * pixmap.width + x) * 4;
    return {pixmap.argb[i], pixmap.argb[i + 1], pixmap.argb[i + 2], pixmap.argb[i + 3]};
}

TEST(StatusIconLooks, ConnectedMarkCarriesAGreenDotInAClearRingInEveryLook) {
    struct Case {
        bool dark;
        Pixel dot;
    };
    // The dot is opaque in both looks; only its green differs with the panel.
    const Case cases[] = {{false, {255, 0x0D, 0x71, 0x37}}, {true, {255, 0x72, 0xEC, 0x7A}}};
    for (const auto& c : cases) {
        for (int side : {18, 36}) {
            const auto pixmap = statusIconPixmap(side, true, c.dark);
            ASSERT_EQ(pixmap.width, side);
            ASSERT_EQ(pixmap.argb.size(), std::size_t(side * side * 4));
            // Turns points into pixels. The centre falls in pixel 15 at side 18, and at side 36 in
            // pixel 31, cut down from 31.5.
            const double unit = side / 18.0;
            // The dot's centre (15.75, 15.75).
            EXPECT_EQ(at(pixmap, int(15.75 * unit), int(15.75 * unit)), c.dot) << side << " dark " << c.dark;
        }
        // Two pixels wide at double size, the ring (2.25 to 3.25 points from the dot's centre) is clear.
        const auto large = statusIconPixmap(36, true, c.dark);
        // At this size the ring lies 4.5 to 6.5 pixels from the centre at 31.5. The middle of
        // pixel (26, 31) is 5 away and that of (27, 27) about 5.7. All three pixels lie wholly
        // inside the ring, so no smoothed edge can give them any alpha.
        for (const auto& [x, y] : {std::pair{26, 31}, std::pair{31, 26}, std::pair{27, 27}})
            EXPECT_EQ(at(large, x, y).a, 0u) << x << "," << y;
    }
}

TEST(StatusIconLooks, IdleMarkIsPlainAndOnlyTheConnectedToolTipSaysSo) {
    for (const bool dark : {false, true}) {
        const auto pixmap = statusIconPixmap(18, false, dark);
        // Guards against an empty picture, in which each pixel would be skipped and the loop would
        // pass without checking anything.
        bool drawn = false;
        for (int y = 0; y < 18; ++y) {
            for (int x = 0; x < 18; ++x) {
                const Pixel p = at(pixmap, x, y);
                if (p.a == 0) continue;
                drawn = true;
                const unsigned plain = dark ? 255 : 0;
                // Alpha may take any value above zero, as the mark's edges are smoothed, but the
                // colour must be exact. This also checks the division by alpha: a half-transparent
                // white pixel has to come back as 255, not 128.
                EXPECT_EQ((Pixel{p.a, plain, plain, plain}), p) << x << "," << y;
            }
        }
        EXPECT_TRUE(drawn);
        EXPECT_EQ(at(pixmap, 15, 15).a, 0u) << "no status dot while idle";
    }
    EXPECT_EQ(statusToolTip(false), guest::appDisplayName());
    EXPECT_EQ(statusToolTip(true), guest::appDisplayName() + " \u2014 " + localized("connection.active"));
}

// The application's item on its own bus connection, as a host sees its icon.
TEST(StatusIconOnTheBus, RedrawsOnlyAChangedLookAndFollowsTheAppearance) {
    platform::statusitem::testing::PrivateSessionBus bus;
    // The application's connection is the one it registered on: this test's bus. It must be the session
    // bus before GTK starts, which may open the process's one session connection in the background (its
    // accessibility bridge asks the session bus for the accessibility bus).
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    if (!gtk_init_check()) GTEST_SKIP() << "needs a display";
    MainLoop::adoptCurrentThread();
    // Started before the item is made, so the item finds a watcher to register with.
    platform::statusitem::testing::WatcherStandIn watcher(bus.address());
    watcher.start();
    GDBusConnection* connection = bus.connect();
    const std::string id = "dev.quenmor.vexa.icon" + std::to_string(getpid());
    GApplication* application = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    // Has to come before makeBusStatusItem(), which takes the bus connection from the registered
    // application and would otherwise return the item without a button.
    ASSERT_TRUE(g_application_register(application, nullptr, nullptr));

    bool dark = false;
    Signal<> lookChanged;
    // The delegate is an empty weak pointer, so the item has to work without one. hasButton() then
    // tells the real item from the fallback.
    auto item = makeBusStatusItem(application, {}, UserDefaults::inMemory(), false);
    ASSERT_TRUE(item->hasButton());
    // `dark` is read through a reference at each redraw. Changing it has no effect by itself until
    // `lookChanged` is emitted or a new connection state is reported.
    auto icon = makeBusStatusIcon(*item, [&dark] { return dark; },
                                  [&lookChanged](std::function<void()> changed) {
                                      return lookChanged.connect([changed] { changed(); });
                                  });
    ASSERT_TRUE(icon);
    ASSERT_TRUE(platform::statusitem::testing::pollUntil([&] { return !watcher.registeredItems().empty(); }));
    const std::string service = watcher.registeredItems().back();

    std::vector<std::string> signals;
    // Records the names of the item's signals in order of arrival. The icon's first update() only
    // repeated the look the item started with, and the exact list checked below leaves no room for
    // a signal from it. Delivery needs the main loop to run, hence the waits further down.
    const unsigned subscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*, gpointer data) {
            // A lambda passed as a C callback can't capture, so the vector travels as user data
            // and must live until the subscription is removed.
            static_cast<std::vector<std::string>*>(data)->push_back(name);
        },
        &signals, nullptr);
    platform::statusitem::testing::MenuClient calls(connection, service, "/StatusNotifierItem");
    // Takes the value out of the variant it is wrapped in and returns it with a reference of its
    // own, so it outlives the reply. The caller must unref it.
    auto property = [&](const char* name) {
        GVariant* reply = calls.call("org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    };
    // Reads the first size on offer, which is 18 because the item adds its sizes in that order.
    // `data` points into `bytes`, so the pixels are copied into the vector before the references
    // are given back.
    auto firstPixmap = [&] {
        GVariant* value = property("IconPixmap");
        GVariant* first = g_variant_get_child_value(value, 0);
        gint32 width = 0, height = 0;
        GVariant* bytes = nullptr;
        g_variant_get(first, "(ii@ay)", &width, &height, &bytes);
        gsize size = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        platform::statusitem::IconPixmap pixmap{width, height, std::vector<std::uint8_t>(data, data + size)};
        g_variant_unref(bytes);
        g_variant_unref(first);
        g_variant_unref(value);
        return pixmap;
    };
    auto toolTip = [&] {
        GVariant* value = property("ToolTip");
        const gchar* title = nullptr;
        // The title is the third field of the tool tip. "&s" only borrows the text, so it is
        // copied before the value is released.
        g_variant_get_child(value, 2, "&s", &title);
        std::string text = title;
        g_variant_unref(value);
        return text;
    };
    EXPECT_EQ(firstPixmap(), statusIconPixmap(18, false, false));
    EXPECT_EQ(toolTip(), statusToolTip(false));

    icon->setConnected(true);
    // The repeated report must change nothing. Extra signals from it would show up in the exact
    // list compared further down.
    icon->setConnected(true);
    EXPECT_TRUE(MainLoop::runUntil([&] { return signals.size() >= 2; }, std::chrono::seconds(5)));
    const auto connected = firstPixmap();
    EXPECT_EQ(connected, statusIconPixmap(18, true, false));
    // The dot in the light look's green.
    EXPECT_EQ(at(connected, 15, 15), (Pixel{255, 0x0D, 0x71, 0x37}));
    EXPECT_EQ(toolTip(), guest::appDisplayName() + " \u2014 " + localized("connection.active"));

    // A change of the panel's look redraws the connected look in its dark colour; the tool tip stays.
    dark = true;
    // Only one more signal is expected: update() sets the tool tip again, but its text hasn't
    // changed.
    lookChanged.emit();
    EXPECT_TRUE(MainLoop::runUntil([&] { return signals.size() >= 3; }, std::chrono::seconds(5)));
    EXPECT_EQ(firstPixmap(), statusIconPixmap(18, true, true));
    icon->setConnected(true);
    // A time in which a fourth signal would arrive.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(signals, (std::vector<std::string>{"NewIcon", "NewToolTip", "NewIcon"}));

    // The last connection ends: the plain mark again, and the name alone.
    icon->setConnected(false);
    // Both the picture and the text change this time, which takes the count from three to five.
    EXPECT_TRUE(MainLoop::runUntil([&] { return signals.size() >= 5; }, std::chrono::seconds(5)));
    EXPECT_EQ(firstPixmap(), statusIconPixmap(18, false, true));
    EXPECT_EQ(toolTip(), guest::appDisplayName());

    // Ended while `signals` still exists, since the callback writes to it. The icon then goes
    // before the item it refers to.
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    icon.reset();
    item.reset();
    g_object_unref(application);
    g_object_unref(connection);
}

// A tray host of its own (tests/e2e/app/status_notifier_host.py, a separate process with its own D-Bus
// library) takes the item's registration and reads its properties at each change signal, as a tray
// does before drawing it.
class TrayHostProcess {
public:
    // Starts the host with the private bus as its session bus and the output file as its argument.
    // Both strings and the environment are ready before the fork, so the child only has to call
    // exec.
    TrayHostProcess(const std::string& busAddress, std::filesystem::path output) : output_(std::move(output)) {
        const std::string script = ::vexa::testing::sourceDir() + "/tests/e2e/app/status_notifier_host.py";
        // Made before the fork: a child of a threaded process (the bus's) that allocates can wait forever.
        gchar** environment = g_environ_setenv(g_get_environ(), "DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), TRUE);
        pid_ = fork();
        if (pid_ == 0) {
            execle("/usr/bin/python3", "python3", script.c_str(), output_.c_str(), static_cast<char*>(nullptr),
                   environment);
            // Reached only if exec failed. _exit() ends the child without running the exit
            // handlers and buffer flushes it inherited from the test process.
            _exit(127);
        }
        // Runs in the parent only; the child has its own copy of this memory.
        g_strfreev(environment);
    }
    ~TrayHostProcess() {
        // `pid_` stays at -1 when the fork fails. The check matters because kill() with -1 would
        // signal every process the user may signal, and with 0 the test's own process group.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Waits for the process to end, so it leaves no zombie behind.
        waitpid(pid_, nullptr, 0);
    }
    TrayHostProcess(const TrayHostProcess&) = delete;
    TrayHostProcess& operator=(const TrayHostProcess&) = delete;

    // What it read, one entry a registration or signal.
    std::vector<nlohmann::json> reads() const {
        // Reads the whole file again at each call, so the counts are totals since the start. A
        // file that doesn't exist yet gives an empty list. Parsing doesn't throw: a line that
        // isn't valid JSON becomes a discarded value.
        std::vector<nlohmann::json> all;
        std::ifstream in(output_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) all.push_back(nlohmann::json::parse(line, nullptr, false));
        return all;
    }

private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
};

// Asks the bus itself whether the name is taken. A failed call counts as not owned, so a caller
// that polls simply tries again.
bool hasOwner(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

// Each entry holds width, height and the bytes as hex. With no entry of this width the pixmap is
// empty, and with unreadable hex it has no bytes, which is why the test asserts the byte count of
// `idle` and `large` before it looks at their pixels.
platform::statusitem::IconPixmap pixmapOf(const nlohmann::json& read, int side) {
    for (const auto& p : read.value("pixmaps", nlohmann::json::array())) {
        if (p.at(0).get<int>() != side) continue;
        const auto argb = hexDecode(p.at(2).get<std::string>());
        return {p.at(0).get<int>(), p.at(1).get<int>(), argb.value_or(Bytes{})};
    }
    return {};
}

TEST(StatusIconOnTheBus, ATrayHostSeesTheIdleAndConnectedLooksAndNothingForAnEqualReport) {
    platform::statusitem::testing::PrivateSessionBus bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    if (!gtk_init_check()) GTEST_SKIP() << "needs a display";
    MainLoop::adoptCurrentThread();
    const auto folder = std::filesystem::temp_directory_path() / ("vexa-tray-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // Declared after `bus`, so the process is stopped before the bus it is connected to goes away.
    TrayHostProcess host(bus.address(), folder / "reads.jsonl");
    GDBusConnection* connection = bus.connect();
    // The wait is long because a Python process has to start and claim the watcher's name first.
    // Making the item only then lets the registration be the first thing read.
    ASSERT_TRUE(MainLoop::runUntil([&] { return hasOwner(connection, "org.kde.StatusNotifierWatcher"); },
                                   std::chrono::seconds(20)));
    const std::string id = "dev.quenmor.vexa.tray" + std::to_string(getpid());
    GApplication* application = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    ASSERT_TRUE(g_application_register(application, nullptr, nullptr));
    auto item = makeBusStatusItem(application, {}, UserDefaults::inMemory(), false);
    // Passes no look observer, so this test also covers an icon that is redrawn by setConnected()
    // alone.
    auto icon = makeBusStatusIcon(*item, [] { return false; }, nullptr);
    ASSERT_TRUE(icon);

    // Returns all reads so far, not just the new ones. When time runs out it returns what there
    // is, so the callers check the size themselves.
    const auto readsAfter = [&](std::size_t count) {
        MainLoop::runUntil([&] { return host.reads().size() >= count; }, std::chrono::seconds(20));
        return host.reads();
    };
    // Idle: the plain mark and the name alone.
    auto reads = readsAfter(1);
    ASSERT_GE(reads.size(), 1u);
    EXPECT_EQ(reads[0].value("event", ""), "registered") << reads[0].dump();
    EXPECT_EQ(reads[0].value("toolTip", ""), guest::appDisplayName());
    const auto idle = pixmapOf(reads[0], 18);
    ASSERT_EQ(idle.argb.size(), 18u * 18u * 4u);
    EXPECT_EQ(at(idle, 15, 15).a, 0u) << "no dot while idle";

    // Connected: a new icon and a new tool tip, each read by the host; the last read has both.
    icon->setConnected(true);
    reads = readsAfter(3);
    // Exactly three: the registration and one read for each of the two signals. A further read
    // would mean a needless signal.
    ASSERT_EQ(reads.size(), 3u);
    std::vector<std::string> events;
    for (std::size_t i = 1; i < reads.size(); ++i) events.push_back(reads[i].value("event", ""));
    // Sorted because the order of the two signals doesn't matter here.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"NewIcon", "NewToolTip"}));
    // Refers into `reads`, so it is valid only until `reads` is assigned again below.
    const auto& connected = reads.back();
    EXPECT_EQ(connected.value("toolTip", ""), guest::appDisplayName() + " \u2014 " + localized("connection.active"));
    EXPECT_EQ(at(pixmapOf(connected, 18), 15, 15), (Pixel{255, 0x0D, 0x71, 0x37})) << "the green dot";
    const auto large = pixmapOf(connected, 36);
    ASSERT_EQ(large.argb.size(), 36u * 36u * 4u);
    // The same dot at double size: its centre at 31.5 lies in pixel 31.
    EXPECT_EQ(at(large, 31, 31), (Pixel{255, 0x0D, 0x71, 0x37}));
    for (const auto& [x, y] : {std::pair{26, 31}, std::pair{31, 26}, std::pair{27, 27}})
        EXPECT_EQ(at(large, x, y).a, 0u) << "the ring is clear at " << x << "," << y;

    // The same report again: the host is told nothing.
    icon->setConnected(true);
    // A time in which the host would read again.
    MainLoop::runUntil([] { return false; }, std::chrono::milliseconds(700));
    EXPECT_EQ(host.reads().size(), 3u);

    // Disconnected: idle again.
    icon->setConnected(false);
    // Three reads from before, plus one for the icon and one for the tool tip. The last read comes
    // after both changes, so it must show the plain name and no dot.
    reads = readsAfter(5);
    ASSERT_EQ(reads.size(), 5u);
    EXPECT_EQ(reads.back().value("toolTip", ""), guest::appDisplayName());
    EXPECT_EQ(at(pixmapOf(reads.back(), 18), 15, 15).a, 0u);

    // The icon refers to the item, so it is released first.
    icon.reset();
    item.reset();
    g_object_unref(application);
    g_object_unref(connection);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vexa::app::views
