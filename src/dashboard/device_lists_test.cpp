// The device lists' rules without a display: blockers, states, the outgoing order, the paired list's
// search and widths, the list header, the badge's texts and the connected peer page's tiles.
#include "dashboard/device_lists.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "dashboard/mac_connections.h"

namespace vexa::dashboard {
namespace {

using State = OutgoingDeviceState;
using workspace::MacDestination;

TEST(RegistrationBlockers, PushOffWinsOverABusyModel) {
    struct Case {
        bool push, free;
        std::optional<MacRegistrationBlocker> blocker;
    };
    const Case cases[] = {{true, true, std::nullopt},
                          {true, false, MacRegistrationBlocker::busy},
                          {false, true, MacRegistrationBlocker::pushOff},
                          {false, false, MacRegistrationBlocker::pushOff}};
    for (const auto& c : cases) EXPECT_EQ(registrationBlocker(c.push, c.free), c.blocker) << c.push << c.free;
    EXPECT_NE(localized(registrationBlockerKey(MacRegistrationBlocker::pushOff)),
              localized(registrationBlockerKey(MacRegistrationBlocker::busy)));
}

TEST(DeviceStates, AReadyComputerWithAScheduledStartOrABusyPushIsWorking) {
    struct Case {
        State base;
        bool scheduled, pushBusy;
        State shown;
    };
    const Case cases[] = {
        {State::ready, false, false, State::ready},         {State::ready, true, false, State::working},
        {State::ready, false, true, State::working},        {State::connected, true, true, State::connected},
        {State::unregistered, true, false, State::unregistered}, {State::working, false, false, State::working},
    };
    for (const auto& c : cases)
        EXPECT_EQ(effectiveDeviceState(c.base, c.scheduled, c.pushBusy), c.shown) << int(c.base) << c.scheduled;
    EXPECT_EQ(presentation(State::working).labelKey, "connection.state.connecting");
    EXPECT_EQ(presentation(State::working).fillOpacity, 0.12);
    EXPECT_EQ(presentation(State::connected).textColour, "accent");
    EXPECT_EQ(presentation(State::unregistered).labelKey, "connection.state.unregistered");
}

TEST(OutgoingDeviceList, ComputersAndGuestsSortByStateAndKeepTheirOrderWithin) {
    auto mac = [](const char* id, State state) {
        return OutgoingDevice{MacDestination::device(id), id, "laptopcomputer", state, "mac.connect.device"};
    };
    const Uuid g = Uuid::random();
    const auto rows = orderOutgoingDevices(
        {mac("B", State::connected), mac("A", State::ready), mac("D", State::working), mac("C", State::unregistered)},
        {joinedGuestRow(g, "code", "G")});
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "G", "D", "A", "C"}));
    EXPECT_EQ(rows[1].id, MacDestination::guest(g));

    struct Method {
        const char* method;
        const char* symbol;
        const char* identifier;
    };
    const Method methods[] = {{"qr", "qrcode", "guest.connected"},
                              {"code", "ticket", "guest.code.connected"},
                              {"manual", "doc.on.doc", "manual.guest.connected"}};
    for (const auto& m : methods) {
        const auto row = joinedGuestRow(g, m.method, "G");
        EXPECT_EQ(row.symbol, m.symbol) << m.method;
        EXPECT_EQ(row.accessibilityID, m.identifier) << m.method;
        EXPECT_EQ(row.state, State::connected);
    }
    EXPECT_EQ(refreshBlockerKey(true), std::nullopt);
    EXPECT_EQ(refreshBlockerKey(false), "device.refresh.blocked.icloud.off");
}

TEST(PairedDeviceList, OnlyRegisteredPeersAreListedAndTheSearchIgnoresCaseAndAccents) {
    using Target = routes::OutgoingConnections::Target;
    const Uuid studio = Uuid::random(), cafe = Uuid::random();
    const std::vector<Target> macs = {{"AB12CD34EF", "Studio", true, false},
                                      {"9911FF", "Unregistered", true, false},
                                      {"77EE55", "Caf\u00e9 M\u00e4c", true, false}};
    const auto peers = pairedPeers(macs, [&](const std::string& id) -> std::optional<Uuid> {
        if (id == "AB12CD34EF") return studio;
        if (id == "77EE55") return cafe;
        return std::nullopt;
    });
    ASSERT_EQ(peers, (std::vector<PairedPeer>{{"AB12CD34EF", studio, "Studio"}, {"77EE55", cafe, "Caf\u00e9 M\u00e4c"}}));
    EXPECT_TRUE(pairedPeers(macs, nullptr).empty()) << "no identity: nobody";

    struct Case {
        const char* search;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"", {"AB12CD34EF", "77EE55"}},
        {"   \n", {"AB12CD34EF", "77EE55"}},
        {"cd34", {"AB12CD34EF"}},  // part of a fingerprint
        {"  stud ", {"AB12CD34EF"}},
        {"cafe mac", {"77EE55"}},  // no accents typed
        {"CAF\u00c9", {"77EE55"}},
        {"laptop", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        for (const auto& p : shownPeers(peers, c.search)) ids.push_back(p.id);
        EXPECT_EQ(ids, c.shown) << "search '" << c.search << "'";
    }
}

