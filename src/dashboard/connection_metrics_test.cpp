// One sampling task per transport, asking once a second while observed, on a scripted page and a test clock.
#include "dashboard/connection_metrics.h"

#include <gtest/gtest.h>

#include "base/main_loop.h"
#include "transport/testing/scripted_link.h"

namespace vexa::dashboard {
namespace {

using namespace std::chrono_literals;
using Reply = transport::TransportPage::Reply;

// Builds a statistics reply in which only the sent bytes and the time vary, both directions
// sharing one timestamp in milliseconds. The received count stays at 100, so the tests read rates
// from the sending side.
std::string snapshot(std::uint64_t sent, double at) {
    return R"({"iceState":"connected","sent":{"id":"s","scope":"transport","bytes":)" + std::to_string(sent) +
           R"(,"timestampMilliseconds":)" + std::to_string(at) +
           R"(},"received":{"id":"r","scope":"transport","bytes":100,"timestampMilliseconds":)" + std::to_string(at) +
           "}}";
}

// Gives each test a new transport over a scripted page. The metrics registry outlives the tests,
// so it is the new transport that gives each one its own metrics object. The transport and the
// metrics share one test clock, and time moves only through tick.
class ConnectionMetricsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MainLoop::adoptCurrentThread(); }
    void SetUp() override {
        page = std::make_shared<transport::testing::ScriptedLink>();
        transport = transport::Transport::create(page, clock);
        page->finishLoading();
        MainLoop::drain();
    }
    // A running total: answered requests still count.
    std::size_t requests() const { return page->count("connectionStatistics"); }
    // Completes the oldest unanswered statistics request.
    void answer(const Reply& reply) {
        for (auto& call : page->calls)
            if (call.method == "connectionStatistics" && call.done) {
                // Emptied before the reply is delivered, so the next answer skips this call and
                // takes the following one. Returning right after the drain means the loop never
                // goes on over a list that the drained work may have changed.
                auto done = std::exchange(call.done, nullptr);
                done(reply);
                MainLoop::drain();
                return;
            }
        // FAIL returns from this helper only; the calling test runs on, marked as failed.
        FAIL() << "no request waits";
    }
    void tick(Duration by = 1s) {
        // The order matters: advancing makes the sampler's sleep due, and draining lets it run, so
        // a new request is already counted when tick returns.
        clock->advance(by);
        MainLoop::drain();
    }

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<transport::testing::ScriptedLink> page;
    std::shared_ptr<transport::Transport> transport;
};

TEST_F(ConnectionMetricsTest, ViewsOfOneTransportShareOneObjectAndOneTask) {
    auto first = ConnectionMetrics::forTransport(transport, clock);
    auto second = ConnectionMetrics::forTransport(transport, clock);
    ASSERT_EQ(first, second);
    MetricsObservation block(first, true, false), latency(second, true, false);
    block.setVisible(true);
    latency.setVisible(true);
    // The second view registers under its own id but finds a task running, so it sends no request
    // of its own.
    EXPECT_EQ(requests(), 1u);
    answer(Reply::ofValue(snapshot(1000, 1000)));
    tick();
    EXPECT_EQ(requests(), 2u);
}

TEST_F(ConnectionMetricsTest, RatesComeFromTheSecondGoodSampleAndAFailureStartsOver) {
    auto metrics = ConnectionMetrics::forTransport(transport, clock);
    int announcements = 0;
    // Counts every assignment to sample, including the one that clears it after a failure.
    auto heard = metrics->sample.observe([&](const auto&) { ++announcements; });
    MetricsObservation view(metrics, true, false);
    view.setVisible(true);
    EXPECT_FALSE(metrics->sample.get());

    answer(Reply::ofValue(snapshot(1000, 1000)));
    ASSERT_TRUE(metrics->sample.get());
    // A rate needs two samples, and this is the first.
    EXPECT_FALSE(metrics->sample.get()->sendBitsPerSecond);
    EXPECT_FALSE(metrics->failed.get());
    // The next request waits a whole second after the last one returned.
    tick(999ms);
    EXPECT_EQ(requests(), 1u);
    tick(1ms);
    ASSERT_EQ(requests(), 2u);
    answer(Reply::ofValue(snapshot(2000, 2000)));
    ASSERT_TRUE(metrics->sample.get()->sendBitsPerSecond);
    // 1000 more bytes in 1000 milliseconds are 8000 bits per second.
    EXPECT_DOUBLE_EQ(*metrics->sample.get()->sendBitsPerSecond, 8000);

    tick();
    // A failed request clears the sample but does not end the task, so the next tick asks again.
    answer(Reply::ofError("page went away"));
    EXPECT_FALSE(metrics->sample.get());
    EXPECT_TRUE(metrics->failed.get());
    tick();
    ASSERT_EQ(requests(), 4u);
    answer(Reply::ofValue(snapshot(3000, 3000)));
    EXPECT_FALSE(metrics->failed.get());
    // Measured against the sample at 2000 this would be 8000 once more; the failure discarded that
    // sample, so there is no rate.
    EXPECT_FALSE(metrics->sample.get()->sendBitsPerSecond) << "no rate from before the failure";
    // Each pass announces, changed or not.
    EXPECT_EQ(announcements, 4);
}

