#pragma once
// The host's ladder of video profiles and the state machine that walks it: down on queue pressure or a
// congested channel, up after a steady run of clean deliveries. Times are seconds of uptime, passed in.
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/video/guest_video_encoder.h"
#include "protocol/screen_video_preference.h"

namespace vexa::screen {

using platform::video::GuestVideoProfile;

// (q, r) for the rates above the minimum m and m itself, then the lower qualities at m.
std::vector<GuestVideoProfile> profileLadder(const protocol::ScreenVideoPreference& preference);

class GuestVideoAdaptation {
public:
    explicit GuestVideoAdaptation(protocol::ScreenVideoPreference preference);

    const protocol::ScreenVideoPreference& preference() const { return preference_; }
    const std::vector<GuestVideoProfile>& profiles() const { return profiles_; }
    std::size_t level() const { return level_; }
    const GuestVideoProfile& current() const { return profiles_[level_]; }
    bool retrySlowly() const { return retrySlowly_; }

    // Adopts a new preference, keeping the rate where the quality stays.
    void update(const protocol::ScreenVideoPreference& preference);
    // The new profile when this steps down.
    std::optional<GuestVideoProfile> recordPressure(bool severe, double now);
    // The new profile when this steps up.
    std::optional<GuestVideoProfile> recordDelivery(double now);

    std::optional<double> lastObservation;  // kept by the session

private:
    GuestVideoProfile stepTo(std::size_t level, double now);

    protocol::ScreenVideoPreference preference_;
    std::vector<GuestVideoProfile> profiles_;
    std::size_t level_ = 0;
    std::optional<double> lastChange_, lastUpgrade_, pressureStartedAt_, recoveryStartedAt_;
    bool retrySlowly_ = false;
    int overflowCount_ = 0;
    std::deque<double> recentDeliveries_;
};

// Drops of finished packets, written on the encoder's side and read after each send on the main thread.
class GuestVideoQueuePressure {
public:
    struct Verdict {
        bool pressure = false;
        bool overflow = false;
        bool operator==(const Verdict&) const = default;
    };
    explicit GuestVideoQueuePressure(double framesPerSecond) { reset(framesPerSecond); }
    void recordDrop(double now);
    Verdict evaluate(double now);
    void reset(double framesPerSecond);
    int count() const;

private:
    mutable std::mutex lock_;
    std::optional<double> firstDrop_, lastDrop_;
    int count_ = 0;
    bool hasNewDrop_ = false;
    double window_ = 2.0;
};

}  // namespace vexa::screen
