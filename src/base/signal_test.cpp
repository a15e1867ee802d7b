/*
 * These tests cover when handlers stop being called and what happens when ending a subscription
 * destroys its surroundings. The signal and notification centre cases share one pattern: an object
 * is kept alive only by a handler it subscribed itself, so cancelling that subscription runs the
 * object's destructor in the middle of the cancel.
 */
#include "base/signal.h"

#include <gtest/gtest.h>

#include "base/notification_center.h"

namespace vexa {
namespace {

TEST(Published, ObserversSeeChangesUntilTheirSubscriptionEnds) {
    Published<int> value(1);
    std::vector<int> seen;
    {
        auto sub = value.observeInitial([&](const int& v) { seen.push_back(v); });
        value.set(2);
        // Equal to the current value, so nothing is announced; the 3 below is. The subscription
        // ends with the block, so 4 goes unseen.
        value.setIfChanged(2);
        value.setIfChanged(3);
    }
    value.set(4);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(SignalTest, HandlerMayDisconnectAnotherDuringEmission) {
    Signal<int> signal;
    Subscription second;
    int firstCalls = 0, secondCalls = 0;
    auto first = signal.connect([&](const int&) {
        ++firstCalls;
        // Handlers run in the order they were connected, so this one runs before `second` in the
        // first emission. Disconnecting drops the only strong reference to that handler, and the
        // emission's weak snapshot then skips it. In the second emission this cancel does nothing.
        second.cancel();
    });
    second = signal.connect([&](const int&) { ++secondCalls; });
    signal.emit(1);
    signal.emit(2);
    EXPECT_EQ(firstCalls, 2);
    EXPECT_EQ(secondCalls, 0);
}

// The last strong reference to an object sits in a handler connected to that object's own signal; ending
// that subscription destroys the object, and with it a second subscription to the same signal.
TEST(SignalTest, CancellingTheHandlerThatOwnsTheSignalsOwner) {
    struct Owner {
        // Declared first and so destroyed last: both subscriptions end while the signal still
        // exists.
        Signal<int> changed;
        Subscription own;
        Subscription other;
    };
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> weak = owner;
    int otherCalls = 0;
    owner->other = owner->changed.connect([&](const int&) { ++otherCalls; });
    // Closes a cycle: the owner holds the signal, whose handler holds the owner.
    owner->own = owner->changed.connect([keep = owner](const int&) {});
    owner->changed.emit(1);
    Owner* raw = owner.get();
    owner.reset();
    ASSERT_FALSE(weak.expired());
    // The cancel closure keeps the handler list alive while the owner dies. Destroying the owner
    // cancels `other`, which erases from that same list, so the first erase must already be
    // complete.
    raw->own.cancel();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(otherCalls, 1);
}

TEST(NotificationCenterTest, CancellingTheObserverThatOwnsAnotherObserver) {
    struct Owner {
        Subscription own;
        Subscription other;
    };
    NotificationCenter center;
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> weak = owner;
    int otherCalls = 0;
    owner->other = center.observe("VEXA.test.owner", nullptr, [&](const Notification&) { ++otherCalls; });
    owner->own = center.observe("VEXA.test.owner", nullptr, [keep = owner](const Notification&) {});
    center.post("VEXA.test.owner");
    Owner* raw = owner.get();
    owner.reset();
    raw->own.cancel();
    EXPECT_TRUE(weak.expired());
    // `other` ended with its owner, so this second post must leave its count at 1.
    center.post("VEXA.test.owner");
    EXPECT_EQ(otherCalls, 1);
}

TEST(NotificationCenterTest, ObjectFilterAndName) {
    NotificationCenter center;
    // Only the addresses matter, as the objects to filter by. Of the three posts, `any` gets the
    // two named "VEXA.test" and `onlyA` just the first.
    int a = 0, b = 0;
    int anyCount = 0, aCount = 0;
    auto any = center.observe("VEXA.test", nullptr, [&](const Notification&) { ++anyCount; });
    auto onlyA = center.observe("VEXA.test", &a, [&](const Notification& n) {
        EXPECT_EQ(n.object, &a);
        ++aCount;
    });
    center.post("VEXA.test", &a);
    center.post("VEXA.test", &b);
    center.post("VEXA.other", &a);
    EXPECT_EQ(anyCount, 2);
    EXPECT_EQ(aCount, 1);
}

// An observer outliving its centre (a store dropped before the view that watched it) cancels harmlessly.
TEST(NotificationCenterTest, AnObservationMayOutliveItsCentre) {
    int calls = 0;
    Subscription kept;
    {
        NotificationCenter center;
        kept = center.observe("VEXA.test", nullptr, [&](const Notification&) { ++calls; });
        center.post("VEXA.test");
    }
    kept.cancel();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vexa
