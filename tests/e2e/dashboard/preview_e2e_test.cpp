// The screen tile's preview of a paired computer's real screen: the host is its own process
// (screen_hosting_peer) sharing a display of Xorg's dummy driver on which a picture moves twenty times a
// second; the viewer is this one, with the page the main window builds for the link. Once the host grants
// the display and the viewer opens it, the tile shows the host's pictures, at most twice a second.
#include <gtest/gtest.h>

#include <fstream>

#include "app/views/paired_mac_page.h"
#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "dashboard/views/testing/status_fixture.h"
#include "platform/capture/testing/logind_mock.h"
#include "routes/outgoing_connections.h"
#include "screen/paired_screen.h"
#include "screen/peer_screen_viewer.h"
#include "session/session_model.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::views::MacScreenPreview;
using app::views::PairedMacPage;
using session::Phase;

// Finds the first widget of type W in depth-first order, the root included. The dynamic cast also
// accepts classes derived from W, and null means there is none.
template <typename W>
W* findOf(Gtk::Widget* root) {
    if (!root) return nullptr;
    if (auto* found = dynamic_cast<W*>(root)) return found;
    for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = findOf<W>(child)) return found;
    return nullptr;
}

// Runs through the shell with both output streams discarded, so the returned status is the sole
// sign of failure; 0 is success.
int xrandr(const std::string& arguments) { return std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str()); }

class ScreenPreviewBetweenProcesses : public dashboard::views::testing::StatusViewsTest {
protected:
    void SetUp() override {
        StatusViewsTest::SetUp();
        // The variable names the display the host will share. Both skips come before any folder or
        // process is made, and TearDown tests for each of them.
        const char* display = std::getenv("VEXA_TEST_DUMMY_DISPLAY");
        if (!display) GTEST_SKIP() << "no dummy Xorg (run through scripts/test-env)";
        dummy = display;
        logind = platform::capture::testing::LogindMock::start();
        if (!logind) GTEST_SKIP() << "no logind mock (python3-dbusmock)";
        // DUMMY0 covers x from 0 to 1599 and DUMMY1 is placed at 1600, so the two outputs lie side
        // by side without overlap.
        ASSERT_EQ(xrandr("-display " + dummy + " --output DUMMY0 --mode 1600x1200 --pos 0x0"), 0);
        // The result is not checked here. The next line needs this mode, and its assertion decides
        // whether the output can use it.
        xrandr("-display " + dummy + " --addmode DUMMY1 1280x720");
        ASSERT_EQ(xrandr("-display " + dummy + " --output DUMMY1 --mode 1280x720 --pos 1600x0"), 0);
        ASSERT_EQ(xrandr("-display " + dummy), 0);
        // Made after the outputs are laid out, so a non-empty `work` tells TearDown that DUMMY1 is
        // on and has to be switched off.
        work = e2e::makeWorkFolder("preview-e2e");
        fs::create_directories(work / "cloud");
    }
    void TearDown() override {
        window_.reset();
        connections.reset();
        own.reset();
        // The pid is positive only once a host was started; after a skip or a failed setup there
        // is nobody to tell to quit.
        if (host.pid > 0) {
            // Appended, because the same file already carries the earlier `choose` command.
            // Closing the temporary stream writes the line out before the wait for the host
            // begins.
            std::ofstream(work / "host.commands", std::ios::app) << "quit\n";
            host.finish(30s);
        }
        if (!work.empty()) {
            xrandr("-display " + dummy + " --output DUMMY1 --off");
            // After a failure the folder is kept, with the host's output and commands in it.
            if (!HasFailure()) fs::remove_all(work);
        }
        // Started before the host and released after it has finished, so the mock is there for the
        // host's whole life.
        logind.reset();
        StatusViewsTest::TearDown();
    }

    std::string dummy;
    std::unique_ptr<platform::capture::testing::LogindMock> logind;
    fs::path work;
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
    e2e::PeerProcess host;
    std::shared_ptr<session::SessionModel> own;
    std::shared_ptr<routes::OutgoingConnections> connections;
};

