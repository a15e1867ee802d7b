// The viewer's request for the host's screen: when it may ask, what it asks with, and what is left when
// the answer comes too late or not at all.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "platform/webrtc/engine_choice.h"
#include "screen/paired_screen.h"
#include "screen/peer_screen_viewer.h"
#include "screen/testing/peer_screen_access.h"
#include "session/testing/test_support.h"
#include "session/transport_bridge.h"
#include "transport/testing/scripted_link.h"
#include "transport/engine_link.h"

namespace vexa::session::testing {
namespace {

using screen::PeerScreenViewer;
using screen::PeerScreenViewerAccess;
using screen::RegisteredScreen;
using screen::RegisteredScreenFactory;

// A screen model that records what the session asks of it.
struct StandInScreen final : RegisteredScreen {
    // Counts rather than flags, so a test can tell a single stop from a repeated one.
    int stops = 0;
    int observing = 0;
    void stop() override { ++stops; }
    void observeQualitySettings() override { ++observing; }
};

// Holds a host and a viewer identity, paired before each test. viewerModel() builds a viewer
// session that meets every condition open() checks, so a test breaks just the condition it is
// about; request() then runs open() on it.
class ScreenRequestTest : public SessionTest {
protected:
    // `make` none: stand-ins.
    std::shared_ptr<SessionModel> viewerModel(bool hevc = false, RegisteredScreenFactory make = {}) {
        auto c = configuration(viewer);
        // open() looks for the session's peer among the registered fingerprints, so the session is
        // pointed at the paired host.
        c.outgoingPeerFingerprint = host->fingerprint();
        // The decoder answer is fixed by the test, so the codec in the request does not depend on
        // the hardware it runs on.
        c.features.push_back(PeerScreenViewer::factory(make ? make : standIns(), [hevc] { return hevc; }));
        auto m = SessionModel::create(c);
        m->refreshIdentity();
        // canRequestPeerScreen() needs three things, set up here in turn: the connecting side, the
        // connected phase and a grant.
        testing::exchangeState(*m).isConnectingToPeer.set(true);
        enter(*m, Phase::connected);
        // Written straight into the published value, which skips registeredScreenGrant() and so
        // settles no waiting return and calls no hook.
        screenOf(*m).remoteScreenGrant().set(grant);
        return m;
    }
    RegisteredScreenFactory standIns() {
        return [this](FeatureHost&, const Uuid&, const protocol::ScreenVideoPreference&) {
            auto made = std::make_shared<StandInScreen>();
            // The fixture keeps its own reference, so the counters can still be read after the
            // viewer has dropped the model.
            screens.push_back(made);
            return made;
        };
    }
    static PeerScreenViewer& screenOf(const SessionModel& m) { return *m.feature<PeerScreenViewer>(); }
    std::shared_ptr<Outcome<bool>> request(const std::shared_ptr<SessionModel>& m) {
        auto outcome = start(PeerScreenViewer::open(m->feature<PeerScreenViewer>()));
        // Runs the request as far as it can go without waiting. The outcome is still open
        // afterwards if the page holds the call.
        MainLoop::drain();
        return outcome;
    }

    std::shared_ptr<pairing::PairingIdentity> host = identityOn(clock);
    std::shared_ptr<pairing::PairingIdentity> viewer = identityOn(clock);
    Uuid grant = Uuid::random();
    std::vector<std::shared_ptr<StandInScreen>> screens;
    void SetUp() override {
        SessionTest::SetUp();
        pair(*host, *viewer);
    }
};

// Views redraw on the session's change signal, so every value the viewer publishes must emit it.
TEST_F(ScreenRequestTest, EveryPublishedValueAnnouncesTheSession) {
    auto m = viewerModel();
    auto& viewer = screenOf(*m);
    int changes = 0;
    auto counting = m->objectWillChange().connect([&] { ++changes; });
    // A value published by the viewer needs a row here and a subscription in its constructor.
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"remoteScreenGrant", [&] { viewer.remoteScreenGrant().set(Uuid::random()); }},
        {"authorizedScreenReturn",
         [&] { viewer.authorizedScreenReturn().set(PeerToolReturnPermission{clock->now()}); }},
        {"registeredScreen", [&] { viewer.registeredScreen.set(std::make_shared<StandInScreen>()); }},
    };
    for (const auto& [name, write] : writes) {
        // Building the model and the earlier rows also emit, so the count starts again just before
        // the write.
        changes = 0;
        write();
        EXPECT_EQ(changes, 1) << name;
    }
}

