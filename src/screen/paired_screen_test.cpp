// A paired computer's screen session on its owner's transport, against scripted pages.
#include "screen/paired_screen.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "platform/webrtc/channel_labels.h"
#include "screen/testing/recording_desk.h"
#include "screen/testing/scripted_capture.h"
#include "screen/testing/scripted_coders.h"
#include "session/testing/test_support.h"
#include "transport/testing/scripted_link.h"

namespace vexa::screen {
namespace {

using namespace std::chrono_literals;
using Reply = transport::TransportPage::Reply;
using transport::testing::ScriptedLink;
using ScreenPhase = ScreenSession::ConnectionPhase;
namespace peer = platform::webrtc::peer;

// A page that answers the screen's calls at once.
std::shared_ptr<ScriptedLink> scriptedPage() {
    auto page = std::make_shared<ScriptedLink>();
    for (const auto* method :
         {"close", "requestGuestVideoKeyframe", "requestVideoQuality", "setGuestControlGrant",
          "setGuestScreenAvailable", "setGuestVideoViewerPaused", "setGuestDisplayAsleep", "openClipboard",
          "closeClipboard", "sendClipboardFrame", "acceptScreenMicrophone", "requestScreenMicrophone"})
        page->answers[method] = {Reply::ofValue("")};
    page->answers["sendGuestCursorPosition"] = {Reply::ofValue("accepted")};
    return page;
}

// The page reports itself loaded after the transport has been created on it, so the transport is
// there to hear it.
std::shared_ptr<transport::Transport> loadedOn(const std::shared_ptr<ScriptedLink>& page,
                                               std::shared_ptr<Clock> clock) {
    auto t = transport::Transport::create(page, std::move(clock));
    page->finishLoading();
    return t;
}

class PairedScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Points the share folder at the source tree's test data, replacing any value from the
        // caller's environment.
        setenv("VEXA_SHARE_DIR", (::vexa::testing::sourceDir() + "/src/transport/testdata").c_str(), 1);
        // The tests run callbacks by draining the main loop themselves, so the test thread has to
        // be the main thread.
        MainLoop::adoptCurrentThread();
    }
    std::shared_ptr<transport::Transport> loaded(const std::shared_ptr<ScriptedLink>& page) {
        return loadedOn(page, clock);
    }

    ScreenSession::Environment environment(bool host) {
        ScreenSession::Environment e;
        e.preferences = preferences;
        e.clock = clock;
        e.video = coders.environment(clock);
        // Only a host gets a way to inject input; a viewer's environment leaves it unset.
        if (host) e.makeScreenInput = [this] { return desk.make(clock); };
        return e;
    }
    // A screen of `session`'s side on its owner's transport `shared`; `ends` counts the ends it hands back.
    // The session is made here and `adjust`ed: g++ 12 wrongly warns of a session taken by value.
    std::shared_ptr<PairedScreen> pairedScreen(std::shared_ptr<transport::Transport> shared, int& ends,
                                               const std::function<void(PairedScreen::Session&)>& adjust = {}) {
        PairedScreen::Session session;
        // Runs first, so that a changed isHost picks the matching environment. The transport, id
        // and onEnd are written afterwards and replace whatever `adjust` put there.
        if (adjust) adjust(session);
        auto e = environment(session.isHost);
        session.transport = std::move(shared);
        session.screenID = Uuid::random();
        // Holds a reference: the caller's counter must outlive the screen, which the tests ensure
        // by declaring it before the model.
        session.onEnd = [&ends] { ++ends; };
        return PairedScreen::create(std::move(session), std::move(e));
    }

    // Kept in memory, and gtest builds a new fixture for each test, so no preference carries over
    // from one test to another.
    std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    testing::ScriptedCoders coders;
    testing::RecordingDesk desk;
    testing::ScriptedCapture capture;
};

