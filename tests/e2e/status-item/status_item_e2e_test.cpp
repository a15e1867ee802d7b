#include "base/testing/build_tree.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/main_loop.h"
#include "base/strings.h"
#include "platform/statusitem/testing/tray_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexa::localized;
using vexa::MainLoop;
using vexa::platform::statusitem::testing::LayoutItem;
using vexa::platform::statusitem::testing::MenuClient;
using vexa::platform::statusitem::testing::pollUntil;
using vexa::platform::statusitem::testing::WatcherStandIn;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The app with settings of its own, on the test session bus (with its keyring).
class App {
public:
    App(const std::string& id, const fs::path& config) : stderrPath(config / "stderr.txt") {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        env["VEXA_BUNDLE_IDENTIFIER"] = id;
        env["XDG_CONFIG_HOME"] = config.string();
        std::vector<std::string> envText;
        for (auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::string program = std::string(::vexa::testing::binaryDir()) + "/bin/vexa";
        // Built before the fork: a child of a threaded process that allocates can wait forever for a lock.
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {program.data(), nullptr};
        pid = ::fork();
        if (pid == 0) {
            const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
    }
    ~App() {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool running() {
        if (exited) return false;
        if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
        return !exited;
    }
    pid_t pid = -1;
    bool exited = false;
    int status = 0;
    fs::path stderrPath;
};

std::vector<std::string> labels(const LayoutItem& root) {
    std::vector<std::string> out;
    for (const auto& e : root.children) out.push_back(e.isSeparator() ? "-" : e.label());
    return out;
}

struct StatusItemE2E : ::testing::Test {
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs scripts/test-env (an X server and a session bus)";
        MainLoop::adoptCurrentThread();
        id = "dev.quenmor.vexa.tray" + std::to_string(::getpid());
        config = fs::path(::testing::TempDir()) / id;
        fs::remove_all(config);
        fs::create_directories(config);
        settings = config / "vexa" / (id + ".json");
        watcher.start();
        client = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }
    void TearDown() override {
        if (client) g_object_unref(client);
        fs::remove_all(config);
    }
    // The app's item as the watcher knows it, once it has registered. Other apps of parallel tests on
    // the same bus register too; the item's name carries its process id.
    std::string registeredItem(App& app) {
        const std::string mark = "-" + std::to_string(app.pid) + "-";
        std::string found;
        pollUntil(
            [&] {
                for (const auto& item : watcher.registeredItems())
                    if (item.find(mark) != std::string::npos) found = item;
                return !found.empty() || !app.running();
            },
            60s);
        EXPECT_FALSE(found.empty()) << readFile(app.stderrPath);
        return found;
    }
    LayoutItem open(MenuClient& menus) {
        menus.aboutToShow(0);
        return menus.layout().second;
    }
    int idOf(const LayoutItem& root, const std::string& key) {
        const auto* found = root.find(localized(key));
        if (!found) ADD_FAILURE() << "no entry " << key;
        return found ? found->id : -1;
    }

    static std::string sessionAddress() {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        std::string text = address ? address : "";
        g_free(address);
        return text;
    }
    WatcherStandIn watcher{sessionAddress()};
    GDBusConnection* client = nullptr;
    std::string id;
    fs::path config, settings;
};

TEST_F(StatusItemE2E, TheRealAppsMenuReadsClicksAndFollowsTheWatcher) {
    App app(id, config);
    const std::string service = registeredItem(app);
    ASSERT_FALSE(service.empty());
    MenuClient menus(client, service);
    const std::string quitTitle = vexa::localizedFormat("menu.quit.app", {"VEXA"});

    // Idle: the connection section is the one "none" line and a separator, however often it opens.
    const auto first = labels(open(menus));
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], localized("menu.status.none"));
    EXPECT_EQ(first[1], "-");
    EXPECT_EQ(labels(open(menus)), first);
    EXPECT_EQ(std::count(first.begin(), first.end(), localized("menu.status.none")), 1);
    EXPECT_EQ(first.back(), quitTitle);

    // The keep-awake entry flips the stored setting and its own check.
    auto root = open(menus);
    const int awake = idOf(root, "screen.lock.prevent");
    EXPECT_EQ(root.find(localized("screen.lock.prevent"))->property("toggle-state"), "0");
    menus.clicked(awake);
    EXPECT_TRUE(pollUntil(
        [&] { return readFile(settings).find("\"mac.screen.displayAwakeEnabled\": true") != std::string::npos; }, 10s))
        << readFile(settings);
    EXPECT_EQ(menus.layout().second.find(localized("screen.lock.prevent"))->property("toggle-state"), "1");

    // A watcher that restarts learns of the item again.
    watcher.stop();
    watcher.start();
    EXPECT_EQ(registeredItem(app), service);

    // Quit from the menu: nothing runs, so the app ends at once.
    const auto* quit = open(menus).find(quitTitle);
    ASSERT_TRUE(quit);
    menus.clicked(quit->id);
    EXPECT_TRUE(pollUntil([&] { return !app.running(); }, 30s)) << readFile(app.stderrPath);
    EXPECT_TRUE(WIFEXITED(app.status) && WEXITSTATUS(app.status) == 0) << readFile(app.stderrPath);
}

}  // namespace
