/*
 * Runs callbacks one at a time on a single worker thread. Callers put work in a queue or in a map
 * sorted by due time, both under one mutex, and wake the worker, which takes queued work first and
 * delayed work once due. Stopping discards the delayed work but lets the queue run empty before
 * the join.
 */
#include "platform/video/work_queue.h"

#include <pthread.h>

namespace vexa::platform::video {

WorkQueue::WorkQueue(std::string name) : name_(std::move(name)), worker_([this] { loop(); }) {
    // Linux refuses thread names longer than 15 characters plus the terminator.
    pthread_setname_np(worker_.native_handle(), name_.substr(0, 15).c_str());
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        delayed_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void WorkQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    wake_.notify_all();
}

std::uint64_t WorkQueue::after(double seconds, std::function<void()> work) {
    const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::uint64_t ticket;
    {
        std::lock_guard lock(mutex_);
        ticket = nextTicket_++;
        if (!stopping_) delayed_.emplace(due, std::pair{ticket, std::move(work)});
    }
    // The worker may be asleep until a later due time, so it must wake and look at the earliest
    // entry again.
    wake_.notify_all();
    return ticket;
}

// The map is sorted by time, so the ticket is searched for one by one. Work the worker has already
// taken out still runs.
void WorkQueue::cancel(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    for (auto it = delayed_.begin(); it != delayed_.end(); ++it) {
        if (it->second.first == ticket) {
            delayed_.erase(it);
            return;
        }
    }
}

void WorkQueue::sync(const std::function<void()>& work) {
    std::mutex done;
    std::condition_variable cv;
    bool finished = false;
    async([&] {
        work();
        std::lock_guard lock(done);
        finished = true;
        // Notifying under the lock keeps the waiter from returning, and destroying cv, while the
        // call is still using it.
        cv.notify_all();
    });
    std::unique_lock lock(done);
    cv.wait(lock, [&] { return finished; });
}

void WorkQueue::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!work_.empty()) {
            auto work = std::move(work_.front());
            work_.pop_front();
            // Work runs unlocked because it may itself call async, after or cancel, which take
            // this mutex.
            lock.unlock();
            work();
            lock.lock();
            continue;
        }
        if (!delayed_.empty() && delayed_.begin()->first <= Clock::now()) {
            auto work = std::move(delayed_.begin()->second.second);
            delayed_.erase(delayed_.begin());
            lock.unlock();
            work();
            lock.lock();
            continue;
        }
        // Tested only once the queue is empty, so work queued before the stop still runs.
        if (stopping_) return;
        if (delayed_.empty()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, delayed_.begin()->first);
        }
    }
}

double uptimeSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace vexa::platform::video
