// Three-finger swipes: the desktop action recognised on the viewer, and the direct stream of contacts.
#include "screen/trackpad_swipe.h"

#include <gtest/gtest.h>

namespace vexa::screen {
namespace {

using Action = protocol::ScreenSystemAction;
using Phase = protocol::TrackpadContactFrame::Phase;

// Identities count up from `firstId`, so maps built with distant first ids share no finger.
TouchMap fingers(std::vector<ViewPoint> points, std::int64_t firstId = 1) {
    TouchMap map;
    for (const auto& p : points) map.emplace_back(firstId++, p);
    return map;
}

// Pairs travels with fingers by position and keeps the identities; a finger without a travel stays
// where it was.
TouchMap moved(const TouchMap& from, std::vector<ViewPoint> travels) {
    TouchMap map = from;
    for (std::size_t i = 0; i < map.size() && i < travels.size(); ++i) {
        map[i].second.x += travels[i].x;
        map[i].second.y += travels[i].y;
    }
    return map;
}

// Fingers 1, 2 and 3 on one line, the common origin that the travels below are added to.
const TouchMap start = fingers({{100, 100}, {130, 100}, {160, 100}});

// One gesture the way the surface feeds it: touches, then the lift of every finger at the last points.
std::optional<Action> swipe(const std::vector<TouchMap>& touching, const TouchMap& atLift) {
    ScreenTrackpadSwipe s;
    for (const auto& t : touching) s.track(t);
    // Only a lift of four or more goes through track(), which voids the gesture; three or fewer
    // are evaluated directly, so that path is tested without track()'s own checks.
    if (atLift.size() >= 4) s.track(atLift);
    s.evaluate(atLift);
    s.origins.clear();
    return s.action;
}

// Each row moves the three fingers once from `start`, and the same end points serve as the last
// touch and as the lift.
TEST(ScreenTrackpadSwipe, RecognisesOneActionFromTheMeanTravelOfThreeFingers) {
    struct Case {
        const char* name;
        std::vector<ViewPoint> travels;
        std::optional<Action> want;
    };
    // The rows sit close to the limits: a mean of 19 misses the 20 needed, and 30, 30 and 3
    // average 21 but leave one finger under 5. Sideways travel of 25 against 18 counts as a swipe,
    // 21 against 18 does not.
    const Case cases[] = {
        {"up the trackpad", {{0, -30}, {0, -30}, {0, -30}}, Action::missionControl},
        {"to the left", {{-25, 18}, {-25, 18}, {-25, 18}}, Action::nextDesktop},
        {"to the right", {{30, 0}, {30, 0}, {30, 0}}, Action::previousDesktop},
        {"one finger short of five", {{30, 0}, {30, 0}, {3, 0}}, std::nullopt},
        {"under the mean travel", {{19, 0}, {19, 0}, {19, 0}}, std::nullopt},
        {"not dominant enough", {{-21, 18}, {-21, 18}, {-21, 18}}, std::nullopt},
        {"down the trackpad", {{0, 40}, {0, 40}, {0, 40}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto end = moved(start, c.travels);
        EXPECT_EQ(swipe({start, end}, end), c.want) << c.name;
    }
}

TEST(ScreenTrackpadSwipe, AShortFingerCanCatchUpAndTheFirstActionStays) {
    ScreenTrackpadSwipe s;
    s.track(start);
    // The mean is 21, enough for a candidate, but the third finger has moved only 3.
    s.track(moved(start, {{30, 0}, {30, 0}, {3, 0}}));
    EXPECT_FALSE(s.action);
    // Exactly 5 is enough, since the comparison includes the limit. The travel still counts from
    // `start`, because a failed evaluation leaves the origins in place.
    s.track(moved(start, {{30, 0}, {30, 0}, {5, 0}}));
    EXPECT_EQ(s.action, Action::previousDesktop);
    // Alone this would be Mission Control, but track() returns early once an action is set.
    s.track(moved(start, {{0, -90}, {0, -90}, {0, -90}}));
    EXPECT_EQ(s.action, Action::previousDesktop);
}

TEST(ScreenTrackpadSwipe, AFourthFingerOrTooFewVoidTheGesture) {
    ScreenTrackpadSwipe s;
    s.track(start);
    auto four = start;
    // Identity 9 is not among 1 to 3, so this is a real fourth finger and not a repeated one.
    four.emplace_back(9, ViewPoint{200, 100});
    s.track(four);
    EXPECT_TRUE(s.exceededFingerCount);
    s.track(moved(start, {{0, -30}, {0, -30}, {0, -30}}));  // the fourth lifted again
    // evaluate() does not look at `exceededFingerCount`; it finds nothing here because the fourth
    // finger emptied the origins.
    s.evaluate(moved(start, {{0, -30}, {0, -30}, {0, -30}}));
    EXPECT_FALSE(s.action);

    ScreenTrackpadSwipe two;
    const auto pair = fingers({{0, 0}, {10, 0}});
    two.track(pair);
    // The travel of 50 would be ample, but two fingers never set an origin, so there is nothing to
    // measure from.
    two.track(moved(pair, {{0, -50}, {0, -50}}));
    EXPECT_TRUE(two.origins.empty());
    EXPECT_FALSE(two.hasMultipleFingers);
    EXPECT_FALSE(two.action);

    // A finger of the start missing from the map: nothing.
    ScreenTrackpadSwipe other;
    other.track(start);
    // Identities 20 to 22, each 50 above a finger of `start`: matched by position they would make
    // a swipe, matched by identity they are strangers.
    other.evaluate(fingers({{100, 50}, {130, 50}, {160, 50}}, 20));
    EXPECT_FALSE(other.action);
}

TEST(DirectTrackpadSwipe, StreamsThreeFingersAsContacts) {
    using Frames = std::vector<protocol::TrackpadContactFrame>;
    const auto a = fingers({{0.1, 0.5}, {0.2, 0.5}, {0.3, 0.5}});
    const auto b = moved(a, {{0, 0.1}, {0, 0.1}, {0, 0.1}});
    // Numbers the expected contacts 0, 1, 2 by map position, which equals the landing order in
    // these maps.
    const auto contacts = [](const TouchMap& m) {
        std::vector<protocol::TrackpadContact> out;
        for (std::size_t i = 0; i < m.size(); ++i)
            out.push_back({static_cast<std::uint8_t>(i), m[i].second.x, m[i].second.y});
        return out;
    };

    DirectTrackpadSwipe d;
    // Two fingers leave `hasMultipleFingers` unset, so the third can still start a gesture.
    EXPECT_EQ(d.update(fingers({{0.1, 0.5}, {0.2, 0.5}}), true), Frames{});  // two, then a third
    EXPECT_EQ(d.update(a, true), (Frames{{Phase::began, contacts(a)}}));
    EXPECT_EQ(d.update(b, true), (Frames{{Phase::moved, contacts(b)}}));
    // The lift arrives with all three points, so the last position goes out before the end.
    EXPECT_EQ(d.update(b, false), (Frames{{Phase::moved, contacts(b)}, {Phase::ended, {}}}));
    EXPECT_TRUE(d.identities.empty());
    // The identities are gone, but `hasMultipleFingers` is still set and keeps a new landing out.
    EXPECT_EQ(d.update(a, true), Frames{});  // no new gesture before a reset

    struct Case {
        const char* name;
        TouchMap second;
        Frames want;
    };
    auto four = a;
    four.emplace_back(9, ViewPoint{0.4, 0.5});
    // Each second map arrives with `touching` still true, so the change of fingers alone has to
    // end the gesture: an extra or foreign finger cancels it, a missing one ends it.
    const Case cases[] = {
        {"a fourth finger joins", four, {{Phase::cancelled, {}}}},
        {"another finger", fingers({{0.1, 0.5}, {0.2, 0.5}, {0.3, 0.5}}, 50), {{Phase::cancelled, {}}}},
        {"a finger lifted while touching", TouchMap(a.begin(), a.begin() + 2), {{Phase::ended, {}}}},
    };
    for (const auto& c : cases) {
        DirectTrackpadSwipe s;
        // The landing must give its single `began` frame first, or the second update would prove
        // nothing.
        ASSERT_EQ(s.update(a, true).size(), 1u) << c.name;
        EXPECT_EQ(s.update(c.second, true), c.want) << c.name;
        EXPECT_TRUE(s.identities.empty()) << c.name;
    }

    // Four fingers landing together: nothing, also once one lifts and three remain.
    DirectTrackpadSwipe crowd;
    // This first map already sets the flag without storing identities, which is why the three
    // known fingers in the next call are ignored as well.
    EXPECT_EQ(crowd.update(four, true), Frames{});
    EXPECT_EQ(crowd.update(a, true), Frames{});
}

}  // namespace
}  // namespace vexa::screen
