#pragma once
// A peer process's clock that runs with the system's until the test stops it, and that the test moves
// forward: the session model and its channels take it, so their timeouts can be reached in a moment
// while the transport underneath keeps real time. Main thread only.
#include <map>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/main_loop.h"

namespace vexa::e2e {

class DrivenClock final : public Clock, public std::enable_shared_from_this<DrivenClock> {
public:
    Duration continuousNow() const override { return frozen_ ? frozenAt_ : system_->continuousNow() + offset_; }
    Duration uptimeNow() const override { return system_->uptimeNow() + (continuousNow() - system_->continuousNow()); }
    Date now() const override {
        return system_->now() + std::chrono::duration_cast<Date::duration>(continuousNow() - system_->continuousNow());
    }

    std::function<void()> schedule(Duration delay, std::function<void()> fire) override {
        const std::uint64_t id = ++nextId_;
        timers_[id] = Timer{continuousNow() + std::max(delay, Duration::zero()), std::move(fire), nullptr};
        arm(id);
        std::weak_ptr<DrivenClock> weak = weak_from_this();
        return [weak, id] {
            if (auto self = weak.lock()) self->drop(id);
        };
    }

    // From now on time moves only through `advance`.
    void stop() {
        if (frozen_) return;
        frozenAt_ = continuousNow();
        frozen_ = true;
        rearmAll();
    }
    void run() {
        if (!frozen_) return;
        offset_ = frozenAt_ - system_->continuousNow();
        frozen_ = false;
        rearmAll();
    }
    // Whether something waits for the moment `at`.
    bool holdsTimerDueAt(Duration at) const {
        for (const auto& [id, timer] : timers_)
            if (timer.target == at) return true;
        return false;
    }
    // Moves time forward and fires what fell due, in time order.
    void advance(Duration by) {
        if (frozen_) frozenAt_ += by;
        else offset_ += by;
        fireDue();
        rearmAll();
    }

private:
    struct Timer {
        Duration target;
        std::function<void()> fire;
        std::function<void()> cancelSystem;
    };

    void arm(std::uint64_t id) {
        auto& timer = timers_.at(id);
        if (timer.cancelSystem) std::exchange(timer.cancelSystem, nullptr)();
        if (frozen_) return;
        std::weak_ptr<DrivenClock> weak = weak_from_this();
        timer.cancelSystem = system_->schedule(timer.target - continuousNow(), [weak, id] {
            auto self = weak.lock();
            if (!self) return;
            auto it = self->timers_.find(id);
            if (it == self->timers_.end()) return;
            it->second.cancelSystem = nullptr;
            if (it->second.target > self->continuousNow()) return self->arm(id);
            auto fire = std::move(it->second.fire);
            self->timers_.erase(it);
            if (fire) fire();
        });
    }
    void drop(std::uint64_t id) {
        auto it = timers_.find(id);
        if (it == timers_.end()) return;
        if (it->second.cancelSystem) it->second.cancelSystem();
        timers_.erase(it);
    }
    void fireDue() {
        for (;;) {
            auto due = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it)
                if (it->second.target <= continuousNow() &&
                    (due == timers_.end() || it->second.target < due->second.target))
                    due = it;
            if (due == timers_.end()) return;
            if (due->second.cancelSystem) due->second.cancelSystem();
            auto fire = std::move(due->second.fire);
            timers_.erase(due);
            if (fire) fire();
            MainLoop::drain();
        }
    }
    void rearmAll() {
        for (auto& [id, timer] : timers_) arm(id);
    }

    std::shared_ptr<Clock> system_ = Clock::system();
    bool frozen_ = false;
    Duration frozenAt_{};
    Duration offset_{};
    std::uint64_t nextId_ = 0;
    std::map<std::uint64_t, Timer> timers_;
};

}  // namespace vexa::e2e