TEST_F(ConnectionMetricsTest, NothingIsAskedWithoutAnObserverOnScreen) {
    auto metrics = ConnectionMetrics::forTransport(transport, clock);
    {
        MetricsObservation hidden(metrics, false, false);
        // Visible but disabled, the view only calls stopObserving for an id that was never
        // registered, which changes nothing.
        hidden.setVisible(true);
        EXPECT_EQ(requests(), 0u);
        EXPECT_FALSE(metrics->isSampling());
        // Enabled while on screen: sampling starts at once.
        hidden.setEnabled(true);
        EXPECT_EQ(requests(), 1u);
        hidden.setEnabled(false);
        EXPECT_FALSE(metrics->isSampling());
    }
    MetricsObservation offScreen(metrics, true, false);
    // setEnabled ignores a value it already has, so switching off first is what makes the next
    // call reach apply while the view is off screen.
    offScreen.setEnabled(false);
    offScreen.setEnabled(true);
    EXPECT_FALSE(metrics->isSampling());
    tick(5s);
    // The one request is still the one from the block above.
    EXPECT_EQ(requests(), 1u);
}

TEST_F(ConnectionMetricsTest, TheLastObserverToLeaveStopsSamplingAndItsAnswerIsDropped) {
    auto metrics = ConnectionMetrics::forTransport(transport, clock);
    // Held by pointer so that the test chooses when a view is destroyed.
    auto details = std::make_unique<MetricsObservation>(metrics, true, true);
    auto block = std::make_unique<MetricsObservation>(metrics, true, false);
    block->setVisible(true);
    // A view that wants LAN addresses counts only once it is on screen; until then it is not among
    // the observers.
    EXPECT_FALSE(metrics->wantsLANAddresses());
    details->setVisible(true);
    EXPECT_TRUE(metrics->wantsLANAddresses());
    answer(Reply::ofValue(snapshot(1000, 1000)));
    details->setVisible(false);
    EXPECT_FALSE(metrics->wantsLANAddresses());
    EXPECT_TRUE(metrics->isSampling());
    tick();
    ASSERT_EQ(requests(), 2u);

    // Destroying the last view cancels the task while its second request is unanswered. The task
    // checks for cancellation after the wait and returns before it publishes.
    block.reset();
    EXPECT_FALSE(metrics->isSampling());
    const auto kept = metrics->sample.get();
    answer(Reply::ofValue(snapshot(5000, 2000)));
    EXPECT_EQ(metrics->sample.get(), kept) << "an answer after the last observer left is dropped";
    tick(5s);
    EXPECT_EQ(requests(), 2u);

    // A new observer starts a task of its own, beginning with no previous sample.
    block = std::make_unique<MetricsObservation>(metrics, true, false);
    block->setVisible(true);
    ASSERT_EQ(requests(), 3u);
    answer(Reply::ofValue(snapshot(6000, 3000)));
    // The previous sample is a local of the sampling task, so the 1000 bytes seen by the earlier
    // task give no rate here.
    EXPECT_FALSE(metrics->sample.get()->sendBitsPerSecond);
}

// A details sheet opened again for the same connection finds the figures of the first; a connection that is
// gone takes its object with it, and the next one starts afresh.
TEST_F(ConnectionMetricsTest, TheRegistryKeepsAnObjectForAsLongAsItsTransportLives) {
    auto metrics = ConnectionMetrics::forTransport(transport, clock);
    std::weak_ptr<ConnectionMetrics> weak = metrics;
    {
        MetricsObservation view(metrics, true, false);
        view.setVisible(true);
        answer(Reply::ofValue(snapshot(1000, 1000)));
        // From here the view, its task and the registry hold the object; once the block ends, the
        // registry alone has to keep it.
        metrics.reset();
    }
    // Lets the cancelled task finish and release its strong reference.
    MainLoop::drain();
    tick();
    auto again = ConnectionMetrics::forTransport(transport, clock);
    EXPECT_EQ(again, weak.lock()) << "no view held it in between";
    EXPECT_TRUE(again->sample.get()) << "with the figures it had";
    EXPECT_EQ(again->transport(), transport);
    // Without this the test's own reference would keep the object alive and the expiry check at
    // the end would fail.
    again.reset();

    auto other = transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>(), clock);
    EXPECT_NE(ConnectionMetrics::forTransport(other, clock), weak.lock());

    // The transport ends: its object goes with it, and it is not kept alive by the table.
    std::weak_ptr<transport::Transport> gone = transport;
    transport.reset();
    page.reset();
    MainLoop::drain();
    EXPECT_TRUE(gone.expired()) << "the table holds the transport weakly";
    auto fresh = transport::Transport::create(std::make_shared<transport::testing::ScriptedLink>(), clock);
    // The lookup sweeps out entries whose transport is gone before it searches, so asking for an
    // unrelated transport is enough to release the old object.
    auto made = ConnectionMetrics::forTransport(fresh, clock);
    EXPECT_TRUE(weak.expired()) << "dropped at the next lookup";
    EXPECT_FALSE(made->sample.get());
}

}  // namespace
}  // namespace vexa::dashboard