// Follows one viewer screen from its start, through hiding and showing its view, to two calls of
// finish(). It checks that the end is handed back once and that the shared transport survives it.
TEST_F(PairedScreenTest, ItRunsOnItsOwnersTransportAndHandsItsEndBack) {
    auto page = scriptedPage();
    auto shared = loaded(page);
    int ends = 0;
    auto model = pairedScreen(shared, ends, [](auto& session) {
        // Differs from an untouched Session on purpose: the check below shows that create() passed
        // the preference on to the media state.
        session.preference = {protocol::GuestVideoQuality::low, 5};
    });
    EXPECT_EQ(model->screen()->connection.phase.get(), ScreenPhase::connected);
    EXPECT_EQ(model->screen()->media.videoPreference.get(),
              (protocol::ScreenVideoPreference{protocol::GuestVideoQuality::low, 5}));
    EXPECT_TRUE(model->screen()->canShowRemoteScreen()) << "its screen needs no announcement";
    coders.picture();
    EXPECT_TRUE(model->screen()->media.receivedImage.get());

    // Hiding its last view does not pause it.
    const auto view = Uuid::random();
    model->screen()->setScreenViewVisible(true, view);
    model->screen()->setScreenViewVisible(false, view);
    // Test time, not real time: twenty seconds pass at once, and the drain then runs whatever that
    // made due.
    clock->advance(20s);
    MainLoop::drain();
    EXPECT_FALSE(model->screen()->media.video->decoderSuspended());

    // Unseen, it is worth keeping only for clipboard sync, and then decodes nothing meanwhile.
    EXPECT_FALSE(model->screen()->keepAliveForClipboard());
    // From here the two conditions are taken in turn: with clipboard sync on, a visible view still
    // gives false, and hiding it gives true.
    model->screen()->clipboard.clipboardEnabled.set(true);
    model->screen()->setScreenViewVisible(true, view);
    EXPECT_FALSE(model->screen()->keepAliveForClipboard()) << "a view shows it";
    model->screen()->setScreenViewVisible(false, view);
    EXPECT_TRUE(model->screen()->keepAliveForClipboard());
    // The opposite of the earlier check with a hidden view: clipboard sync is what makes the
    // difference.
    EXPECT_TRUE(model->screen()->media.video->decoderSuspended());

    model->finish();
    // The second call repeats the teardown, but the first one took the handler out, so `ends`
    // stays at 1.
    model->finish();
    MainLoop::drain();
    EXPECT_EQ(ends, 1);
    // The scripted page has an answer ready for close, so a mistaken call would go through and
    // show up in this count.
    EXPECT_EQ(page->count("close"), 0u) << "the owner's transport stays open";
    EXPECT_FALSE(model->screen()->media.video);
}

// Ends a host's sharing in three ways. In each the ScreenSession must lead back to
// PairedScreen::finish(), since nothing else calls the onEnd that raises `ends`.
TEST_F(PairedScreenTest, ItEndsWithItsSharing) {
    struct Case {
        const char* name;
        bool hostStops;
        std::optional<std::string> captureMessage;
        // What registeredCaptureFailure must hold afterwards; not compared when the host stops by
        // itself.
        std::optional<std::string> failure;
    };
    for (const auto& c : std::vector<Case>{
             {"the host stops", true, std::nullopt, std::nullopt},
             {"the capture ends with its message", false, "the display went away", "the display went away"},
             {"the capture stops without one", false, std::nullopt, localized("screen.capture.permission.ended")},
         }) {
        SCOPED_TRACE(c.name);
        auto page = scriptedPage();
        auto shared = loaded(page);
        int ends = 0;
        auto model = pairedScreen(shared, ends, [](auto& session) { session.isHost = true; });
        model->screen()->startSharing(std::nullopt, capture.environment(clock));
        MainLoop::drain();
        // Sharing is checked once the start has had its turn on the main loop and a first frame
        // has come in.
        capture.frame(1);
        ASSERT_TRUE(model->screen()->media.isSharing.get());
        EXPECT_EQ(page->count("setGuestScreenAvailable"), 0u) << "a paired screen is not announced";
        if (c.hostStops) {
            model->screen()->stopSharing();
        } else if (c.captureMessage) {
            // `capture` belongs to the fixture and collects recorders across the cases, so the
            // last one is this case's.
            capture.recorders.back()->selfStop(c.captureMessage);
            MainLoop::drain();
            // The self-stop gets a turn of the main loop and then a second of test time before the
            // result is read.
            clock->advance(1s);
        } else {
            // Stops without a message, yet the case expects a localized text: the user still
            // learns that the capture ended.
            model->screen()->media.capture->stop(std::nullopt, "host.capture.stop.session-inactive");
        }
        MainLoop::drain();
        EXPECT_EQ(model->screen()->connection.phase.get(), ScreenPhase::ended);
        EXPECT_EQ(ends, 1);
        EXPECT_TRUE(capture.recorders.back()->stopped);
        // A stop by the host is no failure, so there is no message to compare.
        if (c.hostStops) continue;
        EXPECT_EQ(model->screen()->media.registeredCaptureFailure, c.failure);
    }
}

