// The preview's throttle on the test clock: what goes, when, and that only the newest of an interval goes.
#include "dashboard/latest_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vexa::dashboard {
namespace {

using std::chrono::milliseconds;

struct Delivery {
    long at;  // milliseconds after the first offer
    int value;
    bool operator==(const Delivery&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Delivery& d) { return out << d.value << "@" << d.at; }

// Offers each value at its time, then lets two seconds pass.
std::vector<Delivery> run(const std::vector<Delivery>& offers) {
    auto clock = std::make_shared<TestClock>();
    const auto start = clock->continuousNow();
    std::vector<Delivery> delivered;
    LatestThrottle<int> throttle(clock, milliseconds(500), [&](const int& value) {
        delivered.push_back(
            {long(std::chrono::duration_cast<milliseconds>(clock->continuousNow() - start).count()), value});
    });
    for (const auto& offer : offers) {
        clock->advance(start + milliseconds(offer.at) - clock->continuousNow());
        throttle.offer(offer.value);
    }
    clock->advance(std::chrono::seconds(2));
    return delivered;
}

TEST(LatestThrottle, TheFirstValueGoesAtOnceAndOnlyTheNewestOfEachIntervalFollowsAtItsEnd) {
    struct Case {
        const char* name;
        std::vector<Delivery> offers, delivered;
    };
    const Case cases[] = {
        {"one value", {{0, 1}}, {{0, 1}}},
        {"a burst", {{0, 1}, {10, 2}, {20, 3}, {490, 4}}, {{0, 1}, {500, 4}}},
        {"a value at the interval's end waits for the next",
         {{0, 1}, {500, 2}, {510, 3}},
         {{0, 1}, {500, 2}, {1000, 3}}},
        {"after a quiet interval a value goes at once", {{0, 1}, {800, 2}, {900, 3}}, {{0, 1}, {800, 2}, {1300, 3}}},
        // A cleared picture is a value like any other: the newest wins, even when it clears.
        {"the newest clears", {{0, 1}, {100, 2}, {200, 0}}, {{0, 1}, {500, 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.offers), c.delivered) << c.name;
}

TEST(LatestThrottle, SixtyValuesASecondComeOutTwiceASecondEndingWithTheLast) {
    std::vector<Delivery> offers;
    for (int i = 1; i <= 180; ++i) offers.push_back({long(i * 1000 / 60), i});
    const auto delivered = run(offers);
    ASSERT_FALSE(delivered.empty());
    for (std::size_t i = 1; i < delivered.size(); ++i)
        EXPECT_GE(delivered[i].at - delivered[i - 1].at, 500) << delivered[i];
    EXPECT_LE(delivered.size(), 7u);  // three seconds of offers, two a second, and the first at once
    EXPECT_EQ(delivered.back().value, 180);
}

TEST(LatestThrottle, AThrottleDroppedMidIntervalDeliversNothingMore) {
    auto clock = std::make_shared<TestClock>();
    int delivered = 0;
    {
        LatestThrottle<int> throttle(clock, milliseconds(500), [&](const int&) { ++delivered; });
        throttle.offer(1);
        throttle.offer(2);
    }
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

}  // namespace
}  // namespace vexa::dashboard
