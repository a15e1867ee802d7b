// Signals, published values and task resumptions belong to the main thread: debug builds abort, naming
// what and the thread, when one runs elsewhere; release builds let it run.
#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/serial_queue.h"
#include "base/signal.h"
#include "base/task.h"

namespace vexa {
namespace {

Task<void> yieldThenFinish(std::shared_ptr<bool> finished) {
    co_await yieldToMainLoop();
    *finished = true;
}

struct Case {
    const char* name;
    std::function<void()> prepare;  // on the main thread
    std::function<void()> act;      // on the main thread, or on a queue's thread
    const char* message;            // what a debug build reports when `act` runs off the main thread
};

// Each case owns what it acts on; `calls` counts the handlers that ran.
struct Subjects {
    int calls = 0;
    Signal<int> signal;
    Published<int> value;
    std::shared_ptr<bool> finished = std::make_shared<bool>(false);
    Subscription onSignal = signal.connect([this](const int&) { ++calls; });
    Subscription onValue = value.observe([this](const int&) { ++calls; });

    std::vector<Case> cases() {
        return {
            {"emit", nullptr, [this] { signal.emit(1); }, "Signal<.*>::emit.* ran off the main thread"},
            {"set", nullptr, [this] { value.set(2); }, "Published<.*>::set.* ran off the main thread"},
            {"modify", nullptr, [this] { value.modify([](int& v) { ++v; }); },
             "Published<.*>::modify.* ran off the main thread"},
            {"spawn", nullptr, [this] { spawn(yieldThenFinish(finished)); }, "spawn ran off the main thread"},
            // A task resumes wherever the default main context is turned.
            {"resumption", [this] { spawn(yieldThenFinish(finished)); }, [] { MainLoop::drain(); },
             "a suspended task's resumption ran off the main thread"},
        };
    }
};

void onQueueThread(const std::function<void()>& work) {
    // Another thread can turn the default main context only once the main thread lets go of it.
    GMainContext* context = g_main_context_default();
    while (g_main_context_is_owner(context)) g_main_context_release(context);
    SerialQueue queue("dev.quenmor.vexa.elsewhere");
    queue.sync(work);
}

struct MainThreadCheckTest : ::testing::Test {
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        MainLoop::adoptCurrentThread();
    }
};

TEST_F(MainThreadCheckTest, EverythingRunsOnTheMainThread) {
    Subjects subjects;
    for (const auto& c : subjects.cases()) {
        SCOPED_TRACE(c.name);
        if (c.prepare) c.prepare();
        c.act();
    }
    MainLoop::drain();
    EXPECT_EQ(subjects.calls, 3);
    EXPECT_TRUE(*subjects.finished);
}

TEST_F(MainThreadCheckTest, OffTheMainThreadADebugBuildAbortsNamingWhatAndTheThread) {
#ifdef NDEBUG
    GTEST_SKIP() << "release builds do not check";
#endif
    Subjects subjects;
    for (const auto& c : subjects.cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                if (c.prepare) c.prepare();
                onQueueThread(c.act);
            },
            std::string(c.message) + ", on thread \"elsewhere\"");
    }
}

TEST_F(MainThreadCheckTest, ThoseMadeForAnyThreadRunOnTheirCallersThread) {
    int calls = 0;
    Signal<int> signal{AnyThread{}};
    Published<int> value(AnyThread{}, 0);
    auto onSignal = signal.connect([&](const int&) { ++calls; });
    auto onValue = value.observe([&](const int&) { ++calls; });
    SerialQueue queue("dev.quenmor.vexa.elsewhere");
    queue.sync([&] {
        signal.emit(1);
        value.set(1);
        value.modify([](int& v) { ++v; });
    });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(value.get(), 2);
}

}  // namespace
}  // namespace vexa
