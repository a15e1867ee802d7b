/*
 * Drives the ladder, the adaptation and the drop counter with hand-written times, so no test waits
 * on a real clock. Each adaptation case first steps down with severe pressure spaced 2 s apart, or
 * feeds mild pressure, and then checks the rung reached. The numbers sit close to the limits in
 * the code, so changing a limit shows up here.
 */
#include "screen/guest_video_adaptation.h"

#include <gtest/gtest.h>

using namespace vexa::screen;
using vexa::protocol::GuestVideoQuality;
using vexa::protocol::ScreenVideoPreference;
using Q = GuestVideoQuality;

namespace {
std::vector<GuestVideoProfile> profiles(std::initializer_list<std::pair<Q, double>> list) {
    std::vector<GuestVideoProfile> out;
    for (auto [q, r] : list) out.push_back({q, r});
    return out;
}
}  // namespace

TEST(GuestVideoLadder, BuiltFromThePreference) {
    EXPECT_EQ(profileLadder({Q::high, 10}), profiles({{Q::high, 60},
                                                      {Q::high, 30},
                                                      {Q::high, 20},
                                                      {Q::high, 15},
                                                      {Q::high, 10},
                                                      {Q::medium, 10},
                                                      {Q::low, 10}}));
    // Low quality has nothing below it, so the ladder ends at the minimum rate.
    EXPECT_EQ(profileLadder({Q::low, 30}), profiles({{Q::low, 60}, {Q::low, 30}}));
    EXPECT_EQ(profileLadder({Q::medium, 2.5}), profiles({{Q::medium, 60},
                                                         {Q::medium, 30},
                                                         {Q::medium, 20},
                                                         {Q::medium, 15},
                                                         {Q::medium, 10},
                                                         {Q::medium, 5},
                                                         {Q::medium, 2.5},
                                                         {Q::low, 2.5}}));
}

TEST(GuestVideoAdaptation, UpdatesKeepTheRateWhereTheQualityStays) {
    GuestVideoAdaptation a({Q::high, 10});
    ASSERT_TRUE(a.recordPressure(true, 100));  // high 30
    ASSERT_TRUE(a.recordPressure(true, 102));  // high 20
    EXPECT_EQ(a.current(), (GuestVideoProfile{Q::high, 20}));
    a.update({Q::high, 10});  // identical: nothing changes
    EXPECT_EQ(a.level(), 2u);
    // The new ladder runs 60, 30, 20, 15 at high quality, so high 20 is still the third rung and
    // the level stays 2.
    a.update({Q::high, 15});
    EXPECT_EQ(a.current(), (GuestVideoProfile{Q::high, 20}));
    EXPECT_EQ(a.level(), 2u);

    GuestVideoAdaptation b({Q::high, 10});
    // Five severe steps, each beyond the 1.5 s hold-off, pass high 30, 20, 15 and 10 and end on
    // medium 10, the first rung with a lower quality.
    for (double t : {100.0, 102.0, 104.0, 106.0, 108.0}) b.recordPressure(true, t);
    EXPECT_EQ(b.current(), (GuestVideoProfile{Q::medium, 10}));
    b.update({Q::high, 5});
    EXPECT_EQ(b.current(), (GuestVideoProfile{Q::medium, 5}));
    // A changed quality starts again at the top of the new ladder, here low 60.
    b.update({Q::low, 5});
    EXPECT_EQ(b.level(), 0u);
}

