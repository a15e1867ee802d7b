// A peer's page frame in a window of the test display: the glyph, dot and latency follow whether a
// transport is live, the column keeps to its width cap centred in the page, and the actions go under the
// header when the two do not fit side by side.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "dashboard/views/peer_detail_page.h"
#include "dashboard/views/status_sections.h"
#include "dashboard/views/testing/status_fixture.h"
#include "ui/first_that_fits.h"

namespace vexa::dashboard::views {
namespace {

using testing::findNamed;

class PeerDetailPage : public testing::StatusViewsTest {
protected:
    MacPeerDetailPage& page(MacPeerDetailPage::Frame frame, int width, bool withActions = true) {
        auto actions = [] {
            auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
            bar->set_name("peer.actions");
            bar->append(*Gtk::make_managed<Gtk::Button>("Connection Details"));
            bar->append(*Gtk::make_managed<Gtk::Button>("Disconnect"));
            return bar;
        };
        auto content = [] {
            auto* body = Gtk::make_managed<Gtk::Label>("Permissions");
            body->set_name("peer.content");
            body->set_xalign(0);
            return body;
        };
        auto& shown = show(std::make_unique<MacPeerDetailPage>(std::move(frame),
                                                               withActions ? MacPeerDetailPage::Builder(actions) : nullptr,
                                                               content),
                           width);
        window_->set_default_size(width, 420);
        settle();
        return shown;
    }
    static MacPeerDetailPage::Frame frame(std::shared_ptr<transport::Transport> transport,
                                          std::optional<int> contentWidth = 632) {
        MacPeerDetailPage::Frame f;
        f.name = "Studio";
        f.symbol = "laptopcomputer";
        f.status = transport ? "connection.active" : "connection.state.disconnected";
        f.transport = std::move(transport);
        f.contentWidth = contentWidth;
        return f;
    }
    static ui::FirstThatFits* top(MacPeerDetailPage& page) {
        return dynamic_cast<ui::FirstThatFits*>(page.column().get_first_child());
    }
};

TEST_F(PeerDetailPage, TheDotAndLatencyShowOnlyWhileATransportIsLive) {
    metrics();  // the page shares the transport's metrics, here on the test clock
    struct Case {
        const char* name;
        bool live;
    } cases[] = {{"peer-page-disconnected", false}, {"peer-page-connected", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& shown = page(frame(c.live ? transport : nullptr), 900);
        auto* status = dynamic_cast<Gtk::Label*>(findNamed(shown, "receive.device.status"));
        ASSERT_TRUE(status);
        EXPECT_EQ(std::string(status->get_text()),
                  localized(c.live ? "connection.active" : "connection.state.disconnected"));
        EXPECT_EQ(shown.latency() != nullptr, c.live);
        auto* dot = status->get_prev_sibling();
        ASSERT_TRUE(dot);
        // The positive colour with a live connection, muted without (the light look's values).
        EXPECT_EQ(testing::colourOf(*dot), c.live ? "#1FA855" : "#515B56");
        EXPECT_TRUE(snapshotBoth(c.name));
    }
    // The path goes before the latency.
    ASSERT_TRUE(answer(testing::Reply::ofValue(
        R"({"roundTripTimeSeconds":0.012,
            "localCandidate":{"address":"192.168.1.20","port":5000,"protocolName":"udp","candidateType":"host"},
            "remoteCandidate":{"address":"192.168.1.30","port":6000,"protocolName":"udp","candidateType":"host"}})")));
    auto& live = *dynamic_cast<MacPeerDetailPage*>(window_->get_child()->get_first_child());
    EXPECT_EQ(std::string(live.latency()->get_text()), localized("connection.route.direct") + " · UDP · 12 ms");
}

TEST_F(PeerDetailPage, TheColumnKeepsToItsCapCentredAndTheActionsMoveUnderANarrowHeader) {
    struct Case {
        const char* name;
        int width;
        std::optional<int> cap;
        int column;    // the column's width, none: as wide as the page less its padding
        int arrangement;  // 0: actions beside the header, 1: under it
    } cases[] = {
        {"wide page, capped", 1200, 632, 632, 0},
        {"wide page, unbounded", 1200, std::nullopt, 1200 - 40 - 52, 0},
        {"narrow page", 420, 632, 420 - 40 - 52, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& shown = page(frame(nullptr, c.cap), c.width);
        EXPECT_EQ(shown.column().get_width(), c.column);
        // Centred: the same room on both sides.
        double x = 0, y = 0;
        ASSERT_TRUE(shown.column().translate_coordinates(shown, 0, 0, x, y));
        EXPECT_NEAR(x, (shown.get_width() - c.column) / 2.0, 1.0);
        ASSERT_TRUE(top(shown));
        EXPECT_EQ(top(shown)->shown(), c.arrangement);
        EXPECT_TRUE(findNamed(shown, "peer.content"));
    }
    EXPECT_TRUE(snapshotBoth("peer-page-narrow"));
}

}  // namespace
}  // namespace vexa::dashboard::views
