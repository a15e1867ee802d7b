// The traffic grid and the elapsed row under Xvfb, on the test clock; the observer follows map and unmap.
#include "dashboard/views/traffic_views.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "base/strings.h"
#include "transport/testing/scripted_link.h"
#include "ui/testing/window_fixture.h"

namespace vexa::dashboard::views {
namespace {

using namespace std::chrono_literals;
using ui::testing::WindowTest;
using Stats = transport::ConnectionStatistics;
using Counter = Stats::Counter;

// Runs each test in the fixture's window and on its clock, with ICU's default locale set to en_US
// so that figures such as "1.5 Mb/s" read the same on a machine with another language. The locale
// is process-wide and set anew before each test.
class TrafficViews : public ui::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
    // Totals are present in both forms. Without rates the two bit rates stay unset, which the grid
    // must show as still measuring while it already shows the totals.
    static Stats sample(bool rates) {
        Stats s;
        s.sent = Counter{"s", Counter::Scope::transport, 1'500'000, 1000};
        s.received = Counter{"r", Counter::Scope::transport, 2000, 1000};
        if (rates) {
            s.sendBitsPerSecond = 1'500'000;
            s.receiveBitsPerSecond = 999;
        }
        return s;
    }
};

TEST_F(TrafficViews, TheGridFillsInAsSamplesArriveAndFallsBackToRowsWhenNarrow) {
    const auto measuring = localized("statistics.measuring");
    ConnectionTrafficGrid::Options options;
    options.idPrefix = "details.traffic";
    options.showsElapsed = true;
    // The explicit false decides the text-size question here, so only the width chooses between
    // columns and rows.
    auto& grid = show(std::make_unique<ConnectionTrafficGrid>(options, clock, false), 560);
    EXPECT_EQ(grid.text("details.traffic.send"), measuring);
    EXPECT_EQ(grid.text("details.traffic.sentTotal"), measuring);
    // The elapsed figure keeps this identifier although idPrefix is "details.traffic": the prefix
    // names the traffic figures only.
    EXPECT_EQ(grid.text("connection.status.elapsed"), "—");
    EXPECT_TRUE(snapshot("status-grid-measuring.png"));

    grid.update(sample(false), false);
    // 307 s is 5 × 60 + 7, shown as "5:07": this figure has no hours part below one hour, unlike
    // the elapsed row further down.
    grid.setStartedAt(clock->now() - 307s);
    settle();
    EXPECT_EQ(grid.text("details.traffic.send"), measuring);
    EXPECT_EQ(grid.text("details.traffic.sentTotal"), "1.5\u00A0MB");
    EXPECT_EQ(grid.text("connection.status.elapsed"), "5:07");
    grid.update(sample(true), false);
    // One second on the clock takes 307 s to 308 s, hence "5:08" below.
    clock->advance(1s);
    settle();
    EXPECT_EQ(grid.text("details.traffic.send"), "1.5 Mb/s");
    EXPECT_EQ(grid.text("details.traffic.receive"), "999 b/s");
    EXPECT_EQ(grid.text("connection.status.elapsed"), "5:08");
    EXPECT_EQ(grid.arrangement(), 0) << "the columns fit at 560";
    EXPECT_TRUE(snapshot("status-grid-wide.png"));

    // Failure replaces the totals too, so no figure from the earlier samples stays on screen.
    grid.update(std::nullopt, true);
    EXPECT_EQ(grid.text("details.traffic.send"), localized("status.unavailable"));
    EXPECT_EQ(grid.text("details.traffic.receivedTotal"), localized("status.unavailable"));

    // Too narrow for the columns at their natural width: labelled rows.
    grid.update(sample(true), false);
    window_->set_default_size(150, -1);
    window_->set_size_request(150, -1);
    // The arrangement follows from the allocated width, so it can be read only after the window
    // has been laid out again.
    settle(400ms);
    EXPECT_EQ(grid.arrangement(), 1);
    EXPECT_TRUE(snapshot("status-grid-rows.png"));
}

TEST_F(TrafficViews, AccessibilitySizesAlwaysShowRowsAndTheElapsedRowHasHours) {
    ConnectionTrafficGrid::Options options;
    options.showsElapsed = true;
    // A width of 900 exceeds the 560 at which the columns fit above, so the rows here can come
    // only from the accessibility flag.
    auto& grid = show(std::make_unique<ConnectionTrafficGrid>(options, clock, true), 900);
    // 3725 s is 3600 + 2 × 60 + 5, so 1:02:05.
    grid.setStartedAt(clock->now() - 3725s);
    settle();
    EXPECT_EQ(grid.arrangement(), 1);
    EXPECT_EQ(grid.text("connection.status.elapsed"), "1:02:05");
    // A start in the future reads zero.
    grid.setStartedAt(clock->now() + 30s);
    // Read without settling: setStartedAt must change the text at once, not at the next tick.
    EXPECT_EQ(grid.text("connection.status.elapsed"), "0:00:00");
}

TEST_F(TrafficViews, TheElapsedRowTicksOnlyOnScreen) {
    // Starting at 59 s makes the first tick carry into the minutes.
    auto& row = show(std::make_unique<ConnectionElapsedTime>("Connected for", clock->now() - 59s, clock));
    EXPECT_EQ(row.value(), "0:00:59");
    clock->advance(1s);
    EXPECT_EQ(row.value(), "0:01:00");
    window_->set_visible(false);
    settle();
    // Counted after the unmap, so a tick that re-armed itself while hidden would raise the number.
    const auto timers = clock->pendingTimers();
    clock->advance(5s);
    EXPECT_EQ(row.value(), "0:01:00");
    EXPECT_LE(clock->pendingTimers(), timers);
    window_->set_visible(true);
    settle();
    // 59 + 1 + 5 = 65 s: on return the row works out the time from its start date, so the seconds
    // spent hidden are included.
    EXPECT_EQ(row.value(), "0:01:05");

    auto& none = show(std::make_unique<ConnectionElapsedTime>("Connected for", std::nullopt, clock));
    EXPECT_EQ(none.value(), localized("status.unavailable"));
}

TEST_F(TrafficViews, AMappedObserverSamplesAndAnUnmappedOneDoesNot) {
    auto page = std::make_shared<transport::testing::ScriptedLink>();
    auto transport = transport::Transport::create(page, clock);
    page->finishLoading();
    MainLoop::drain();
    auto metrics = ConnectionMetrics::forTransport(transport, clock);
    auto& label = show(std::make_unique<Gtk::Label>("latency"));
    {
        // The label is mapped before the observer exists, so no map signal will follow; the
        // constructor has to look at the current state.
        MetricsObserver observer(label, metrics, true, false);
        EXPECT_TRUE(metrics->isSampling()) << "already on screen";
        window_->set_visible(false);
        settle();
        EXPECT_FALSE(metrics->isSampling());
        window_->set_visible(true);
        settle();
        EXPECT_TRUE(metrics->isSampling());
        // The widget stays mapped here, which shows that being on screen is not enough without
        // enabled.
        observer.setEnabled(false);
        EXPECT_FALSE(metrics->isSampling());
        observer.setEnabled(true);
        EXPECT_TRUE(metrics->isSampling());
    }
    EXPECT_FALSE(metrics->isSampling()) << "an observer that goes stops observing";
    // The clock stands still in this test, so the three requests match the three starts:
    // construction, the second map and the second setEnabled(true).
    EXPECT_EQ(page->count("connectionStatistics"), 3u);
}

}  // namespace
}  // namespace vexa::dashboard::views