// Each row stores a quality and a rate, opens the screen and compares the options the page was
// given. The grant must be the one set on the viewer, and the id must parse as a Uuid.
TEST_F(ScreenRequestTest, TheRequestCarriesTheGrantTheStoredQualityAndTheCodecThisMacDecodes) {
    struct Case {
        const char* name;
        std::optional<std::string> quality;
        std::optional<double> rate;
        bool hevc;
        std::string wire;
        std::string codec;
    };
    // The wire form is the quality word, followed by a colon and the rate where one is sent: low
    // at 30 gives low:30, while medium at 10 gives just medium. A rate of 7.3 goes out as 7.5, and
    // 0.2 is raised to 0.5. An unknown word falls back to high but keeps its rate, so ultra at 2.5
    // gives high:2.5.
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, false, "high", "h264"},
        {"medium at ten frames", "medium", 10.0, true, "medium", "hevc"},
        {"low with a faster minimum", "low", 30.0, false, "low:30", "h264"},
        // A stored rate between the wire's steps is normalised, not dropped.
        {"a rate between the steps", "medium", 7.3, false, "medium:7.5", "h264"},
        {"a rate below the lowest step", "medium", 0.2, false, "medium:0.5", "h264"},
        {"an unknown word", "ultra", 2.5, false, "high:2.5", "h264"},
    };
    for (const auto& c : cases) {
        // A new store for each row keeps the previous row's values out of it. It has to be in
        // place before viewerModel() builds the session.
        preferences = UserDefaults::inMemory();
        if (c.quality) preferences->set("screen.video.receiveQuality", *c.quality);
        if (c.rate) preferences->set("screen.video.receiveMinimumFPS", *c.rate);
        auto m = viewerModel(c.hevc);
        auto outcome = request(m);
        ASSERT_TRUE(outcome->waitFor()) << c.name;
        EXPECT_FALSE(outcome->error) << c.name;
        const auto& sent = transportOf(*m).moduleOptions;
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].at("grant"), grant.string()) << c.name;
        EXPECT_EQ(sent[0].at("quality"), c.wire) << c.name;
        EXPECT_EQ(sent[0].at("codec"), c.codec) << c.name;
        EXPECT_TRUE(Uuid::parse(sent[0].at("id"))) << c.name;
        ASSERT_TRUE(screenOf(*m).registeredScreen.get()) << c.name;
        // The model follows the quality settings once, after the page has accepted the request.
        EXPECT_EQ(screens.back()->observing, 1) << c.name;
    }
}

