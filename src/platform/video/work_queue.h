#pragma once
// One worker thread running work in call order, plus work due after a delay that can be cancelled.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vexa::platform::video {

class WorkQueue {
public:
    using Clock = std::chrono::steady_clock;
    explicit WorkQueue(std::string name);
    ~WorkQueue();  // drops delayed work, finishes what is queued, joins
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void async(std::function<void()> work);
    // Returns a ticket for `cancel`; never 0.
    std::uint64_t after(double seconds, std::function<void()> work);
    void cancel(std::uint64_t ticket);
    // Runs `work` on the queue and waits for it. Never call from the queue itself.
    void sync(const std::function<void()>& work);
    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

private:
    void loop();
    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    std::multimap<Clock::time_point, std::pair<std::uint64_t, std::function<void()>>> delayed_;
    std::uint64_t nextTicket_ = 1;
    bool stopping_ = false;
    std::thread worker_;
};

// Seconds of a monotonic clock, the time base of frames, packets and pacing.
double uptimeSeconds();

}  // namespace vexa::platform::video
