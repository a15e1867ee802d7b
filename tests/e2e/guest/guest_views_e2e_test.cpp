// Two computers connect as guest host and viewer by hand, each its own process with its own window on
// one X display: the viewer's offer and the host's answer travel through the X clipboard, both users
// see the same comparison code and approve, and both connections come up on the native engine with the
// push route off. Once connected the host shows its guest services and shares its screen from them, the
// viewer opens that screen from its tools and goes back to their chooser, the host opens the connection
// details, the host offers its terminal and a command the viewer types into it from its tools runs in a
// shell of the host, the host withdrawing it returns the viewer's tools to their chooser, and the host turning its screen off while shown returns the viewer's tools to their chooser.
// Each step leaves a PNG in build/test-artifacts.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"
#include "platform/capture/testing/logind_mock.h"

namespace vexa::e2e {
namespace {

using namespace std::chrono_literals;

TEST(GuestScreens, AManualExchangeCopiedAndPastedBetweenTwoProcessesConnects) {
    // Without its page the host's terminal never opens on the viewer; say so now rather than after the
    // whole exchange.
    const auto page = std::filesystem::path(::vexa::testing::binaryDir()) / "share/vexa/terminal/terminal.html";
    ASSERT_TRUE(std::filesystem::is_regular_file(page))
        << page << " was not built: the terminal page needs node_modules (scripts/install-deps)";
    // The host shares only from the active console session, which logind tells.
    const auto logind = platform::capture::testing::LogindMock::start();
    if (!logind) GTEST_SKIP() << "no logind mock (python3-dbusmock)";
    const auto folder = makeWorkFolder("guest-manual");
    const std::string peer = std::string(::vexa::testing::binaryDir()) + "/tests/guest_views_peer";
    PeerProcess viewer, host;
    viewer.bundle = "dev.quenmor.vexa.e2e.guest-viewer";
    host.bundle = "dev.quenmor.vexa.e2e.guest-host";
    viewer.output = folder / "viewer.out";
    host.output = folder / "host.out";
    viewer.start({peer, "viewer", folder.string()});
    host.start({peer, "host", folder.string()});
    const int hostStatus = host.finish(150s);
    const int viewerStatus = viewer.finish(30s);
    const auto a = host.out(), b = viewer.out();
    ASSERT_EQ(viewerStatus, 0) << b << "\n---\n" << a;
    ASSERT_EQ(hostStatus, 0) << a << "\n---\n" << b;
    const auto hostCode = valuesOf(a, "comparison="), viewerCode = valuesOf(b, "comparison=");
    ASSERT_EQ(hostCode.size(), 1u) << a;
    EXPECT_FALSE(hostCode[0].empty());
    EXPECT_EQ(hostCode, viewerCode);
    for (const auto* out : {&a, &b}) {
        const auto phases = valuesOf(*out, "phase=");
        EXPECT_NE(std::find(phases.begin(), phases.end(), "connected"), phases.end()) << *out;
    }
    EXPECT_NE(a.find("\nsharing\n"), std::string::npos) << a;
    EXPECT_NE(a.find("\ndetails\n"), std::string::npos) << a;
    EXPECT_NE(b.find("\npicture\n"), std::string::npos) << b;
    EXPECT_NE(b.find("\ntools.screen\n"), std::string::npos) << b;
    EXPECT_NE(b.find("\ntools.chooser\n"), std::string::npos) << b;
    EXPECT_NE(a.find("\nscreen.off\n"), std::string::npos) << a;
    EXPECT_NE(b.find("\ntools.withdrawn\n"), std::string::npos) << b;
    EXPECT_NE(b.find("\ntools.terminal\n"), std::string::npos) << b;
    EXPECT_NE(a.find("\nterminal.ran\n"), std::string::npos) << a;
    EXPECT_NE(a.find("\nterminal.off\n"), std::string::npos) << a;
    EXPECT_NE(b.find("\ntools.terminal.withdrawn\n"), std::string::npos) << b;
    EXPECT_EQ(valuesOf(a, "png=").size(), 5u) << a;
    EXPECT_EQ(valuesOf(b, "png=").size(), 9u) << b;
}

}  // namespace
}  // namespace vexa::e2e
