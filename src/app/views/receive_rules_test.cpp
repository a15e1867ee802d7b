// The permissions page's rules without a display: the table's shape by width, the search, subtitles and
// names that tell devices apart, the status line, the manage menu, the one expanded row, the error line
// and the rename.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "app/views/receive_banner.h"
#include "app/views/receive_rules.h"
#include "base/main_loop.h"
#include "base/strings.h"

namespace vexa::app::views {
namespace {

using Stage = session::ConnectionProgress::Stage;
using Kind = ReceiveMenuEntry::Kind;

TEST(ReceiveTableLayout, TakesItsPaddingColumnsAndWidthsFromThePageWidth) {
    struct Case {
        double width;
        double side, inner;
        int columns;
        bool wide;
        double column;
    };
    const Case cases[] = {
        {560, 26, 476, 2, false, 196},     // 238 a column, clamped
        {559, 16, 495, 2, false, 196},
        {856, 26, 772, 4, true, 154},      // the wide table: (772 − 156) / 4
        {855, 26, 771, 4, false, 192.75},  // four columns still, without titles
        {200, 16, 136, 1, false, 146},     // a negative or tiny inner width gives one column of the minimum
        {40, 16, -24, 1, false, 146},
    };
    for (const auto& c : cases) {
        const auto layout = receiveTableLayout(c.width);
        EXPECT_EQ(layout.sidePadding, c.side) << c.width;
        EXPECT_EQ(layout.innerWidth, c.inner) << c.width;
        EXPECT_EQ(layout.columnCount, c.columns) << c.width;
        EXPECT_EQ(layout.isWide, c.wide) << c.width;
        EXPECT_DOUBLE_EQ(layout.columnWidth, c.column) << c.width;
    }
}

TEST(ReceiveSearch, FindsDevicesByNamePersonOrFingerprintIgnoringCaseAndAccents) {
    const std::string id = "3f9a21c07be44d10a1b2c3d4e5f60718";
    struct Case {
        std::string search;
        bool found;
    };
    const Case cases[] = {
        {"", true},     {"   \n ", true},  // blanks keep every row
        {"zoe", true},                     // "Zoë" in the device name, accents and case ignored
        {"STUDIO", true},                  // the person's name
        {"c07be4", true},                  // part of the fingerprint
        {"  c07be4\t", true},              // trimmed first
        {"attic", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(receiveDeviceMatches("Zoë's Laptop", "Studio Team", id, c.search), c.found) << '"' << c.search << '"';

    // A guest whose peer sent no name is found by its number's text.
    const auto unnamed = receivedGuestName(3, std::nullopt);
    EXPECT_EQ(unnamed, localizedFormat("guest.number", {"3"}));
    EXPECT_TRUE(receiveGuestMatches(unnamed, localizedFormat("guest.number", {"3"})));
    EXPECT_FALSE(receiveGuestMatches(unnamed, localizedFormat("guest.number", {"4"})));
    EXPECT_EQ(receivedGuestName(3, std::string("Kitchen")), "Kitchen");
    EXPECT_TRUE(receiveGuestMatches("Kitchen", "KITCH"));
}

TEST(ReceiveSearch, FlagsEveryDeviceThatSharesItsNameWithAnotherIdOverTheWholeList) {
    auto device = [](std::string id, std::string name) {
        dashboard::PermissionDevice d;
        d.device.id = std::move(id);
        d.name = std::move(name);
        return d;
    };
    // "Zoë" written with one scalar and with "e" and a combining diaeresis is the same name.
    const std::vector<dashboard::PermissionDevice> devices = {device("a1", "Laptop"), device("b2", "Laptop"),
                                                              device("c3", "Phone"), device("d4", "Zo\u00eb"),
                                                              device("e5", "Zoe\u0308")};
    EXPECT_EQ(duplicateNamedDevices(devices), (std::set<std::string>{"a1", "b2", "d4", "e5"}));
    // The flag is worked out over the full list, so a search that hides one twin keeps it on the other.
    EXPECT_FALSE(receiveDeviceMatches("Laptop", "Laptop", "a1", "b2"));
    EXPECT_TRUE(duplicateNamedDevices(devices).contains("b2"));
}

TEST(ReceiveSubtitle, NamesThePersonAndTheIdPrefixOnlyAsFarAsTheyTellDevicesApart) {
    const std::string id = "0123456789abcdef";
    const auto generated = localizedFormat("device.generated.name", {"01234567"});
    struct Case {
        std::string person, device;
        bool duplicate;
        std::optional<std::string> subtitle;
    };
    const Case cases[] = {
        {"Laptop", "Laptop", false, std::nullopt},           // the person is named after the device
        {"Laptop", "Laptop", true, "01234567"},              // ... unless another device has its name
        {generated, generated, true, std::nullopt},          // nothing tells the three apart: no subtitle
        {generated, "Laptop", true, "01234567"},             // the person carries the generated name
        {"Ana", generated, false, "Ana"},                    // a device without a name of its own
        {"Ana", "Laptop", false, "Ana · 01234567"},          // a device of a named person
        {"Zo\u00eb", "Zoe\u0308", false, std::nullopt},      // names equal as people read them
    };
    for (const auto& c : cases)
        EXPECT_EQ(receiveSubtitle(c.person, c.device, id, c.duplicate), c.subtitle) << c.person << " / " << c.device;
    EXPECT_EQ(idPrefix("abcde"), "abcde");
    EXPECT_EQ(idPrefix(std::string(64, 'f')), "ffffffff");
}

TEST(ReceiveStatus, AFailureComesFirstThenTheDirectionsThenTheSetUp) {
    struct Case {
        bool failed, incoming, outgoing;
        std::optional<Stage> stage;
        ReceiveStatus status;
    };
    const Case cases[] = {
        {true, true, true, std::nullopt, {ReceiveDot::failed, "connection.failed.status"}},
        {false, true, true, std::nullopt, {ReceiveDot::connected, "connection.bidirectional"}},
        {false, true, false, std::nullopt, {ReceiveDot::connected, "connection.incoming.mac.title"}},
        {false, false, true, Stage::gathering, {ReceiveDot::connected, "connection.outgoing.mac.title"}},
        {false, false, false, std::nullopt, {ReceiveDot::idle, "connection.state.disconnected"}},
        {false, false, false, Stage::gathering, {ReceiveDot::idle, "connection.state.connecting"}},
    };
    for (const auto& c : cases) EXPECT_EQ(receiveStatus(c.failed, c.incoming, c.outgoing, c.stage), c.status) << c.status.key;

    using settings::ConnectionRoute;
    using session::Phase;
    EXPECT_EQ(receiveSetUpStage(ConnectionRoute::lan, Phase::preparingAnswer), Stage::gathering);
    EXPECT_EQ(receiveSetUpStage(ConnectionRoute::hotspot, Phase::connecting), Stage::connecting);
    EXPECT_EQ(receiveSetUpStage(ConnectionRoute::lan, Phase::connected), std::nullopt);
    // Push and cloud sessions show no set-up until they connect.
    EXPECT_EQ(receiveSetUpStage(ConnectionRoute::apns, Phase::preparingAnswer), std::nullopt);
    EXPECT_EQ(receiveSetUpStage(ConnectionRoute::icloud, Phase::connecting), std::nullopt);
    EXPECT_EQ(receiveSetUpStage(std::nullopt, Phase::connecting), std::nullopt);
}

std::vector<Kind> kinds(const std::vector<ReceiveMenuEntry>& entries) {
    std::vector<Kind> out;
    for (const auto& e : entries) out.push_back(e.kind);
    return out;
}

TEST(ReceiveMenu, OffersOnlyTheEntriesThatApplyToThePersonAndTheConnections) {
    notifications::TerminalPerson ana, ben;
    ana.customName = "Ana";
    ben.customName = "Ben";
    ana.devices.resize(1);
    ben.devices.resize(2);

    // One person, one device, nothing live: rename, the divider, unpair.
    EXPECT_EQ(kinds(receiveMenuEntries(ana, {ana}, false, false)),
              (std::vector<Kind>{Kind::rename, Kind::divider, Kind::unpair}));
    // Two people: the other one to assign to; two devices: split off.
    const auto entries = receiveMenuEntries(ben, {ana, ben}, false, false);
    EXPECT_EQ(kinds(entries), (std::vector<Kind>{Kind::rename, Kind::assign, Kind::separate, Kind::divider, Kind::unpair}));
    EXPECT_EQ(entries[1].title, "Ana");
    EXPECT_EQ(entries[1].target, ana.id);

    // Incoming only: one details entry titled as the connection's.
    const auto incoming = receiveMenuEntries(ana, {ana}, true, false);
    EXPECT_EQ(kinds(incoming), (std::vector<Kind>{Kind::rename, Kind::incomingDetails, Kind::divider,
                                                   Kind::forceDisconnect, Kind::unpair}));
    EXPECT_EQ(incoming[1].title, localized("connection.info"));
    // Both ways: incoming first, each titled by its direction.
    const auto both = receiveMenuEntries(ana, {ana}, true, true);
    EXPECT_EQ(both[1].title, localized("connection.details.incoming"));
    EXPECT_EQ(both[2].title, localized("connection.details.outgoing"));
    EXPECT_EQ(receiveMenuEntries(ana, {ana}, false, true)[1].title, localized("connection.info"));
}

TEST(ReceiveExpansion, KeepsAnExistingRowAndOtherwiseExpandsTheOnlyDevice) {
    using Ids = std::vector<std::string>;
    struct Case {
        std::optional<std::string> expanded;
        Ids pageIDs, devices;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {std::nullopt, {"a"}, {"a"}, "a"},
        {std::nullopt, {"a", "guest-in-1", "guest-in-2"}, {"a"}, "a"},  // guests do not count
        {std::nullopt, {"a", "b"}, {"a", "b"}, std::nullopt},
        {"guest-in-1", {"a", "b", "guest-in-1"}, {"a", "b"}, "guest-in-1"},
        {"b", {"a"}, {"a"}, "a"},                       // the expanded one went, the only one left expands
        {"b", {"a", "c"}, {"a", "c"}, std::nullopt},
        {std::nullopt, {"guest-in-1"}, {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(expandedAfterChange(c.expanded, c.pageIDs, c.devices), c.result);
}

TEST(ReceiveErrorLine, ShowsTheIdentityErrorWithItsReloadBeforeTheModelsError) {
    EXPECT_EQ(receiveErrorLine(std::string("keys"), std::string("model")), (ReceiveErrorLine{"keys", true}));
    EXPECT_EQ(receiveErrorLine(std::nullopt, std::string("model")), (ReceiveErrorLine{"model", false}));
    EXPECT_EQ(receiveErrorLine(std::nullopt, std::nullopt), std::nullopt);
}

TEST(ReceiveRename, SavesTheCleanedNameOnTheSamePersonOnly) {
    notifications::TerminalPerson ana, ben;
    ana.customName = "Ana";
    notifications::TerminalPeople people = {ana, ben};
    EXPECT_TRUE(renamePerson(people, ben.id, std::string(200, 'x')));
    EXPECT_EQ(people[1].customName, std::string(128, 'x'));
    EXPECT_EQ(people[0].customName, "Ana");
    EXPECT_FALSE(renamePerson(people, ana.id, "  \n \t ")) << "only spaces and line breaks clean to nothing";
    EXPECT_EQ(people[0].customName, "Ana");
    // A person another change removed meanwhile: nothing changes.
    const auto before = people;
    EXPECT_FALSE(renamePerson(people, Uuid::random(), "Cleo"));
    EXPECT_EQ(people, before);
}

bool hasNotificationServer() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

std::optional<bool> alertsDisabledNow() {
    std::optional<bool> answer;
    readAlertsDisabled([&](bool disabled) { answer = disabled; });
    EXPECT_FALSE(answer) << "answered on a later turn";
    MainLoop::runUntil([&] { return answer.has_value(); }, std::chrono::seconds(5));
    return answer;
}

// The banner's question: alerts are off without a notification server on the session bus.
TEST(ReceiveBanner, AlertsAreOffWithoutANotificationServerAndOnWithOne) {
    MainLoop::adoptCurrentThread();
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    if (hasNotificationServer()) GTEST_SKIP() << "the session bus already has a notification server";
    if (gnomeShowsBanners() == false) GTEST_SKIP() << "GNOME's banners are off here";
    EXPECT_EQ(alertsDisabledNow(), true);

    const gchar* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", nullptr};
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                              &pid, nullptr));
    MainLoop::runUntil([] { return hasNotificationServer(); }, std::chrono::seconds(10));
    EXPECT_EQ(alertsDisabledNow(), false);
    ::kill(pid, SIGTERM);
    g_spawn_close_pid(pid);
}

}  // namespace
}  // namespace vexa::app::views
