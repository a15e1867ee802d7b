#pragma once
// The main thread runs the default GLib main context; every model object lives there.
#include <chrono>
#include <functional>

namespace vexa {

class MainLoop {
public:
    // Runs `work` on the main thread at the next turn of the loop. Safe from any thread.
    static void post(std::function<void()> work);
    static bool isMainThread();
    // Debug builds abort with a line naming `what` (and a stack) when called off the main thread, so a
    // test that breaks the rule fails loudly; release builds check nothing.
    static void expectMainThread([[maybe_unused]] const char* what) {
#ifndef NDEBUG
        if (!isMainThread()) offMainThread(what);
#endif
    }
    [[noreturn]] static void offMainThread(const char* what);
    // Marks the calling thread as the main thread (done once by main() and by test set-up).
    static void adoptCurrentThread();

    // Turns the loop until `done` holds or `timeout` passes; true when `done` held. For tests and
    // for the few places that must wait for start-up (never from inside a task).
    static bool runUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Runs every pending event without blocking.
    static void drain();
};

// A repeating or one-shot timer on the main loop; stopping or destroying it removes the source.
class MainTimer {
public:
    MainTimer() = default;
    ~MainTimer();
    MainTimer(const MainTimer&) = delete;
    MainTimer& operator=(const MainTimer&) = delete;

    void start(std::chrono::milliseconds interval, bool repeats, std::function<void()> fire);
    void stop();
    bool isRunning() const { return source_ != 0; }

private:
    static int onFire(void* self);
    unsigned source_ = 0;
    bool repeats_ = false;
    std::function<void()> fire_;
};

}  // namespace vexa
