/*
 * Drives tasks through suspension, cancellation, errors and thread changes, mostly on a
 * `TestClock` so that time moves only when a test advances it. The small coroutines write what
 * they reach into variables of the test body, which they hold by reference, so a test brings its
 * task to an end before those go. Settling a suspended task only posts its resumption, so after
 * cancelling or resolving a test has to turn the main loop, with `drain`, `runUntil` or `advance`,
 * before it looks at the result.
 */
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/serial_queue.h"
#include "base/settled.h"
#include "base/task_outcome.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

struct TaskTest : ::testing::Test {
    // `spawn` and each resumption insist on the main thread, so the thread running the test takes
    // that role first.
    void SetUp() override { MainLoop::adoptCurrentThread(); }
    TestClock clock;
};

Task<int> sleepThenValue(TestClock& clock, Duration d, int value, std::vector<std::string>& trace) {
    trace.push_back("sleep");
    co_await sleepFor(clock, d);
    trace.push_back("woke");
    co_return value;
}

Task<void> outer(TestClock& clock, std::vector<std::string>& trace, int& result) {
    try {
        // The child takes over this task's `CancelState` when awaited, so cancelling the outer
        // handle wakes the inner sleep; its error is then rethrown here and `result` is left
        // alone.
        result = co_await sleepThenValue(clock, 5s, 7, trace);
        co_await checkCancellation();
        trace.push_back("done");
    } catch (const CancellationError&) {
        trace.push_back("cancelled");
    }
}

TEST_F(TaskTest, TestClockWakesSleepersOnlyWhenTimePasses) {
    std::vector<std::string> trace;
    int result = 0;
    auto handle = spawn(outer(clock, trace, result));
    EXPECT_EQ(trace, (std::vector<std::string>{"sleep"}));  // ran to its first suspension at once
    // One millisecond short of the 5s sleep, so the next advance of 1ms lands exactly on the
    // deadline.
    clock.advance(4999ms);
    EXPECT_FALSE(handle.isDone());
    clock.advance(1ms);
    EXPECT_TRUE(handle.isDone());
    EXPECT_EQ(result, 7);
    EXPECT_EQ(trace, (std::vector<std::string>{"sleep", "woke", "done"}));
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TaskTest, CancellationWakesANestedSleepAndRemovesItsTimer) {
    std::vector<std::string> trace;
    int result = 0;
    auto handle = spawn(outer(clock, trace, result));
    // Settles the sleep with CancellationError and posts first the timer's removal, then the
    // resumption. Neither has run until the loop is drained.
    handle.cancel();
    MainLoop::drain();
    EXPECT_TRUE(handle.isDone());
    EXPECT_EQ(trace, (std::vector<std::string>{"sleep", "cancelled"}));
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // Goes well past the 5s deadline: a timer left behind would have its chance to fire here.
    clock.advance(10s);
    EXPECT_EQ(result, 0);
}

Task<void> sleepsInALoop(TestClock& clock, int& ticks) {
    for (;;) {
        co_await sleepFor(clock, 1s);
        ++ticks;
    }
}

TEST_F(TaskTest, OneAdvanceRunsEveryDueWakeUpInOrder) {
    int ticks = 0;
    auto handle = spawn(sleepsInALoop(clock, ticks));
    // Each sleep is scheduled only after the one before it woke, so the advance has to run the
    // loop between deadlines: wake-ups at 1s, 2s and so on to 10s make ten ticks. Jumping straight
    // to the end would wake the task once.
    clock.advance(10s);
    EXPECT_EQ(ticks, 10);
    // The loop has no exit of its own; the error thrown from `co_await` ends it and is dropped
    // silently as the frame is destroyed.
    handle.cancel();
    MainLoop::drain();
    EXPECT_TRUE(handle.isDone());
}

// A test that advances from work the main loop runs (a transport's send, say) may do so inside another
// advance's turn of the loop.
TEST_F(TaskTest, AnAdvanceRunFromAnotherAdvanceNeverMovesTheClockBack) {
    const auto start = clock.continuousNow();
    const auto started = clock.now();
    std::vector<Duration> seen;
    MainLoop::post([&] { clock.advance(5s); });
    auto timer = clock.schedule(500ms, [&] {
        seen.push_back(clock.continuousNow() - start);
        MainLoop::post([&] { clock.advance(2s); });
    });
    clock.advance(1s);
    seen.push_back(clock.continuousNow() - start);
    // The timer sees 500ms, its own deadline, although a 5s advance is under way. The end is 5s,
    // the longest of the three advances, not their sum of 8s, and the outer 1s advance must not
    // pull it back to 1s.
    EXPECT_EQ(seen, (std::vector<Duration>{500ms, 5s}));
    EXPECT_EQ(clock.now() - started, 5s);
}

