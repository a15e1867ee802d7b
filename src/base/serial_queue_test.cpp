/*
 * These tests drive the queue with a hand-advanced clock, the test thread acting as the main
 * thread. Since the worker is FIFO, an empty `sync` serves as a barrier: when it returns, whatever
 * was queued before it has run, and the flags can be checked without sleeping.
 */
#include "base/serial_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/main_loop.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

struct SerialQueueTest : ::testing::Test {
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
};

TEST_F(SerialQueueTest, DelayedWorkRunsOnTheQueueOnceItsTimeHasPassedOnTheClock) {
    const struct {
        const char* name;
        bool armedFromTheQueue;
    } cases[] = {{"armed from the main thread", false}, {"armed from queue work", true}};
    for (const auto& c : cases) {
        SerialQueue queue("dev.quenmor.vexa.test", clock);
        std::atomic<bool> ran = false, onQueue = false;
        SerialQueue::Cancel cancel;
        auto arm = [&] {
            cancel = queue.after(300ms, [&] {
                onQueue = queue.isCurrent();
                ran = true;
            });
        };
        // Armed from the worker, the timer is only posted to the main loop. The 300ms deadline
        // then holds only if `advance` runs that post before it moves the time.
        if (c.armedFromTheQueue) queue.sync(arm);
        else arm();
        clock->advance(299ms);
        // At 299ms nothing may be due; the further 1ms below reaches exactly 300ms. The barrier
        // makes the check meaningful, since work wrongly pushed would have run by now.
        queue.sync([] {});
        EXPECT_FALSE(ran) << c.name;
        clock->advance(1ms);
        queue.sync([] {});
        EXPECT_TRUE(ran) << c.name;
        EXPECT_TRUE(onQueue) << c.name;
        EXPECT_EQ(clock->pendingTimers(), 0u) << c.name;
        cancel();  // after it ran: nothing to do
    }
}

TEST_F(SerialQueueTest, CancelledOrOrphanedDelayedWorkNeverRunsAndLeavesNoTimer) {
    const struct {
        const char* name;
        bool cancelFromTheQueue;
        bool destroyQueue;
    } cases[] = {
        {"cancelled on the main thread", false, false},
        {"cancelled from queue work", true, false},
        {"queue destroyed first", false, true},
    };
    for (const auto& c : cases) {
        auto queue = std::make_unique<SerialQueue>("dev.quenmor.vexa.test", clock);
        auto captured = std::make_shared<int>(0);
        std::weak_ptr<int> watch = captured;
        std::atomic<bool> ran = false;
        auto cancel = queue->after(1s, [&ran, captured] { ran = true; });
        // Leaves the delayed work as the sole owner of the integer, so `watch` expires exactly
        // when that work is destroyed. The cancel function does not count, as it refers to the
        // entry weakly.
        captured.reset();
        if (c.destroyQueue) queue.reset();
        else if (c.cancelFromTheQueue) queue->sync(cancel);
        else cancel();
        // A cancel made on the worker posts the timer's stop to the main loop, so the loop must
        // turn before the timers are counted.
        MainLoop::drain();
        EXPECT_EQ(clock->pendingTimers(), 0u) << c.name;
        EXPECT_TRUE(watch.expired()) << c.name << ": the work's captures are released at once";
        // Goes well past the 1s deadline, so a timer left behind would fire and be noticed.
        clock->advance(2s);
        if (queue) queue->sync([] {});
        EXPECT_FALSE(ran) << c.name;
        cancel();  // again, and possibly after the queue is gone
    }
}

TEST_F(SerialQueueTest, QueuedWorkStillRunsWhenTheQueueGoes) {
    std::atomic<int> ran = 0;
    {
        SerialQueue queue("dev.quenmor.vexa.test", clock);
        std::atomic<bool> release = false;
        queue.async([&] {
            while (!release) std::this_thread::yield();
            // The worker is still inside this item when it pushes, so it cannot have exited. The
            // increment lands behind the one queued below, and both run before the destructor's
            // join returns, which makes 2.
            queue.async([&] { ++ran; });  // pushed by running work while the queue stops
        });
        queue.async([&] { ++ran; });
        release = true;
    }
    EXPECT_EQ(ran, 2);
}

TEST_F(SerialQueueTest, ThreadNamesShowTheArea) {
    const struct {
        const char* queue;
        const char* thread;
    } cases[] = {
        {"dev.quenmor.vexa.qr.camera", "qr.camera"},
        {"dev.quenmor.vexa.lid-power.requests", "lid-power.reque"},
        {"elsewhere", "elsewhere"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SerialQueue::threadName(c.queue), c.thread) << c.queue;
        SerialQueue queue(c.queue, clock);
        // Fifteen bytes of name and the terminating null. "lid-power.requests" has 18 bytes, so
        // its last three are cut.
        char name[16] = {};
        queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
        EXPECT_STREQ(name, c.thread) << c.queue;
    }
}

}  // namespace
}  // namespace vexa
