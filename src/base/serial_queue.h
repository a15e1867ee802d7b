#pragma once
// One worker thread, FIFO, named "dev.quenmor.vexa.<area>" (its thread shows the area). Results go back to
// the main thread with MainLoop::post or `run`.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/task.h"

namespace vexa {

class SerialQueue {
public:
    static constexpr const char* namePrefix = "dev.quenmor.vexa.";

    // `clock` times the work given to `after`.
    explicit SerialQueue(std::string name, std::shared_ptr<Clock> clock = Clock::system());
    ~SerialQueue();  // drops delayed work not yet due, finishes the work already queued, then joins
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& name() const { return name_; }
    // The part of the name after the prefix, cut to the 15 bytes a thread name holds.
    static std::string threadName(const std::string& name);

    void async(std::function<void()> work);
    // Runs `work` on the queue once `delay` has passed on the queue's clock. Callable from any thread.
    // The delay is timed on the main loop, so delayed work runs only while it turns (on a TestClock,
    // inside `advance`). The returned function cancels work not yet started: callable from any thread,
    // after the work ran, and after the queue is gone.
    using Cancel = std::function<void()>;
    [[nodiscard]] Cancel after(Duration delay, std::function<void()> work);
    // Runs `work` on the queue and blocks until it has run. Never call from the queue itself.
    void sync(const std::function<void()>& work);
    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }
    const std::shared_ptr<Clock>& clock() const { return clock_; }

    // From a task: runs `work` on the queue and resumes on the main thread with its result or error.
    template <typename F>
    auto run(F work) -> SuspendWith<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        return suspendWith<R>([this, work = std::move(work)](Resolver<R> resolver) mutable {
            async([resolver, work = std::move(work)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        work();
                        resolver.resolve();
                    } else {
                        resolver.resolve(work());
                    }
                } catch (...) {
                    resolver.reject(std::current_exception());
                }
            });
        });
    }

private:
    // Outlives the queue while a timer that fired holds it; work pushed once the worker ended is dropped.
    struct Core {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> work;
        bool stopping = false;
        bool exited = false;
        void push(std::function<void()> next);
    };
    struct Delayed;
    void loop();
    static void cancel(const std::shared_ptr<Delayed>& delayed);

    std::string name_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
    std::mutex delayedMutex_;  // guards delayed_
    std::vector<std::weak_ptr<Delayed>> delayed_;
    std::thread worker_;
};

}  // namespace vexa
