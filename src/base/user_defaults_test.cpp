#include "base/user_defaults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/setting_key.h"

namespace vexa {
namespace {

struct UserDefaultsTest : ::testing::Test {
    void SetUp() override {
        dir = std::filesystem::path(::testing::TempDir()) /
              ("defaults-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        file = dir / "dev.quenmor.vexa.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir, file;
};

TEST_F(UserDefaultsTest, ValuesSurviveAReloadWithTheirTypes) {
    {
        UserDefaults d(file);
        d.set("mac.launch.skipShell", true);
        d.set("vexa.appearance.scheme", "dark");
        d.set("count", 3);
        d.setData("blob.v1", Bytes{1, 2, 3});
        d.remove("count");
    }
    UserDefaults d(file);
    EXPECT_EQ(d.boolean("mac.launch.skipShell"), true);
    EXPECT_EQ(d.string("vexa.appearance.scheme"), "dark");
    EXPECT_FALSE(d.has("count"));
    EXPECT_EQ(d.data("blob.v1"), (Bytes{1, 2, 3}));
    // Reads of another type give nothing.
    EXPECT_FALSE(d.boolean("vexa.appearance.scheme"));
    EXPECT_FALSE(d.string("blob.v1"));
    EXPECT_FALSE(d.loadProblem());
}

TEST_F(UserDefaultsTest, CorruptFileIsMovedAsideAndTheStoreStartsEmpty) {
    for (const char* damage : {"{\"a\": tru", "[1,2]", "\xff\xfe garbage"}) {
        { std::ofstream(file) << damage; }
        UserDefaults d(file);
        EXPECT_TRUE(d.keys().empty()) << damage;
        ASSERT_TRUE(d.loadProblem()) << damage;
        EXPECT_TRUE(std::filesystem::exists(*d.loadProblem()));
        std::ifstream kept(*d.loadProblem());
        std::string content((std::istreambuf_iterator<char>(kept)), {});
        EXPECT_EQ(content, damage);  // nothing of the user's file is lost
        d.set("fresh", 1);
        EXPECT_EQ(UserDefaults(file).integer("fresh"), 1);
        std::filesystem::remove(*d.loadProblem());
    }
}

TEST_F(UserDefaultsTest, PersistentDomainTellsAFreshInstallFromAUsedOne) {
    UserDefaults d(file);
    EXPECT_FALSE(d.persistentDomain("dev.quenmor.vexa"));  // never written: no domain
    EXPECT_FALSE(d.persistentDomain("../etc"));
    d.set("x", 1);
    ASSERT_TRUE(d.persistentDomain("dev.quenmor.vexa"));
    EXPECT_EQ(d.persistentDomain("dev.quenmor.vexa")->size(), 1u);
    { std::ofstream(dir / "other.domain.json") << "{}"; }
    ASSERT_TRUE(d.persistentDomain("other.domain"));
    EXPECT_TRUE(d.persistentDomain("other.domain")->empty());
}

TEST_F(UserDefaultsTest, ChangesAreAnnouncedWithTheirKey) {
    auto d = UserDefaults::inMemory();
    std::vector<std::string> keys;
    auto sub = d->changed().connect([&](const std::string& k) { keys.push_back(k); });
    d->set("a", 1);
    d->remove("a");
    d->remove("a");  // nothing to remove: no announcement
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "a"}));
}

// Handlers are main-thread code: a write from a worker is announced at the main loop's next turn, and
// not at all once the store is gone by then.
TEST_F(UserDefaultsTest, AWorkerWriteIsAnnouncedOnTheMainThread) {
    MainLoop::adoptCurrentThread();
    MainLoop::drain();
    const auto mainThread = std::this_thread::get_id();
    auto d = UserDefaults::inMemory();
    std::vector<std::pair<std::string, std::thread::id>> heard;
    auto sub = d->changed().connect([&](const std::string& k) { heard.emplace_back(k, std::this_thread::get_id()); });
    std::thread([&] {
        d->set("worker", 1);
        d->remove("worker");
    }).join();
    EXPECT_TRUE(heard.empty());
    MainLoop::drain();
    const std::vector<std::pair<std::string, std::thread::id>> expected = {{"worker", mainThread},
                                                                           {"worker", mainThread}};
    EXPECT_EQ(heard, expected);

    int late = 0;
    Subscription lateSub;
    {
        auto gone = std::make_shared<UserDefaults>(file);
        lateSub = gone->changed().connect([&](const std::string&) { ++late; });
        std::thread([&] { gone->set("late", true); }).join();
    }
    MainLoop::drain();
    EXPECT_EQ(late, 0);
    EXPECT_EQ(UserDefaults(file).boolean("late"), true);
}

// A setting key reads its default while nothing of its type is stored, writes the plain value under its
// own key (what stored files hold), and posts its notification with the store after each write, on that
// store's centre only.
TEST(SettingKeyTest, ReadsTheDefaultUntilAValueOfItsTypeIsStoredAndAnnouncesWrites) {
    constexpr SettingKey<bool> flag{"test.flag", true, "test.flagChanged"};
    constexpr SettingKey<std::int64_t> count{"test.count", 3};
    constexpr SettingKey<double> ratio{"test.ratio", 0.5};
    constexpr SettingKey<std::string_view> mode{"test.mode", "whileRunning", "test.modeChanged"};
    auto d = UserDefaults::inMemory();
    auto other = UserDefaults::inMemory();
    std::vector<std::pair<std::string, const void*>> posts;
    Subscription otherPosts = other->notifications().observe(
        "test.flagChanged", nullptr, [&](const Notification& n) { posts.emplace_back("other store", n.object); });
    Subscription flagPosts = d->notifications().observe(
        "test.flagChanged", nullptr, [&](const Notification& n) { posts.emplace_back(n.name, n.object); });
    Subscription modePosts = d->notifications().observe(
        "test.modeChanged", nullptr, [&](const Notification& n) { posts.emplace_back(n.name, n.object); });

    EXPECT_TRUE(flag.get(*d));
    EXPECT_EQ(count.get(*d), 3);
    EXPECT_EQ(ratio.get(*d), 0.5);
    EXPECT_EQ(mode.get(*d), "whileRunning");
    // Values of another type read as the default.
    d->set("test.flag", "no");
    d->set("test.count", "7");
    d->set("test.ratio", false);
    d->set("test.mode", 1);
    EXPECT_TRUE(flag.get(*d));
    EXPECT_EQ(count.get(*d), 3);
    EXPECT_EQ(ratio.get(*d), 0.5);
    EXPECT_EQ(mode.get(*d), "whileRunning");
    EXPECT_TRUE(posts.empty()) << "only writes through a key announce";

    flag.set(*d, false);
    count.set(*d, 9);
    ratio.set(*d, 2.0);
    mode.set(*d, "whileSharing");
    EXPECT_EQ(d->object("test.flag"), UserDefaults::Json(false));
    EXPECT_EQ(d->object("test.count"), UserDefaults::Json(9));
    EXPECT_EQ(d->object("test.ratio"), UserDefaults::Json(2.0));
    EXPECT_EQ(d->object("test.mode"), UserDefaults::Json("whileSharing"));
    EXPECT_FALSE(flag.get(*d));
    EXPECT_EQ(count.get(*d), 9);
    EXPECT_EQ(ratio.get(*d), 2.0);
    EXPECT_EQ(mode.get(*d), "whileSharing");
    const std::vector<std::pair<std::string, const void*>> expected = {{"test.flagChanged", d.get()},
                                                                       {"test.modeChanged", d.get()}};
    EXPECT_EQ(posts, expected);
}

// A data key stores its bytes as data (not as a text or an array of numbers); removing a key through it
// brings back the default and is announced like a write.
TEST(SettingKeyTest, HoldsDataAndForgetsValuesItRemoves) {
    const SettingKey<Bytes> blob{"test.blob", Bytes{1, 2}, "test.blobChanged"};
    constexpr SettingKey<bool> flag{"test.flag", true};
    auto d = UserDefaults::inMemory();
    int posts = 0;
    Subscription blobPosts =
        d->notifications().observe("test.blobChanged", nullptr, [&](const Notification&) { ++posts; });

    EXPECT_EQ(blob.get(*d), (Bytes{1, 2}));
    d->set("test.blob", "AwQ=");  // a text that happens to be base64 is not data
    EXPECT_EQ(blob.get(*d), (Bytes{1, 2}));
    blob.set(*d, Bytes{0, 255, 7});
    EXPECT_EQ(d->data("test.blob"), (Bytes{0, 255, 7}));
    EXPECT_EQ(blob.get(*d), (Bytes{0, 255, 7}));
    blob.set(*d, Bytes{});
    EXPECT_EQ(blob.get(*d), Bytes{}) << "stored empty data is a value, not the default";

    blob.remove(*d);
    flag.set(*d, false);
    flag.remove(*d);
    EXPECT_FALSE(d->has("test.blob"));
    EXPECT_FALSE(d->has("test.flag"));
    EXPECT_EQ(blob.get(*d), (Bytes{1, 2}));
    EXPECT_TRUE(flag.get(*d));
    EXPECT_EQ(posts, 3);
}

// A JSON key reads a stored value only of its default's JSON type, and writes it as it stands.
TEST(SettingKeyTest, HoldsAJsonValueOfItsDefaultsType) {
    const SettingKey<UserDefaults::Json> table{"test.table", UserDefaults::Json::object()};
    auto d = UserDefaults::inMemory();
    EXPECT_EQ(table.get(*d), UserDefaults::Json::object());
    for (auto other : {UserDefaults::Json(3), UserDefaults::Json("x"), UserDefaults::Json::array({1})}) {
        d->set("test.table", other);
        EXPECT_EQ(table.get(*d), UserDefaults::Json::object()) << other.dump();
    }
    table.set(*d, {{"a", 1.5}});
    EXPECT_EQ(d->object("test.table"), (UserDefaults::Json{{"a", 1.5}}));
    EXPECT_EQ(table.get(*d), (UserDefaults::Json{{"a", 1.5}}));
}

}  // namespace
}  // namespace vexa