// The rows cover both ways a request can fail: refused by open() before the page is called, or
// lost after the page has it. Either way the slot must end up empty.
TEST_F(ScreenRequestTest, ARequestThatCannotOrMayNotBeAnsweredLeavesNoScreenModel) {
    struct Case {
        const char* name;
        std::function<void(SessionModel&)> arrange;
        // Runs while the page has the request, none: the page answers at once.
        std::function<void(SessionModel&)> meanwhile;
        bool failsOnThePage;
        bool reachesThePage;
    };
    // The first four rows fail a check in open() before make() runs, so no model exists and the
    // page is not called. The last three reach the page, and there the model that was already
    // published has to be taken away again.
    const Case cases[] = {
        {"not connected", [](SessionModel& m) { m.setPhase(Phase::ended); }, {}, false, false},
        {"the host's side",
         [](SessionModel& m) { testing::exchangeState(m).isConnectingToPeer.set(false); },
         {},
         false,
         false},
        {"no grant", [](SessionModel& m) { screenOf(m).remoteScreenGrant().set(std::nullopt); }, {}, false, false},
        {"the peer unpaired",
         [this](SessionModel&) { viewer->forgetPeerData(host->fingerprint(), true); },
         {},
         false,
         false},
        {"the page refuses", {}, {}, true, true},
        {"the grant is replaced meanwhile",
         {},
         [](SessionModel& m) { screenOf(m).remoteScreenGrant().set(Uuid::random()); },
         false,
         true},
        {"the grant is withdrawn meanwhile", {}, [](SessionModel& m) { m.dropSharedScreen(); }, false, true},
    };
    for (const auto& c : cases) {
        // The row that unpairs the peer makes the viewer forget the host, so the pairing is
        // renewed for each row.
        pair(*host, *viewer);
        screens.clear();
        auto m = viewerModel();
        auto& page = transportOf(*m);
        if (c.arrange) c.arrange(*m);
        if (c.failsOnThePage) page.failingModules.insert("openRegisteredScreen");
        // A held call stays pending until the test resolves it, which gives the row a moment to
        // change the grant between request and answer.
        if (c.meanwhile) page.heldModules.insert("openRegisteredScreen");
        auto outcome = request(m);
        if (c.meanwhile) {
            ASSERT_FALSE(outcome->done) << c.name;
            // The model is already in its slot while the answer is outstanding; open() publishes
            // it before sending.
            ASSERT_TRUE(screenOf(*m).registeredScreen.get()) << c.name;
            // A replaced grant is written directly and leaves the screen running, so open() itself
            // finds the mismatch and stops it. Dropping the shared screen stops it at once, and
            // open() then finds its model gone and must not stop it again.
            c.meanwhile(*m);
            ASSERT_EQ(page.pendingModules.size(), 1u) << c.name;
            // The page answers with success, so the failure expected below can come only from what
            // changed meanwhile.
            page.pendingModules.front().resolve(std::string());
            page.pendingModules.clear();
        }
        ASSERT_TRUE(outcome->waitFor()) << c.name;
        // An error from the page reaches the caller unchanged, while a failed check or a lost
        // screen is reported as RegisteredScreenError.
        if (c.failsOnThePage) EXPECT_TRUE(outcome->failedWith<std::runtime_error>()) << c.name;
        else EXPECT_TRUE(outcome->failedWith<RegisteredScreenError>()) << c.name;
        EXPECT_EQ(std::ranges::count(page.moduleCalls, "openRegisteredScreen"), c.reachesThePage ? 1 : 0) << c.name;
        EXPECT_FALSE(screenOf(*m).registeredScreen.get()) << c.name;
        // Exactly one stop is expected for a model that was made. For rows refused early the list
        // is empty and the loop checks nothing.
        for (const auto& s : screens) EXPECT_EQ(s->stops, 1) << c.name << ": the new screen model is stopped";
    }
}

// A real page that cannot open the screen (one engine has no video, the other no connected peer here)
// fails the request: its screen model is stopped and dropped.
TEST_F(ScreenRequestTest, TheEnginesPageRefusesTheRequestAndLeavesNoScreenModel) {
    using platform::webrtc::Engine;
    for (const auto engine : {Engine::native, Engine::gst}) {
        SCOPED_TRACE(platform::webrtc::engineName(engine));
        screens.clear();
        auto c = configuration(viewer);
        c.outgoingPeerFingerprint = host->fingerprint();
        // No decoder query is given, so open() uses its default and looks for the VA-API elements.
        c.features.push_back(PeerScreenViewer::factory(standIns()));
        // Puts a bridge to a real engine in place of the scripted page, so the refusal comes from
        // the engine itself.
        c.makeTransport = [engine]() -> std::shared_ptr<SessionTransport> {
            platform::webrtc::EngineConfiguration page;
            page.localAddresses = {"127.0.0.1"};
            return TransportBridge::create(transport::createEngineLink(engine, page));
        };
        auto m = SessionModel::create(c);
        m->refreshIdentity();
        testing::exchangeState(*m).isConnectingToPeer.set(true);
        enter(*m, Phase::connected);
        screenOf(*m).remoteScreenGrant().set(grant);
        auto outcome = request(m);
        ASSERT_TRUE(outcome->waitFor());
        ASSERT_TRUE(outcome->error);
        // Only the presence of a message is required, not its wording.
        EXPECT_FALSE(describeError(outcome->error).text.empty());
        EXPECT_FALSE(screenOf(*m).registeredScreen.get());
        // One model shows that the request passed the checks in open() and failed later, at the
        // page. That model is stopped once and never told to follow the quality settings.
        ASSERT_EQ(screens.size(), 1u);
        EXPECT_EQ(screens[0]->stops, 1);
        EXPECT_EQ(screens[0]->observing, 0);
    }
}

