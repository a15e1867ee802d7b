/*
 * Checks the migrations, setters and readers of the settings keys against real `UserDefaults`
 * stores, in memory or on a file. The fixture collects in `posts` the object of each
 * sharing-preferences notification from its own store, so a test can count the posts and see which
 * store they name. The migration tests build a new store for each case and run the migration
 * twice, because the second run must leave a changed value alone.
 */
#include "settings/settings_keys.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/notification_center.h"

namespace vexa::settings {
namespace {

using Json = nlohmann::json;

struct SettingsTest : ::testing::Test {
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::vector<const void*> posts;
    // Declared after `defaults`, which it is built from, and after `posts`, which its callback
    // fills. Members are destroyed in reverse order, so the subscription ends before either of
    // them goes.
    Subscription observer =
        defaults->notifications().observe(notifications::screenSharingPreferencesDidChange, nullptr,
                                          [this](const Notification& n) { posts.push_back(n.object); });
    // The process id and the test's name keep test processes that run side by side out of each
    // other's files. The current test info is null outside a running test, so this initializer
    // relies on the fixture being built for one.
    std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("settings-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override {
        // Clears what an earlier run with the same process id may have left when it stopped before
        // `TearDown`.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(SettingsTest, SkipShellMigrationTellsAFreshInstallFromAUsedOne) {
    const std::string id = "dev.quenmor.vexa";
    struct Case {
        const char* name;
        std::optional<Json> fileContent;  // none: no domain file
        std::optional<std::string> bundle;
        bool expected;
    };
    // A file holding an empty object still counts as a fresh install, while a single stored key
    // makes it a used one. Without a bundle identifier the result is true even though the file
    // holds a key.
    const std::vector<Case> cases = {
        {"no domain", std::nullopt, id, true},
        {"empty domain", Json::object(), id, true},
        {"used domain", Json{{"vexa.appearance.scheme", "dark"}}, id, false},
        {"no bundle identifier", Json{{"vexa.appearance.scheme", "dark"}}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // The file name is the same in each case, so the case name becomes a folder that keeps the
        // stores apart.
        const auto file = dir / (std::string(c.name) + "/" + id + ".json");
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the store opens the file.
        if (c.fileContent) std::ofstream(file) << c.fileContent->dump();
        UserDefaults store(file);
        migrateSkipShellSetting(store, c.bundle);
        EXPECT_EQ(store.boolean(keys::skipShell.key), c.expected) << c.name;
        // A second launch changes nothing, whatever the key holds.
        store.set(keys::skipShell.key, "odd");
        // "odd" is not a Boolean, so a migration that wrote the key again would replace it and the
        // next check would fail.
        migrateSkipShellSetting(store, c.bundle);
        EXPECT_EQ(store.string(keys::skipShell.key), "odd") << c.name;
        EXPECT_TRUE(skipsShellAtLaunch(store)) << "a non-Boolean reads as true";
    }
}

TEST_F(SettingsTest, DisplayAwakeMigrationFromTheModeOnlyScheme) {
    struct Case {
        std::optional<Json> mode;
        bool enabled;
        Json modeAfter;
    };
    // Only the exact texts turn the Boolean on. A wrong capital or a number ends like a missing
    // mode: disabled, with the mode set to "whileRunning".
    const std::vector<Case> cases = {
        {"whileSharing", true, "whileSharing"},
        {"whileRunning", true, "whileRunning"},
        {std::nullopt, false, "whileRunning"},
        {"WhileSharing", false, "whileRunning"},
        {7, false, "whileRunning"},
    };
    for (const auto& c : cases) {
        // Each case needs a new store, since the Boolean written by one migration would stop the
        // next. The fixture's observer watches another store, so this one gets its own, which
        // fills the same `posts`.
        auto store = UserDefaults::inMemory();
        Subscription storePosts = store->notifications().observe(
            notifications::screenSharingPreferencesDidChange, nullptr,
            [this](const Notification& n) { posts.push_back(n.object); });
        // Skipped without a mode, so that the third case tests an absent key and not a stored
        // null.
        if (c.mode) store->set(keys::displayAwakeMode.key, *c.mode);
        migrateDisplayAwakeSetting(*store);
        EXPECT_EQ(store->boolean(keys::displayAwakeEnabled.key), c.enabled) << (c.mode ? c.mode->dump() : "none");
        EXPECT_EQ(store->object(keys::displayAwakeMode.key), c.modeAfter);
        // Once the Boolean exists the migration stops at once.
        store->set(keys::displayAwakeMode.key, "other");
        migrateDisplayAwakeSetting(*store);
        EXPECT_EQ(store->string(keys::displayAwakeMode.key), "other");
    }
    EXPECT_TRUE(posts.empty()) << "migrations post nothing";
}

TEST_F(SettingsTest, SettersWriteAndPostOnlyOnChange) {
    setDisplayAwakeEnabled(false, *defaults);  // absent counts as false
    EXPECT_FALSE(defaults->has(keys::displayAwakeEnabled.key));
    EXPECT_TRUE(posts.empty());

    // Four calls make three changes: the second true equals the stored value and posts nothing,
    // while the lid setting goes to true and back to false. Hence the three posts below.
    setDisplayAwakeEnabled(true, *defaults);
    setDisplayAwakeEnabled(true, *defaults);
    setKeepAwakeWithLidClosed(true, *defaults);
    setKeepAwakeWithLidClosed(false, *defaults);
    EXPECT_EQ(defaults->boolean(keys::displayAwakeEnabled.key), true);
    EXPECT_EQ(defaults->boolean(keys::keepAwakeWithLidClosed.key), false);
    ASSERT_EQ(posts.size(), 3u);
    for (auto* object : posts) EXPECT_EQ(object, defaults.get());
}

TEST_F(SettingsTest, DisplayAwakeModeReadsExactRawTextsOnly) {
    EXPECT_EQ(storedDisplayAwakeMode(*defaults), MacDisplayAwakeMode::whileRunning);
    defaults->set(keys::displayAwakeMode.key, "WhileSharing");
    EXPECT_EQ(storedDisplayAwakeMode(*defaults), MacDisplayAwakeMode::whileRunning);

    // The stored "WhileSharing" reads as `whileRunning`, so the setter sees no change: it neither
    // corrects the raw text nor posts.
    storeDisplayAwakeMode(MacDisplayAwakeMode::whileRunning, *defaults);  // equal to what it reads
    EXPECT_EQ(defaults->string(keys::displayAwakeMode.key), "WhileSharing");
    EXPECT_TRUE(posts.empty());

    storeDisplayAwakeMode(MacDisplayAwakeMode::whileSharing, *defaults);
    EXPECT_EQ(defaults->string(keys::displayAwakeMode.key), "whileSharing");
    EXPECT_EQ(storedDisplayAwakeMode(*defaults), MacDisplayAwakeMode::whileSharing);
    EXPECT_EQ(posts.size(), 1u);
}

TEST_F(SettingsTest, ReadersAndTheirDefaults) {
    EXPECT_TRUE(skipsShellAtLaunch(*defaults));
    EXPECT_TRUE(sharesScreenAudio(*defaults));
    struct Case {
        Json stored;
        bool shares;
    };
    // A stored value that is not a Boolean is converted: 0, "NO" and an empty array read as false,
    // "YES" and "1" as true. The empty array differs from an absent key, which reads as true
    // above.
    for (const auto& c : {Case{false, false}, Case{true, true}, Case{0, false}, Case{"NO", false}, Case{"YES", true},
                          Case{"1", true}, Case{Json::array(), false}}) {
        defaults->set(keys::shareAudio.key, c.stored);
        EXPECT_EQ(sharesScreenAudio(*defaults), c.shares) << c.stored.dump();
    }
    defaults->set(keys::skipShell.key, false);
    EXPECT_FALSE(skipsShellAtLaunch(*defaults));
    // The identifier is parsed from lower-case text and comes out in upper case, so the key does
    // not depend on how the identifier was spelled.
    EXPECT_EQ(gatekeeperKey(*Uuid::parse("0a1b2c3d-0000-4000-8000-00000000abcd")),
              "gatekeeper.0A1B2C3D-0000-4000-8000-00000000ABCD");
}

}  // namespace
}  // namespace vexa::settings
