/*
 * Checks that a WeakOwner gives its owner back only while the owner lives and keeps the generation
 * seen at the start, first directly and then inside coroutines. The coroutine tests share one
 * path: start a step, let it park its resolver in a shared slot, release or renew the owner,
 * resolve, then look at the step count. One step gives up quietly after a failed relock, the other
 * ends with a CancellationError.
 */
#include "base/weak_owner.h"

#include <gtest/gtest.h>

#include "base/lock_or_cancel.h"
#include "base/main_loop.h"
#include "base/task.h"
#include "base/task_outcome.h"

namespace vexa {
namespace {

struct Owner {
    // Guards made by `guarded` compare against this; a test renews the owner by setting it to 2.
    int generation = 1;
    // Counts the work done after a suspension, so 0 shows that the step gave up.
    int steps = 0;
};
using Guard = WeakOwner<Owner, int>;
// The generation is read during this call, so a test has to change it afterwards for the guard to
// notice.
Guard guarded(const std::shared_ptr<Owner>& owner) {
    return Guard(owner, [](const Owner& o) { return o.generation; });
}

TEST(WeakOwnerTest, LockFailsOnceTheOwnerIsGoneOrItsGenerationMoved) {
    struct Case {
        const char* name;
        bool release;
        bool renew;
        bool expected;
    };
    for (const auto& c : {Case{"live, same generation", false, false, true}, Case{"released", true, false, false},
                          Case{"renewed generation", false, true, false}}) {
        auto owner = std::make_shared<Owner>();
        auto guard = guarded(owner);
        EXPECT_EQ(guard.generation(), 1) << c.name;
        if (c.renew) owner->generation = 2;
        if (c.release) owner.reset();
        // Starts out non-empty on purpose: a failed relock has to clear what the caller held, not
        // merely return false.
        std::shared_ptr<Owner> held = std::make_shared<Owner>();
        EXPECT_EQ(guard.relock(held), c.expected) << c.name;
        EXPECT_EQ(held != nullptr, c.expected) << c.name;
        EXPECT_EQ(guard.isCurrent(), c.expected) << c.name;
    }
    // Without a reader only the owner's life counts.
    auto owner = std::make_shared<Owner>();
    // With no reader nothing is remembered, so the change to generation 5 below goes unnoticed.
    WeakOwner<Owner> plain(owner);
    owner->generation = 5;
    EXPECT_EQ(plain.lock(), owner);
    EXPECT_FALSE(plain.generation());
    owner.reset();
    EXPECT_FALSE(plain.lock());
}

// The coroutine neither keeps its owner alive while it waits nor goes on for an owner that was released
// or renewed meanwhile.
Task<void> step(Guard guard, std::shared_ptr<std::optional<Resolver<void>>> resume) {
    auto self = guard.lock();
    if (!self) co_return;
    // The local lives in the coroutine frame across the wait; without this reset it would keep the
    // owner alive until the step resumes.
    self.reset();
    // Hands the resolver out to the test, which decides when the wait ends.
    auto keep = [resume](Resolver<void> r) { *resume = r; };
    co_await suspendWith<void>(std::move(keep));
    if (!guard.relock(self)) co_return;
    ++self->steps;
}

TEST(WeakOwnerTest, ACoroutineReleasesItsOwnerWhileItWaits) {
    MainLoop::adoptCurrentThread();
    for (int variant = 0; variant < 3; ++variant) {
        auto owner = std::make_shared<Owner>();
        std::weak_ptr<Owner> watch = owner;
        auto resume = std::make_shared<std::optional<Resolver<void>>>();
        // The guard is a temporary, but the step takes it by value, so the copy in its frame
        // outlasts this statement. The slot is read without a check below, so the step must have
        // reached its wait when this returns.
        auto done = startTask(step(guarded(owner), resume));
        EXPECT_EQ(owner.use_count(), 1) << "held only by the test while the step waits";
        if (variant == 1) owner->generation = 2;
        if (variant == 2) owner.reset();
        EXPECT_EQ(watch.expired(), variant == 2);
        (*resume)->resolve();
        ASSERT_TRUE(done->waitFor());
        // In variant 2 the owner is gone and there is no count to read; the expired `watch` has
        // already covered that case.
        if (owner) {
            EXPECT_EQ(owner->steps, variant == 0 ? 1 : 0) << variant;
        }
    }
}

// Same step, relocking with lockOrCancel: a released or renewed owner ends the task with cancellation.
Task<void> cancellingStep(Guard guard, std::shared_ptr<std::optional<Resolver<void>>> resume) {
    auto self = lockOrCancel(guard);
    self.reset();
    auto keep = [resume](Resolver<void> r) { *resume = r; };
    co_await suspendWith<void>(std::move(keep));
    // Needs no check: a failed lock leaves by exception, so the increment is reached only with a
    // live owner of the same generation.
    self = lockOrCancel(guard);
    ++self->steps;
}

TEST(WeakOwnerTest, LockOrCancelEndsTheTaskOnceTheOwnerIsGoneOrRenewed) {
    MainLoop::adoptCurrentThread();
    const struct {
        const char* name;
        bool renew;
        bool release;
        bool proceeds;
    } cases[] = {{"live", false, false, true}, {"renewed", true, false, false}, {"released", false, true, false}};
    for (const auto& c : cases) {
        auto owner = std::make_shared<Owner>();
        auto resume = std::make_shared<std::optional<Resolver<void>>>();
        auto done = startTask(cancellingStep(guarded(owner), resume));
        if (c.renew) owner->generation = 2;
        if (c.release) owner.reset();
        (*resume)->resolve();
        ASSERT_TRUE(done->waitFor()) << c.name;
        EXPECT_EQ(done->failedWith<CancellationError>(), !c.proceeds) << c.name;
        if (owner) {
            EXPECT_EQ(owner->steps, c.proceeds ? 1 : 0) << c.name;
        }
    }
    // A weak pointer that never had an owner counts as gone.
    std::weak_ptr<Owner> gone;
    EXPECT_THROW(lockOrCancel(gone), CancellationError);
}

}  // namespace
}  // namespace vexa