TEST_F(ScreenRequestTest, ASecondRequestWhileOneIsUnderWayReturnsAtOnce) {
    auto m = viewerModel();
    auto& page = transportOf(*m);
    // Holding the first call keeps its model in the slot while the second request runs.
    page.heldModules.insert("openRegisteredScreen");
    auto first = request(m);
    auto second = request(m);
    ASSERT_TRUE(second->waitFor());
    // The second request ends without an error although no answer has come: success here means a
    // screen is already running or being asked for. It neither calls the page nor makes another
    // model.
    EXPECT_FALSE(second->error);
    EXPECT_FALSE(first->done);
    EXPECT_EQ(page.moduleCalls.size(), 1u);
    EXPECT_EQ(screens.size(), 1u);
    page.pendingModules.front().resolve(std::string());
    page.pendingModules.clear();
    ASSERT_TRUE(first->waitFor());
    EXPECT_FALSE(first->error);
    EXPECT_EQ(screens[0]->observing, 1);
    // A reset stops the running screen once and publishes no return that was never there.
    int returns = 0;
    // Watches for a needless publish: there is no authorized return, so clearSharedScreen() must
    // leave the value untouched.
    auto watch = screenOf(*m).authorizedScreenReturn().observe([&returns](const auto&) { ++returns; });
    m->dropSharedScreen();
    EXPECT_EQ(screens[0]->stops, 1);
    EXPECT_EQ(returns, 0);
}

