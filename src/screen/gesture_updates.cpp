/*
 * Merges fast input into few frames. For GuestGestureUpdates the caller writes drag and pointer
 * points straight into the fields and scroll deltas through addScroll, and nextFrame releases one
 * frame when due, a drag before anything else. ScreenTrackpadUpdates is a separate state machine:
 * began opens a stream, at most one changed move is held, and ended or cancelled closes it.
 * Neither class has a timer, so a held frame leaves only on a later call.
 */
#include "screen/gesture_updates.h"

#include <algorithm>
#include <cmath>

namespace vexa::screen {

namespace {

using Frame = protocol::GuestInputFrame;

// The whole part of the remainder, bounded either way: 300 gives 120, -1.7 gives -1, and 0.4 gives
// 0 and waits for more.
double stepOf(double remaining) {
    return std::clamp(std::trunc(remaining), -GuestGestureUpdates::stepBound, GuestGestureUpdates::stepBound);
}

}  // namespace

void GuestGestureUpdates::addScroll(ViewPoint position, double deltaX, double deltaY) {
    // A NaN must not get in: clamp would pass it through and it would stay in the remainder.
    if (drag || !std::isfinite(deltaX) || !std::isfinite(deltaY)) return;
    const double x = scroll ? scroll->remainingX : 0, y = scroll ? scroll->remainingY : 0;
    scroll = Scroll{position, std::clamp(x + deltaX, -remainderBound, remainderBound),
                    std::clamp(y + deltaY, -remainderBound, remainderBound)};
}

bool GuestGestureUpdates::scrollStepCounts() const {
    return scroll && (stepOf(scroll->remainingX) != 0 || stepOf(scroll->remainingY) != 0);
}

std::optional<Frame> GuestGestureUpdates::takeScrollStep() {
    if (!scrollStepCounts()) return std::nullopt;
    const double dx = stepOf(scroll->remainingX), dy = stepOf(scroll->remainingY);
    scroll->remainingX -= dx;
    scroll->remainingY -= dy;
    return Frame::scrolled(scroll->position.x, scroll->position.y, dx, dy);
}

bool GuestGestureUpdates::hasWork() const {
    if (drag) return !(drag->latest == drag->lastSent);
    return pointer.has_value() || scrollStepCounts();
}

std::optional<Frame> GuestGestureUpdates::nextFrame(double now) {
    if (!hasWork()) return std::nullopt;
    // A wake-up that comes up to 0.5 ms early still gets its frame instead of having to wait
    // again.
    if (nextSendTime && *nextSendTime > now + earlyTolerance) return std::nullopt;
    nextSendTime = now + interval;
    if (drag) {
        drag->lastSent = drag->latest;
        return Frame::pointer(Frame::Kind::moveDrag, drag->latest.x, drag->latest.y);
    }
    // Scroll goes first only after a pointer frame, so neither can starve the other while both
    // keep arriving.
    if (lastWasPointer && scrollStepCounts()) {
        lastWasPointer = false;
        return takeScrollStep();
    }
    if (pointer) {
        const auto at = *pointer;
        pointer.reset();
        lastWasPointer = true;
        return Frame::pointer(Frame::Kind::movePointer, at.x, at.y);
    }
    return takeScrollStep();
}

std::vector<Frame> GuestGestureUpdates::finishDrag() {
    if (!drag) return {};
    std::vector<Frame> frames;
    const auto at = drag->latest;
    // The unsent point goes first, so the drag ends where it last was. The pacing time is neither
    // asked nor changed.
    if (!(drag->latest == drag->lastSent)) frames.push_back(Frame::pointer(Frame::Kind::moveDrag, at.x, at.y));
    frames.push_back(Frame::pointer(Frame::Kind::endDrag, at.x, at.y));
    drag.reset();
    return frames;
}

std::vector<protocol::TrackpadContactFrame> ScreenTrackpadUpdates::update(Phase phase, const Contacts& contacts,
                                                                          double now) {
    switch (phase) {
        case Phase::began:
            if (last) return {};
            last = contacts;
            nextUpdate = now + interval;
            return {{Phase::began, contacts}};
        case Phase::moved:
            if (!last) return {};
            if (contacts == *last) {
                pending.reset();
                return {};
            }
            pending = protocol::TrackpadContactFrame{Phase::moved, contacts};
            // The dereference holds because pending was just set and the time is due, which is all
            // that takeDue tests.
            if (now >= nextUpdate) return {*takeDue(now)};
            return {};
        case Phase::ended:
        case Phase::cancelled: {
            if (!last) return {};
            std::vector<protocol::TrackpadContactFrame> frames;
            // An end delivers the held move regardless of the interval; a cancel drops it.
            if (phase == Phase::ended && pending) frames.push_back(*pending);
            frames.push_back({phase, contacts});
            reset();
            return frames;
        }
    }
    return {};
}

std::optional<protocol::TrackpadContactFrame> ScreenTrackpadUpdates::takeDue(double now) {
    if (!pending || now < nextUpdate) return std::nullopt;
    auto frame = *pending;
    last = frame.contacts;
    pending.reset();
    nextUpdate = now + interval;
    return frame;
}

void ScreenTrackpadUpdates::reset() {
    last.reset();
    pending.reset();
    nextUpdate = 0;
}

}  // namespace vexa::screen
