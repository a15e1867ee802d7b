// A paired computer's page over a real connection: the host is its own process (status_host), the
// viewer is this one, with an outgoing link to it and the page the main window builds for it in a window
// of the test display. Connected, the page shows the tools the host grants, its status sections fill in
// from the live transport, its details button (clicked with the X pointer) opens the connection's details,
// and its Disconnect (clicked the same way) ends the link.
#include <gtest/gtest.h>

#include <fstream>

#include "app/views/paired_mac_page.h"
#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "common/peer_fixture.h"
#include "common/peer_session.h"
#include "dashboard/connection_metrics.h"
#include "dashboard/views/status_sections.h"
#include "dashboard/views/testing/status_fixture.h"
#include "routes/outgoing_connections.h"
#include "session/session_model.h"
#include "ui/testing/x11_driver.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::views::PairedMacFacts;
using app::views::PairedMacPage;
using session::Phase;
using session::SessionModel;

// Searches depth first with the root itself included, so the first match from the top wins. A null
// root or an absent name gives null, which lets the test check both that a widget is there and
// that it is not.
Gtk::Widget* named(Gtk::Widget* root, const std::string& name) {
    if (!root) return nullptr;
    if (std::string(root->get_name()) == name) return root;
    for (auto* child = root->get_first_child(); child; child = child->get_next_sibling())
        if (auto* found = named(child, name)) return found;
    return nullptr;
}

class PeerPageBetweenProcesses : public dashboard::views::testing::StatusViewsTest {
protected:
    void SetUp() override {
        StatusViewsTest::SetUp();
        // A skip returns from SetUp at once but TearDown still runs, so `work` stays empty and the
        // pointers stay null in that case.
        if (!ui::testing::hasXdotool()) GTEST_SKIP() << "no xdotool";
        work = e2e::makeWorkFolder("peer-page-e2e");
        fs::create_directories(work / "cloud");
    }
    void TearDown() override {
        // The window goes first because its page was built on the connections and the session. The
        // link's session and its own session follow, and all of them are gone before the base
        // fixture is torn down.
        window_.reset();
        connections.reset();
        model.reset();
        own.reset();
        StatusViewsTest::TearDown();
        if (!work.empty()) fs::remove_all(work);
    }
    // Runs the main loop rather than sleeping, so the transport and the widgets keep working
    // during the wait. The result is false when the limit passes first.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
        return MainLoop::runUntil(done, limit);
    }

    fs::path work;
    // Random for each fixture, so signals of one run are not found by another. The host gets the
    // same string as an argument and has to use it to meet this viewer.
    std::string container = "iCloud.dev.quenmor.vexa.e2e." + Uuid::random().string();
    std::shared_ptr<SessionModel> own, model;
    std::shared_ptr<routes::OutgoingConnections> connections;
};