// The viewer takes the grant the host announces, and its screen ends with that grant, with the host's
// close of it, or by itself; each end frees the transport's screen session and, unless the host ended it,
// tells the host.
// The host's answer settles a return to its screen that waited for it: a grant authorizes it while it
// still may; a withdrawn grant takes any authorized return back and tells the viewer the screen is denied.
TEST_F(ScreenRequestTest, TheAnnouncedGrantSettlesAWaitingReturnToTheScreen) {
    const Date source = clock->now();
    const Duration now = clock->continuousNow();
    // Armed means that the return has a deadline, here one lifetime from the current continuous
    // time.
    const PeerToolReturnPermission armed{source, now + PeerToolReturnPermission::lifetime};
    struct Case {
        const char* name;
        std::optional<PeerToolReturnPermission> pending;
        bool granted;
        std::optional<PeerToolReturnPermission> authorized;
        bool denied;
    };
    // Only the first row authorizes the return. The second has no deadline yet and the third's
    // passed one second ago, so a grant uses both up without authorizing them. The last two rows
    // differ in whether a return was waiting, and the viewer is told of the denial in both.
    const Case cases[] = {
        {"granted while armed", armed, true, armed, false},
        {"granted before it was armed", PeerToolReturnPermission{source, std::nullopt}, true, std::nullopt, false},
        {"granted after its deadline", PeerToolReturnPermission{source, now - std::chrono::seconds(1)}, true,
         std::nullopt, false},
        {"withdrawn", armed, false, std::nullopt, true},
        {"withdrawn with nothing waiting", std::nullopt, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hooks->deniedTools.clear();
        auto m = viewerModel();
        auto& viewer = screenOf(*m);
        // The starting value is the opposite of what would pass by accident. Withdrawn rows begin
        // with an authorized return, so an empty one afterwards proves it was taken back; granted
        // rows begin empty, so one found afterwards must come from the waiting return.
        viewer.authorizedScreenReturn().set(c.granted ? std::nullopt : std::optional(armed));
        PeerScreenViewerAccess::pendingScreenReturn(viewer) = c.pending;
        viewer.registeredScreenGrant(c.granted ? std::optional(Uuid::random()) : std::nullopt);
        EXPECT_FALSE(PeerScreenViewerAccess::pendingScreenReturn(viewer)) << "the waiting return is taken either way";
        EXPECT_EQ(viewer.authorizedScreenReturn().get(), c.authorized);
        // The hooks are shared by all rows and cleared at the top of each, so this list holds only
        // the denials of the current row.
        EXPECT_EQ(hooks->deniedTools, c.denied ? std::vector{ViewerTool::screen} : std::vector<ViewerTool>{});
    }
}

// Each row opens a screen under an announced grant, shows that unrelated announcements leave it
// alone, then ends it in one way and checks the model, the slot, the transport's id and the call
// to the host.
TEST_F(ScreenRequestTest, TheViewerFollowsTheAnnouncedGrantAndItsScreenEndsWithIt) {
    struct Case {
        const char* name;
        std::function<void(PeerScreenViewer&, const Uuid& screen)> end;
        bool tellsHost;
    };
    // A new or withdrawn grant no longer equals the one the screen was asked under, so
    // registeredScreenGrant() stops it and closes it on the transport. The host's own close is the
    // one end that sends nothing back.
    const Case cases[] = {
        {"a new grant", [](PeerScreenViewer& f, const Uuid&) { f.registeredScreenGrant(Uuid::random()); }, true},
        {"the grant withdrawn", [](PeerScreenViewer& f, const Uuid&) { f.registeredScreenGrant(std::nullopt); }, true},
        {"the host's close", [](PeerScreenViewer& f, const Uuid& id) { f.registeredScreenClosed(id); }, false},
        {"its own end", [](PeerScreenViewer& f, const Uuid& id) { f.screenEnded(id); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screens.clear();
        auto m = viewerModel();
        auto& page = transportOf(*m);
        auto& feature = screenOf(*m);
        const auto announced = Uuid::random();
        // This grant arrives as the host would announce it and replaces the one viewerModel()
        // wrote directly.
        feature.registeredScreenGrant(announced);
        EXPECT_EQ(feature.remoteScreenGrant().get(), announced);
        grant = announced;
        ASSERT_TRUE(request(m)->waitFor());
        ASSERT_EQ(screens.size(), 1u);
        const auto id = *Uuid::parse(page.moduleOptions.back().at("id"));
        // The transport has been given one id so far, and it is the id sent in the request.
        EXPECT_EQ(page.registeredScreenIDs, std::vector<std::optional<Uuid>>{id});
        // Another screen's close and the same grant again leave it.
        feature.registeredScreenClosed(Uuid::random());
        feature.screenEnded(Uuid::random());
        feature.registeredScreenGrant(announced);
        EXPECT_EQ(screens[0]->stops, 0);

        c.end(feature, id);
        // The close for the host is spawned as a task of its own, so the loop has to run before
        // the calls are counted.
        MainLoop::drain();
        EXPECT_EQ(screens[0]->stops, 1);
        EXPECT_FALSE(feature.registeredScreen.get());
        EXPECT_EQ(page.registeredScreenIDs.back(), std::nullopt);
        EXPECT_EQ(std::ranges::count(page.moduleCalls, "closeRegisteredScreen"), c.tellsHost ? 1 : 0);
    }
    // A host's side takes no grant from its peer.
    auto m = viewerModel();
    // On the host's side registeredScreenGrant() returns before it touches anything, so the value
    // set by viewerModel() must survive.
    testing::exchangeState(*m).isConnectingToPeer.set(false);
    const auto before = screenOf(*m).remoteScreenGrant().get();
    screenOf(*m).registeredScreenGrant(Uuid::random());
    EXPECT_EQ(screenOf(*m).remoteScreenGrant().get(), before);
}

// The paired screens' own factory: the screen runs on the session's peer connection, and one that ends by
// itself frees the viewer's slot and closes it for the host.
TEST_F(ScreenRequestTest, APairedScreenThatEndsByItselfFreesTheViewersSlot) {
    auto page = std::make_shared<transport::testing::ScriptedLink>();
    // Empty replies are scripted for these methods, so a call to one of them during the test gets
    // an answer.
    for (const auto* method : {"requestGuestVideoKeyframe", "requestVideoQuality", "setGuestVideoViewerPaused"})
        page->answers[method] = {transport::TransportPage::Reply::ofValue("")};
    auto engine = transport::Transport::create(page, clock);
    page->finishLoading();
    screen::ScreenSession::Environment screens;
    screens.preferences = preferences;
    screens.clock = clock;
    auto m = viewerModel(false, screen::PairedScreen::viewerFactory(screens));
    // The engine has to be in place before the request, because the screen's session is expected
    // to run on this same transport.
    transportOf(*m).engine = engine;
    auto outcome = request(m);
    ASSERT_TRUE(outcome->waitFor());
    EXPECT_FALSE(outcome->error);
    auto made = std::dynamic_pointer_cast<screen::PairedScreen>(screenOf(*m).registeredScreen.get());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->session()->transport(), engine);
    EXPECT_FALSE(made->session()->isHost());

    // The test stops the model, not the viewer, so the slot can become free only if the model
    // reports its end. The viewer then calls stop() on the model a second time, which must do
    // nothing once it has ended.
    made->stop();
    MainLoop::drain();
    EXPECT_FALSE(screenOf(*m).registeredScreen.get());
    EXPECT_EQ(transportOf(*m).registeredScreenIDs.back(), std::nullopt);
    // A single close shows that the end was reported to the host, and that the second stop() did
    // not report it again.
    EXPECT_EQ(std::ranges::count(transportOf(*m).moduleCalls, "closeRegisteredScreen"), 1);
}

}  // namespace
}  // namespace vexa::session::testing
