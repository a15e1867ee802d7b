#include "base/testing/build_tree.h"
#include <gtest/gtest.h>

#include <fstream>

#include "base/main_loop.h"
#include "base/strings.h"
#include "common/peer_fixture.h"
#include "platform/crypto/keys.h"
#include "platform/statusitem/testing/tray_host.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using platform::statusitem::testing::LayoutItem;
using platform::statusitem::testing::MenuClient;
using platform::statusitem::testing::pollUntil;
using platform::statusitem::testing::PrivateSessionBus;
using platform::statusitem::testing::WatcherStandIn;

std::vector<std::string> labels(const LayoutItem& root) {
    std::vector<std::string> out;
    for (const auto& e : root.children) out.push_back(e.isSeparator() ? "-" : e.label());
    return out;
}

struct StatusItemConnectionE2E : ::testing::Test {
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/test-env (an X server)";
        MainLoop::adoptCurrentThread();
        folder = e2e::makeWorkFolder("status-item-e2e");
        std::filesystem::create_directories(folder / "cloud");
        // The peers' session bus is this test's own, so that its watcher stand-in meets no other.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        watcher.start();
        client = bus.connect();
    }
    void TearDown() override {
        if (client) g_object_unref(client);
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
    pid_t start(const std::string& role, const e2e::Device& self, const e2e::Device& peer) {
        const auto keys = folder / (role + ".keys");
        std::ofstream(keys) << hexEncode(self.keys);
        return e2e::startPeer({std::string(::vexa::testing::binaryDir()) + "/tests/status_item_peer", role,
                               (folder / "cloud").string(), container, keys.string(), peer.keyText},
                              folder / (role + ".out"));
    }
    bool said(const std::string& role, const std::string& line) {
        return e2e::readFile(folder / (role + ".out")).find(line) != std::string::npos;
    }
    std::string output(const std::string& role) { return e2e::readFile(folder / (role + ".out")); }

    std::filesystem::path folder;
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
    PrivateSessionBus bus;
    WatcherStandIn watcher{bus.address()};
    GDBusConnection* client = nullptr;
};

TEST_F(StatusItemConnectionE2E, TheHostsMenuListsTheIncomingConnectionAndItsDisconnectEndsIt) {
    const auto viewerDevice = e2e::makeDevice();
    const auto hostDevice = e2e::makeDevice();
    const pid_t hosting = start("host", hostDevice, viewerDevice);
    ASSERT_TRUE(pollUntil([&] { return said("host", "host-ready service="); }, 60s)) << output("host");
    const std::string text = output("host");
    const auto at = text.find("host-ready service=") + std::string("host-ready service=").size();
    const std::string service = text.substr(at, text.find('\n', at) - at);
    MenuClient menus(client, service);
    auto open = [&] {
        menus.aboutToShow(0);
        return menus.layout().second;
    };
    EXPECT_EQ(labels(open()).front(), localized("menu.status.none"));

    const pid_t viewing = start("viewer", viewerDevice, hostDevice);
    // Both sides see the connection before it is ended from the menu.
    ASSERT_TRUE(pollUntil([&] { return said("host", "host-connected") && said("viewer", "viewer-connected"); }, 90s))
        << output("host") << output("viewer");
    // Quitting while the connection is live asks first.
    EXPECT_TRUE(said("host", "host-quit-asks")) << output("host");
    // The host's menu as it opens now: the incoming header, the viewer, the disconnect-all entry.
    LayoutItem root;
    ASSERT_TRUE(pollUntil(
        [&] {
            root = open();
            return root.children.size() > 2 && root.children[0].label() == localized("connection.incoming.mac.badge");
        },
        10s))
        << ::testing::PrintToString(labels(root));
    const auto& connection = root.children[1];
    EXPECT_FALSE(connection.label().empty());
    EXPECT_EQ(root.children[2].label(), localized("menu.status.disconnect.all"));
    EXPECT_EQ(root.find(localized("connection.outgoing.mac.badge")), nullptr);
    ASSERT_EQ(connection.children.size(), 1u);
    EXPECT_EQ(connection.children[0].label(), localized("menu.status.disconnect.device"));

    menus.clicked(connection.children[0].id);
    EXPECT_TRUE(pollUntil([&] { return said("viewer", "viewer-ended"); }, 60s)) << output("viewer");
    EXPECT_TRUE(pollUntil([&] { return said("host", "host-ended"); }, 30s)) << output("host");
    EXPECT_TRUE(pollUntil([&] { return said("host", "host-quit-idle"); }, 10s)) << output("host");
    EXPECT_TRUE(pollUntil([&] { return labels(open()).front() == localized("menu.status.none"); }, 5s));
    EXPECT_EQ(e2e::finishPeer(viewing, 60s), 0) << output("viewer");
    EXPECT_EQ(e2e::finishPeer(hosting, 60s), 0) << output("host");
}

}  // namespace
}  // namespace vexa
