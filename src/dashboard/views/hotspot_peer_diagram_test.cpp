// The direct-connection diagram under Xvfb: the stage's line, token and glyphs, the resting frame with
// animations off, the moving token with them on.
#include "dashboard/views/hotspot_peer_diagram.h"

#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "base/strings.h"
#include "dashboard/hotspot_diagram.h"
#include "ui/testing/text_styles.h"
#include "ui/testing/window_fixture.h"

namespace vexa::dashboard::views {
namespace {

using namespace std::chrono_literals;
using ui::testing::WindowTest;
using Stage = ConnectionStage;

class HotspotDiagramView : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        setAnimations(false);
    }
    void TearDown() override {
        setAnimations(true);
        WindowTest::TearDown();
    }
    static void setAnimations(bool on) { Gtk::Settings::get_default()->property_gtk_enable_animations() = on; }
    static HotspotPeerDiagram::Inputs inputs(Stage stage, bool addresses = false) {
        HotspotPeerDiagram::Inputs in;
        in.stage = stage;
        in.peerName = "Studio";
        if (addresses) {
            in.localAddress = "192.168.1.4";
            in.peerAddress = "192.168.1.9";
        }
        return in;
    }
};

TEST_F(HotspotDiagramView, EachStageShowsItsTokenAndTheConnectedOneIsSolidAndGreen) {
    auto& diagram = show(std::make_unique<HotspotPeerDiagram>(inputs(Stage::waitingForAnswer)), 480);
    EXPECT_EQ(diagram.get_name(), "connection.lan.diagram");
    EXPECT_EQ(diagram.frame().tokenSymbol, "ellipsis");
    EXPECT_FALSE(diagram.frame().solidLine);
    EXPECT_TRUE(snapshot("status-hotspot-waiting.png"));

    // With animations off a moving stage rests at 0.8 s: about 52 % of the way to the peer.
    diagram.update(inputs(Stage::sendingOffer));
    settle();
    EXPECT_FALSE(diagram.animating());
    EXPECT_NEAR(diagram.frame().position, 0.8 / 1.55, 1e-9);
    EXPECT_TRUE(snapshot("status-hotspot-sending.png"));

    auto connected = inputs(Stage::connected, true);
    connected.route = session::LocalDirectRoute::hotspot;
    diagram.update(connected);
    settle();
    EXPECT_EQ(diagram.get_name(), "connection.hotspot.diagram");
    EXPECT_EQ(diagram.frame().tokenSymbol, "lock.fill");
    EXPECT_TRUE(diagram.frame().solidLine);
    EXPECT_TRUE(snapshot("status-hotspot-connected.png"));
    ui::testing::expectTextStyles(&diagram, {{"Studio", "vexa-caption"},
                                             {"192.168.1.9", "vexa-caption-2"},
                                             {directRouteTitle(session::LocalDirectRoute::hotspot), "vexa-caption-2"}});
}

TEST_F(HotspotDiagramView, TheTokenMovesOnlyWithAnimationsOn) {
    auto& diagram = show(std::make_unique<HotspotPeerDiagram>(inputs(Stage::connecting)), 480);
    const double resting = diagram.tokenCentre();
    settle(400ms);
    EXPECT_EQ(diagram.tokenCentre(), resting);

    setAnimations(true);
    settle(50ms);
    EXPECT_TRUE(diagram.animating());
    const double first = diagram.tokenCentre();
    settle(300ms);
    EXPECT_NE(diagram.tokenCentre(), first);

    // Waiting for the answer never moves, animations or not.
    diagram.update(inputs(Stage::waitingForAnswer));
    EXPECT_FALSE(diagram.animating());
}

// Each node is a third of the row within 54..112 points whatever its texts say, the link the rest; a row
// wider than 620 keeps 620, centred.
TEST_F(HotspotDiagramView, TheNodesShareTheRowWithinTheirBounds) {
    const struct {
        int window;  // the diagram is 40 narrower in the fixture, its row another 16
        int node, link;
        const char* peerName;
    } cases[] = {
        {480, 112, 200, "Studio"},
        {300, 81, 82, "Studio"},
        {300, 81, 82, "A peer whose name runs on well past any node"},
        {1000, 112, 396, "Studio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.window) + " " + c.peerName);
        auto in = inputs(Stage::connected, true);
        in.peerName = c.peerName;
        auto& diagram = show(std::make_unique<HotspotPeerDiagram>(in), c.window);
        const int row = diagram.get_width();
        ASSERT_EQ(row, c.window - 40 - 16);
        EXPECT_EQ(diagram.localNode().get_width(), c.node);
        EXPECT_EQ(diagram.peerNode().get_width(), c.node);
        EXPECT_EQ(diagram.link().get_width(), c.link);
        graphene_rect_t local, peer;
        ASSERT_TRUE(gtk_widget_compute_bounds(const_cast<GtkWidget*>(diagram.localNode().gobj()),
                                              GTK_WIDGET(diagram.gobj()), &local));
        ASSERT_TRUE(gtk_widget_compute_bounds(const_cast<GtkWidget*>(diagram.peerNode().gobj()),
                                              GTK_WIDGET(diagram.gobj()), &peer));
        EXPECT_EQ(local.origin.x, (row - std::min(row, 620)) / 2);
        EXPECT_EQ(peer.origin.x + peer.size.width, local.origin.x + 2 * c.node + c.link);
        // The name wraps in its node, two lines at most.
        auto* name = dynamic_cast<const Gtk::Label*>(diagram.peerNode().get_first_child()->get_next_sibling());
        ASSERT_TRUE(name);
        EXPECT_LE(name->get_width(), c.node);
        EXPECT_LE(const_cast<Gtk::Label*>(name)->get_layout()->get_line_count(), 2);
        if (std::string(c.peerName) != "Studio") {
            EXPECT_TRUE(snapshot("status-hotspot-long-name.png"));
        }
    }
}

// The animation setting outlives every diagram: a change after a diagram is gone reaches nothing of it.
TEST_F(HotspotDiagramView, ADiagramThatIsGoneNoLongerFollowsTheAnimationSetting) {
    show(std::make_unique<HotspotPeerDiagram>(inputs(Stage::connecting)), 480);
    window_.reset();
    MainLoop::drain();
    setAnimations(true);
    setAnimations(false);
    show(std::make_unique<HotspotPeerDiagram>(inputs(Stage::connected)), 480);
    EXPECT_TRUE(snapshot("status-hotspot-after-setting.png"));
}

}  // namespace
}  // namespace vexa::dashboard::views
