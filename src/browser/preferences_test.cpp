#include "browser/preferences.h"

#include <gtest/gtest.h>

#include "base/main_loop.h"

namespace vexa::browser {
namespace {

TEST(BrowserPreferences, StartsFromTheStoredChoiceAndWritesNothing) {
    struct Case {
        std::optional<UserDefaults::Json> stored;
        BrowserUserAgent agent;
    };
    const Case cases[] = {
        {std::nullopt, BrowserUserAgent::system},   {"system", BrowserUserAgent::system},
        {"safari", BrowserUserAgent::safari},       {"mobileSafari", BrowserUserAgent::mobileSafari},
        {"MobileSafari", BrowserUserAgent::system}, {"chrome", BrowserUserAgent::system},
        {true, BrowserUserAgent::system},
    };
    for (const auto& c : cases) {
        auto defaults = UserDefaults::inMemory();
        if (c.stored) defaults->set(BrowserPreferences::userAgentKey, *c.stored);
        const auto before = defaults->dictionary();
        BrowserPreferences preferences(defaults);
        EXPECT_EQ(preferences.userAgent().get(), c.agent) << (c.stored ? c.stored->dump() : "nothing");
        EXPECT_EQ(defaults->dictionary(), before);
    }
}

TEST(BrowserPreferences, EveryChoiceIsAnnouncedThenStoredAndFollowersGetTheCurrentOneFirst) {
    MainLoop::adoptCurrentThread();
    auto defaults = UserDefaults::inMemory();
    BrowserPreferences preferences(defaults);
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> seen;  // agent, stored then
    auto following = preferences.follow([&](BrowserUserAgent agent) {
        seen.emplace_back(customUserAgent(agent), defaults->string(BrowserPreferences::userAgentKey));
    });
    preferences.setUserAgent(BrowserUserAgent::safari);
    preferences.setUserAgent(BrowserUserAgent::safari);
    preferences.setUserAgent(BrowserUserAgent::system);
    const auto desktop = customUserAgent(BrowserUserAgent::safari);
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop->size(), 117u);
    EXPECT_EQ(customUserAgent(BrowserUserAgent::mobileSafari)->size(), 135u);
    const decltype(seen) expected{
        {std::nullopt, std::nullopt}, {desktop, std::nullopt}, {desktop, "safari"}, {std::nullopt, "safari"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(defaults->string(BrowserPreferences::userAgentKey), "system");

    // A tab that starts following later gets the current choice at once.
    std::optional<BrowserUserAgent> late;
    auto lateFollower = preferences.follow([&](BrowserUserAgent agent) { late = agent; });
    EXPECT_EQ(late, BrowserUserAgent::system);
}

TEST(BrowserUserAgent, RawValuesGoBothWays) {
    for (auto agent : {BrowserUserAgent::system, BrowserUserAgent::safari, BrowserUserAgent::mobileSafari})
        EXPECT_EQ(userAgentFromRaw(rawValue(agent)), agent);
    EXPECT_FALSE(userAgentFromRaw("Safari"));
    EXPECT_FALSE(userAgentFromRaw(""));
}

}  // namespace
}  // namespace vexa::browser