Task<int> throws() {
    // Suspends first, so the error is thrown during a later turn of the loop and not inside
    // `spawn`. The promise stores it until the awaiting task resumes and rethrows it.
    co_await yieldToMainLoop();
    throw std::runtime_error("boom");
}

Task<void> catches(std::string& seen) {
    try {
        co_await throws();
    } catch (const std::runtime_error& e) {
        seen = e.what();
    }
}

TEST_F(TaskTest, ErrorsPropagateToTheAwaitingTask) {
    std::string seen;
    auto handle = spawn(catches(seen));
    ASSERT_TRUE(MainLoop::runUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(seen, "boom");
}

TEST_F(TaskTest, ScopedTaskCancelsWhenDropped) {
    int ticks = 0;
    TaskHandle handle;
    {
        ScopedTask scoped = spawn(sleepsInALoop(clock, ticks));
        // A copy shares the task's state, so it can still be asked after `scoped` has been
        // destroyed.
        handle = scoped.handle();
    }
    MainLoop::drain();
    EXPECT_TRUE(handle.isDone());
    clock.advance(5s);
    // The increment follows the sleep, which ended by throwing, so not even one tick is counted.
    EXPECT_EQ(ticks, 0);
}

Task<void> runsOnQueue(SerialQueue& queue, std::thread::id& worker, bool& backOnMain, int& value) {
    auto work = [&] {
        worker = std::this_thread::get_id();
        return 42;
    };
    // The work is a named local moved in, as the notes on g++ 12 in task.h ask for arguments
    // inside a `co_await` expression.
    value = co_await queue.run(std::move(work));
    backOnMain = MainLoop::isMainThread();
}

TEST_F(TaskTest, SerialQueueWorkResumesOnTheMainThread) {
    SerialQueue queue("dev.quenmor.vexa.test");
    std::thread::id worker;
    bool backOnMain = false;
    int value = 0;
    auto handle = spawn(runsOnQueue(queue, worker, backOnMain, value));
    ASSERT_TRUE(MainLoop::runUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(value, 42);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_TRUE(backOnMain);
}

Task<void> waitsForCallback(std::optional<Resolver<std::string>>& out, std::string& got, bool& cancelledSeen) {
    try {
        // Keeps a copy of the resolver outside the task, so the test can settle it whenever it
        // likes.
        auto start = [&](Resolver<std::string> r) { out = r; };
        got = co_await suspendWith<std::string>(std::move(start));
    } catch (const CancellationError&) {
        cancelledSeen = true;
    }
}

TEST_F(TaskTest, ResolverSettlesOnceFromAnotherThread) {
    std::optional<Resolver<std::string>> resolver;
    std::string got;
    bool cancelled = false;
    auto handle = spawn(waitsForCallback(resolver, got, cancelled));
    // `spawn` runs the task up to its suspension, which includes `start`, so the resolver is
    // already there.
    ASSERT_TRUE(resolver);
    std::thread([&] {
        EXPECT_TRUE(resolver->resolve(std::string("hello")));
        // The first call marked the shared state settled, so this one changes nothing and returns
        // false.
        EXPECT_FALSE(resolver->resolve(std::string("again")));
    }).join();
    handle.cancel();  // too late: already settled
    ASSERT_TRUE(MainLoop::runUntil([&] { return handle.isDone(); }));
    // The late cancel does mark the task cancelled, but settling had already removed its handler,
    // and the resumed await looks only at the stored error and value.
    EXPECT_EQ(got, "hello");
    EXPECT_FALSE(cancelled);
}

TEST_F(TaskTest, CancellingAWaitingCallbackRunsItsCancelHandler) {
    // The work a handler stops may still hand back its result before the handler returns (from its own
    // thread, as a desktop opening does once its dialog is withdrawn): the task resumes cancelled all the same.
    for (const bool workAnswers : {false, true}) {
        SCOPED_TRACE(workAnswers ? "the stopped work answers" : "the stopped work is silent");
        std::optional<Resolver<std::string>> resolver;
        std::string got;
        bool cancelled = false, handlerRan = false;
        auto handle = spawn(waitsForCallback(resolver, got, cancelled));
        // Set after the task has suspended, which is early enough: the handler is looked up at the
        // moment of cancelling.
        resolver->setOnCancel([&] {
            handlerRan = true;
            if (workAnswers) {
                // The await is settled with CancellationError before this handler runs, and its
                // mutex is free again, so the call returns false instead of blocking.
                EXPECT_FALSE(resolver->resolve(std::string("stopped")));
            }
        });
        handle.cancel();
        ASSERT_TRUE(MainLoop::runUntil([&] { return handle.isDone(); }));
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(got, "");
        EXPECT_TRUE(handlerRan);
        // The resolver shares ownership of the settled state, so it can still be called once the
        // task's frame is gone.
        EXPECT_FALSE(resolver->resolve(std::string("late")));
    }
}

// A task that owns the clock it sleeps on: a cancelled sleep removes its timer through the main loop.
Task<void> sleepsOnItsOwnClock(bool& ended) {
    // Lives in the coroutine frame and is destroyed with it when the task ends.
    auto clock = std::make_shared<TestClock>();
    try {
        co_await sleepFor(*clock, 1h);
    } catch (const CancellationError&) {
        ended = true;
    }
}

TEST_F(TaskTest, ACancelledSleepRemovesItsTimerBeforeTheTaskGoesOn) {
    // The timer's removal is posted by the cancel handler; were the task to resume first, its clock would be
    // gone when the removal ran.
    bool ended = false;
    auto handle = spawn(sleepsOnItsOwnClock(ended));
    MainLoop::drain();
    handle.cancel();
    ASSERT_TRUE(MainLoop::runUntil([&] { return handle.isDone(); }));
    // Runs anything still queued, so a removal ordered after the resumption would show itself
    // within this test.
    MainLoop::drain();
    EXPECT_TRUE(ended);
}

Task<int> sleepsThen(TestClock& clock, bool fails) {
    co_await sleepFor(clock, 1s);
    if (fails) throw std::runtime_error("failed");
    co_return 7;
}

Task<void> settles(TestClock& clock, bool fails, Settled<int>& out, bool& continued) {
    out = co_await settled(sleepsThen(clock, fails));
    // Reached in all three cases, because the child's error comes back as data and is not thrown
    // at the await.
    continued = true;
}

TEST_F(TaskTest, SettledHandsBackTheValueOrTheErrorAndTheAwaiterGoesOn) {
    const struct {
        const char* name;
        bool fails;
        bool cancel;
    } cases[] = {{"returns", false, false}, {"throws", true, false}, {"cancelled", false, true}};
    for (const auto& c : cases) {
        Settled<int> out;
        bool continued = false;
        auto handle = spawn(settles(clock, c.fails, out, continued));
        // Comes before time moves, so the child leaves its sleep by CancellationError and never
        // gets to the `fails` check. The advance below then runs the posted resumption.
        if (c.cancel) handle.cancel();
        clock.advance(1s);
        ASSERT_TRUE(handle.isDone()) << c.name;
        EXPECT_TRUE(continued) << c.name;
        EXPECT_EQ(out.succeeded(), !c.fails && !c.cancel) << c.name;
        EXPECT_EQ(out.failedWith<std::runtime_error>(), c.fails) << c.name;
        EXPECT_EQ(out.failedWith<CancellationError>(), c.cancel) << c.name;
        if (out) {
            EXPECT_EQ(*out, 7) << c.name;
        }
    }
}

TEST_F(TaskTest, RealClockSleepWakes) {
    bool reached = false;
    // The flag is a parameter, not a capture: parameters are kept in the coroutine frame, while
    // captures would go with the temporary lambda at the end of this statement, before the sleep
    // wakes.
    auto handle = spawn([](bool& r) -> Task<void> {
        co_await sleepFor(5ms);
        r = true;
    }(reached));
    ASSERT_TRUE(MainLoop::runUntil([&] { return handle.isDone(); }));
    EXPECT_TRUE(reached);
}

TEST_F(TaskTest, RunUntilSeesAConditionThatChangesOutsideTheLoop) {
    // Nothing wakes the loop when the other thread sets the flag: the wait must look again by itself
    // instead of sleeping until its limit.
    std::atomic<bool> flag = false;
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        flag = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const bool held = MainLoop::runUntil([&] { return flag.load(); }, 30s);
    const auto waited = std::chrono::steady_clock::now() - started;
    setter.join();
    EXPECT_TRUE(held);
    // Far above the 20ms the flag takes and far below the 30s limit, so a slow machine passes but
    // a wait that slept to its limit does not.
    EXPECT_LT(waited, 10s);
}

}  // namespace
}  // namespace vexa
