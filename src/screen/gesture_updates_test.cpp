// Pacing of pointer, drag, scroll and direct trackpad frames on a test clock.
#include "screen/gesture_updates.h"

#include <gtest/gtest.h>

#include <limits>

namespace vexa::screen {
namespace {

using Frame = protocol::GuestInputFrame;
using Kind = Frame::Kind;
using Phase = protocol::TrackpadContactFrame::Phase;
constexpr double step = GuestGestureUpdates::interval;

TEST(GuestGestureUpdates, PointerMovesAfterAQuietSpellGoAtOnceThenOncePerInterval) {
    GuestGestureUpdates u;
    u.pointer = ViewPoint{0.1, 0.1};
    // With no send time set yet, the first frame is due at any time; it sets the next one to 10 +
    // 1/60.
    EXPECT_EQ(u.nextFrame(10), Frame::pointer(Kind::movePointer, 0.1, 0.1));
    u.pointer = ViewPoint{0.2, 0.2};
    EXPECT_EQ(u.nextFrame(10.005), std::nullopt);
    u.pointer = ViewPoint{0.3, 0.3};  // only the newest position remains
    // The tolerance is 0.5 ms, so 0.6 ms early is still held back and 0.5 ms early is let through.
    EXPECT_EQ(u.nextFrame(10 + step - 0.0006), std::nullopt);
    EXPECT_EQ(u.nextFrame(10 + step - 0.0005), Frame::pointer(Kind::movePointer, 0.3, 0.3));
    // The time is long due, but the pointer was consumed by the frame before, so there is nothing
    // to send.
    EXPECT_EQ(u.nextFrame(11), std::nullopt);
    // After a quiet spell the next goes at once.
    u.pointer = ViewPoint{0.4, 0.4};
    EXPECT_EQ(u.nextFrame(12), Frame::pointer(Kind::movePointer, 0.4, 0.4));
}

TEST(GuestGestureUpdates, ScrollStepsOutOfTheRemainder) {
    struct Case {
        const char* name;
        std::vector<double> deltas;  // vertical, one event each
        std::vector<double> steps;   // released at successive intervals
        double left;
    };
    // 1000 is cut to the bound of 480 on arrival, which makes four steps of 120. Three times 0.4
    // adds up to 1.2: a step of 1 leaves, 0.2 stays. Steps round toward zero, so -1.7 releases -1
    // and keeps -0.7.
    const Case cases[] = {
        {"one large event", {300}, {120, 120, 60}, 0},
        {"beyond the remainder bound", {1000}, {120, 120, 120, 120}, 0},
        {"fractions add up", {0.4, 0.4, 0.4}, {1}, 0.2},
        {"negative", {-1.7}, {-1}, -0.7},
        {"below one", {-0.7}, {}, -0.7},
    };
    for (const auto& c : cases) {
        GuestGestureUpdates u;
        for (double d : c.deltas) u.addScroll({0.5, 0.5}, 0, d);
        std::vector<double> got;
        // Eight turns are more than the four steps the remainder bound allows, so the spare turns
        // also show that nothing follows once less than a whole unit is left.
        for (int i = 0; i < 8; ++i)
            if (auto f = u.nextFrame(i * step)) got.push_back(f->deltaY);
        EXPECT_EQ(got, c.steps) << c.name;
        // A used-up scroll stays set, with its position and whatever fraction remains.
        ASSERT_TRUE(u.scroll) << c.name;
        EXPECT_NEAR(u.scroll->remainingY, c.left, 1e-9) << c.name;
    }
    // The newest event's point wins; infinite deltas and scrolls during a drag change nothing.
    GuestGestureUpdates u;
    u.addScroll({0.1, 0.1}, 5, 0);
    u.addScroll({0.2, 0.3}, 5, 0);
    u.addScroll({0.9, 0.9}, std::numeric_limits<double>::infinity(), 0);
    u.addScroll({0.9, 0.9}, 0, std::numeric_limits<double>::quiet_NaN());
    // Both finite events add up to 10 under the second one's point; the refused events at 0.9
    // moved neither the sum nor the position. takeScrollStep needs no time.
    EXPECT_EQ(u.takeScrollStep(), Frame::scrolled(0.2, 0.3, 10, 0));
    u.startDrag({0.5, 0.5});
    u.addScroll({0.9, 0.9}, 50, 0);
    // The step above took all 10, so a remainder of 0 proves the 50 sent during the drag was
    // dropped and not kept for later.
    EXPECT_EQ(u.scroll->remainingX, 0);
    EXPECT_EQ((u.scroll->position), (ViewPoint{0.2, 0.3}));
}

TEST(GuestGestureUpdates, PointerAndScrollTogetherAlternate) {
    GuestGestureUpdates u;
    std::vector<Kind> kinds;
    // Both kinds wait on every turn. The pointer wins the first because lastWasPointer starts
    // false; after that the flag flips with each frame sent.
    for (int i = 0; i < 6; ++i) {
        u.pointer = ViewPoint{0.1 * i, 0.1};
        u.addScroll({0.5, 0.5}, 0, 10);
        if (auto f = u.nextFrame(i * step)) kinds.push_back(f->kind);
    }
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::movePointer, Kind::scroll, Kind::movePointer, Kind::scroll,
                                        Kind::movePointer, Kind::scroll}));
}