TEST_F(PeerPageBetweenProcesses, TheConnectedPageShowsItsDetailsAndSectionsAndItsDisconnectEndsTheLink) {
    const auto viewer = e2e::makeDevice(), hostDevice = e2e::makeDevice();
    const auto keys = work / "host.keys";
    // The stream is a temporary, closed at the end of this statement, so the keys are complete on
    // disk before the host process starts and reads them.
    std::ofstream(keys) << hexEncode(hostDevice.keys);
    // Five arguments follow the program's path, in the order status_host reads them. The optional
    // sixth, a folder to share, is left out, so this host opens no file channel.
    const pid_t host =
        e2e::startPeer({std::string(::vexa::testing::binaryDir()) + "/tests/status_host", (work / "cloud").string(),
                        container, keys.string(), viewer.keyText, work.string()},
                       work / "host.out");

    auto defaults = e2e::cloudFolderSettings((work / "cloud").string(), "alice");
    auto store = e2e::cloudSignalStore(defaults, container);
    auto identity = e2e::pairedIdentity(viewer.keys, defaults, {hostDevice.keyText});
    // One peer key was registered in the line above, so the first fingerprint is the host's.
    const auto peer = identity->registeredFingerprints().at(0);
    own = SessionModel::create(e2e::loopbackConfiguration(identity, store, defaults, 100ms));
    own->personalDirectory().setDevices({{peer, "Studio", session::PersonalDevice::Kind::mac}});
    connections = routes::OutgoingConnections::create(own);
    model = own->makeOutgoingSession(peer);
    ASSERT_TRUE(model);
    // The session was made by hand, so it is entered in the links here. The page's facts are read
    // from `connections` and would not show the link otherwise.
    connections->links.set({{peer, "Studio", model}});
    model->setUsesSTUN(false);
    model->cloudExchange().connect(std::nullopt);
    {
        // The attempt under way: the connecting page with its close button, and no tools yet.
        auto attempt = app::views::readPairedMacFacts(*connections, peer);
        auto& connecting = show(std::make_unique<PairedMacPage>(attempt, std::nullopt, PairedMacPage::Actions{}), 760);
        EXPECT_EQ(connecting.form(), app::views::PairedMacForm::live);
        EXPECT_TRUE(named(&connecting, "peer.close"));
        EXPECT_FALSE(named(&connecting, "peer.disconnect"));
        // Either form of progress will do, as the attempt may be at a different step each time the
        // page is built.
        EXPECT_TRUE(named(&connecting, "peer.connection.progress") || named(&connecting, "peer.connection.spinner"));
        EXPECT_TRUE(snapshotBoth("peer-page-e2e-connecting"));
        window_.reset();
    }
    // Waiting for `ended` as well makes a failed attempt stop the wait at once instead of using up
    // the 90 seconds. The next assertion tells the two outcomes apart and prints the host's
    // output.
    ASSERT_TRUE(
        waitFor([&] { return model->phase.get() == Phase::connected || model->phase.get() == Phase::ended; }, 90s));
    ASSERT_EQ(model->phase.get(), Phase::connected) << model->exchangeError().value_or("") << "\n"
                                                    << e2e::readFile(work / "host.out");

    // Read afresh, since the facts taken during the attempt describe a link that was not yet
    // connected.
    auto facts = app::views::readPairedMacFacts(*connections, peer);
    ASSERT_TRUE(facts.target) << "the paired computer is not among the targets";
    ASSERT_TRUE(facts.link);
    facts.terminalRoom = true;
    PairedMacPage::Actions actions;
    // Of the route's actions just the disconnect is taken. The status actions are added from the
    // session in the next line, before `actions` is moved into the page.
    actions.disconnect = app::views::pairedMacRouteActions(connections, peer).disconnect;
    app::views::addSessionStatus(actions, model, "Studio");
    auto& page = show(std::make_unique<PairedMacPage>(facts, std::nullopt, std::move(actions)), 760);
    ASSERT_EQ(page.form(), app::views::PairedMacForm::live);
    EXPECT_EQ(std::string(dynamic_cast<Gtk::Label*>(named(&page, "peer.phase"))->get_text()),
              localized("connection.active"));

    // The sections measure the live transport once on screen.
    auto* sections = dynamic_cast<dashboard::views::ConnectionStatusSections*>(named(&page, "peer.status.sections"));
    ASSERT_TRUE(sections);
    ASSERT_TRUE(sections->metrics());
    // The sample is an empty optional until the first measurement, so the text below is compared
    // only after there is a figure to show.
    ASSERT_TRUE(waitFor([&] { return sections->metrics()->sample.get().has_value(); }, 30s));
    EXPECT_NE(sections->trafficGrid().text("connection.status.sentTotal"), localized("statistics.measuring"));
    EXPECT_TRUE(snapshotBoth("peer-page-e2e-connected"));

    auto* details = dynamic_cast<ui::ConnectionDetailsButton*>(named(&page, "peer.details"));
    ASSERT_TRUE(details);
    ASSERT_TRUE(ui::testing::clickButtonWithPointer(*details));
    // The sheet is dereferenced below, so the test first waits until the button reports it as
    // showing.
    ASSERT_TRUE(waitFor([&] { return details->showing(); }, 10s));
    const auto text = dashboard::views::testing::shownText(*details->sheet());
    EXPECT_NE(text.find(localized("connection.details.title")), std::string::npos) << text;
    // The first pass, with `dark` false, saves the file ending in light.png, the second the one
    // ending in dark.png. Settling after each change of look lets the sheet redraw before it is
    // saved.
    for (const bool dark : {false, true}) {
        setLook(dark);
        settle();
        EXPECT_TRUE(ui::testing::saveWindowPng(
            *details->sheet(),
            ui::testing::artifacts() / (std::string("peer-page-e2e-details-") + (dark ? "dark" : "light") + ".png")));
    }
    setLook(false);
    // Closed and settled before the pointer goes to the Disconnect button on the page underneath.
    details->dismiss();
    settle();

    auto* disconnect = dynamic_cast<Gtk::Button*>(named(&page, "peer.disconnect"));
    ASSERT_TRUE(disconnect);
    ASSERT_TRUE(ui::testing::clickButtonWithPointer(*disconnect));
    EXPECT_TRUE(waitFor([&] { return model->phase.get() != Phase::connected; }, 60s));
    // The host waits for `end` and then for `done`, and exits with 1 if either wait times out.
    // Both are written now because the viewer needs nothing more from it.
    std::ofstream(work / "end") << "end";
    std::ofstream(work / "done") << "done";
    // Zero means the host got through its whole run without an exception, including the wait for
    // `done`.
    EXPECT_EQ(e2e::finishPeer(host, 60s), 0) << e2e::readFile(work / "host.out");
}

}  // namespace
}  // namespace vexa
