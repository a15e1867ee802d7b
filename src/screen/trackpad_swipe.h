#pragma once
// Three-finger swipes over the remote image: recognised on the viewer as one desktop action, or
// streamed as the fingers' contacts. Plain values fed one touch map per touch event.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/guest_input_frame.h"
#include "screen/screen_viewport.h"

namespace vexa::screen {

// Each touching finger by its identity (stable while it touches), in the event's order; y grows
// toward the user.
using TouchMap = std::vector<std::pair<std::int64_t, ViewPoint>>;

struct ScreenTrackpadSwipe {
    static constexpr std::size_t fingers = 3;
    static constexpr double meanTravel = 20;
    static constexpr double fingerTravel = 5;

    // The three fingers' start; empty before they touched and after the end evaluation.
    TouchMap origins;
    bool exceededFingerCount = false;
    std::optional<protocol::ScreenSystemAction> action;
    bool hasMultipleFingers = false;

    void track(const TouchMap& touches);
    void evaluate(const TouchMap& touches);
    void reset() { *this = {}; }
};

struct DirectTrackpadSwipe {
    std::vector<std::int64_t> identities;
    bool hasMultipleFingers = false;

    std::vector<protocol::TrackpadContactFrame> update(const TouchMap& touches, bool touching);
    void reset() { *this = {}; }
};

}  // namespace vexa::screen
