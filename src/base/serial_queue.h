#pragma once
// One worker thread, FIFO. Results go back to the main thread with MainLoop::post or `run`.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/task.h"

namespace vexa {

class SerialQueue {
public:
    explicit SerialQueue(std::string name);
    ~SerialQueue();  // finishes the work already queued, then joins
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& name() const { return name_; }
    void async(std::function<void()> work);
    // Runs `work` on the queue and blocks until it has run. Never call from the queue itself.
    void sync(const std::function<void()>& work);
    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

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
    void loop();
    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace vexa
