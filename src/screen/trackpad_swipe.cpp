/*
 * Turns successive maps of touching fingers into one desktop action or into a stream of contact
 * frames. Both ways remember the identities of the first three fingers, so a swapped finger is
 * noticed even though the count stays three. A finished or voided gesture stays closed until
 * reset().
 */
#include "screen/trackpad_swipe.h"

#include <algorithm>

namespace vexa::screen {

namespace {

using Action = protocol::ScreenSystemAction;
using Phase = protocol::TrackpadContactFrame::Phase;

// The result points into `touches` and is valid only while that map lives unchanged.
const ViewPoint* find(const TouchMap& touches, std::int64_t identity) {
    for (const auto& [id, point] : touches)
        if (id == identity) return &point;
    return nullptr;
}

}  // namespace

void ScreenTrackpadSwipe::track(const TouchMap& touches) {
    if (touches.size() >= fingers) hasMultipleFingers = true;
    // A fourth finger voids the whole gesture, even an action already recognised. The flag stays,
    // so lifting that finger again does not revive it.
    if (touches.size() > fingers) {
        origins.clear();
        exceededFingerCount = true;
        action.reset();
    }
    if (exceededFingerCount || action || touches.size() != fingers) return;
    // The first map of three only sets the start; travel is measured from there, not from the
    // previous event.
    if (origins.empty()) origins = touches;
    else evaluate(touches);
}

void ScreenTrackpadSwipe::evaluate(const TouchMap& touches) {
    // Callers may come here directly at the lift, without track(), so the guards are repeated.
    // After a fourth finger `origins` is empty, which ends it here.
    if (action || origins.empty() || touches.size() != origins.size()) return;
    std::vector<ViewPoint> travels;
    double sumX = 0, sumY = 0;
    for (const auto& [id, origin] : origins) {
        const auto* now = find(touches, id);
        if (!now) return;
        travels.push_back({now->x - origin.x, now->y - origin.y});
        sumX += travels.back().x;
        sumY += travels.back().y;
    }
    const double n = static_cast<double>(travels.size());
    // The mean picks the direction, then each finger must agree: travels of 30, 30 and 3 have a
    // mean of 21, above 20, but the third finger stays under 5 and blocks the action.
    const auto candidate = protocol::actionForSwipe(sumX / n, sumY / n, meanTravel);
    if (!candidate) return;
    const bool everyFinger = std::ranges::all_of(travels, [&](const ViewPoint& t) {
        switch (*candidate) {
            case Action::missionControl:
                return t.y <= -fingerTravel;
            case Action::previousDesktop:
                return t.x >= fingerTravel;
            case Action::nextDesktop:
                return t.x <= -fingerTravel;
        }
        return false;
    });
    if (everyFinger) action = candidate;
}

std::vector<protocol::TrackpadContactFrame> DirectTrackpadSwipe::update(const TouchMap& touches, bool touching) {
    // Read before a landing can fill `identities`: zero marks the call that starts the gesture and
    // so sends `began`.
    const auto entryCount = identities.size();
    // The first map with three or more fingers decides. Four landing together set the flag but
    // store no identities, so three remaining later start nothing.
    if (!hasMultipleFingers && touches.size() >= ScreenTrackpadSwipe::fingers) {
        hasMultipleFingers = true;
        if (touches.size() == ScreenTrackpadSwipe::fingers && touching) {
            identities.clear();
            for (const auto& [id, point] : touches) identities.push_back(id);
        }
    }
    if (identities.empty()) return {};
    const bool stranger = std::ranges::any_of(
        touches, [&](const auto& touch) { return std::ranges::find(identities, touch.first) == identities.end(); });
    if (touches.size() > ScreenTrackpadSwipe::fingers || stranger) {
        identities.clear();
        return {{Phase::cancelled, {}}};
    }
    std::vector<protocol::TrackpadContact> contacts;
    // The contact number is the finger's place at landing, so it holds even if a later event lists
    // the fingers in another order.
    for (std::size_t j = 0; j < identities.size(); ++j)
        if (const auto* point = find(touches, identities[j]))
            contacts.push_back({static_cast<std::uint8_t>(j), point->x, point->y});
    std::vector<protocol::TrackpadContactFrame> frames;
    // A lift that still lists all three fingers sends their last points before `ended`; with fewer
    // fingers `ended` goes alone.
    if (contacts.size() == ScreenTrackpadSwipe::fingers) {
        frames.push_back({entryCount == 0 ? Phase::began : Phase::moved, contacts});
        if (touching) return frames;
    }
    identities.clear();
    frames.push_back({Phase::ended, {}});
    return frames;
}

}  // namespace vexa::screen