TEST(PairedDeviceList, WidthsDecideColumnsAndPadding) {
    struct Case {
        double width;
        PairedListLayout layout;
    };
    const Case cases[] = {{489, {false, 16}}, {490, {true, 16}}, {559, {true, 16}}, {560, {true, 26}}};
    for (const auto& c : cases) EXPECT_EQ(pairedListLayout(c.width), c.layout) << c.width;
}

TEST(DeviceListHeader, SearchFieldCountAndClearButton) {
    struct Case {
        int total, matching;
        double width;
        const char* search;
        bool showsSearch, wide;
        double searchWidth;
        std::string count;
        bool clear;
    };
    const Case cases[] = {
        {0, 0, 600, "", false, true, 180, localizedFormat("device.count", {"0"}), false},
        {0, 0, 600, "x", true, true, 180, localizedFormat("device.count.limit", {"0", "0"}), true},
        {3, 3, 540, "  ", true, true, 162, localizedFormat("device.count", {"3"}), true},
        {3, 1, 700, "st", true, true, 190, localizedFormat("device.count.limit", {"1", "3"}), true},
        {3, 3, 539, "", true, false, 161.7, localizedFormat("device.count", {"3"}), false},
        {1, 1, 600, "", true, true, 180, "1 device", false},
        {2, 2, 600, "", true, true, 180, "2 devices", false},
    };
    for (const auto& c : cases) {
        const auto h = deviceListHeader(c.total, c.matching, c.width, c.search);
        EXPECT_EQ(h.showsSearch, c.showsSearch) << c.total << " '" << c.search << "'";
        EXPECT_EQ(h.wide, c.wide) << c.width;
        EXPECT_DOUBLE_EQ(h.searchWidth, c.searchWidth) << c.width;
        EXPECT_EQ(h.countText, c.count) << c.total << " '" << c.search << "'";
        EXPECT_EQ(h.showsClear, c.clear) << c.search;
    }
}

TEST(ConnectedDeviceBadge, TextsSymbolsDurationsAndScrollHeights) {
    using namespace std::chrono_literals;
    struct Duration_ {
        Duration elapsed;
        const char* text;
    };
    const Duration_ durations[] = {{3725s, "1:02:05"}, {-5s, "0:00:00"}, {59s, "0:00:59"}, {36000s, "10:00:00"},
                                   {3725s + 900ms, "1:02:05"}};
    for (const auto& d : durations) EXPECT_EQ(durationText(d.elapsed), d.text);

    EXPECT_EQ(badgeLabel({}), std::nullopt);
    const auto one = badgeLabel({{"Studio", "laptopcomputer"}});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->text, "Studio");
    EXPECT_EQ(one->symbol, "laptopcomputer");
    const auto two = badgeLabel({{"Studio", "laptopcomputer"}, {"Guest 1", "person"}});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->text, localizedFormat("device.connected.count", {"2"}));
    EXPECT_EQ(two->symbol, "rectangle.connected.to.line.below");

    EXPECT_EQ(badgeScrollHeight(1), std::nullopt);
    EXPECT_EQ(badgeScrollHeight(2), 280.0);
    EXPECT_EQ(badgeScrollHeight(3), 372.0);
}