// The channel's events arrive before the screen exists, so it cannot hear them and has to read the
// transport's present state in create(). The last event decides: open and then closed counts as
// closed, the same as never opened.
TEST_F(PairedScreenTest, ItStartsFromTheControlChannelItsConnectionOpenedBefore) {
    struct Case {
        const char* name;
        std::vector<const char*> availability;  // the channel's events before the screen is made
        bool host;
        bool controls;
    };
    for (const auto& c : std::vector<Case>{
             {"host, channel open", {"1"}, true, true},
             {"host, channel closed again", {"1", "0"}, true, false},
             {"host, never opened", {}, true, false},
             {"viewer, channel open", {"1"}, false, true},
             {"viewer, channel closed again", {"1", "0"}, false, false},
         }) {
        SCOPED_TRACE(c.name);
        auto page = scriptedPage();
        auto shared = loaded(page);
        for (const char* value : c.availability)
            page->emitChannel(shared->generation(), platform::webrtc::guestLabel, value == std::string("1"));
        // Lets the transport take in the events before create() asks it whether control is
        // available.
        MainLoop::drain();
        PairedScreen::Session session;
        session.transport = shared;
        session.screenID = Uuid::random();
        session.isHost = c.host;
        // The environment offers screen input to the viewer as well; which side the screen plays
        // comes from session.isHost alone. No onEnd is set here, and finish() copes with an empty
        // one.
        auto model = PairedScreen::create(std::move(session), environment(true));
        if (c.host) {
            model->screen()->startSharing(std::nullopt, capture.environment(clock));
            MainLoop::drain();
            capture.frame(1);
            // Asked for in the closed cases too: the request alone must neither permit control nor
            // send a grant to the page.
            model->setControlRequested(true);
            MainLoop::drain();
            EXPECT_EQ(model->screen()->control.permitsRemoteControl.get(), c.controls);
            EXPECT_EQ(page->count("setGuestControlGrant"), c.controls ? 1u : 0u);
        } else {
            const auto grant = Uuid::random();
            // The grant is sent whether or not the channel is open, so a viewer without the
            // channel is seen to ignore it rather than to have missed it.
            page->emit(shared->generation(), peer::ControlGrant{grant.string()});
            MainLoop::drain();
            EXPECT_EQ(model->screen()->control.controlGrant.has_value(), c.controls);
        }
        // Ends this case's screen before the next one starts on the same fixture.
        model->finish();
        MainLoop::drain();
    }
}

// The factories make a screen only on a session whose transport is a peer connection: on that connection,
// on the factory's side, with the session's figures; the host's hands its end to the request.
class PairedScreenOnASession : public session::testing::SessionTest {
protected:
    testing::ScriptedCoders coders;
};

// Crosses both factories with and without a peer connection. Without one they must return null;
// with one, the screen must carry the session's own transport, side, id and connection time.
TEST_F(PairedScreenOnASession, TheFactoriesMakeScreensOnlyOnTheSessionsPeerConnection) {
    struct Case {
        const char* name;
        bool host;
        bool connection;
    };
    for (const auto& c : std::vector<Case>{
             {"host", true, true},
             {"viewer", false, true},
             {"host on a stand-in", true, false},
             {"viewer on a stand-in", false, false},
         }) {
        SCOPED_TRACE(c.name);
        auto m = makeModel(nullptr);
        // Gives the model a connection time, so the later comparison of connectedAt has a real
        // value to match.
        session::testing::exchangeState(*m).connectedAt = clock->now();
        auto page = scriptedPage();
        std::shared_ptr<transport::Transport> engine;
        // Puts one transport both into the session and into `engine`, so the test can check that
        // the screen uses that very object and not another.
        if (c.connection) engine = transportOf(*m).engine = loadedOn(page, clock);
        ScreenSession::Environment screens;
        screens.preferences = preferences;
        screens.clock = clock;
        screens.video = coders.environment(clock);
        const auto id = Uuid::random();
        const protocol::ScreenVideoPreference preference{protocol::GuestVideoQuality::medium, 10};
        int ends = 0;
        std::shared_ptr<RegisteredScreen> made;
        if (c.host) {
            // Only the host's request carries a handler from the test. A viewer's end goes to its
            // PeerScreenViewer, which is why `ends` is expected to be 1 for the host and 0 for the
            // viewer.
            HostedScreenRequest request{id, preference, [&ends] { ++ends; }};
            made = PairedScreen::hostFactory(screens)(*m, std::move(request));
        } else {
            made = PairedScreen::viewerFactory(screens)(*m, id, preference);
        }
        if (!c.connection) {
            EXPECT_FALSE(made);
            continue;
        }
        // The factories return interface types; the cast reaches the connection figures that
        // PairedScreen adds.
        auto paired = std::dynamic_pointer_cast<PairedScreen>(made);
        // A failed ASSERT leaves the whole test, so the cases after it do not run, whereas a
        // failed EXPECT lets them go on.
        ASSERT_TRUE(paired);
        EXPECT_EQ(paired->session()->transport(), engine);
        EXPECT_EQ(paired->session()->isHost(), c.host);
        EXPECT_EQ(paired->session()->registeredScreenID(), id);
        EXPECT_EQ(paired->connectedAt(), m->connectedAt());
        // Goes through the public stop(), which calls finish() because the screen is still
        // connected.
        paired->stop();
        MainLoop::drain();
        EXPECT_EQ(paired->session()->connection.phase.get(), ScreenPhase::ended);
        EXPECT_EQ(ends, c.host ? 1 : 0);
        EXPECT_EQ(page->count("close"), 0u) << "the session's connection stays open";
    }
}

}  // namespace
}  // namespace vexa::screen