TEST(GuestGestureUpdates, ADragSendsItsLatestPointAndEndsWithIt) {
    GuestGestureUpdates u;
    u.startDrag({0.1, 0.1});
    u.pointer = ViewPoint{0.9, 0.9};  // held moves do not count during a drag
    u.pointer.reset();
    // startDrag sets the sent and the latest point alike, so a drag that has not moved has no
    // work, and finishing it yields the end frame alone.
    EXPECT_FALSE(u.hasWork());
    EXPECT_EQ(u.finishDrag(), (std::vector{Frame::pointer(Kind::endDrag, 0.1, 0.1)}));
    EXPECT_FALSE(u.drag);

    u.startDrag({0.1, 0.1});
    // The caller moves a drag by writing its latest point; there is no method for it.
    u.drag->latest = {0.2, 0.2};
    EXPECT_EQ(u.nextFrame(1), Frame::pointer(Kind::moveDrag, 0.2, 0.2));
    u.drag->latest = {0.3, 0.3};
    EXPECT_EQ(u.nextFrame(1.001), std::nullopt);  // held back by the interval
    // The point held back at 1.001 is not lost: finishDrag sends it at once, ahead of the end.
    EXPECT_EQ(u.finishDrag(),
              (std::vector{Frame::pointer(Kind::moveDrag, 0.3, 0.3), Frame::pointer(Kind::endDrag, 0.3, 0.3)}));
    // The first call cleared the drag, so a second end is not sent.
    EXPECT_EQ(u.finishDrag(), std::vector<Frame>{});
}

TEST(ScreenTrackpadUpdates, OneChangedMovePerIntervalAndTheHeldMoveBeforeTheEnd) {
    using Contacts = ScreenTrackpadUpdates::Contacts;
    // The same three contact ids at three heights, so the sets differ by position only.
    const Contacts a{{0, 0.1, 0.1}, {1, 0.2, 0.1}, {2, 0.3, 0.1}};
    const Contacts b{{0, 0.1, 0.2}, {1, 0.2, 0.2}, {2, 0.3, 0.2}};
    const Contacts c{{0, 0.1, 0.3}, {1, 0.2, 0.3}, {2, 0.3, 0.3}};
    using Frames = std::vector<protocol::TrackpadContactFrame>;

    ScreenTrackpadUpdates t;
    EXPECT_EQ(t.update(Phase::moved, a, 0), Frames{});  // no stream open
    EXPECT_EQ(t.update(Phase::ended, a, 0), Frames{});
    EXPECT_EQ(t.update(Phase::began, a, 1), (Frames{{Phase::began, a}}));
    EXPECT_EQ(t.update(Phase::began, b, 1), Frames{});  // a stream is already open
    // The stream opened at 1, so the first move is due at 1 + 1/30, about 1.033; this one is held.
    EXPECT_EQ(t.update(Phase::moved, b, 1.01), Frames{});
    EXPECT_TRUE(t.pending);
    EXPECT_EQ(t.update(Phase::moved, a, 1.02), Frames{});  // back to the last sent: the held move is dropped
    EXPECT_FALSE(t.pending);
    // Held again, and 1.03 is still just short of the due time.
    EXPECT_EQ(t.update(Phase::moved, b, 1.02), Frames{});
    EXPECT_EQ(t.takeDue(1.03), std::nullopt);
    EXPECT_EQ(t.takeDue(1 + ScreenTrackpadUpdates::interval), (protocol::TrackpadContactFrame{Phase::moved, b}));
    // A released move becomes the one that later moves are compared with.
    EXPECT_EQ(t.last, b);
    EXPECT_EQ(t.update(Phase::moved, c, 2), (Frames{{Phase::moved, c}}));  // due: at once
    EXPECT_EQ(t.update(Phase::moved, a, 2.001), Frames{});
    // The held move goes out although only 0.002 s have passed since the last, because no later
    // call could deliver it once the stream is closed.
    EXPECT_EQ(t.update(Phase::ended, {}, 2.002), (Frames{{Phase::moved, a}, {Phase::ended, {}}}));
    EXPECT_FALSE(t.last);
    // Closing also clears the due time, so nothing of the old stream's pacing carries over.
    EXPECT_EQ(t.nextUpdate, 0);

    EXPECT_EQ(t.update(Phase::began, a, 3), (Frames{{Phase::began, a}}));
    EXPECT_EQ(t.update(Phase::moved, b, 3.001), Frames{});
    EXPECT_EQ(t.update(Phase::cancelled, {}, 3.002), (Frames{{Phase::cancelled, {}}}));  // the held move is not sent
}

}  // namespace
}  // namespace vexa::screen
