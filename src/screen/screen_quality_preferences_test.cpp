// The stored screen-quality choices: what a reader makes of what is stored, and when a writer stores
// and announces.
#include "screen/screen_quality_preferences.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/notification_center.h"

namespace vexa::screen {
namespace {

using Prefs = ScreenQualityPreferences;
using Direction = Prefs::Direction;
using protocol::GuestVideoQuality;

// Feeds each row's raw values to the readers through a new store. An empty optional leaves its key
// unset, which is how the missing value is tested apart from the unusable one.
TEST(ScreenQualityPreferences, ReadersFallBackOnWhatIsMissingOrUnreadable) {
    struct Case {
        const char* name;
        std::optional<UserDefaults::Json> quality;
        std::optional<UserDefaults::Json> rate;
        GuestVideoQuality wantQuality;
        double wantRate;
    };
    // The expected rates lie on a grid of 0.5 between 0.5 and 30. Twice 7.3 is 14.6, which rounds
    // to 15 and gives 7.5; 0.2 is raised to the lower end and 45 cut to the upper.
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, GuestVideoQuality::high, 10},
        {"upper case word", "HIGH", std::nullopt, GuestVideoQuality::high, 10},
        {"unknown word", "ultra", std::nullopt, GuestVideoQuality::high, 10},
        {"a word with a rate", "low:30", std::nullopt, GuestVideoQuality::high, 10},
        {"not a text", 3, std::nullopt, GuestVideoQuality::high, 10},
        {"medium", "medium", 0.2, GuestVideoQuality::medium, 0.5},
        {"low", "low", 45, GuestVideoQuality::low, 30},
        {"rounds down", std::nullopt, 12.24, GuestVideoQuality::high, 12},
        {"rounds half up", std::nullopt, 12.25, GuestVideoQuality::high, 12.5},
        {"between steps", std::nullopt, 7.3, GuestVideoQuality::high, 7.5},
        {"a rate as text", std::nullopt, "15", GuestVideoQuality::high, 10},
        {"a rate as boolean", std::nullopt, true, GuestVideoQuality::high, 10},
    };
    for (const auto& c : cases) {
        auto defaults = UserDefaults::inMemory();
        if (c.quality) defaults->set(Prefs::receiveQualityKey, *c.quality);
        if (c.rate) defaults->set(Prefs::receiveMinimumFPSKey, *c.rate);
        EXPECT_EQ(Prefs::quality(*defaults, Direction::receive), c.wantQuality) << c.name;
        // Exact comparison works because multiples of 0.5 have an exact binary form.
        EXPECT_EQ(Prefs::minimumFPS(*defaults), c.wantRate) << c.name;
        EXPECT_EQ(Prefs::receivePreference(*defaults), (protocol::ScreenVideoPreference{c.wantQuality, c.wantRate}))
            << c.name;
        // The send limit has its own key.
        EXPECT_EQ(Prefs::quality(*defaults, Direction::send), GuestVideoQuality::high) << c.name;
    }
    auto empty = UserDefaults::inMemory();
    // With the default rate of 10 the wire text is the bare quality word.
    EXPECT_EQ(Prefs::receivePreference(*empty).wireValue(), "high");
}

TEST(ScreenQualityPreferences, WritersStoreAndAnnounceOnlyAChange) {
    int posts = 0;
    auto defaults = UserDefaults::inMemory();
    auto watch =
        defaults->notifications().observe(Prefs::didChangeNotification, nullptr, [&](const Notification&) { ++posts; });

    // High is what an empty store already reads as, so there is no change to store.
    Prefs::setQuality(*defaults, GuestVideoQuality::high, Direction::receive);
    EXPECT_FALSE(defaults->has(Prefs::receiveQualityKey));
    EXPECT_EQ(posts, 0);
    Prefs::setQuality(*defaults, GuestVideoQuality::low, Direction::receive);
    EXPECT_EQ(defaults->string(Prefs::receiveQualityKey), "low");
    EXPECT_EQ(posts, 1);
    // The two directions do not touch each other: the limit goes under its own key and the receive
    // quality stays low.
    Prefs::setQuality(*defaults, GuestVideoQuality::medium, Direction::send);
    EXPECT_EQ(defaults->string(Prefs::sendQualityLimitKey), "medium");
    EXPECT_EQ(Prefs::quality(*defaults, Direction::receive), GuestVideoQuality::low);
    EXPECT_EQ(posts, 2);

    Prefs::setMinimumFPS(*defaults, 7.3);
    EXPECT_EQ(defaults->number(Prefs::receiveMinimumFPSKey), 7.5);
    EXPECT_EQ(posts, 3);
    // The call before stored 7.3 as 7.5, so this is the same value and the count stays at 3.
    Prefs::setMinimumFPS(*defaults, 7.5);
    EXPECT_EQ(posts, 3);
    // A rate stored as text is replaced by the number.
    defaults->set(Prefs::receiveMinimumFPSKey, "10");
    // Readers already get 10 for the text, but the stored value is not a number, so it is written
    // and announced.
    Prefs::setMinimumFPS(*defaults, 10);
    EXPECT_EQ(defaults->number(Prefs::receiveMinimumFPSKey), 10);
    EXPECT_EQ(posts, 4);
    // Infinity normalises to 10, which is stored by now, so nothing is posted.
    Prefs::setMinimumFPS(*defaults, std::numeric_limits<double>::infinity());
    EXPECT_EQ(posts, 4);
}

}  // namespace
}  // namespace vexa::screen