TEST_F(ScreenPreviewBetweenProcesses, TheScreenTileShowsTheHostsPicturesAtMostTwiceASecond) {
    const auto viewer = e2e::makeDevice(), hostDevice = e2e::makeDevice();
    std::ofstream(work / "host.keys") << hexEncode(hostDevice.keys);
    host.output = work / "host.out";
    host.bundle = "dev.quenmor.vexa.e2e.preview.host";
    // Only the host sees the dummy Xorg; this window stays on the test's display.
    host.start({std::string(::vexa::testing::binaryDir()) + "/tests/screen_hosting_peer", "host",
                (work / "cloud").string(), container, (work / "host.keys").string(), viewer.keyText},
               {{"DISPLAY", dummy}});

    auto defaults = e2e::cloudFolderSettings((work / "cloud").string(), "alice");
    auto store = e2e::cloudSignalStore(defaults, container);
    auto identity = e2e::pairedIdentity(viewer.keys, defaults, {hostDevice.keyText});
    const auto peer = identity->registeredFingerprints().at(0);
    auto configuration = e2e::loopbackConfiguration(identity, store, defaults, 100ms);
    screen::ScreenSession::Environment screens;
    screens.preferences = defaults;
    // The feature has to be in the configuration before that is moved into the session model. The
    // link's model is later asked for it by type.
    configuration.features.push_back(screen::PeerScreenViewer::factory(screen::PairedScreen::viewerFactory(screens)));
    own = session::SessionModel::create(std::move(configuration));
    own->setUsesSTUN(false);
    own->personalDirectory().setDevices({{peer, "Studio", session::PersonalDevice::Kind::mac}});
    connections = routes::OutgoingConnections::create(own);
    // Here the connections start the link and make its model themselves, so the link is already
    // among those the page's facts are read from.
    const auto link =
        connections->startBackgroundLink(peer, routes::OutgoingConnections::Method::cloud(), std::nullopt);
    ASSERT_TRUE(link && link->model);
    auto model = link->model;
    ASSERT_TRUE(MainLoop::runUntil(
        [&] { return model->phase.get() == Phase::connected || model->phase.get() == Phase::ended; }, 90s));
    ASSERT_EQ(model->phase.get(), Phase::connected) << host.out();

    // Sent only after the connection is up. It names the second output, the 1280x720 one, as the
    // display to share.
    std::ofstream(work / "host.commands", std::ios::app) << "choose DUMMY1\n";
    auto feature = model->feature<screen::PeerScreenViewer>();
    ASSERT_TRUE(feature);
    // The grant arrives from the host some time after the command. Facts read before it could
    // still lack the screen, and the check of `screenAvailable` below would fail.
    ASSERT_TRUE(MainLoop::runUntil([&] { return feature->remoteScreenGrant().get().has_value(); }, 60s)) << host.out();

    auto facts = app::views::readPairedMacFacts(*connections, peer);
    ASSERT_TRUE(facts.link);
    ASSERT_TRUE(facts.link->screenAvailable) << "the granted screen is not offered";
    facts.terminalRoom = true;
    PairedMacPage::Actions actions;
    app::views::addSessionStatus(actions, model, "Studio");
    auto& page = show(std::make_unique<PairedMacPage>(facts, std::nullopt, std::move(actions)), 760);
    auto* preview = findOf<MacScreenPreview>(&page);
    ASSERT_TRUE(preview);
    // A grant alone brings no picture: until the viewer opens the screen the tile shows its glyph.
    EXPECT_TRUE(preview->glyph().get_visible()) << "a picture before the screen is open";

    // Opened as the screen tool opens it: the tile follows the pictures.
    spawn(screen::PeerScreenViewer::open(feature));
    // A paintable that is no longer null is the first picture. Counting starts after it, so
    // `changes` holds only the pictures that replace it.
    ASSERT_TRUE(MainLoop::runUntil([&] { return preview->picture().get_paintable() != nullptr; }, 60s)) << host.out();
    int changes = 0;
    auto counting = preview->picture().property_paintable().signal_changed().connect([&] { ++changes; });
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    // At least four seconds, and long enough for two pictures on a slow machine.
    const bool followed = MainLoop::runUntil([&] { return elapsed() >= 4 && changes >= 2; }, 30s);
    // Disconnected before the time is read, so no picture is counted that falls outside the
    // measured span.
    counting.disconnect();
    const double seconds = elapsed();
    EXPECT_TRUE(followed) << "the tile stopped following the screen";
    // Pictures at least half a second apart fit at most twice the seconds, plus one when the span
    // begins just before a picture. For 4.3 seconds that is int(8.6) + 1 = 9, while a tile showing
    // all twenty movements a second would reach about 86.
    EXPECT_LE(changes, int(2 * seconds) + 1);
    // With pictures coming in, the glyph checked earlier must have given way to them.
    EXPECT_FALSE(preview->glyph().get_visible());
    EXPECT_TRUE(snapshotBoth("dashboard-e2e-preview-screen"));
}

}  // namespace
}  // namespace vexa
