/*
 * Trades frame rate first, then picture quality, against how well packets get through.
 * profileLadder lists the profiles from most to least demanding, and level_ points at the one in
 * use. recordPressure moves one rung down and recordDelivery one rung up, both through stepTo,
 * which discards the evidence gathered on the old rung. GuestVideoQueuePressure stands apart
 * behind its own lock: it gathers drops on one side and condenses them into a verdict on the
 * other.
 */
#include "screen/guest_video_adaptation.h"

#include <algorithm>
#include <cmath>

namespace vexa::screen {

using protocol::GuestVideoQuality;

std::vector<GuestVideoProfile> profileLadder(const protocol::ScreenVideoPreference& p) {
    std::vector<GuestVideoProfile> ladder;
    // The strict comparison keeps the minimum from appearing twice: 12 gives 60, 30, 20, 15, 12.
    // From 60 up the loop adds nothing, and the push after it keeps the ladder non-empty, so level
    // 0 exists.
    for (double rate : {60.0, 30.0, 20.0, 15.0, 10.0, 5.0, 2.5, 1.0})
        if (rate > p.minimumFPS) ladder.push_back({p.quality, rate});
    ladder.push_back({p.quality, p.minimumFPS});
    if (p.quality == GuestVideoQuality::high) ladder.push_back({GuestVideoQuality::medium, p.minimumFPS});
    if (p.quality != GuestVideoQuality::low) ladder.push_back({GuestVideoQuality::low, p.minimumFPS});
    return ladder;
}

GuestVideoAdaptation::GuestVideoAdaptation(protocol::ScreenVideoPreference preference)
    : preference_(preference), profiles_(profileLadder(preference)) {}

void GuestVideoAdaptation::update(const protocol::ScreenVideoPreference& p) {
    if (p.quality == preference_.quality && p.minimumFPS == preference_.minimumFPS) return;
    const auto current = this->current();
    const bool qualityChanged = p.quality != preference_.quality;
    *this = GuestVideoAdaptation(p);
    if (qualityChanged) return;
    // Raising the minimum can remove the old rate: at high 10 with a new minimum of 15 the search
    // must accept 15, or level_ would stay 0 and jump to 60.
    const double target = std::max(current.framesPerSecond, p.minimumFPS);
    for (std::size_t n = 0; n < profiles_.size(); ++n) {
        if (profiles_[n].quality == current.quality && profiles_[n].framesPerSecond <= target) {
            level_ = n;
            return;
        }
    }
}

GuestVideoProfile GuestVideoAdaptation::stepTo(std::size_t level, double now) {
    level_ = level;
    lastChange_ = now;
    pressureStartedAt_.reset();
    overflowCount_ = 0;
    recoveryStartedAt_.reset();
    recentDeliveries_.clear();
    return profiles_[level_];
}

std::optional<GuestVideoProfile> GuestVideoAdaptation::recordPressure(bool severe, double now) {
    recoveryStartedAt_.reset();
    recentDeliveries_.clear();
    if (level_ + 1 >= profiles_.size()) return std::nullopt;
    const double window = std::max(2.0, 2.5 / current().framesPerSecond);
    if (!pressureStartedAt_ || now - *pressureStartedAt_ > window) {
        pressureStartedAt_ = now;
        overflowCount_ = 0;
    }
    ++overflowCount_;
    const bool sustained = overflowCount_ >= 3 && now - *pressureStartedAt_ >= 0.45;
    if (!(severe || sustained) || (lastChange_ && now - *lastChange_ < 1.5)) return std::nullopt;
    // Pressure within 12 s of a step up marks that step as premature, so the next recovery must
    // last 12 s instead of about 3.
    if (lastUpgrade_ && now - *lastUpgrade_ < 12) retrySlowly_ = true;
    lastUpgrade_.reset();
    return stepTo(level_ + 1, now);
}

std::optional<GuestVideoProfile> GuestVideoAdaptation::recordDelivery(double now) {
    if (level_ == 0) return std::nullopt;
    const double f = current().framesPerSecond;
    const double window = retrySlowly_ ? 12 : std::max(3.0, 3.0 / f);
    // At 10 fps this is min(8, 4) * 3 = 12 deliveries, at 2.5 fps 2 * 3 = 6, and at 1 fps
    // floor(2.4) = 2 is raised to 3.
    const auto needed = std::size_t(std::max(3.0, std::floor(std::min(0.8 * f, 4.0) * window)));
    if (recentDeliveries_.empty() || now - recentDeliveries_.back() > std::max(0.75, 1.5 / f)) {
        recentDeliveries_.clear();
        recoveryStartedAt_ = now;
    }
    if (recentDeliveries_.size() >= needed) recentDeliveries_.pop_front();
    recentDeliveries_.push_back(now);
    if (!recoveryStartedAt_ || now - *recoveryStartedAt_ < window || now - recentDeliveries_.front() > window ||
        recentDeliveries_.size() < needed)
        return std::nullopt;
    lastUpgrade_ = now;
    retrySlowly_ = false;
    return stepTo(level_ - 1, now);
}

void GuestVideoQueuePressure::recordDrop(double now) {
    std::lock_guard guard(lock_);
    int base = count_;
    if (!lastDrop_ || now - *lastDrop_ > window_) {
        firstDrop_ = now;
        base = 0;
    }
    hasNewDrop_ = true;
    lastDrop_ = now;
    count_ = std::min(base + 1, 3);
}

GuestVideoQueuePressure::Verdict GuestVideoQueuePressure::evaluate(double now) {
    std::lock_guard guard(lock_);
    // A drop is reported once. A call without a new drop since the last one falls through and ends
    // the burst, so an overflow needs drops that keep coming between calls.
    if (hasNewDrop_ && firstDrop_ && lastDrop_ && now - *lastDrop_ <= window_) {
        hasNewDrop_ = false;
        const bool overflow = count_ >= 3 && *lastDrop_ - *firstDrop_ >= 0.45;
        if (overflow) {
            firstDrop_.reset();
            lastDrop_.reset();
            count_ = 0;
        }
        return {true, overflow};
    }
    firstDrop_.reset();
    lastDrop_.reset();
    count_ = 0;
    hasNewDrop_ = false;
    return {};
}

void GuestVideoQueuePressure::reset(double framesPerSecond) {
    std::lock_guard guard(lock_);
    firstDrop_.reset();
    lastDrop_.reset();
    count_ = 0;
    hasNewDrop_ = false;
    window_ = std::max(2.0, 2.5 / framesPerSecond);
}

int GuestVideoQueuePressure::count() const {
    std::lock_guard guard(lock_);
    return count_;
}

}  // namespace vexa::screen
