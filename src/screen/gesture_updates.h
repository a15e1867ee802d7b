#pragma once
// Pacing of the viewer's pointer, drag, scroll and direct trackpad frames: only what is still worth
// sending is kept, and at most one gesture frame per 1/60 s and one trackpad move per 1/30 s is let
// through. Plain values; the caller passes the monotonic time in seconds and sets the wake-up timer.
#include <optional>
#include <vector>

#include "protocol/guest_input_frame.h"
#include "screen/screen_viewport.h"

namespace vexa::screen {

class GuestGestureUpdates {
public:
    using Frame = protocol::GuestInputFrame;
    static constexpr double interval = 1.0 / 60;
    static constexpr double earlyTolerance = 0.0005;
    static constexpr double remainderBound = 480;
    static constexpr double stepBound = 120;

    struct Drag {
        ViewPoint lastSent;
        ViewPoint latest;
    };
    struct Scroll {
        ViewPoint position;
        double remainingX = 0;
        double remainingY = 0;
    };

    std::optional<Drag> drag;
    std::optional<ViewPoint> pointer;
    std::optional<Scroll> scroll;
    bool lastWasPointer = false;
    std::optional<double> nextSendTime;

    void startDrag(ViewPoint at) { drag = Drag{at, at}; }
    void addScroll(ViewPoint position, double deltaX, double deltaY);
    // One scroll frame out of the remainder, whatever the time.
    std::optional<Frame> takeScrollStep();
    std::optional<Frame> nextFrame(double now);
    // The frames that end a drag in progress, at once.
    std::vector<Frame> finishDrag();
    // Something is waiting that `nextFrame` would release once due.
    bool hasWork() const;

private:
    bool scrollStepCounts() const;
};

class ScreenTrackpadUpdates {
public:
    using Contacts = std::vector<protocol::TrackpadContact>;
    using Phase = protocol::TrackpadContactFrame::Phase;
    static constexpr double interval = 1.0 / 30;

    std::optional<Contacts> last;
    std::optional<protocol::TrackpadContactFrame> pending;
    double nextUpdate = 0;

    std::vector<protocol::TrackpadContactFrame> update(Phase phase, const Contacts& contacts, double now);
    // The held move once it is due at `now`; it then counts as sent.
    std::optional<protocol::TrackpadContactFrame> takeDue(double now);
    void reset();
};

}  // namespace vexa::screen
