// The progress card's tables, the signal map's positions, wires and packet, and the route diagram's
// geometry, with the figures the drawings are specified by.
#include "dashboard/signal_map.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "base/strings.h"
#include "dashboard/palette.h"

namespace vexa::dashboard {
namespace {

using Stage = ConnectionStage;
using Stats = transport::ConnectionStatistics;
using Method = OutgoingSignalingMethod;

// Kept by hand in step with the enum; a stage missing here would escape the service chip check.
constexpr Stage allStages[] = {Stage::discovering,      Stage::preparing,      Stage::gathering,  Stage::sendingOffer,
                               Stage::waitingForAnswer, Stage::receivedAnswer, Stage::connecting, Stage::connected};

// Expected texts are mostly built with localized() too, so these tests check which key is chosen,
// not its wording.
class SignalMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        // Sets ICU's process-wide default before each test, because the route diagram's label is
        // compared with a literal English "and".
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
};

// Defaults describe the plain case, no STUN and no fallback, so a test spells out only what it
// varies.
ConnectionProgress progress(Method method, Stage stage, bool stun = false,
                            std::optional<LocalDirectRoute> fallback = std::nullopt) {
    ConnectionProgress p;
    p.method = method;
    p.stage = stage;
    p.usesSTUN = stun;
    p.fallbackFrom = fallback;
    return p;
}

// Covers the three per-stage tables together, including stages that share a title, a symbol or a
// step.
TEST_F(SignalMapTest, EveryStageHasItsTitleSymbolAndStep) {
    const struct {
        Stage stage;
        const char* titleKey;
        const char* symbol;
        int step;
    } rows[] = {
        {Stage::discovering, "connection.stage.preparing", "magnifyingglass", 0},
        {Stage::preparing, "connection.stage.preparing", "scope", 0},
        {Stage::gathering, "connection.stage.gathering", "scope", 0},
        {Stage::sendingOffer, "connection.stage.sending.offer", "doc.text", 1},
        {Stage::waitingForAnswer, "exchange.peer.response.waiting", "ellipsis", 2},
        {Stage::receivedAnswer, "connection.stage.answer.received", "arrowshape.turn.up.left", 3},
        {Stage::connecting, "connection.stage.connecting", "lock", 4},
        {Stage::connected, "connection.stage.connected", "checkmark", 4},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(stageTitle(r.stage), localized(r.titleKey));
        EXPECT_EQ(stageSymbol(r.stage), r.symbol);
        EXPECT_EQ(stageStepIndex(r.stage), r.step);
    }
}

// Rows are chosen where the hint depends on more than the stage: the kind of method, its local
// route or the STUN flag.
TEST_F(SignalMapTest, EachStageAndMethodHasItsHint) {
    // The two local routes are kept apart because most stages word their hints differently for
    // each.
    const auto hotspot = Method::local(LocalDirectRoute::hotspot);
    const auto lan = Method::local(LocalDirectRoute::sameNetwork);
    const auto push = Method::push();
    const auto cloud = Method::cloud();
    const auto key = [](const char* k) { return localized(k); };
    const struct {
        Stage stage;
        Method method;
        bool stun;
        // Holds the finished text rather than a key, since some hints have the method's name
        // formatted into them.
        std::string hint;
    } rows[] = {
        {Stage::discovering, hotspot, false, key("connection.hotspot.searching")},
        {Stage::discovering, lan, false, key("connection.lan.searching")},
        {Stage::discovering, push, false, key("connection.hotspot.searching")},
        {Stage::discovering, cloud, true, key("connection.hotspot.searching")},
        {Stage::preparing, lan, false,
         localizedFormat("connection.progress.method.hint", {localized("connection.lan.title")})},
        {Stage::preparing, push, false,
         localizedFormat("connection.progress.method.hint", {localized("connection.method.push.sentence")})},
        {Stage::preparing, cloud, false, localizedFormat("connection.progress.method.hint", {"Cloud"})},
        {Stage::gathering, hotspot, true, key("connection.hotspot.address")},
        {Stage::gathering, lan, true, key("connection.lan.address")},
        {Stage::gathering, push, true, key("connection.progress.stun.hint")},
        {Stage::gathering, push, false, key("connection.progress.gathering.hint")},
        {Stage::gathering, cloud, true, key("connection.progress.stun.hint")},
        {Stage::gathering, cloud, false, key("connection.progress.gathering.hint")},
        {Stage::sendingOffer, hotspot, false, key("connection.hotspot.sending")},
        {Stage::sendingOffer, lan, false, key("connection.hotspot.sending")},
        {Stage::sendingOffer, push, false, key("connection.progress.sending.push.hint")},
        {Stage::sendingOffer, cloud, false, localizedFormat("connection.progress.sending.candidates.hint", {"Cloud"})},
        {Stage::waitingForAnswer, hotspot, false, key("connection.hotspot.waiting")},
        {Stage::waitingForAnswer, lan, false, key("connection.lan.waiting")},
        {Stage::waitingForAnswer, push, false, key("connection.progress.push.accepted.hint")},
        {Stage::waitingForAnswer, cloud, false, key("connection.progress.cloud.saved.hint")},
        {Stage::receivedAnswer, cloud, false, key("connection.progress.candidates.received.hint")},
        {Stage::receivedAnswer, hotspot, false, key("connection.progress.candidates.received.hint")},
        {Stage::connecting, push, false, key("connection.progress.encryption.hint")},
        {Stage::connected, lan, false, key("connection.progress.encrypted.hint")},
    };
    // The stage number is added to the failure message because the loop shares one assertion among
    // all rows.
    for (const auto& r : rows)
        EXPECT_EQ(stageHint(progress(r.method, r.stage, r.stun)), r.hint) << static_cast<int>(r.stage);

    // Push has a short label of its own here, while cloud and the local routes read the same as in
    // methodText.
    EXPECT_EQ(serviceLabel(push), localized("connection.service.push.short"));
    EXPECT_EQ(serviceLabel(cloud), "Cloud");
    EXPECT_EQ(serviceLabel(hotspot), localized("connection.hotspot.title"));
    EXPECT_EQ(methodText(cloud), "Cloud");

    EXPECT_EQ(fallbackLine(progress(push, Stage::gathering)), std::nullopt);
    // A same-network attempt that ended up on push: the line must name the LAN route first and
    // push second.
    const auto fellBack = progress(push, Stage::gathering, false, LocalDirectRoute::sameNetwork);
    const auto line = localizedFormat("connection.direct.fallback", {localized("connection.lan.title"),
                                                                     localized("connection.method.push.sentence")});
    EXPECT_EQ(fallbackLine(fellBack), line);
    // With a fallback the value has three lines: fallback, title, hint.
    EXPECT_EQ(progressAccessibilityValue(fellBack),
              line + "\n" + stageTitle(Stage::gathering) + "\n" + localized("connection.progress.gathering.hint"));
    // Without one it starts directly with the title, so a stray leading line break would fail
    // here.
    EXPECT_EQ(progressAccessibilityValue(progress(push, Stage::connected)),
              stageTitle(Stage::connected) + "\n" + localized("connection.progress.encrypted.hint"));
    EXPECT_EQ(progressAccessibilityLabel("Studio"), localizedFormat("connection.progress.device.title", {"Studio"}));
}

// Exact comparisons are used for whole-number results and DOUBLE_EQ for many that come from a
// product.
TEST_F(SignalMapTest, TheMapPlacesNodesAndChipsByTheAreaSize) {
    EXPECT_EQ(signalMapHeight(false), 130);
    EXPECT_EQ(signalMapHeight(true), 160);
    // At width 400 the nodes are 0.14 * 400 = 56 in from the sides, so the peer is at 344 and
    // names get 1.75 * 56 = 98.
    const auto plain = SignalMap::layout(400, 130, false);
    EXPECT_DOUBLE_EQ(plain.local.y, 45.5);
    EXPECT_DOUBLE_EQ(plain.service.y, 108);
    EXPECT_DOUBLE_EQ(plain.local.x, 56);
    EXPECT_DOUBLE_EQ(plain.peer.x, 344);
    EXPECT_DOUBLE_EQ(plain.nameWidth, 98);
    // The same width with STUN: only the row and the service chip move, as the height changes from
    // 130 to 160.
    const auto stun = SignalMap::layout(400, 160, true);
    EXPECT_DOUBLE_EQ(stun.local.y, 78.4);
    EXPECT_EQ(stun.stun, (Point{200, 22}));
    EXPECT_DOUBLE_EQ(stun.service.y, 138);
    // Unclamped, width 100 would give 14 and width 2000 would give 280, so these hit the lower and
    // the upper limit.
    EXPECT_DOUBLE_EQ(SignalMap::layout(100, 130, false).local.x, 34);
    EXPECT_DOUBLE_EQ(SignalMap::layout(2000, 130, false).local.x, 76);
    EXPECT_DOUBLE_EQ(SignalMap::layout(2000, 130, false).peer.x, 1924);

    // Wires leave the node and enter the chip horizontally, ending at the chip's near edge.
    const auto toService = wirePath(Wire::localToService, plain);
    // Start is 56 + 20 and end is 200 - 38, which makes the 86 used in the controls below.
    EXPECT_EQ(toService.start, (Point{76, 45.5}));
    EXPECT_EQ(toService.end, (Point{162, 108}));
    EXPECT_EQ(toService.control1, (Point{76 + 0.44 * 86, 45.5}));
    EXPECT_EQ(toService.control2, (Point{162 - 0.26 * 86, 108}));
    const auto fromPeer = wirePath(Wire::peerToSTUN, stun);
    // Mirrored for the peer: 344 - 20 at the node and 200 + 38 at the chip.
    EXPECT_EQ(fromPeer.start, (Point{324, 78.4}));
    EXPECT_EQ(fromPeer.end, (Point{238, 22}));
    const auto direct = wirePath(Wire::direct, plain);
    EXPECT_EQ(direct.end, (Point{324, 45.5}));
    // Missing controls are what marks the wire as a straight line.
    EXPECT_FALSE(direct.control1.has_value());
}

// Checks each stage against each wire, first with STUN and then without.
TEST_F(SignalMapTest, WireStylesByStage) {
    using S = WireStyle;
    // Stands for a wire that is not drawn, which differs from one drawn as idle.
    const std::optional<S> none;
    const struct {
        Stage stage;
        // Columns follow the order of allWires: local and peer to STUN, local and peer to service,
        // direct. Reordering that array would shift the expectations.
        std::optional<S> styles[5];
    } rows[] = {
        {Stage::discovering, {S::idle, S::idle, S::idle, S::idle, none}},
        {Stage::preparing, {S::idle, S::idle, S::idle, S::idle, none}},
        {Stage::gathering, {S::active, S::idle, S::idle, S::idle, none}},
        {Stage::sendingOffer, {S::idle, S::idle, S::active, S::idle, none}},
        {Stage::waitingForAnswer, {S::idle, S::waiting, S::active, S::waiting, none}},
        {Stage::receivedAnswer, {S::idle, S::idle, S::answer, S::idle, none}},
        {Stage::connecting, {S::idle, S::idle, S::idle, S::idle, S::opening}},
        {Stage::connected, {S::idle, S::idle, S::idle, S::idle, S::active}},
    };
    for (const auto& r : rows)
        for (int w = 0; w < 5; ++w) {
            EXPECT_EQ(wireStyle(allWires[w], r.stage, true), r.styles[w]) << static_cast<int>(r.stage) << " " << w;
            // The first two entries of allWires are the STUN wires; without a server they must
            // vanish while the other three keep their style.
            const bool stunWire = w < 2;
            EXPECT_EQ(wireStyle(allWires[w], r.stage, false), stunWire ? none : r.styles[w]);
        }
    const struct {
        S style;
        const char* colour;
        double width;
        bool dashed;
    } looks[] = {{S::idle, palette::strongBorder, 1, false},
                 {S::active, palette::connectedGreen, 1.8, false},
                 {S::opening, palette::connectedGreen, 1.8, true},
                 {S::answer, palette::teal, 1.8, false},
                 {S::waiting, palette::mutedText, 1, true}};
    for (const auto& l : looks) {
        const auto look = wireLook(l.style);
        // Compares the characters of the names, not the pointers.
        EXPECT_STREQ(look.colour, l.colour);
        EXPECT_EQ(look.width, l.width);
        EXPECT_EQ(look.dashed, l.dashed);
    }
}

// Times are given as 0.8 s plus whole periods of 1.55 s, so each sample lies at the same point of
// its cycle and only the cycle number changes.
TEST_F(SignalMapTest, ThePacketFollowsTheStageAndTheCycle) {
    // 0.8 s is 0.516… of the first cycle.
    const double rest = 0.8 / 1.55;
    const auto at = [](Stage s, bool stun, double t) { return packetPosition(s, stun, t); };
    // These three have no packet at all: two stages before any exchange, and gathering when there
    // is no STUN server to reach.
    EXPECT_EQ(at(Stage::discovering, true, 0.8), std::nullopt);
    EXPECT_EQ(at(Stage::preparing, true, 0.8), std::nullopt);
    EXPECT_EQ(at(Stage::gathering, false, 0.8), std::nullopt);
    EXPECT_EQ(at(Stage::gathering, true, 0.8), (Packet{Wire::localToSTUN, rest, PacketKind::dot}));
    // 2.35 / 1.55 is 1.516, so this is cycle 1 and the dot is on its way back at 0.484.
    EXPECT_EQ(at(Stage::gathering, true, 0.8 + 1.55)->fraction, 1 - rest);  // back on odd cycles
    EXPECT_EQ(at(Stage::sendingOffer, false, 0.8), (Packet{Wire::localToService, rest, PacketKind::document}));
    EXPECT_EQ(at(Stage::waitingForAnswer, false, 0.8), (Packet{Wire::peerToService, 1 - rest, PacketKind::document}));
    // Without STUN the wire stays the same in the second cycle, where the four-part round would
    // have switched to peerToSTUN.
    EXPECT_EQ(at(Stage::waitingForAnswer, false, 0.8 + 1.55)->wire, Wire::peerToService);
    // With STUN the cycle of four repeats every 6.2 s.
    const struct {
        // Number of whole cycles before the sample. 4 repeats 0 and 7 repeats 3, which shows the
        // round wrapping.
        int n;
        Packet packet;
    } cycle[] = {{0, {Wire::peerToService, 1 - rest, PacketKind::document}},
                 {1, {Wire::peerToSTUN, rest, PacketKind::dot}},
                 {2, {Wire::peerToSTUN, 1 - rest, PacketKind::dot}},
                 {3, {Wire::peerToService, rest, PacketKind::document}},
                 {4, {Wire::peerToService, 1 - rest, PacketKind::document}},
                 {7, {Wire::peerToService, rest, PacketKind::document}}};
    for (const auto& c : cycle) {
        const auto p = at(Stage::waitingForAnswer, true, 0.8 + 1.55 * c.n);
        // Stops here when there is no packet, as the checks below dereference it.
        ASSERT_TRUE(p) << c.n;
        EXPECT_EQ(p->wire, c.packet.wire) << c.n;
        // A tolerance is needed because dividing the longer time and taking off n leaves a
        // rounding error: at n = 7, 11.65 / 1.55 - 7 is only nearly 0.516.
        EXPECT_NEAR(p->fraction, c.packet.fraction, 1e-9) << c.n;
        EXPECT_EQ(p->kind, c.packet.kind) << c.n;
    }
    EXPECT_EQ(at(Stage::receivedAnswer, false, 0.8), (Packet{Wire::localToService, 1 - rest, PacketKind::document}));
    EXPECT_EQ(at(Stage::connecting, false, 0.8), (Packet{Wire::direct, rest, PacketKind::dot}));
    EXPECT_EQ(at(Stage::connected, false, -3)->fraction, 0);  // a clock moved back counts as 0

    EXPECT_STREQ(packetColour(Stage::waitingForAnswer), palette::mutedText);
    EXPECT_STREQ(packetColour(Stage::receivedAnswer), palette::teal);
    EXPECT_STREQ(packetColour(Stage::sendingOffer), palette::activeTint);

    // Reduced motion pauses even a stage that would otherwise animate.
    EXPECT_TRUE(signalWiresPaused(Stage::sendingOffer, true, true));
    EXPECT_TRUE(signalWiresPaused(Stage::preparing, true, false));
    EXPECT_TRUE(signalWiresPaused(Stage::gathering, false, false));
    // The opposite of the line before it: with STUN, gathering has a dot to move and so must run.
    EXPECT_FALSE(signalWiresPaused(Stage::gathering, true, false));
    EXPECT_FALSE(signalWiresPaused(Stage::connected, false, false));
    EXPECT_TRUE(stunChipActive(Stage::gathering));
    EXPECT_FALSE(stunChipActive(Stage::sendingOffer));
    // Goes through all stages so that the chip is also shown to be off outside the three exchange
    // stages.
    for (auto s : allStages)
        EXPECT_EQ(serviceChipActive(s),
                  s == Stage::sendingOffer || s == Stage::waitingForAnswer || s == Stage::receivedAnswer);
}

// Builds one candidate pair for either kind of path. A host candidate is the device's own address,
// srflx one as seen from a STUN server.
Stats directSample(bool internet) {
    Stats s;
    Stats::Candidate local, remote;
    local.protocolName = remote.protocolName = "udp";
    local.candidateType = "host";
    remote.candidateType = internet ? "srflx" : "host";
    local.address = "192.168.1.4";
    local.port = 5000;
    remote.address = internet ? "81.2.69.160" : "192.168.1.9";
    remote.port = 6000;
    s.localCandidate = local;
    s.remoteCandidate = remote;
    // Only the LAN sample sets this; the internet sample keeps the default and depends on the rest
    // of its data to count as external.
    if (!internet) s.subnetRoute = Stats::DiagramRoute::localNetwork;
    return s;
}

TEST_F(SignalMapTest, TheRouteDiagramGeometryAndTexts) {
    const auto internet = directSample(true);
    // Confirms the sample's route first, since the figures below hold only for an external path.
    ASSERT_EQ(internet.diagramRoute(), Stats::DiagramRoute::external);
    const auto g = routeDiagramGeometry(400, internet);
    // 0.13 * 400 = 52, which puts the peer at 348 and leaves a span of 296.
    EXPECT_DOUBLE_EQ(g.x0, 52);
    EXPECT_DOUBLE_EQ(g.peerX, 348);
    EXPECT_EQ(g.height, 99);
    EXPECT_EQ(g.rowY, 38);
    // Must hold before the two elements are read.
    ASSERT_EQ(g.routerXs.size(), 2u);
    EXPECT_NEAR(g.routerXs[0], 131.92, 1e-9);
    EXPECT_NEAR(g.routerXs[1], 268.08, 1e-9);
    // 0.43 of the span of 296.
    EXPECT_NEAR(g.addressFrameWidth, 127.28, 1e-9);
    EXPECT_DOUBLE_EQ(g.nameFrameWidth, 104);
    EXPECT_TRUE(g.solidLine);

    // No statistics: lower drawing, no solid line and no routers.
    const auto none = routeDiagramGeometry(400, std::nullopt);
    EXPECT_EQ(none.height, 80);
    EXPECT_EQ(none.rowY, 23);
    EXPECT_FALSE(none.solidLine);
    EXPECT_TRUE(none.routerXs.empty());
    // A wide offer is cut to 620, where 13% would be 80.6 and the limit of 65 applies.
    const auto lan = routeDiagramGeometry(1000, directSample(false));
    EXPECT_EQ(lan.width, 620);
    EXPECT_DOUBLE_EQ(lan.x0, 65);
    // A known LAN route gets the taller drawing too, but the row stays at 23 because only an
    // internet path lowers it.
    EXPECT_EQ(lan.height, 99);
    EXPECT_EQ(lan.rowY, 23);

    EXPECT_EQ(routeDiagramTitle(std::nullopt), localized("connection.path.checking"));
    EXPECT_EQ(routeDiagramTitle(directSample(false)), localized("connection.route.lan"));
    EXPECT_EQ(routeDiagramTitle(internet), localized("connection.route.internet"));
    EXPECT_EQ(routeDiagramAccessibilityLabel("This Mac", "Studio"), "This Mac and Studio");
    // The samples have ports, yet the expected lines show addresses alone.
    EXPECT_EQ(routeDiagramAccessibilityValue("This Mac", "Studio", directSample(false)),
              localized("connection.route.lan") + "\nThis Mac 192.168.1.4\nStudio 192.168.1.9");
    // Without statistics just the title remains, with neither name nor line break after it.
    EXPECT_EQ(routeDiagramAccessibilityValue("This Mac", "Studio", std::nullopt),
              localized("connection.path.checking"));
}

}  // namespace
}  // namespace vexa::dashboard
