#pragma once
// Passes values on at most once per interval: a value after a quiet interval goes at once, and of those
// that arrive while an interval runs only the newest goes, at its end. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"

namespace vexa::dashboard {

template <typename T>
class LatestThrottle {
public:
    LatestThrottle(std::shared_ptr<Clock> clock, Duration interval, std::function<void(const T&)> deliver)
        : clock_(std::move(clock)), interval_(interval), deliver_(std::move(deliver)) {}
    ~LatestThrottle() {
        if (cancel_) cancel_();
    }
    LatestThrottle(const LatestThrottle&) = delete;
    LatestThrottle& operator=(const LatestThrottle&) = delete;

    void offer(T value) {
        if (cancel_) {
            pending_ = std::move(value);
            return;
        }
        // The interval starts before the delivery: a receiver may drop this throttle.
        startInterval();
        deliver_(value);
    }

private:
    void startInterval() {
        cancel_ = clock_->schedule(interval_, [this] {
            cancel_ = nullptr;
            if (!pending_.has_value()) return;
            T value = std::move(*pending_);
            pending_.reset();
            startInterval();
            deliver_(value);
        });
    }

    std::shared_ptr<Clock> clock_;
    Duration interval_;
    std::function<void(const T&)> deliver_;
    std::optional<T> pending_;
    std::function<void()> cancel_;  // set while an interval runs
};

}  // namespace vexa::dashboard
