#pragma once
// Hand-offs between the coding queues and the main thread: a stream that keeps only the newest few
// unread items, and a mark that lets one task wait until another has finished.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/task.h"

namespace vexa::screen {

template <class T>
class NewestStream {
public:
    explicit NewestStream(std::size_t capacity) : capacity_(capacity) {}

    // Any thread. True when an older unread item made room for this one.
    bool push(T item) {
        std::optional<Resolver<std::optional<T>>> waiter;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            waiter = std::exchange(waiter_, std::nullopt);
            if (!waiter) return keep(std::move(item));
        }
        std::optional<T> wrapped(std::move(item));
        if (waiter->resolve(std::move(wrapped))) return false;
        // The reader was cancelled meanwhile; the item waits for the next one.
        std::lock_guard lock(mutex_);
        return keep(std::move(*wrapped));
    }
    // Any thread. The reader gets what is left, then none.
    void finish() {
        std::optional<Resolver<std::optional<T>>> waiter;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            if (!items_.empty()) return;
            waiter = std::exchange(waiter_, std::nullopt);
        }
        if (waiter) waiter->resolve(std::optional<T>());
    }
    // Main thread, one reader: the oldest unread item, or none once finished.
    SuspendWith<std::optional<T>> next() {
        return suspendWith<std::optional<T>>([this](Resolver<std::optional<T>> resolver) {
            std::unique_lock lock(mutex_);
            if (!items_.empty()) {
                std::optional<T> item(std::move(items_.front()));
                items_.pop_front();
                lock.unlock();
                resolver.resolve(std::move(item));
            } else if (finished_) {
                lock.unlock();
                resolver.resolve(std::optional<T>());
            } else {
                waiter_ = resolver;
            }
        });
    }
    std::size_t unread() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    bool keep(T item) {
        const bool dropped = items_.size() >= capacity_;
        if (dropped) items_.pop_front();
        items_.push_back(std::move(item));
        return dropped;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::optional<Resolver<std::optional<T>>> waiter_;
    bool finished_ = false;
};

// Set once a task has ended, whichever way; main thread only.
class FinishMark {
public:
    void finish() {
        done_ = true;
        for (auto& waiter : std::exchange(waiters_, {})) waiter.resolve();
    }
    bool done() const { return done_; }
    SuspendWith<void> wait() {
        return suspendWith<void>([this](Resolver<void> resolver) {
            if (done_) resolver.resolve();
            else waiters_.push_back(resolver);
        });
    }

private:
    bool done_ = false;
    std::vector<Resolver<void>> waiters_;
};

// A started task with its mark. Replacing or dropping it does not cancel the task.
struct MarkedTask {
    TaskHandle task;
    std::shared_ptr<FinishMark> finished;

    void cancel() const { task.cancel(); }
    bool isRunning() const { return task.isRunning(); }
};

namespace detail {
inline Task<void> runMarked(Task<void> body, std::shared_ptr<FinishMark> mark) {
    struct Finish {
        std::shared_ptr<FinishMark> mark;
        ~Finish() { mark->finish(); }
    } finish{std::move(mark)};
    co_await std::move(body);
}
}  // namespace detail

inline MarkedTask startMarked(Task<void> body) {
    auto mark = std::make_shared<FinishMark>();
    auto task = spawn(detail::runMarked(std::move(body), mark));
    return {std::move(task), std::move(mark)};
}

}  // namespace vexa::screen
