/*
 * Turns closures into sources on GLib's default context, so whichever thread iterates that context
 * runs them. The thread id recorded by adoptCurrentThread is what isMainThread compares against,
 * and the same call acquires the context for that thread. Timers keep their source id, with zero
 * meaning none, and pass themselves to GLib as a raw pointer, so a source must be removed before
 * its timer dies.
 */
#include "base/main_loop.h"

#include <execinfo.h>
#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vexa {

namespace {
std::atomic<std::thread::id> mainThreadId{std::this_thread::get_id()};

gboolean runPosted(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void MainLoop::post(std::function<void()> work) {
    // The source owns this heap copy: GLib calls deletePosted when the source is destroyed,
    // whether or not the work ran.
    auto* boxed = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    // Idle sources default to a lower priority, where steady timers or I/O could starve them; at
    // equal priority, posts run in the order they were attached.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runPosted, boxed, deletePosted);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

bool MainLoop::isMainThread() { return std::this_thread::get_id() == mainThreadId.load(); }

void MainLoop::offMainThread(const char* what) {
    char thread[16] = "?";
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    std::fprintf(stderr, "vexa: %s ran off the main thread, on thread \"%s\"; stack:\n", what, thread);
    std::fflush(stderr);
    void* frames[48];
    backtrace_symbols_fd(frames, backtrace(frames, 48), STDERR_FILENO);
    std::abort();
}

void MainLoop::adoptCurrentThread() {
    mainThreadId = std::this_thread::get_id();
    g_main_context_acquire(g_main_context_default());
}

bool MainLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // Monotonic time is in microseconds: a timeout of 10000 ms puts the deadline 10000000 ahead.
    const gint64 deadline = g_get_monotonic_time() + gint64(timeout.count()) * 1000;
    GMainContext* context = g_main_context_default();
    bool timedOut = false;
    guint timer = g_timeout_add(
        guint(timeout.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timedOut);
    // What `done` reads may change without an event of this loop (another thread, another process's file),
    // so the loop wakes now and then to look again.
    const guint recheck = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = true;
    while (!done()) {
        if (timedOut || g_get_monotonic_time() >= deadline) {
            // One last look, since the condition may have come true after the check that opened
            // this pass.
            held = done();
            break;
        }
        g_main_context_iteration(context, TRUE);
    }
    g_source_remove(recheck);
    // A timer that fired has already removed its source; one still pending must go, because it
    // points at a local of this call.
    if (!timedOut) g_source_remove(timer);
    return held;
}

void MainLoop::drain() {
    GMainContext* context = g_main_context_default();
    while (g_main_context_iteration(context, FALSE)) {}
}

MainTimer::~MainTimer() { stop(); }

void MainTimer::start(std::chrono::milliseconds interval, bool repeats, std::function<void()> fire) {
    stop();
    repeats_ = repeats;
    fire_ = std::move(fire);
    source_ = g_timeout_add(guint(interval.count()), reinterpret_cast<GSourceFunc>(&MainTimer::onFire), this);
}

void MainTimer::stop() {
    if (source_ != 0) {
        g_source_remove(source_);
        source_ = 0;
    }
}

int MainTimer::onFire(void* self) {
    auto* timer = static_cast<MainTimer*>(self);
    const bool repeats = timer->repeats_;
    // Cleared before the callback, so that isRunning is false inside it and a restart there does
    // not remove the source now being dispatched.
    if (!repeats) timer->source_ = 0;
    auto fire = timer->fire_;  // the callback may stop or restart this timer
    if (fire) fire();
    return repeats ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace vexa
