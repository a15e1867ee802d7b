/*
 * Work is pushed into a mutex-guarded deque that a single worker thread empties in order. Delayed
 * work waits in a shared entry instead: it is armed on the main thread, and when its timer fires
 * it joins the same deque. The entry's `finished` flag, set under the entry's mutex, decides
 * whether the timer or a cancel takes the work. Closures that may run late hold the queue's core
 * or the entry weakly, so they never touch a destroyed queue.
 */
#include "base/serial_queue.h"

#include <pthread.h>

#include <algorithm>

#include "base/main_loop.h"

namespace vexa {

// One piece of delayed work: armed on the main thread, where the clock's timers live.
struct SerialQueue::Delayed {
    std::mutex mutex;
    bool finished = false;  // ran or cancelled
    std::function<void()> work;
    std::function<void()> stopTimer;
};

namespace {
void onMainThread(std::function<void()> work) {
    if (MainLoop::isMainThread()) work();
    else MainLoop::post(std::move(work));
}
}  // namespace

std::string SerialQueue::threadName(const std::string& name) {
    std::string area = name.starts_with(namePrefix) ? name.substr(std::string_view(namePrefix).size()) : name;
    if (area.size() > 15) area.resize(15);
    return area;
}

SerialQueue::SerialQueue(std::string name, std::shared_ptr<Clock> clock)
    : name_(std::move(name)), clock_(std::move(clock)) {
    // Started in the body, once the members `loop` reads have been built.
    worker_ = std::thread([this] { loop(); });
    pthread_setname_np(worker_.native_handle(), threadName(name_).c_str());
}

SerialQueue::~SerialQueue() {
    std::vector<std::weak_ptr<Delayed>> delayed;
    {
        std::lock_guard lock(delayedMutex_);
        delayed.swap(delayed_);
    }
    // Cancelled outside `delayedMutex_`, because cancelling can run the timer's stop function and
    // destroy the work's captures.
    for (const auto& weak : delayed)
        if (auto entry = weak.lock()) cancel(entry);
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    core_->wake.notify_one();
    if (worker_.joinable()) worker_.join();
}

void SerialQueue::Core::push(std::function<void()> next) {
    {
        std::lock_guard lock(mutex);
        // `exited` is set under this mutex, so work is either seen by the worker's last check or
        // dropped here.
        if (exited) return;
        work.push_back(std::move(next));
    }
    wake.notify_one();
}

void SerialQueue::async(std::function<void()> work) { core_->push(std::move(work)); }

void SerialQueue::cancel(const std::shared_ptr<Delayed>& entry) {
    // Declared outside the lock so that the captures are destroyed after the entry's mutex is
    // released.
    std::function<void()> work, stop;
    {
        std::lock_guard lock(entry->mutex);
        if (entry->finished) return;
        entry->finished = true;
        work = std::move(entry->work);
        stop = std::move(entry->stopTimer);
    }
    if (stop) onMainThread(std::move(stop));
}

SerialQueue::Cancel SerialQueue::after(Duration delay, std::function<void()> work) {
    auto entry = std::make_shared<Delayed>();
    entry->work = std::move(work);
    {
        std::lock_guard lock(delayedMutex_);
        std::erase_if(delayed_, [](const auto& weak) { return weak.expired(); });
        delayed_.push_back(entry);
    }
    std::weak_ptr<Core> core = core_;
    onMainThread([clock = clock_, entry, core, delay] {
        // Held across `schedule`, so a concurrent cancel finds either no timer or its stop
        // function. The callback takes this mutex too, so it must not run before `schedule`
        // returns.
        std::lock_guard lock(entry->mutex);
        if (entry->finished) return;
        entry->stopTimer = clock->schedule(delay, [entry, core] {
            std::function<void()> due;
            {
                std::lock_guard lock(entry->mutex);
                if (entry->finished) return;
                entry->finished = true;
                entry->stopTimer = nullptr;
                due = std::move(entry->work);
            }
            if (auto alive = core.lock()) alive->push(std::move(due));
        });
    });
    return [weak = std::weak_ptr<Delayed>(entry)] {
        if (auto entry = weak.lock()) cancel(entry);
    };
}

void SerialQueue::sync(const std::function<void()>& work) {
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    async([&] {
        work();
        std::lock_guard lock(doneMutex);
        done = true;
        // Notified under the lock: the waiter owns both objects on its stack and cannot return
        // before the lock is released.
        doneWake.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneWake.wait(lock, [&] { return done; });
}

void SerialQueue::loop() {
    Core& core = *core_;
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(core.mutex);
            core.wake.wait(lock, [&] { return core.stopping || !core.work.empty(); });
            // Empty here implies stopping; while work remains, a stopping worker keeps going.
            if (core.work.empty()) {
                core.exited = true;
                return;
            }
            next = std::move(core.work.front());
            core.work.pop_front();
        }
        // Runs unlocked, so work may push more work onto its own queue.
        next();
    }
}

}  // namespace vexa
