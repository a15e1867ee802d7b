#include "dashboard/hotspot_diagram.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "base/strings.h"

namespace vexa::dashboard {
namespace {

using Stage = ConnectionStage;
using session::LocalDirectRoute;

TEST(HotspotDiagram, EachStageGivesItsTokenLineAndPlace) {
    const struct {
        Stage stage;
        double t;
        const char* symbol;
        double position;
        bool solid;
    } cases[] = {
        {Stage::discovering, 3, "magnifyingglass", 0.5, false},
        {Stage::preparing, 3, "network", 0.5, false},
        {Stage::gathering, 0, "network", 0.5, false},
        {Stage::waitingForAnswer, 9, "ellipsis", 0.5, false},
        {Stage::connected, 2, "lock.fill", 0.5, true},
        // The resting frame of the moving stages.
        {Stage::sendingOffer, 0.8, "doc.text", 0.8 / 1.55, false},
        {Stage::receivedAnswer, 0.8, "doc.text", 1 - 0.8 / 1.55, false},
        {Stage::connecting, 0.8, "lock", 0.8 / 1.55, false},
        // Out to the peer in one pass, back in the next; a time before the start counts as zero.
        {Stage::connecting, 1.55 + 0.31, "lock", 1 - 0.2, false},
        {Stage::connecting, 3.1, "lock", 0, false},
        {Stage::sendingOffer, -4, "doc.text", 0, false},
    };
    for (const auto& c : cases) {
        const auto frame = hotspotFrame(c.stage, c.t);
        EXPECT_EQ(frame.tokenSymbol, c.symbol) << c.t;
        EXPECT_NEAR(frame.position, c.position, 1e-9) << frame.tokenSymbol << " at " << c.t;
        EXPECT_EQ(frame.solidLine, c.solid) << c.t;
    }
}

TEST(HotspotDiagram, OnlyTheMovingStagesAnimateAndNeverWithReducedMotion) {
    for (auto stage : {Stage::discovering, Stage::preparing, Stage::gathering, Stage::sendingOffer,
                       Stage::waitingForAnswer, Stage::receivedAnswer, Stage::connecting, Stage::connected}) {
        const bool moving =
            stage == Stage::sendingOffer || stage == Stage::receivedAnswer || stage == Stage::connecting;
        EXPECT_EQ(hotspotAnimates(stage, false), moving);
        EXPECT_FALSE(hotspotAnimates(stage, true));
    }
}

TEST(HotspotDiagram, TheTokenTouchesBothEndsAndSitsAt14OnANarrowLink) {
    EXPECT_DOUBLE_EQ(hotspotTokenCentre(0, 300), 14);
    EXPECT_DOUBLE_EQ(hotspotTokenCentre(1, 300), 286);
    EXPECT_DOUBLE_EQ(hotspotTokenCentre(0.5, 300), 150);
    for (double p : {0.0, 0.5, 1.0}) EXPECT_DOUBLE_EQ(hotspotTokenCentre(p, 20), 14);
}

TEST(HotspotDiagram, NodesTakeAThirdWithinTheirBoundsAndTheLinkTheRest) {
    const struct {
        int width, linkMinimum;
        HotspotColumns columns;
    } cases[] = {
        {300, 40, {100, 100}},  // a third each
        {450, 40, {112, 226}},  // nodes at their widest
        {900, 40, {112, 396}},  // the row stops at 620
        {150, 20, {54, 42}},    // nodes at their narrowest
        {240, 120, {60, 120}},  // a node gives way to the link's need...
        {200, 150, {54, 92}},   // ...but not below its minimum
        {90, 0, {54, 0}},       // narrower than two nodes: no link
    };
    for (const auto& c : cases)
        EXPECT_EQ(hotspotColumns(c.width, c.linkMinimum), c.columns) << c.width << " with a link of " << c.linkMinimum;
}

TEST(HotspotDiagram, ColoursTitlesAndAccessibleTexts) {
    EXPECT_STREQ(hotspotGlyphColours(Stage::connected).fill, "vexa_accent_soft_fill");
    EXPECT_STREQ(hotspotGlyphColours(Stage::waitingForAnswer).tint, "vexa_secondary_text");
    EXPECT_EQ(hotspotDiagramIdentifier(LocalDirectRoute::sameNetwork), "connection.lan.diagram");
    EXPECT_EQ(hotspotDiagramIdentifier(LocalDirectRoute::hotspot), "connection.hotspot.diagram");
    EXPECT_EQ(directRouteTitle(LocalDirectRoute::hotspot), localized("connection.hotspot.title"));

    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    EXPECT_EQ(hotspotAccessibilityLabel("Studio"), localized("device.this.mac") + " and Studio");
    EXPECT_EQ(hotspotAccessibilityValue(LocalDirectRoute::sameNetwork, std::nullopt, std::nullopt),
              localized("connection.lan.title"));
    EXPECT_EQ(hotspotAccessibilityValue(LocalDirectRoute::sameNetwork, "192.168.1.4", "192.168.1.9"),
              localized("connection.lan.title") + "\n192.168.1.4\n192.168.1.9");
    EXPECT_EQ(hotspotAccessibilityValue(LocalDirectRoute::hotspot, std::nullopt, "172.20.10.1"),
              localized("connection.hotspot.title") + "\n172.20.10.1");
}

}  // namespace
}  // namespace vexa::dashboard