TEST(ConnectTab, CardsFollowTheRoutesAndContinueTheFirstUnfinishedSession) {
    auto methods = [](const std::vector<ConnectCard>& cards) {
        std::vector<std::string> ids;
        for (const auto& c : cards) ids.push_back(c.accessibilityID);
        return ids;
    };
    EXPECT_TRUE(connectCards(false, true, {}).empty());
    EXPECT_EQ(methods(connectCards(true, false, {})), (std::vector<std::string>{"offer.create"}));
    EXPECT_EQ(methods(connectCards(true, true, {})),
              (std::vector<std::string>{"offer.qr.create", "guest.code.join", "offer.create"}));

    const Uuid done = Uuid::random(), first = Uuid::random(), second = Uuid::random(), manual = Uuid::random();
    const Date deadline = Date(std::chrono::seconds(1'900'000'000));
    const auto cards = connectCards(true, true,
                                    {{done, "code", true, deadline},
                                     {first, "code", false, deadline},
                                     {second, "code", false, std::nullopt},
                                     {manual, "manual", false, std::nullopt}});
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_FALSE(cards[0].continues);
    EXPECT_TRUE(cards[1].continues);
    EXPECT_EQ(cards[1].existing, first);
    EXPECT_EQ(cards[1].expiresAt, deadline);
    EXPECT_EQ(cards[1].countdownID, "guest.code.remaining");
    EXPECT_TRUE(cards[2].continues) << "continued without a countdown";
    EXPECT_EQ(cards[2].expiresAt, std::nullopt);
}

TEST(PeerTools, TilesHintsAndTheTerminalTilesRoom) {
    PeerToolFacts all;
    all.remoteTerminalAllowed = all.screenAvailable = all.browserAllowed = true;
    all.filesOff = false;
    all.sharedFolders = {"Projects"};
    all.hasShellCapacity = all.connectedToPeer = all.terminalChannelReady = true;
    auto kinds = [](const std::vector<PeerTile>& tiles) {
        std::vector<std::string> ids;
        for (const auto& t : tiles) ids.push_back(t.accessibilityID + (t.enabled ? "" : " (off)"));
        return ids;
    };
    EXPECT_EQ(kinds(peerTiles(all)),
              (std::vector<std::string>{"peer.terminal.open", "peer.screen.open", "peer.files.open", "peer.browser.open"}));
    EXPECT_EQ(peerTiles(all)[2].subtitle, "Projects");
    EXPECT_EQ(peerHint(all), PeerHint::none);

    struct Case {
        const char* name;
        std::function<void(PeerToolFacts&)> change;
        std::vector<std::string> tiles;
        PeerHint hint;
    };
    const std::vector<Case> cases = {
        {"20 shells open, no group: disabled, hinted",
         [](auto& f) { f.hasShellCapacity = false; },
         {"peer.terminal.open (off)", "peer.screen.open", "peer.files.open", "peer.browser.open"},
         PeerHint::shellLimit},
        {"full but the peer has a group",
         [](auto& f) {
             f.hasShellCapacity = false;
             f.peerHasGroup = true;
         },
         {"peer.terminal.open", "peer.screen.open", "peer.files.open", "peer.browser.open"},
         PeerHint::none},
        {"channel not ready", [](auto& f) { f.terminalChannelReady = false; },
         {"peer.terminal.open (off)", "peer.screen.open", "peer.files.open", "peer.browser.open"}, PeerHint::none},
        {"nothing granted",
         [](auto& f) {
             f.remoteTerminalAllowed = f.screenAvailable = f.browserAllowed = false;
             f.filesOff = true;
         },
         {},
         PeerHint::permissionPending},
    };
    for (const auto& c : cases) {
        auto facts = all;
        c.change(facts);
        EXPECT_EQ(kinds(peerTiles(facts)), c.tiles) << c.name;
        EXPECT_EQ(peerHint(facts), c.hint) << c.name;
    }

    struct Folders {
        std::vector<std::string> folders;
        std::string subtitle;
    };
    const Folders folders[] = {{{}, ""}, {{"Projects"}, "Projects"}, {{"A", "B"}, localized("files.folder.shared")}};
    for (const auto& f : folders) {
        auto facts = all;
        facts.sharedFolders = f.folders;
        EXPECT_EQ(peerTiles(facts)[2].subtitle, f.subtitle) << f.folders.size();
    }

    std::vector<std::pair<std::string, std::string>> seven;
    for (int i = 1; i <= 7; ++i) seven.push_back({std::to_string(i), "zsh"});
    EXPECT_EQ(terminalPreviewLines(seven), (std::vector<std::string>{"1  zsh", "2  zsh", "3  zsh", "4  zsh"}));
}

TEST(PeerTools, RetryIsOfferedOnlyAfterAFailureWithNothingUnderWay) {
    const RetryFacts failed{true, true, false, true, false, false};
    EXPECT_TRUE(canRetryNow(failed));
    struct Case {
        const char* name;
        std::function<void(RetryFacts&)> change;
    };
    const std::vector<Case> blocked = {
        {"no retry action", [](auto& f) { f.hasRetry = false; }}, {"no error", [](auto& f) { f.hasError = false; }},
        {"a start is scheduled", [](auto& f) { f.starting = true; }},
        {"still connecting", [](auto& f) { f.idleOrEnded = false; }},
        {"cloud busy", [](auto& f) { f.cloudBusy = true; }}, {"push busy", [](auto& f) { f.pushBusy = true; }},
    };
    for (const auto& c : blocked) {
        auto facts = failed;
        c.change(facts);
        EXPECT_FALSE(canRetryNow(facts)) << c.name;
    }
}

TEST(PermissionDevices, NamesSortByNumberThenById) {
    auto device = [](std::string id, std::string name) {
        PermissionDevice d;
        d.device.id = std::move(id);
        d.name = std::move(name);
        return d;
    };
    std::vector<PermissionDevice> devices = {device("3", "Mac 10"), device("2", "Mac 2"), device("9", "Desk"),
                                             device("1", "Desk")};
    sortPermissionDevices(devices);
    std::vector<std::string> order;
    for (const auto& d : devices) order.push_back(d.name + "/" + d.id());
    EXPECT_EQ(order, (std::vector<std::string>{"Desk/1", "Desk/9", "Mac 2/2", "Mac 10/3"}));
}

}  // namespace
}  // namespace vexa::dashboard