TEST(GuestVideoAdaptation, PressureStepsDownOnlyWhenSustainedOrSevere) {
    GuestVideoAdaptation a({Q::high, 10});
    EXPECT_FALSE(a.recordPressure(false, 0.0));
    EXPECT_FALSE(a.recordPressure(false, 0.2));
    EXPECT_FALSE(a.recordPressure(false, 0.4));  // three within 0.4 s
    // The fourth report is 0.5 s after the first, past the required 0.45 s, while the count of 3
    // was already reached at 0.4.
    EXPECT_EQ(a.recordPressure(false, 0.5), (GuestVideoProfile{Q::high, 30}));
    EXPECT_FALSE(a.recordPressure(true, 1.0));  // the last change is under 1.5 s old
    // Exactly 1.5 s after the change at 0.5, which is enough because the hold-off compares with
    // less than.
    EXPECT_EQ(a.recordPressure(true, 2.0), (GuestVideoProfile{Q::high, 20}));

    GuestVideoAdaptation last({Q::low, 30});
    last.recordPressure(true, 0);
    EXPECT_EQ(last.level(), 1u);
    EXPECT_FALSE(last.recordPressure(true, 10));  // at the last level
}

TEST(GuestVideoAdaptation, DeliveriesStepUpAfterASteadyRun) {
    GuestVideoAdaptation a({Q::high, 10});
    EXPECT_FALSE(a.recordDelivery(0));  // level 0 never steps up
    for (double t : {0.0, 2.0, 4.0, 6.0}) a.recordPressure(true, t);
    ASSERT_EQ(a.current(), (GuestVideoProfile{Q::high, 10}));
    // At 10 fps: 12 deliveries in a gap-free run of 3 s.
    std::optional<GuestVideoProfile> up;
    double t = 10;
    // The step up comes about 3 s into the run, near 13.0, and the loop adds one more 0.1 before
    // it sees the result, hence the expected 13.1.
    for (; t < 14 && !up; t += 0.1) up = a.recordDelivery(t);
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, (GuestVideoProfile{Q::high, 15}));
    EXPECT_NEAR(t, 13.1, 0.11);

    // A step down 10 s after the step up makes the next step up wait 12 s.
    a.recordPressure(true, t + 10);
    EXPECT_TRUE(a.retrySlowly());
    std::optional<GuestVideoProfile> again;
    double s = t + 11;
    // At 10 fps the slow retry needs 4 * 12 = 48 deliveries as well as 12 s; ten a second meet the
    // count early, so the time decides.
    for (; s < t + 40 && !again; s += 0.1) again = a.recordDelivery(s);
    ASSERT_TRUE(again);
    EXPECT_GE(s - (t + 11), 12.0);

    // A gap longer than 0.75 s restarts the run.
    GuestVideoAdaptation b({Q::high, 10});
    for (double p : {0.0, 2.0, 4.0, 6.0}) b.recordPressure(true, p);
    for (double d = 10; d < 12.9; d += 0.1) EXPECT_FALSE(b.recordDelivery(d));
    // The first delivery is 3.8 s old by now, which would be enough for a step up, but about a
    // second has passed since the last one, so the run begins again.
    EXPECT_FALSE(b.recordDelivery(13.8));
}

TEST(GuestVideoQueuePressure, BurstsAndVerdicts) {
    GuestVideoQueuePressure p(60);
    p.recordDrop(1.0);
    p.recordDrop(1.2);
    p.recordDrop(1.3);
    p.recordDrop(1.4);
    EXPECT_EQ(p.count(), 3);                                                      // never more than 3
    EXPECT_EQ(p.evaluate(1.5), (GuestVideoQueuePressure::Verdict{true, false}));  // 0.4 s: no overflow
    // The verdict before this left the burst in place, so the first drop still counts from 1.0 and
    // the span is now 0.5 s, enough for an overflow.
    p.recordDrop(1.5);
    EXPECT_EQ(p.evaluate(1.6), (GuestVideoQueuePressure::Verdict{true, true}));
    EXPECT_EQ(p.count(), 0);
    p.recordDrop(10);
    p.recordDrop(12.1);  // 2.1 s after: a new burst
    EXPECT_EQ(p.count(), 1);
    // The last drop was at 12.1, 2.1 s ago, and the window at 60 fps is 2 s, so the unread drop is
    // discarded.
    EXPECT_EQ(p.evaluate(14.2), GuestVideoQueuePressure::Verdict{});  // more than the window after the drop
}
