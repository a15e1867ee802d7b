// The connection status views under Xvfb in both looks: the glyph, the progress card in every stage of
// every method, the details page in each state of its figures, the status sections and the latency
// label, sampling on the test clock, and the motion of the signal map.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "base/strings.h"
#include "dashboard/connection_texts.h"
#include "dashboard/traffic_texts.h"
#include "dashboard/views/details_view.h"
#include "dashboard/views/progress_diagram.h"
#include "dashboard/views/status_sections.h"
#include "dashboard/views/testing/status_fixture.h"
#include "ui/testing/text_styles.h"

namespace vexa::dashboard::views {
namespace {

using namespace std::chrono_literals;
using testing::findNamed;
using testing::shownText;
using testing::StatusViewsTest;
using Stats = transport::ConnectionStatistics;
using Candidate = Stats::Candidate;
using Counter = Stats::Counter;
using Stage = ConnectionStage;
using Method = session::OutgoingSignalingMethod;

// In the same order as the names in stageName, so the pictures saved from this list carry the
// right stage.
constexpr Stage allStages[] = {Stage::discovering,      Stage::preparing,      Stage::gathering,  Stage::sendingOffer,
                               Stage::waitingForAnswer, Stage::receivedAnswer, Stage::connecting, Stage::connected};

// Used for picture file names. The enum value is the index into the array, so the names must
// follow the enum's order, and a new stage needs its name at the matching place; one past the end
// would read outside the array.
const char* stageName(Stage stage) {
    static const char* names[] = {"discovering",      "preparing",      "gathering",  "sendingOffer",
                                  "waitingForAnswer", "receivedAnswer", "connecting", "connected"};
    return names[static_cast<int>(stage)];
}

Candidate candidate(const char* type, const char* protocol, std::optional<std::string> address,
                    std::optional<std::uint16_t> port) {
    Candidate c;
    c.candidateType = type;
    c.protocolName = protocol;
    c.address = std::move(address);
    c.port = port;
    return c;
}

// Takes the sample by value and adds the figures that both kinds of path share, leaving
// candidates, route and fingerprints as the caller set them. The round trip of 0.0042 seconds is
// what later appears as "4.2 ms".
Stats figures(Stats s) {
    s.connectionState = "connected";
    s.iceState = "connected";
    s.iceRole = "controlling";
    s.dtlsState = "connected";
    s.dtlsRole = "client";
    s.sctpState = "connected";
    s.roundTripTimeSeconds = 0.0042;
    s.sent = Counter{"s", Counter::Scope::transport, 1'500'000, 2000};
    s.received = Counter{"r", Counter::Scope::transport, 320'000, 2000};
    s.sendBitsPerSecond = 2'400'000;
    s.receiveBitsPerSecond = 96'000;
    return s;
}

Stats lanSample() {
    Stats s;
    s.localCandidate = candidate("host", "udp", "192.168.1.4", 51000);
    s.remoteCandidate = candidate("host", "udp", "192.168.1.9", 52000);
    // An explicit subnet route marks the path as local. Tests that start from this sample but want
    // another path must reset it, or it would still count as the local network.
    s.subnetRoute = Stats::DiagramRoute::localNetwork;
    return figures(s);
}

Stats internetSample() {
    Stats s;
    // Both ends are server-reflexive candidates with public addresses and no subnet route, which
    // the page names as an internet path.
    s.localCandidate = candidate("srflx", "udp", "81.2.69.142", 51000);
    s.remoteCandidate = candidate("srflx", "udp", "81.2.69.160", 52000);
    s.localFingerprint = "sha-256 AB:CD:EF:01:23:45:67:89";
    s.remoteFingerprint = "sha-256 98:76:54:32:10:FE:DC:BA";
    s.availableOutgoingBitsPerSecond = 12'000'000;
    return figures(s);
}

// Supplies the inputs of a details page whose connection state and peer name the test can change
// while the page is open. Both are published members of the fixture, and the closures reach them
// through `this`, so the inputs must not outlive the test.
class StatusViews : public StatusViewsTest {
protected:
    ConnectionDetailsView::Inputs detailsInputs(std::shared_ptr<ConnectionMetrics> m, bool keys = true) {
        ConnectionDetailsView::Inputs in;
        in.metrics = std::move(m);
        in.connected = [this](std::function<void(bool)> deliver) {
            // The current value is delivered on subscribing, so a page opened on a connection that
            // is already over learns it immediately. It starts as true here.
            return connected.observeInitial([deliver](const bool& value) { deliver(value); });
        };
        // 3725 seconds are 1 hour, 2 minutes and 5 seconds, hence the "1:02:05" expected in the
        // chips.
        in.startedAt = clock->now() - 3725s;
        in.peerName = "Studio";
        in.peerNameUpdates = [this](std::function<void(const std::optional<std::string>&)> deliver) {
            return liveName.observeInitial(deliver);
        };
        in.connectionKind = localized("pairing.device.registered.label");
        in.direction = registeredDirection(true);
        in.signaling = "sealed";
        // Passing false leaves both key sets empty, for the test of a page without keys.
        if (keys) {
            in.localKeys = protocol::ConnectionPublicKeys{
                "0123456789ABCDEF0123456789ABCDEF",
                "c2lnbmluZy1rZXktb2YtdGhpcy1tYWMtMzItYnl0ZXM=", "YWdyZWVtZW50LWtleS1vZi10aGlzLW1hYy0zMmJ5dGU="};
            in.peerKeys = protocol::ConnectionPublicKeys{
                "FEDCBA9876543210FEDCBA9876543210",
                "cGVlci1zaWduaW5nLWtleS0zMi1ieXRlcy1sb25nLi4=", "cGVlci1hZ3JlZW1lbnQta2V5LTMyLWJ5dGVzLWxvbmc="};
        }
        return in;
    }
    Published<bool> connected{true};
    Published<std::optional<std::string>> liveName;
    // Counts the requests to close, so a test can tell one dismissal from two.
    int dismissed = 0;
};

TEST_F(StatusViews, TheGlyphIsARoundedTileWithItsSymbolAtHalfItsSize) {
    auto& glyph = show(std::make_unique<ConnectionGlyph>(
                           "laptopcomputer", 40,
                           ConnectionGlyph::Colours{"vexa_accent_text", "vexa_accent_soft_fill", "vexa_accent_border"}),
                       120);
    // For a tile of 40 the symbol is 20.4 points, which is 0.51 of the side, and the corner radius
    // of 12 is 0.3 of it.
    EXPECT_DOUBLE_EQ(glyph.symbolPointSize(), 20.4);
    EXPECT_DOUBLE_EQ(glyph.cornerRadius(), 12);
    // The window is wider than the tile, so this also checks that the glyph is not stretched to
    // fill it.
    EXPECT_EQ(glyph.get_width(), 40);
    // The glyph is decoration: pointer events pass through it to whatever lies beneath.
    EXPECT_FALSE(glyph.get_can_target());
    EXPECT_TRUE(snapshotBoth("status-glyph"));
}

TEST_F(StatusViews, TheProgressCardShowsEveryStageOfEveryMethod) {
    struct Variant {
        const char* name;
        Method method;
        bool stun;
    };
    // STUN is varied for the cloud method alone to compare the map with and without it. The two
    // local methods do not use the signal map at all.
    const Variant variants[] = {{"push", Method::push(), true},
                                {"cloud-stun", Method::cloud(), true},
                                {"cloud", Method::cloud(), false},
                                {"hotspot", Method::local(session::LocalDirectRoute::hotspot), false},
                                {"lan", Method::local(session::LocalDirectRoute::sameNetwork), false}};
    ConnectionProgress first;
    first.method = Method::push();
    // One card goes through all 40 combinations of five variants and eight stages, so the test
    // also covers switching from one kind of drawing to the other and not just building it afresh.
    auto& card = show(std::make_unique<ConnectionProgressDiagram>(first, "Studio", "desktopcomputer", false), 460);
    for (const auto& v : variants)
        for (auto stage : allStages) {
            ConnectionProgress p;
            p.method = v.method;
            p.usesSTUN = v.stun;
            p.stage = stage;
            card.update(p, "Studio");
            settle(30ms);
            EXPECT_EQ(card.title(), stageTitle(stage));
            EXPECT_EQ(card.hint(), stageHint(p));
            // No fallback route has been set on these progress values, so no such line may appear,
            // whatever the method.
            EXPECT_EQ(card.fallback(), std::nullopt);
            const bool local = v.method.kind == Method::Kind::local;
            // The two drawings exclude each other: a local method has the hotspot diagram and no
            // map, any other the map and no diagram. These are assertions because the map is
            // dereferenced below.
            ASSERT_EQ(card.signalMap() != nullptr, !local) << v.name;
            ASSERT_EQ(card.hotspotDiagram() != nullptr, local) << v.name;
            if (!local) {
                // A new stage is a new picture: it is laid out on the next frame.
                MainLoop::runUntil([&] { return card.signalMap()->get_height() > 0; }, 2s);
                // The map is 30 points taller when STUN takes part, 160 against 130.
                EXPECT_EQ(card.signalMap()->get_height(), v.stun ? 160 : 130) << v.name;
            }
            EXPECT_TRUE(snapshot(std::string("status-progress-") + v.name + "-" + stageName(stage) + ".png"));
        }
    EXPECT_EQ(card.get_name(), "connection.progress.diagram");
    EXPECT_TRUE(card.showsDots());

    ConnectionProgress fellBack;
    fellBack.method = Method::push();
    // The attempt now runs over push, but it began on the same network. The field that remembers
    // this is what produces the extra line.
    fellBack.fallbackFrom = session::LocalDirectRoute::sameNetwork;
    fellBack.stage = Stage::waitingForAnswer;
    card.update(fellBack, "Studio");
    EXPECT_EQ(card.fallback(), fallbackLine(fellBack));
    // The fallback line is set in the caption's medium weight.
    auto* line = dynamic_cast<Gtk::Label*>(findNamed(card, "connection.progress.fallback"));
    ASSERT_TRUE(line);
    // Pango returns a newly allocated string that the caller must release. The check between here
    // and the release is an expectation, not an assertion, so the release is reached even when it
    // fails.
    char* attributes = pango_attr_list_to_string(line->get_attributes().gobj());
    EXPECT_NE(std::string(attributes).find("weight medium"), std::string::npos) << attributes;
    g_free(attributes);
    EXPECT_TRUE(snapshotBoth("status-progress-fallback"));
    ui::testing::expectTextStyles(&card, {{stageTitle(Stage::waitingForAnswer), "vexa-subheadline"},
                                          {*fallbackLine(fellBack), "vexa-caption"},
                                          {stageHint(fellBack), "vexa-caption"}});

    // At accessibility text sizes the dots are left out.
    auto& large = show(std::make_unique<ConnectionProgressDiagram>(fellBack, "Studio", "desktopcomputer", true), 460);
    EXPECT_FALSE(large.showsDots());
}

TEST_F(StatusViews, WithAnimationsOffTheMapRestsAtPointEightSecondsAndWithThemOnItMoves) {
    ConnectionProgress p;
    p.method = Method::cloud();
    p.stage = Stage::sendingOffer;
    auto& card = show(std::make_unique<ConnectionProgressDiagram>(p, "Studio", "desktopcomputer", false), 460);
    auto* map = card.signalMap();
    ASSERT_TRUE(map);
    // The fixture starts with animations off, which this confirms before the resting position is
    // examined.
    EXPECT_FALSE(map->animating());
    ASSERT_TRUE(map->packet());
    // At rest the packet is drawn where it would be 0.8 seconds into a run of 1.55, about 0.516 of
    // the way, and not at its start.
    EXPECT_NEAR(map->packet()->fraction, 0.8 / 1.55, 1e-9);
    // Reads the whole file as bytes for an exact comparison. A file that cannot be opened gives an
    // empty string, and two of those would be equal, so the snapshots before it are asserted.
    const auto read = [](const std::string& name) {
        std::ifstream in(ui::testing::artifacts() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(snapshot("status-motion-off-1.png"));
    // A full second between the pictures gives a map that was secretly moving time to show a
    // difference.
    settle(1000ms);
    ASSERT_TRUE(snapshot("status-motion-off-2.png"));
    EXPECT_EQ(read("status-motion-off-1.png"), read("status-motion-off-2.png"));

    // The existing map has to notice the changed setting by itself; the card is not built again.
    Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
    settle(100ms);
    EXPECT_TRUE(map->animating());
    // The count is taken before the clock is read, and the elapsed time after the second picture,
    // so the interval fits the redraws made in between.
    const int before = map->redraws();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(snapshot("status-motion-on-1.png"));
    settle(1000ms);
    ASSERT_TRUE(snapshot("status-motion-on-2.png"));
    EXPECT_NE(read("status-motion-on-1.png"), read("status-motion-on-2.png"));
    // At most 24 redraws a second of the time it ran, and the frames the snapshots and settles ask for.
    const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - start;
    // If the section ran for 1.2 seconds, the limit is 24 × 1.2 + 6 = 34.8, so 34 redraws pass and
    // 35 fail. The limit grows with the measured time, so a slow machine does not fail the test.
    EXPECT_LE(map->redraws() - before, 24 * ran.count() + 1 + 5) << "in " << ran.count() << " s";
}

// The header card pads its drawing alike whichever route it draws: 18 points at the top, 8 at the sides.
TEST_F(StatusViews, TheDetailsHeaderPadsEitherRouteDrawingAlike) {
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local ? "a direct route" : "another route");
        auto inputs = detailsInputs(metrics());
        if (local) inputs.localRoute = session::LocalDirectRoute::hotspot;
        auto& view = show(std::make_unique<ConnectionDetailsView>(inputs, [] {}, clock), 820);
        settle();
        // The two accessors return different widget types, so one side is cast to give the
        // conditional a common type.
        Gtk::Widget* drawing = local ? static_cast<Gtk::Widget*>(view.hotspotDiagram()) : view.routeDiagram();
        ASSERT_TRUE(drawing);
        auto* header = findNamed(view, "connection.details.header");
        ASSERT_TRUE(header);
        graphene_rect_t box, card;
        ASSERT_TRUE(gtk_widget_compute_bounds(drawing->gobj(), header->gobj(), &box));
        // The header is measured in its own coordinates too, because its box need not begin at
        // zero there: GTK counts from the content, inside padding and border.
        ASSERT_TRUE(gtk_widget_compute_bounds(header->gobj(), header->gobj(), &card));
        // The tolerance of 1.5 allows for rounding of the layout to whole pixels.
        EXPECT_NEAR(box.origin.y - card.origin.y, 18, 1.5);
        EXPECT_NEAR(box.origin.x - card.origin.x, 8, 1.5);
        // The gap on the right is the card's right edge minus the drawing's right edge.
        EXPECT_NEAR(card.origin.x + card.size.width - (box.origin.x + box.size.width), 8, 1.5);
    }
}

TEST_F(StatusViews, TheDetailsPageFollowsItsFiguresFromMeasuringToTotals) {
    auto m = metrics();
    auto& view = show(std::make_unique<ConnectionDetailsView>(
                          detailsInputs(m), [this] { ++dismissed; }, clock),
                      820);
    settle();
    EXPECT_EQ(view.get_name(), "connection.details");
    EXPECT_TRUE(view.wide());
    // Being shown is enough to send the first request; no tick has passed yet.
    EXPECT_EQ(requests(), 1u);
    EXPECT_TRUE(m->wantsLANAddresses());
    // No latency chip exists before the first figures: the page shows the path placeholder and the
    // elapsed time, nothing between them.
    EXPECT_EQ(view.chipTexts(), (std::vector<std::string>{localized("connection.path.checking"), "1:02:05"}));
    auto* summary = dynamic_cast<Gtk::Label*>(findNamed(view, "connection.details.trafficSummary"));
    ASSERT_TRUE(summary);
    EXPECT_EQ(std::string(summary->get_text()), localized("statistics.measuring"));
    EXPECT_NE(shownText(view).find(localized("connection.path.checking")), std::string::npos);
    EXPECT_TRUE(snapshotBoth("status-details-measuring"));

    // A failed request: the first chip and the path row say so, the summary retries.
    ASSERT_TRUE(answer(testing::Reply::ofError("page went away")));
    EXPECT_EQ(view.chipTexts().front(), localized("statistics.refreshing"));
    // The label is looked up again by its name, so the check does not rely on the earlier widget
    // having survived the update.
    EXPECT_EQ(std::string(dynamic_cast<Gtk::Label*>(findNamed(view, "connection.details.trafficSummary"))->get_text()),
              localized("connection.retrying"));
    EXPECT_TRUE(snapshotBoth("status-details-failed"));

    // Same network: the hotspot-style header is not used (the route is not a direct route of the
    // session), the chip names the LAN and both addresses are shown.
    m->sample.set(lanSample());
    // The sample was set directly and not through an answer, so the failure from before has to be
    // cleared by hand as well.
    m->failed.set(false);
    settle();
    // Now that a round trip is known, its chip stands between the path and the elapsed time.
    EXPECT_EQ(view.chipTexts(),
              (std::vector<std::string>{localized("connection.route.lan") + " · UDP", "4.2 ms", "1:02:05"}));
    EXPECT_EQ(std::string(dynamic_cast<Gtk::Label*>(findNamed(view, "connection.details.trafficSummary"))->get_text()),
              "↑ " + formatByteCount(1'500'000) + "\u3000↓ " + formatByteCount(320'000));
    const auto text = shownText(view);
    EXPECT_NE(text.find("192.168.1.4:51000"), std::string::npos) << text;
    EXPECT_NE(text.find("192.168.1.9:52000"), std::string::npos) << text;
    EXPECT_TRUE(snapshotBoth("status-details-lan"));

    // The internet path: routers and public addresses in the drawing, fingerprints and capacity.
    m->sample.set(internetSample());
    settle();
    ASSERT_TRUE(view.routeDiagram());
    EXPECT_EQ(view.chipTexts().front(), localized("connection.route.internet") + " · UDP");
    // This row depends on the fingerprints, which the internet sample carries and the local one
    // does not.
    EXPECT_TRUE(view.disclosure("connection.dtls.fingerprints"));
    // Opened by pressing their toggles, as a user would, so that the text and picture checks below
    // cover the content of the collapsed rows.
    for (const char* key : {"statistics.transferred.data", "connection.webrtc.status", "connection.cipher.suite",
                            "connection.dtls.fingerprints", "pairing.public.keys.peer"})
        press(view.disclosure(key)->toggle());
    settle();
    EXPECT_TRUE(view.disclosure("connection.webrtc.status")->expanded());
    // The outgoing capacity is set by this sample alone, and its text is found once the rows are
    // open.
    EXPECT_NE(shownText(view).find(formatBitRate(12'000'000)), std::string::npos);
    EXPECT_TRUE(snapshotBoth("status-details-internet"));
    ui::testing::expectTextStyles(
        &view, {{localized("connection.encryption"), "vexa-subheadline"},
                {localized("connection.route.internet") + " · UDP", "vexa-caption"},
                {"↑ " + formatByteCount(1'500'000) + "\u3000↓ " + formatByteCount(320'000), "vexa-footnote"},
                {localized("statistics.total"), "vexa-caption"},
                {localized("action.send"), "vexa-caption"},
                {localized("action.details"), "vexa-footnote"},
                {localized("connection.signaling.protection"), "vexa-caption"},
                {"sealed", "vexa-callout"},
                {shortFingerprint("FEDCBA9876543210FEDCBA9876543210"), "vexa-caption"},
                {localized("connection.method"), "vexa-callout"}});

    // A relayed path and a TCP path are drawn dashed and named by their candidates.
    Stats relayed = lanSample();
    // Without this the local network route would still name the path. Cleared, the page goes by
    // the candidates, and one relay candidate on this side is enough to call the path relayed.
    relayed.subnetRoute.reset();
    relayed.localCandidate = candidate("relay", "udp", "81.2.69.142", 3478);
    m->sample.set(relayed);
    settle();
    EXPECT_EQ(view.chipTexts().front(), localized("connection.route.relayed") + " · UDP");
    EXPECT_TRUE(snapshotBoth("status-details-relayed"));
    Stats tcp = lanSample();
    // Two host candidates without a subnet route are called direct rather than local. The protocol
    // in the chip comes from the candidates.
    tcp.subnetRoute.reset();
    tcp.localCandidate->protocolName = "tcp";
    tcp.remoteCandidate->protocolName = "tcp";
    m->sample.set(tcp);
    settle();
    EXPECT_EQ(view.chipTexts().front(), localized("connection.route.direct") + " · TCP");
    EXPECT_TRUE(snapshotBoth("status-details-tcp"));

    // The page closes itself when the connection ends; disclosure states survive new samples.
    EXPECT_TRUE(view.disclosure("connection.webrtc.status")->expanded());
    // The dismissal is expected inside this call, so no settle stands between the change and the
    // check.
    connected.set(false);
    EXPECT_EQ(dismissed, 1);
}

TEST_F(StatusViews, EndpointCasesMissingKeysAndThePayloadNote) {
    auto m = metrics();
    auto& view = show(std::make_unique<ConnectionDetailsView>(
                          detailsInputs(m, false), [this] { ++dismissed; }, clock),
                      560);
    // 560 is below the width at which the page changes to two columns, so this test covers the
    // narrow layout.
    EXPECT_FALSE(view.wide());
    Stats s = lanSample();
    // Counters that measure just the application's payload leave out the transport's own overhead,
    // and this scope is what makes the note appear.
    s.sent->scope = Counter::Scope::applicationPayload;
    s.received->scope = Counter::Scope::applicationPayload;
    // This side without a literal address: its interface addresses; the peer seen only by signalled ones.
    s.localCandidate->address = "a1b2.local";
    s.localInterfaceAddresses = {"192.168.1.4", "10.0.0.2"};
    s.remoteCandidate = candidate("host", "udp", "peer.local", 52000);
    // The peer's candidate has a host name where an address would be. The signalled addresses are
    // candidates and do not tell which one is in use, so the page still calls the connection's
    // address unknown.
    s.remoteCandidate->signaledAddresses = std::vector<std::string>{"192.168.1.9", "fd00::9"};
    s.subnetRoute.reset();
    m->sample.set(s);
    m->failed.set(false);
    settle();
    ASSERT_TRUE(view.disclosure("connection.details.local.list"));
    ASSERT_TRUE(findNamed(view, "connection.details.payloadNote"));
    // The note is already in the widget tree while its row is closed, so finding it is not enough.
    // Being mapped tells whether it is on screen.
    EXPECT_FALSE(findNamed(view, "connection.details.payloadNote")->get_mapped());  // collapsed
    press(view.disclosure("statistics.transferred.data")->toggle());
    press(view.disclosure("connection.details.local.list")->toggle());
    press(view.disclosure("pairing.public.keys.peer")->toggle());
    settle();
    auto* note = dynamic_cast<Gtk::Label*>(findNamed(view, "connection.details.payloadNote"));
    ASSERT_TRUE(note);
    EXPECT_EQ(std::string(note->get_text()), *payloadNote(s));
    const auto text = shownText(view);
    // The addresses of this side's interfaces are listed one per line in the given order.
    EXPECT_NE(text.find("192.168.1.4\n10.0.0.2"), std::string::npos) << text;
    EXPECT_NE(text.find(localized("network.connection.ip.unknown")), std::string::npos);
    EXPECT_NE(text.find(localized("status.unavailable")), std::string::npos);
    EXPECT_TRUE(snapshotBoth("status-details-endpoints"));
    ui::testing::expectTextStyles(&view, {{*payloadNote(s), "vexa-caption"},
                                          {localized("network.local.ip.candidates"), "vexa-caption"},
                                          {localized("network.connection.ip.unknown"), "vexa-callout"}});

    // Peer renames show at once.
    liveName.set("Studio Display");
    settle();
    EXPECT_EQ(view.displayedPeerName(), "Studio Display");
    EXPECT_NE(shownText(view).find("Studio Display"), std::string::npos);
}

TEST_F(StatusViews, AGuestPageNamesItsMethodDirectionAndSymbolAndClosesWhenTheGuestEnds) {
    // Built on the fixture's transport, so the metrics looked up for the guest are the object the
    // fixture uses.
    guest::GuestConnectionModel guest(transport);
    guest.phase.set(guest::GuestConnectionModel::Phase::connected);
    guest.isHost.set(true);
    guest.guestKeyMethod = keyexchange::KeyRegistrationMethod::code;
    guest.connectedAt = clock->now() - 42s;
    // With no name and no metrics given, the factory must find the shared metrics itself and the
    // page must fall back to a generic peer title.
    auto inputs = ConnectionDetailsView::forGuestConnection(guest, std::nullopt, nullptr, clock);
    EXPECT_EQ(inputs.metrics, metrics());  // the shared object of the guest's transport
    EXPECT_EQ(inputs.connectionKind, guestConnectionKind(guest::GuestExchangeMethod::code));
    // This side is the host, so the connection came in from the guest.
    EXPECT_EQ(inputs.direction, localized("connection.direction.incoming"));
    EXPECT_EQ(inputs.peerSymbol, "rectangle.connected.to.line.below");
    EXPECT_EQ(inputs.signaling, guestSignalingText(false));
    auto& view = show(std::make_unique<ConnectionDetailsView>(
                          std::move(inputs), [this] { ++dismissed; }, clock),
                      820);
    EXPECT_EQ(view.displayedPeerName(), localized("device.remote.title"));
    EXPECT_NE(shownText(view).find(guestConnectionKind(guest::GuestExchangeMethod::code)), std::string::npos);
    EXPECT_TRUE(snapshotBoth("status-details-guest"));
    // The name arrives after the page opened without one, and replaces the generic title.
    guest.peerDisplayName.set("Guest Mac");
    settle();
    EXPECT_EQ(view.displayedPeerName(), "Guest Mac");
    EXPECT_EQ(dismissed, 0);
    guest.phase.set(guest::GuestConnectionModel::Phase::ended);
    // The page closes during the phase change itself; the main loop has not run in between.
    EXPECT_EQ(dismissed, 1);

    // A page opened for a connection that has already ended closes at once.
    auto late = ConnectionDetailsView::forGuestConnection(guest, "Late", nullptr, clock);
    // This page is never put in a window. Its dismiss callback has run by the time the constructor
    // returns, so a callback passed here must not use the page being built.
    ConnectionDetailsView closed(
        std::move(late), [this] { ++dismissed; }, clock);
    EXPECT_EQ(dismissed, 2);
}

// The status block, the latency label and the details page observe one metrics object. The request
// count is followed through their coming and going, to show that views add observers and not
// requests.
TEST_F(StatusViews, ABlockALabelAndAPageOnOneTransportAskOncePerSecondBetweenThem) {
    ConnectionStatusSections::Inputs in;
    in.metrics = [this] { return metrics(); };
    in.name = "Studio";
    in.startedAt = clock->now() - 5s;
    in.showsDetailsLink = true;
    in.detail = [this](std::shared_ptr<ConnectionMetrics> m, std::function<void()> dismiss) {
        return std::make_unique<ConnectionDetailsView>(detailsInputs(std::move(m)), std::move(dismiss), clock);
    };
    auto box = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    // Both widgets are managed by the box, and the box goes to the window, so these pointers
    // remain usable after the move.
    auto* sections = Gtk::make_managed<ConnectionStatusSections>(in, clock);
    auto* latency = Gtk::make_managed<ConnectionLatencyLabel>(metrics(), true);
    box->append(*sections);
    box->append(*latency);
    show(std::move(box), 520);
    EXPECT_EQ(sections->statusBlock().get_name(), "connection.status");
    EXPECT_EQ(std::string(latency->get_text()), "— ms");
    EXPECT_TRUE(ui::testing::showsInTextStyle(latency, "— ms", "vexa-caption"));
    // Two views are on screen, yet one request has been sent.
    EXPECT_EQ(requests(), 1u);
    EXPECT_FALSE(metrics()->wantsLANAddresses());
    EXPECT_TRUE(snapshotBoth("status-sections-measuring"));

    ASSERT_TRUE(answer(testing::Reply::ofValue(
        R"({"roundTripTimeSeconds":0.012,"sent":{"id":"s","scope":"transport","bytes":1000,"timestampMilliseconds":1000},)"
        R"("received":{"id":"r","scope":"transport","bytes":500,"timestampMilliseconds":1000}})")));
    EXPECT_EQ(std::string(latency->get_text()), "12 ms");
    // A rate needs two counter readings, so after the first answer the grid is still measuring,
    // while the total is known from a single one.
    EXPECT_EQ(sections->trafficGrid().text("connection.status.send"), localized("statistics.measuring"));
    EXPECT_EQ(sections->trafficGrid().text("connection.status.sentTotal"), formatByteCount(1000));
    EXPECT_EQ(requests(), 1u);
    tick();
    EXPECT_EQ(requests(), 2u);
    ASSERT_TRUE(answer(testing::Reply::ofValue(
        R"({"roundTripTimeSeconds":0.012,"sent":{"id":"s","scope":"transport","bytes":126000,"timestampMilliseconds":2000},)"
        R"("received":{"id":"r","scope":"transport","bytes":500,"timestampMilliseconds":2000}})")));
    // The sent counter rose from 1000 to 126000 bytes while its timestamp went from 1000 to 2000
    // milliseconds. That is 125,000 bytes, or 1,000,000 bits, in one second.
    EXPECT_EQ(sections->trafficGrid().text("connection.status.send"), formatBitRate(1'000'000));
    EXPECT_TRUE(snapshotBoth("status-sections-rates"));

    // The details page joins the same task and asks for the LAN addresses only while it is open.
    ASSERT_TRUE(sections->detailsButton());
    press(*sections->detailsButton());
    settle();
    ASSERT_TRUE(sections->detailsButton()->showing());
    // The open page adds its wish for LAN addresses to the shared metrics, and closing it must
    // withdraw the wish although the other two views go on sampling.
    EXPECT_TRUE(metrics()->wantsLANAddresses());
    tick();
    // With three observers the tick still adds one request, from two to three.
    EXPECT_EQ(requests(), 3u);
    EXPECT_TRUE(ui::testing::saveWindowPng(*sections->detailsButton()->sheet(),
                                           ui::testing::artifacts() / "status-details-sheet.png"));
    sections->detailsButton()->dismiss();
    settle();
    EXPECT_FALSE(metrics()->wantsLANAddresses());

    // Not visible and off screen: nothing is asked; a late answer is dropped.
    sections->setVisible(false);
    // Both remaining views have to go. Sampling would continue for as long as one of them was
    // still observing.
    latency->set_visible(false);
    settle();
    EXPECT_FALSE(metrics()->isSampling());
    const auto before = metrics()->sample.get();
    // The third request was never answered, so it is still open after sampling has stopped. Its
    // answer is accepted by the transport but must not change the sample.
    ASSERT_TRUE(answer(testing::Reply::ofValue(R"({"roundTripTimeSeconds":0.5})")));
    EXPECT_EQ(metrics()->sample.get(), before);
    tick(5s);
    // Five seconds pass without a new request, so nothing is still scheduled in the background.
    EXPECT_EQ(requests(), 3u);
    sections->setVisible(true);
    // Showing the block again asks at once, without waiting for the next tick. The label is still
    // hidden, so the block alone restarts the sampling.
    EXPECT_EQ(requests(), 4u);
}

TEST_F(StatusViews, ThePageTakesTwoColumnsAndItsWideTopFromSevenHundredTwentyPoints) {
    auto m = metrics();
    // The fixture's window puts a margin of 20 around the page.
    auto& view = show(std::make_unique<ConnectionDetailsView>(
                          detailsInputs(m), [] {}, clock),
                      720 + 40);
    struct Case {
        int width;
        bool wide;
        int top;  // the page's stack below the top of what scrolls
    } cases[] = {{720, true, 20}, {719, false, 8}, {1000, true, 20}, {600, false, 8}, {720, true, 20}};
    // The cases lie on both sides of the limit, 720 and 719, and return to 720 at the end. One
    // page is resized throughout, so the layout must change in both directions and not just be
    // right when built.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        // The 40 points make up for the margin of 20 on either side, so the page itself gets the
        // width of the case.
        window_->set_default_size(c.width + 40, -1);
        settle(300ms);
        // Asserted, because a window that did not take the requested size would make the layout
        // checks below meaningless.
        ASSERT_EQ(view.get_width(), c.width);
        EXPECT_EQ(view.wide(), c.wide);
        auto* header = findNamed(view, "connection.details.header");
        ASSERT_TRUE(header);
        auto* stack = header->get_parent();
        double x = 0, y = 0;
        // Translating the stack's own origin into its parent gives the distance from the parent's
        // top, which is 20 points in the wide layout and 8 in the narrow one.
        ASSERT_TRUE(stack->translate_coordinates(*stack->get_parent(), 0, 0, x, y));
        EXPECT_EQ(int(y), c.top);
    }
}

}  // namespace
}  // namespace vexa::dashboard::views
