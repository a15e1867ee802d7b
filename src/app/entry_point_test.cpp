#include "app/entry_point.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/debug_log.h"
#include "settings/settings_keys.h"

namespace vexa::app {
namespace {

TEST(EntryPoint, OnlyTheFirstArgumentAsksForTheRenderer) {
    struct Case {
        std::vector<const char*> argv;
        bool renderer;
    };
    const std::vector<Case> cases = {
        {{"vexa"}, false},
        {{"vexa", "--vexa-screen-microphone-renderer"}, true},
        {{"vexa", "--vexa-screen-microphone-renderer", "extra"}, true},
        {{"vexa", "other", "--vexa-screen-microphone-renderer"}, false},
        {{"vexa", "--vexa-screen-microphone-renderer="}, false},
        {{"vexa", "--VEXA-screen-microphone-renderer"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isRendererMode(int(c.argv.size()), c.argv.data()), c.renderer) << c.argv.size();
}

// The app keeps its own first arguments; every other first argument goes to the command-line tool, so
// that `vexa list` in any shell reaches the tool however PATH is ordered.
TEST(EntryPoint, EveryFirstArgumentButTheAppsOwnIsACommandOfTheTool) {
    struct Case {
        std::vector<const char*> argv;
        bool tool;
    };
    const std::vector<Case> cases = {
        {{"vexa"}, false},
        {{"vexa", "--autostart"}, false},
        {{"vexa", "--gapplication-service"}, false},
        {{"vexa", "--set-push-gateway", "https://gw.example.test"}, false},
        {{"vexa", "--vexa-screen-microphone-renderer"}, false},
        {{"vexa", "list"}, true},
        {{"vexa", "mcp"}, true},
        {{"vexa", "notify", "--autostart"}, true},
        {{"vexa", "--help"}, true},
        {{"vexa", "-h"}, true},
        {{"vexa", "lsit"}, true},
        {{"vexa", "--autostart=yes"}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isToolCommand(int(c.argv.size()), c.argv.data()), c.tool) << (c.argv.size() > 1 ? c.argv[1] : "");
}

TEST(EntryPoint, ACorruptSettingsFileIsMovedAsideAndSaidSo) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("entry-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto file = dir / "dev.quenmor.vexa.json";
    std::ofstream(file) << "{\"mac.launch.skipShell\": fal";

    UserDefaults defaults(file);
    prepareLaunch(defaults, "dev.quenmor.vexa");

    // The damaged file is kept beside, the store starts afresh as a fresh install.
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("dev.quenmor.vexa.json.corrupt-"))
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream kept(aside[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{\"mac.launch.skipShell\": fal");
    EXPECT_EQ(defaults.boolean(settings::keys::skipShell.key), true);
    EXPECT_EQ(UserDefaults(file).boolean(settings::keys::skipShell.key), true);
    // With no cloud database configured, a fresh install's signalling is push.
    EXPECT_EQ(defaults.boolean("connection.iCloud"), false);
    EXPECT_EQ(defaults.boolean("connection.preferPush"), true);

    const auto entries = DebugLogStore::shared().entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries.back().line.find(" settings.defaults.corrupt moved-to=" + aside[0].string()), std::string::npos)
        << entries.back().line;
    std::filesystem::remove_all(dir);
}

TEST(EntryPoint, AnExistingInstallWithoutTheKeyKeepsOpeningAShell) {
    auto defaults = UserDefaults::inMemory();
    defaults->set("vexa.appearance.scheme", "dark");
    prepareLaunch(*defaults, UserDefaults::standardDomainName());
    EXPECT_EQ(defaults->boolean(settings::keys::skipShell.key), false);
    EXPECT_FALSE(settings::skipsShellAtLaunch(*defaults));
}

}  // namespace
}  // namespace vexa::app
