// The guest connection model on the real transport, against scripted pages: the exchanges are carried
// by the tests, which set the phases an exchange would reach.
#include "guest/guest_connection_model.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/notification_center.h"
#include "base/task_outcome.h"
#include "base/strings.h"
#include "base/testing/build_tree.h"
#include "guest/outgoing_guests.h"
#include "platform/webrtc/channel_labels.h"
#include "platform/webrtc/engine_choice.h"
#include "screen/screen_quality_preferences.h"
#include "session/session_model.h"
#include "screen/microphone/testing/scripted_microphone_output.h"
#include "screen/testing/recording_desk.h"
#include "screen/testing/scripted_capture.h"
#include "screen/testing/scripted_coders.h"
#include "settings/connection_routes.h"
#include "transport/testing/scripted_link.h"
#include "audio/testing/scripted_audio.h"
#include "settings/settings_keys.h"
#include "session/testing/sharing_of.h"
#include "transport/engine_link.h"

namespace vexa::guest {
namespace {

using namespace std::chrono_literals;
using Phase = GuestConnectionModel::Phase;
using Reply = transport::TransportPage::Reply;
using transport::testing::ScriptedLink;
namespace peer = platform::webrtc::peer;
namespace control = platform::webrtc::control;
using PageState = platform::webrtc::ConnectionState;

// Looked up when a test calls it, so no text is resolved during static initialization. Both halves
// of the deadline test compare with this one text, which tells an expired exchange from other ways
// of ending.
std::string expiredText() { return localized("guest.invitation.check.expiration"); }

// Records each call by name, in order, for tests that compare the whole list. The strings are
// therefore part of the expectations: renaming one, or recording an extra call, changes what the
// terminal tests see.
struct Workspace : GuestTerminalWorkspace {
    std::vector<std::string> calls;
    void ensureShell() override { calls.push_back("ensure"); }
    // Succeeds whenever it is reached. An empty result from a session's createLocalTerminal hook
    // thus means that the workspace itself is gone, not that a shell was refused.
    std::optional<Uuid> createShell() override {
        calls.push_back("create");
        return Uuid::random();
    }
    void closeTab(const Uuid&) override { calls.push_back("close"); }
    void closeAllTabs() override { calls.push_back("close all"); }
};

// The clock, the preferences and the scripted devices belong to the fixture, so several sides made
// in one test share them, while each side has a page and a workspace of its own. GoogleTest builds
// a new fixture per test, but a loop over cases inside a test keeps the same one: state such as
// desk.answered, desk.refusal or capture.recorders has to be put back by the loop. The
// environment's callbacks point into the fixture, so it has to outlive the models.
class GuestConnectionModelTest : public ::testing::Test {
protected:
    // One end of a connection: the model under test, the page that plays its transport and the
    // workspace a host would use. Copying a Side shares all three. The environment refers to the
    // workspace weakly, so this pointer is one of those that keep it alive.
    struct Side {
        std::shared_ptr<ScriptedLink> page;
        std::shared_ptr<GuestConnectionModel> model;
        std::shared_ptr<Workspace> workspace;
        // Asked of the current transport each time, because the model can change transports
        // between sessions. This is a different number from model->generation(), which finish()
        // raises. A test that needs events of an earlier transport keeps that transport and emits
        // through the page directly.
        std::int64_t generation() const { return model->transport.get()->generation(); }
        // Raises a connection event as the page would, then drains the main loop so that the
        // caller can check the effects on its next line. The detail is the page's text for the
        // state: the tests pass "relay" with a connection and an error name with a failure.
        void emit(platform::webrtc::ConnectionState state, const std::string& detail = {}) {
            page->emit(generation(), state, detail);
            MainLoop::drain();
        }
        // The terminal channel and the control channel are told apart by their label alone.
        // Opening this one affects terminal sharing; the grant tests open the other one.
        void emitTerminalChannel(bool usable) {
            page->emitChannel(generation(), platform::webrtc::terminalLabel, usable);
            MainLoop::drain();
        }
        // An absent screen is not the same as an empty one. Most peer messages here go without
        // one, while the microphone requests and emitClipboard pass an empty string.
        void emit(platform::webrtc::PeerMessage message, std::optional<std::string> screen = std::nullopt) {
            page->emit(generation(), std::move(message), std::move(screen));
            MainLoop::drain();
        }
        // Opens or closes the channel that remote control depends on: without it a viewer drops a
        // grant, and a host cannot give one. Closing it clears a grant on either side.
        void emitControlChannel(bool usable) {
            page->emitChannel(generation(), platform::webrtc::guestLabel, usable);
            MainLoop::drain();
        }
    };

    // Runs once, before the first test of the suite. The variable is set with overwriting on, so a
    // value from the caller's environment does not win. The thread GoogleTest runs on is made the
    // main loop's thread here, ahead of the drains every side needs.
    static void SetUpTestSuite() {
        setenv("VEXA_SHARE_DIR", (::vexa::testing::sourceDir() + "/src/transport/testdata").c_str(), 1);
        MainLoop::adoptCurrentThread();
    }

    // `onEngine`: the side's transport runs on a real engine instead of its scripted page.
    Side side(std::optional<GuestExchangeMethod> method = GuestExchangeMethod::qr,
              std::shared_ptr<transport::Transport> onEngine = nullptr) {
        Side s;
        s.page = scriptedPage();
        s.workspace = std::make_shared<Workspace>();
        GuestConnectionModel::Environment environment;
        // The pointer is taken as it stands now. A test that wants other preferences replaces the
        // fixture's pointer before it calls side(); replacing it later leaves this model on the
        // old ones.
        environment.preferences = preferences;
        environment.method = method;
        environment.clock = clock;
        // Supplies the transports that follow the first one, which is handed to create() below.
        // Their pages are collected in `pages`, so after a new session has begun on a fresh
        // transport the page in use is pages.back() and no longer the side's own `page`.
        environment.makeTransport = [this] {
            pages.push_back(scriptedPage());
            return loaded(pages.back());
        };
        // Captured weakly, so the environment does not keep the workspace alive. Once the side and
        // the connection have both let go of it, lock() yields null, which the terminal test
        // relies on to show a session whose workspace is gone.
        environment.makeWorkspace = [w = std::weak_ptr<Workspace>(s.workspace)](
                                        const std::shared_ptr<session::SessionModel>&) { return w.lock(); };
        environment.screen.video = coders.environment(clock);
        environment.screen.makeScreenInput = [this] { return desk.make(clock); };
        // Reads the fixture's member at the moment of the call, so a test moves the pointer by
        // assigning `cursor`, with no event needed. The clipboard board and the audio failure flag
        // below are read late in the same way.
        environment.screen.cursorLocation = [this] { return cursor; };
        environment.screen.clipboardBoard = [this] { return board; };
        environment.screen.makeAudioEngine = [this] {
            auto engine = std::make_unique<audio::testing::ScriptedEngine>(audioEngineFails);
            // The node is remembered before the engine is handed over, since the model owns the
            // engine from then on. One node is added per engine made, even for an engine set to
            // fail, so audioNodes.size() counts how often playback was set up.
            audioNodes.push_back(engine->scripted());
            return engine;
        };
        environment.screen.systemAudio = systemAudio;
        // The host side is reported as supported throughout, so a microphone request turned down
        // in these tests was turned down for another reason, such as no screen being shared.
        environment.screen.microphone = screen::ScreenMicrophoneSession::Environment{
            .output = microphoneOutput, .hostSupported = [] { return true; }, .clock = clock};
        // An engine transport, when given, takes the place of the scripted one, and events emitted
        // on `s.page` then do not reach the model. The drain lets work queued by the creation
        // settle before a test begins a session.
        s.model = GuestConnectionModel::create(onEngine ? onEngine : loaded(s.page), std::move(environment));
        MainLoop::drain();
        return s;
    }

    // A page on which the listed calls succeed at once with an empty value. Replies are used up in
    // order and the last one repeats: a single refusal answers 101 calls in the confirmation test.
    // A method without an entry stays pending until the test calls its `done`. That holds for
    // sendGuestInput, cancelGuestInput and requestScreenAudio, whose tests either script an answer
    // or play the page by hand.
    static std::shared_ptr<ScriptedLink> scriptedPage() {
        auto page = std::make_shared<ScriptedLink>();
        for (const auto* method :
             {"close", "confirmManualGuestPeer", "sendDisplayName", "requestGuestVideoKeyframe", "requestVideoQuality",
              "setGuestControlGrant", "setGuestScreenAvailable", "setGuestVideoViewerPaused", "setGuestDisplayAsleep",
              "openClipboard", "closeClipboard", "sendClipboardFrame", "acceptScreenMicrophone",
              "requestScreenMicrophone"})
            page->answers[method] = {Reply::ofValue("")};
        // The cursor stream reads this word: "accepted" settles a position, while "discarded"
        // makes it send the same one again later. An empty value, as for the methods above, would
        // not say which.
        page->answers["sendGuestCursorPosition"] = {Reply::ofValue("accepted")};
        // The guest terminal's frames: a send left pending would hold its transport past the test.
        page->answers["sendTerminal"] = {Reply::ofValue("sent")};
        return page;
    }
    // Used for the first transport of a side and for those the model asks for later. The transport
    // measures time by the test clock, so its waits move along when a test advances that clock.
    std::shared_ptr<transport::Transport> loaded(const std::shared_ptr<ScriptedLink>& page) {
        auto t = transport::Transport::create(page, clock);
        page->finishLoading();
        return t;
    }

    // A session that has reached the phase an exchange would leave it in.
    void begin(Side& s, bool host, bool manual, Phase reached) {
        // Skips the exchange itself: the session is opened with a deadline 300 s ahead and the
        // phase is then set by hand. The phase is set last, so it is the one that stands when the
        // first event arrives. Whatever an exchange would have filled in, such as codes or an
        // identity, stays empty unless the test adds it.
        s.model->beginSession(host, clock->now() + 300s, manual);
        s.model->phase.set(reached);
    }

    // A side whose invitation exchange has connected.
    Side connected(bool host) {
        // The connected event completes an invitation from hostAnswer on the host and from
        // connecting on the viewer, hence the two starting phases. The check inside is an EXPECT,
        // because GoogleTest's ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        auto s = side();
        begin(s, host, false, host ? Phase::hostAnswer : Phase::connecting);
        s.emit(PageState::connected, "relay");
        EXPECT_EQ(s.model->phase.get(), Phase::connected);
        return s;
    }

    // A connected viewer whose host announced its screen, its control channel and `grant`, and the first
    // picture has come.
    Side viewerUnder(const Uuid& grant) {
        // The order counts. A grant that comes without an open control channel is dropped, and a
        // picture that comes before the screen is announced is dropped too, so each step prepares
        // the next. The grant is given without the clipboard; tests that need the clipboard send
        // the grant again with its flag.
        auto s = connected(false);
        s.emit(peer::ScreenAvailable{"1"});
        s.emitControlChannel(true);
        s.emit(peer::ControlGrant{grant.string()});
        coders.picture();
        return s;
    }

    // The host starts sharing its display and the capture reports its first frame.
    void share(Side& s) {
        // No display is named, so the model is still selecting one until the capture's first frame
        // reports it; without that frame isSharing would stay false. On a side that may not share,
        // no recorder is made and the frame has no effect.
        s.model->screen()->startSharing(std::nullopt, capture.environment(clock));
        MainLoop::drain();
        capture.frame(1);
    }
    // The host's user switches control on; true when a grant is in force afterwards.
    bool switchControlOn(Side& s) {
        // The refresh is a coroutine, so it is started and the loop drained before the result is
        // read. False can mean refused, but also not decided yet: with the desktop's consent still
        // open the grant comes later, after desk.answer().
        spawn(s.model->screen()->refreshControlGrant(true));
        MainLoop::drain();
        return s.model->screen()->control.permitsRemoteControl.get();
    }

    std::shared_ptr<UserDefaults> preferences = UserDefaults::inMemory();
    // Time stands still unless a test advances it. Exact comparisons such as connectedAt ==
    // clock->now() hold for that reason, and limits can be tried one millisecond before and right
    // at their end.
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::vector<std::shared_ptr<ScriptedLink>> pages;
    screen::testing::ScriptedCoders coders;
    screen::testing::RecordingDesk desk;
    screen::testing::ScriptedCapture capture;
    // On the scripted display this point is sent as "32768,32768", the middle of the 0 to 65535
    // range used for positions. The cursor test expects exactly that text, so moving the point
    // changes its result.
    std::optional<platform::capture::Point> cursor = platform::capture::Point{640, 400};
    std::shared_ptr<platform::clipboard::MemoryClipboardBoard> board =
        platform::clipboard::MemoryClipboardBoard::make("guest-model-test");
    // Read when an engine is made, which happens as playback starts with the first packet. It has
    // to be set before that packet; an engine already made is not affected.
    bool audioEngineFails = false;
    std::vector<std::shared_ptr<audio::testing::ScriptedPlayerNode>> audioNodes;
    std::shared_ptr<audio::testing::ScriptedSystemAudio> systemAudio = std::make_shared<audio::testing::ScriptedSystemAudio>();
    std::shared_ptr<screen::testing::ScriptedMicrophoneOutput> microphoneOutput =
        std::make_shared<screen::testing::ScriptedMicrophoneOutput>();
};

// For an invitation the route is all that is needed: neither side waits for a word from the other.
// The terminal channel is opened before the connected event to show that an early opening is kept
// and handed to the terminal session once that exists.
TEST_F(GuestConnectionModelTest, AnInvitationConnectsOnTheConnectedEventAlone) {
    for (const bool host : {true, false}) {
        SCOPED_TRACE(host ? "host" : "viewer");
        auto s = side();
        begin(s, host, false, host ? Phase::hostAnswer : Phase::connecting);
        // A reference into the model, so the checks after the events read what the model made of
        // these values. begin() leaves the identity and the codes empty; they are filled in here
        // because otherwise finding them cleared would prove nothing.
        auto& x = s.model->exchange;
        x.host = std::make_unique<identity::Host>(clock->now());
        x.outboundCode.set("VQA2.x");
        x.comparisonCode.set("0000-0000-0000");
        s.emitTerminalChannel(true);
        s.emit(PageState::connected, "relay");
        EXPECT_EQ(s.model->phase.get(), Phase::connected);
        EXPECT_EQ(s.model->connectedAt, clock->now());
        EXPECT_EQ(x.outboundCode.get(), "");
        EXPECT_FALSE(x.comparisonCode.get());
        EXPECT_FALSE(x.expiresAt);
        EXPECT_FALSE(x.host) << "the exchange's identity is forgotten";
        const auto terminal = s.model->connection.terminalSession.get();
        ASSERT_TRUE(terminal);
        EXPECT_TRUE(terminal->isGuestTerminal);
        EXPECT_TRUE(session::testing::sharingOf(*terminal).terminalChannelReady().get()) << "the early channel is replayed";
        // Both roles get a terminal session marked as a guest terminal, but they start
        // differently: the viewer's still counts as connecting to its peer, while the host, whose
        // shells are its own, is not connecting to anything.
        EXPECT_EQ(terminal->isConnectingToPeer().get(), !host);
        EXPECT_EQ(s.model->connection.guestWorkspace != nullptr, host) << "only the host has a guest workspace";
        EXPECT_TRUE(s.model->transport.get()->sharesDisplayName());
        // The deadline no longer ends the connection.
        clock->advance(600s);
        // 600 s is twice the 300 s that begin() allows, so a deadline still in force would have
        // ended the session by now.
        EXPECT_EQ(s.model->phase.get(), Phase::connected);
    }
}

// While someone still has to approve, or the exchange is being prepared, a working route must not
// let the peer in. The model notes routeConnected and keeps its phase, and no terminal session is
// made. The note lets a later step go on without a second connected event, as the manual handshake
// below shows.
TEST_F(GuestConnectionModelTest, AConnectedEventOutsideItsPhaseOnlyMarksTheRoute) {
    for (const auto phase : {Phase::hostApproval, Phase::viewerApproval, Phase::preparing}) {
        auto s = side();
        begin(s, true, false, phase);
        s.emit(PageState::connected, "relay");
        EXPECT_EQ(s.model->phase.get(), phase);
        EXPECT_TRUE(s.model->exchange.routeConnected);
        EXPECT_FALSE(s.model->connection.terminalSession.get());
    }
}

// In a manual exchange each side needs two things: a connected route and the peer's confirmation.
// The routes come up first and change no phase. Then the host confirms, the viewer hears it,
// connects and confirms back, and the host connects on hearing that. One confirmation goes out
// from each side.
TEST_F(GuestConnectionModelTest, TheManualHandshakeConnectsBothSides) {
    auto host = side(GuestExchangeMethod::manual);
    auto viewer = side(GuestExchangeMethod::manual);
    begin(host, true, true, Phase::hostApproval);
    begin(viewer, false, true, Phase::connecting);
    EXPECT_TRUE(host.model->exchange.requiresComparison.get());

    // Confirmations outside the viewer's waiting phase change nothing.
    viewer.model->phase.set(Phase::viewerApproval);
    viewer.emit(peer::ManualPeerConfirmed{});
    EXPECT_FALSE(viewer.model->exchange.manualPeerConfirmed);
    // Put back by hand, as the early confirmation must have left nothing behind: the viewer has to
    // hear another one further down before it connects.
    viewer.model->phase.set(Phase::connecting);

    host.emit(PageState::connected, "relay");
    viewer.emit(PageState::connected, "relay");
    EXPECT_EQ(host.model->phase.get(), Phase::hostApproval) << "the route alone does not connect";
    EXPECT_EQ(viewer.model->phase.get(), Phase::connecting);
    // The host's route is up, but its user has not approved. A confirmation sent now would let the
    // viewer connect to a host that may still say no.
    EXPECT_EQ(host.page->count("confirmManualGuestPeer"), 0u);

    // The host's user approves: it confirms at once.
    host.model->phase.set(Phase::hostAnswer);
    host.model->continueManualConnection();
    MainLoop::drain();
    // The host is now waiting for the viewer's answer. It was already told that its route is
    // connected, so continuing sends the confirmation at once. In the opposite order, with the
    // approval first, the connected event sends it; the failure test below starts that way.
    EXPECT_EQ(host.model->phase.get(), Phase::connecting);
    EXPECT_EQ(host.page->count("confirmManualGuestPeer"), 1u);

    // The viewer hears it, connects and confirms back; then the host connects.
    viewer.emit(peer::ManualPeerConfirmed{});
    EXPECT_EQ(viewer.model->phase.get(), Phase::connected);
    EXPECT_EQ(viewer.page->count("confirmManualGuestPeer"), 1u);
    host.emit(peer::ManualPeerConfirmed{});
    EXPECT_EQ(host.model->phase.get(), Phase::connected);
    // Still one: the viewer's confirmation completes the host and is not answered with another, so
    // the two sides do not confirm back and forth.
    EXPECT_EQ(host.page->count("confirmManualGuestPeer"), 1u);
}

TEST_F(GuestConnectionModelTest, AFailedConfirmationEndsTheConnectionWithItsText) {
    // The route may be up before the guest channel opened on the answering side: that refusal is tried
    // again, for ten seconds at most; any other failure ends the connection at once.
    struct Case {
        // `replies` are what the page answers in turn, with the last one repeating; `waited` is
        // how long the clock runs afterwards; `calls` is how many confirmations must have gone out
        // by then.
        const char* name;
        std::deque<Reply> replies;
        Duration waited;
        Phase phase;
        std::size_t calls;
    };
    // The choice between trying again and giving up hangs on this error. The third case gives
    // another one and ends after a single call.
    const Reply unopened = Reply::ofError("transport.channel.unavailable (guest)");
    // The counts follow from one try at once and one more each 100 ms. Opening after two refusals
    // takes tries at 0, 100 and 200 ms, so 3 calls, and the rest of the second shows that none
    // follow a success. A channel that stays closed gets 1 + 10 s / 100 ms = 101 calls; the
    // eleventh second is there to show that the tries have stopped.
    const Case cases[] = {
        {"opens after two tries", {unopened, unopened, Reply::ofValue("")}, 1s, Phase::connecting, 3},
        {"never opens", {unopened}, 11s, Phase::ended, 101},
        {"refused otherwise", {Reply::ofError("transport.message.too.large")}, 0s, Phase::ended, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = side(GuestExchangeMethod::manual);
        host.page->answers["confirmManualGuestPeer"] = c.replies;
        begin(host, true, true, Phase::hostAnswer);
        host.emit(PageState::connected, "relay");
        MainLoop::drain();
        // Moved in steps the size of the retry interval, so that each try sets its next wait from
        // the time it was made, not from the end of one long jump.
        for (auto left = c.waited; left > 0s; left -= 100ms) clock->advance(100ms);
        MainLoop::drain();
        EXPECT_EQ(host.model->phase.get(), c.phase);
        EXPECT_EQ(host.page->count("confirmManualGuestPeer"), c.calls);
        EXPECT_EQ(host.model->exchange.errorMessage.get().has_value(), c.phase == Phase::ended);
    }
}

// A failed transport leaves a message for the user, while a plain disconnection ends the
// connection quietly. The rest is the same for both: the connection lets go of its terminal
// session, that session ends, and the page is told to close.
TEST_F(GuestConnectionModelTest, TheTransportsEndEndsTheConnection) {
    struct Case {
        const char* event;
        PageState state;
        std::string detail;
        bool withMessage;
    };
    for (const auto& c : std::vector<Case>{{"failed", PageState::failed, "ice.failed", true},
                                           {"disconnected", PageState::disconnected, "", false}}) {
        SCOPED_TRACE(c.event);
        auto s = side();
        begin(s, false, false, Phase::connecting);
        s.emit(PageState::connected, "relay");
        ASSERT_EQ(s.model->phase.get(), Phase::connected);
        // Kept by the test, because the connection drops its own pointer when it ends and the
        // session's phase is still to be checked after that.
        const auto terminal = s.model->connection.terminalSession.get();
        // Taken before the event, since an earlier step may have closed something already. The
        // check asks for at least one further close and does not fix the number.
        const auto closes = s.page->count("close");
        s.emit(c.state, c.detail);
        EXPECT_EQ(s.model->phase.get(), Phase::ended);
        EXPECT_EQ(s.model->exchange.errorMessage.get().has_value(), c.withMessage);
        EXPECT_FALSE(s.model->connectedAt);
        EXPECT_FALSE(s.model->connection.terminalSession.get());
        EXPECT_EQ(terminal->phase.get(), session::Phase::ended);
        EXPECT_GT(s.page->count("close"), closes);
    }
}

TEST_F(GuestConnectionModelTest, TheDeadlineEndsAnExchangeThatIsStillWaiting) {
    auto s = side();
    begin(s, true, false, Phase::hostAnswer);
    // One second short of the 300 s deadline, so the next step lands exactly on it: the deadline
    // itself already counts as expired.
    clock->advance(299s);
    EXPECT_EQ(s.model->phase.get(), Phase::hostAnswer);
    clock->advance(1s);
    EXPECT_EQ(s.model->phase.get(), Phase::ended);
    EXPECT_EQ(s.model->exchange.errorMessage.get(), expiredText());

    // A connection whose route comes up after the deadline is not established either.
    auto late = side();
    // The deadline lies a second in the past from the start and the clock does not move. A route
    // that comes up now must not win over it, and the user sees the same text as for an exchange
    // that ran out while waiting.
    late.model->beginSession(false, clock->now() - 1s, false);
    late.model->phase.set(Phase::connecting);
    late.emit(PageState::connected, "relay");
    EXPECT_EQ(late.model->phase.get(), Phase::ended);
    EXPECT_EQ(late.model->exchange.errorMessage.get(), expiredText());
}

// Every end of a session raises the model's generation, so work begun earlier can tell that it is
// out of date. Events still on their way from the page are then ignored, and the ended phase and
// the empty peer name stay as they are.
TEST_F(GuestConnectionModelTest, CallbacksOfAFinishedSessionDoNothing) {
    auto s = side();
    begin(s, false, false, Phase::connecting);
    // Held so that the late events below carry the generation of the very transport that was in
    // use. Side::generation() would ask whichever transport the model has by then.
    const auto transport = s.model->transport.get();
    const auto generation = s.model->generation();
    s.model->finish();
    EXPECT_GT(s.model->generation(), generation);
    // The page's events of the same connection arrive late.
    s.page->emit(transport->generation(), PageState::connected, "relay");
    s.page->emit(transport->generation(), control::DisplayName{"Late"});
    MainLoop::drain();
    EXPECT_EQ(s.model->phase.get(), Phase::ended);
    EXPECT_FALSE(s.model->peerDisplayName.get());
    // Finishing again raises the generation again and leaves it ended; stop then does nothing.
    const auto ended = s.model->generation();
    // finish() acts even on an ended session, and raises the number once more. stop() looks at the
    // phase first and leaves an ended session alone. Code that compares generations must therefore
    // not take a raised number to mean that a new session has begun.
    s.model->finish();
    EXPECT_GT(s.model->generation(), ended);
    const auto stopped = s.model->generation();
    s.model->stop();
    EXPECT_EQ(s.model->generation(), stopped);

    // A new session begins on a fresh transport.
    begin(s, false, false, Phase::connecting);
    // An ended session's transport is not used again, so late events from its page cannot be
    // mistaken for those of the new session.
    EXPECT_NE(s.model->transport.get(), transport);
}

// A name that arrives before the connection is established is dropped, not kept for later: after
// the connected event the peer has to send it again before the model shows one.
TEST_F(GuestConnectionModelTest, ThePeerNameCountsOnlyOnceConnected) {
    auto s = side();
    begin(s, false, false, Phase::connecting);
    s.emit(control::DisplayName{"Early"});
    EXPECT_FALSE(s.model->peerDisplayName.get());
    s.emit(PageState::connected, "relay");
    // One change covers two facts: observing does not call back with the present value, and the
    // second, equal name is not reported as a change. Either of them failing would make the count
    // 2.
    int changes = 0;
    auto counted = s.model->peerDisplayName.observe([&](const auto&) { ++changes; });
    s.emit(control::DisplayName{"Studio"});
    s.emit(control::DisplayName{"Studio"});
    EXPECT_EQ(s.model->peerDisplayName.get(), "Studio");
    EXPECT_EQ(changes, 1);
}

TEST_F(GuestConnectionModelTest, TheRouteSwitchesEndWhatTheyNoLongerAllow) {
    // An empty `manualSession` leaves the model idle, so the environment's method alone decides.
    // Otherwise a session is begun as manual or by invitation.
    struct Case {
        const char* name;
        std::optional<GuestExchangeMethod> method;
        std::optional<bool> manualSession;  // none: still idle
        settings::ConnectionRoute switchedOff;
        bool ends;
    };
    using R = settings::ConnectionRoute;
    // Invitations, by qr or by code, need both routes, so either switch ends them. A manual
    // exchange does not use push and survives its loss, running or idle. An idle model with no
    // method chosen has nothing that depends on push and stays as well.
    const std::vector<Case> cases = {
        {"invitation, push off", GuestExchangeMethod::qr, false, R::apns, true},
        {"manual, push off", GuestExchangeMethod::manual, true, R::apns, false},
        {"manual, guest off", GuestExchangeMethod::manual, true, R::guest, true},
        {"invitation, guest off", GuestExchangeMethod::code, false, R::guest, true},
        {"idle for manual, push off", GuestExchangeMethod::manual, std::nullopt, R::apns, false},
        {"idle without a method, push off", std::nullopt, std::nullopt, R::apns, false},
        {"idle for a code, push off", GuestExchangeMethod::code, std::nullopt, R::apns, true},
    };
    for (const auto& c : cases) {
        // Replaced for each case, and before side() takes the pointer. With shared preferences a
        // route switched off in one case would still be off in the next, which would then end for
        // the wrong reason.
        preferences = UserDefaults::inMemory();
        auto s = side(c.method);
        if (c.manualSession) begin(s, true, *c.manualSession, Phase::hostApproval);
        settings::setEnabled(c.switchedOff, false, *preferences);
        // Checked without draining the loop: the model reacts while the setting is being changed.
        EXPECT_EQ(s.model->phase.get() == Phase::ended, c.ends) << c.name;
    }
}

// Before the connection there is no terminal session to tell, so the model remembers whether the
// channel is open. Opened and closed again leaves nothing to replay. Once connected, each event
// goes straight to the session's sharing.
TEST_F(GuestConnectionModelTest, TerminalEventsReachTheGuestTerminalOnlyOnceConnected) {
    auto host = side();
    begin(host, true, false, Phase::hostAnswer);
    host.emitTerminalChannel(true);
    host.emitTerminalChannel(false);
    host.emit(PageState::connected, "relay");
    EXPECT_FALSE(host.model->exchange.terminalChannelReady) << "a closed channel is not replayed";

    // The host's session reaches the workspace until it is gone.
    const auto terminal = host.model->connection.terminalSession.get();
    ASSERT_TRUE(terminal && terminal->hasHooks());
    EXPECT_TRUE(terminal->hooks().createLocalTerminal());
    terminal->hooks().endGuestTerminals();
    // The list is compared whole, so it also shows that connecting made no shell by itself. Ending
    // the guest's terminals closes all tabs in one call, not one by one.
    EXPECT_EQ(host.workspace->calls, (std::vector<std::string>{"create", "close all"}));

    // The channel's own events reach the session's terminal sharing; its closing ends the guest's shells.
    auto& sharing = session::testing::sharingOf(*terminal);
    EXPECT_FALSE(sharing.terminalChannelReady().get());
    host.emitTerminalChannel(true);
    EXPECT_TRUE(sharing.terminalChannelReady().get()) << "a channel opened once connected";
    host.emitTerminalChannel(false);
    EXPECT_FALSE(sharing.terminalChannelReady().get());
    EXPECT_EQ(host.workspace->calls.back(), "close all");
    host.model->connection.guestWorkspace.reset();
    host.workspace.reset();
    // The connection and the side each held the workspace, and both have let go by now. The
    // session is still here through `terminal`, so its hook has to cope with a missing workspace
    // and give back nothing.
    EXPECT_FALSE(terminal->hooks().createLocalTerminal());
}

// Whether the remote screen can be shown depends on two facts from the host: that it shares one
// and that its display is awake. "1" and "0" stand for true and false in both messages. Waking is
// enough to bring it back; the host need not announce the screen again.
TEST_F(GuestConnectionModelTest, TheViewerFollowsTheHostsScreen) {
    auto s = side();
    begin(s, false, false, Phase::connecting);
    s.emit(PageState::connected, "relay");
    EXPECT_FALSE(s.model->screen()->canShowRemoteScreen());
    s.emit(peer::ScreenAvailable{"1"});
    EXPECT_TRUE(s.model->screen()->canShowRemoteScreen());
    s.emit(peer::DisplayAsleep{"1"});
    EXPECT_FALSE(s.model->screen()->canShowRemoteScreen());
    s.emit(peer::DisplayAsleep{"0"});
    EXPECT_TRUE(s.model->screen()->canShowRemoteScreen());
    s.emit(peer::ScreenAvailable{"0"});
    EXPECT_FALSE(s.model->screen()->media.remoteScreenAvailable.get());

    // A host ignores both.
    auto host = side();
    // A host has no remote screen, so an announcement sent to it by its peer must not change its
    // state.
    begin(host, true, false, Phase::hostAnswer);
    host.emit(PageState::connected, "relay");
    host.emit(peer::ScreenAvailable{"1"});
    EXPECT_FALSE(host.model->screen()->media.remoteScreenAvailable.get());
    EXPECT_FALSE(host.model->screen()->canShowRemoteScreen());
}

// A picture counts while the host has announced its screen and the display is awake. One that
// arrives otherwise is dropped, not stored, so nothing old appears when the state changes. The
// cursor mode goes along with it: local while a picture is shown, embedded once it is cleared.
TEST_F(GuestConnectionModelTest, TheViewerShowsPicturesOnlyOfAnAnnouncedAwakeScreen) {
    auto s = connected(false);
    const auto& image = s.model->screen()->media.receivedImage;
    coders.picture();
    EXPECT_FALSE(image.get()) << "dropped before the host announced its screen";
    s.emit(peer::ScreenAvailable{"1"});
    s.emit(peer::DisplayAsleep{"1"});
    coders.picture();
    EXPECT_FALSE(image.get()) << "dropped while the host's display sleeps";

    // Counted here so that the check below sees just the request that waking causes. The picture
    // dropped before is gone, so the viewer needs a key frame to start decoding from.
    const auto asks = s.page->count("requestGuestVideoKeyframe");
    s.emit(peer::DisplayAsleep{"0"});
    EXPECT_EQ(s.page->count("requestGuestVideoKeyframe"), asks + 1) << "one key frame once awake";
    coders.picture();
    EXPECT_TRUE(image.get());
    EXPECT_EQ(s.model->screen()->media.activeCursorMode.get(), protocol::GuestCursorMode::local);
    EXPECT_TRUE(s.model->screen()->canShowRemoteScreen());

    s.emit(peer::DisplayAsleep{"1"});
    EXPECT_FALSE(image.get()) << "cleared when the display sleeps";
    EXPECT_EQ(s.model->screen()->media.activeCursorMode.get(), protocol::GuestCursorMode::embedded);
    s.emit(peer::DisplayAsleep{"0"});
    // Sleep cleared the image, so another picture has to come before the next check; otherwise it
    // would find the image empty whatever ScreenAvailable did.
    coders.picture();
    s.emit(peer::ScreenAvailable{"0"});
    EXPECT_FALSE(image.get()) << "cleared when the screen goes away";
    EXPECT_FALSE(s.model->screen()->canShowRemoteScreen());
}

// The wait is 350 ms from the announcement: nothing at 349 ms, one request a millisecond later. A
// picture within that time makes the request needless. The further 10 s show that it is not
// repeated.
TEST_F(GuestConnectionModelTest, TheViewerAsksForAKeyFrameWhenNoPictureCameSoonAfterTheScreen) {
    for (const bool pictureArrives : {false, true}) {
        SCOPED_TRACE(pictureArrives ? "a picture arrives" : "no picture");
        auto s = connected(false);
        s.emit(peer::ScreenAvailable{"1"});
        if (pictureArrives) coders.picture();
        clock->advance(349ms);
        MainLoop::drain();
        EXPECT_EQ(s.page->count("requestGuestVideoKeyframe"), 0u);
        clock->advance(1ms);
        MainLoop::drain();
        EXPECT_EQ(s.page->count("requestGuestVideoKeyframe"), pictureArrives ? 0u : 1u);
        clock->advance(10s);
        MainLoop::drain();
        EXPECT_EQ(s.page->count("requestGuestVideoKeyframe"), pictureArrives ? 0u : 1u) << "asked once";
    }
}

// The pause starts 10 s after the screen was announced with no view open, or after the last view
// was hidden. Showing a view within that time calls it off.
TEST_F(GuestConnectionModelTest, DecodingPausesTenSecondsAfterTheLastViewIsHidden) {
    auto s = connected(false);
    const auto first = Uuid::random(), second = Uuid::random();
    auto suspended = [&] { return s.model->screen()->media.video->decoderSuspended(); };
    // Advancing the clock makes the pause due, and the drain lets it take effect before the next
    // check.
    auto wait = [&](Duration d) {
        clock->advance(d);
        MainLoop::drain();
    };
    s.emit(peer::ScreenAvailable{"1"});
    // Nine of the ten seconds pass without a view. The first one then appears, and the 5 s after
    // it carry the total to 14 s, past the point where the pause would have fallen.
    wait(9s);
    s.model->screen()->setScreenViewVisible(true, first);
    wait(5s);
    EXPECT_FALSE(suspended()) << "a view became visible before the pause";

    // Hiding a view that was not shown must not count against the others. Views are kept by their
    // id: with a bare counter this extra call would cancel out `first`, and decoding would pause
    // in the 20 s that follow although `first` is still visible.
    s.model->screen()->setScreenViewVisible(false, second);
    s.model->screen()->setScreenViewVisible(true, second);
    s.model->screen()->setScreenViewVisible(false, second);
    wait(20s);
    EXPECT_FALSE(suspended()) << "another view is still visible";

    s.model->screen()->setScreenViewVisible(false, first);
    wait(9s);
    EXPECT_FALSE(suspended());
    // 9 s and 1 s make the full ten, counted from hiding the last view and not from the earlier
    // hiding of `second`.
    wait(1s);
    EXPECT_TRUE(suspended());
    s.model->screen()->setScreenViewVisible(true, first);
    EXPECT_FALSE(suspended()) << "a visible view resumes decoding";
}

TEST_F(GuestConnectionModelTest, TheHostLimitsTheViewersQualityRequest) {
    // Stored before the side exists, so the model starts with the limit. A later change through
    // set() is made known by posting the notification, as at the end of this test.
    preferences->set(screen::kSendQualityLimitKey, std::string("medium"));
    auto s = connected(true);
    using Q = protocol::GuestVideoQuality;
    // The lower of the asked quality and the limit is used, so high becomes medium while low
    // stays. Rates are rounded to half frames and kept between 0.5 and 30: 0.2 gives 0.5, 42 gives
    // 30, and 7.3 gives 7.5, since 14.6 halves round to 15. The tie at 7.25, or 14.5 halves, goes
    // up as well. A rate that is not a number falls back to 10.
    const struct {
        Q asked;
        double rate;
        Q quality;
        double sent;
    } cases[] = {
        {Q::high, 10, Q::medium, 10}, {Q::low, 10, Q::low, 10},   {Q::medium, 0.2, Q::medium, 0.5},
        {Q::low, 42, Q::low, 30},     {Q::low, 7.3, Q::low, 7.5}, {Q::low, 7.25, Q::low, 7.5},
        {Q::low, NAN, Q::low, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate));
        s.model->screen()->applyViewerPreference({c.asked, c.rate});
        EXPECT_EQ(s.model->screen()->media.videoPreference.get(), (protocol::ScreenVideoPreference{c.quality, c.sent}));
    }
    // The viewer's request over the connection, then a lifted limit from the settings.
    s.emit(peer::media(peer::MediaKind::qualityRequested, "high:2.5"));
    // The request reads "quality:rate". High is cut to medium by the limit, but the host keeps
    // what was asked: when the limit is lifted below, the preference becomes high at the same 2.5
    // without another word from the viewer.
    EXPECT_EQ(s.model->screen()->media.videoPreference.get(), (protocol::ScreenVideoPreference{Q::medium, 2.5}));
    preferences->set(screen::kSendQualityLimitKey, std::string("high"));
    preferences->notifications().post(screen::kScreenQualityDidChange, preferences.get());
    EXPECT_EQ(s.model->screen()->media.videoPreference.get(), (protocol::ScreenVideoPreference{Q::high, 2.5}));
}

// The settings notification says that something about quality may have changed, not what. The
// viewer compares with what it last asked for, so a post without a change costs the host nothing.
TEST_F(GuestConnectionModelTest, TheViewerAsksForAChangedReceiveQualityOnly) {
    auto s = connected(false);
    preferences->notifications().post(screen::kScreenQualityDidChange, preferences.get());
    MainLoop::drain();
    EXPECT_EQ(s.page->count("requestVideoQuality"), 0u) << "an unchanged preference is not sent";
    preferences->set("screen.video.receiveQuality", std::string("low"));
    preferences->notifications().post(screen::kScreenQualityDidChange, preferences.get());
    MainLoop::drain();
    EXPECT_EQ(s.page->count("requestVideoQuality"), 1u);
    EXPECT_EQ(s.model->screen()->media.videoPreference->quality, protocol::GuestVideoQuality::low);
}

TEST_F(GuestConnectionModelTest, TheViewerAsksForTheMinimumRateTheSettingsStore) {
    auto s = connected(false);
    screen::ScreenQualityPreferences::setMinimumFPS(*preferences, 7.3);
    MainLoop::drain();
    ASSERT_EQ(s.page->count("requestVideoQuality"), 1u);
    EXPECT_EQ(s.model->screen()->media.videoPreference->minimumFPS, 7.5);
    // The count asserted above guarantees that the search finds a call, so its result can be used
    // without a check for the end.
    const auto asked = std::ranges::find_if(s.page->calls, [](const auto& c) {
                           return c.method == "requestVideoQuality";
                       })->options;
    // Nothing is stored for the receive quality, so "high" is what the viewer asks for by default.
    EXPECT_EQ(asked.at("quality"), "high:7.5");
}

// The conditions are met one after the other: no grant without sharing, none without a control
// channel, then one. After that the host takes frames under exactly this grant until it is
// revoked.
TEST_F(GuestConnectionModelTest, TheHostPostsInputOnlyUnderItsCurrentGrant) {
    auto s = connected(true);
    EXPECT_FALSE(switchControlOn(s)) << "nothing shared yet";
    share(s);
    EXPECT_EQ(s.page->count("setGuestScreenAvailable"), 1u);
    EXPECT_FALSE(switchControlOn(s)) << "no control channel yet";
    s.emitControlChannel(true);
    ASSERT_TRUE(switchControlOn(s));
    const auto grant = *s.model->screen()->control.controlGrant;
    MainLoop::drain();
    ASSERT_EQ(s.page->count("setGuestControlGrant"), 1u);

    // Wraps a frame the way it travels: the envelope names the grant it was sent under, and the
    // host compares that with its own. A caller can pass any grant, which is how the foreign and
    // the ended one are tried.
    auto send = [&](const Uuid& under, const protocol::GuestInputFrame& frame) {
        s.emit(peer::Input{protocol::InputEnvelope{under, frame.encoded()}.encoded()});
    };
    using Frame = protocol::GuestInputFrame;
    send(Uuid::random(), Frame::pointer(Frame::Kind::movePointer, 0.5, 0.5));
    EXPECT_TRUE(desk.posted.empty()) << "another grant's frame is dropped";
    // A holding frame names everything that is held, not one key stroke. The host compares it with
    // what it has down and posts the difference, here a single key going down.
    send(grant, Frame::holding({{Frame::Key::a}, {}}));
    ASSERT_FALSE(desk.posted.empty());
    EXPECT_TRUE(desk.posted.back().down);

    s.model->screen()->revokeControl();
    MainLoop::drain();
    EXPECT_FALSE(desk.posted.back().down) << "the held key is released with the grant";
    EXPECT_EQ(s.page->count("setGuestControlGrant"), 2u) << "the viewer hears of the end";
    // Taken after the release has been posted, so the next frame would show up as growth if the
    // old grant still counted.
    const auto posted = desk.posted.size();
    send(grant, Frame::pointer(Frame::Kind::movePointer, 0.5, 0.5));
    EXPECT_EQ(desk.posted.size(), posted) << "an ended grant is never reused";
    ASSERT_TRUE(switchControlOn(s));
    // Switching control on again makes a new grant. A frame still on its way under the old one can
    // thus not act under the new one.
    EXPECT_NE(s.model->screen()->control.controlGrant, grant);
}

// While the desktop asks its user, no grant exists and the viewer hears nothing. When the answer
// comes, the model checks its state again and does not rely on what held when it asked: if sharing
// has ended meanwhile, a yes gives no control.
TEST_F(GuestConnectionModelTest, AGrantWaitsForTheDesktopsConsentAndIsLookedAtAfreshThen) {
    const struct {
        const char* name;
        bool stillShared;  // else the host stopped sharing while the dialog was up
        bool granted;
    } cases[] = {{"answered while shared", true, true}, {"sharing ended meanwhile", false, false}};
    for (const auto& c : cases) {
        // Leaves the consent open, and is set in each round because answering the dialog in the
        // first round would otherwise carry over to the second.
        desk.answered = false;
        auto s = connected(true);
        share(s);
        s.emitControlChannel(true);
        EXPECT_FALSE(switchControlOn(s)) << c.name;
        EXPECT_EQ(s.page->count("setGuestControlGrant"), 0u) << c.name;
        EXPECT_FALSE(s.model->screen()->control.remoteControlStatus.get()) << c.name << ": no refusal is shown while asked";
        if (!c.stillShared) s.model->screen()->stopSharing();
        desk.answer();
        MainLoop::drain();
        EXPECT_EQ(s.model->screen()->control.permitsRemoteControl.get(), c.granted) << c.name;
        EXPECT_EQ(s.page->count("setGuestControlGrant"), c.granted ? 1u : 0u) << c.name;
    }
}

// controlGrant is what the host gave; activeControlGrant() is what the viewer may send under right
// now. The second also needs a picture on screen, so input is not aimed at something the user
// cannot see. Sleep therefore suspends it.
TEST_F(GuestConnectionModelTest, TheViewerMaySendUnderAGrantOnceAPictureArrived) {
    auto s = connected(false);
    const auto grant = Uuid::random();
    s.emit(peer::ScreenAvailable{"1"});
    s.emit(peer::ControlGrant{grant.string()});
    // The dropped grant is not kept until the channel opens: the host's message is sent again
    // below before the viewer has it.
    EXPECT_FALSE(s.model->screen()->control.controlGrant) << "dropped without a control channel";
    s.emitControlChannel(true);
    s.emit(peer::ControlGrant{grant.string()});
    EXPECT_EQ(s.model->screen()->control.controlGrant, grant);
    EXPECT_FALSE(s.model->screen()->activeControlGrant()) << "no picture yet";
    coders.picture();
    EXPECT_EQ(s.model->screen()->activeControlGrant(), grant);
    s.emit(peer::DisplayAsleep{"1"});
    EXPECT_FALSE(s.model->screen()->activeControlGrant());
    // Awake and with a picture again, the grant would be active, so the last check depends on the
    // closed channel alone.
    s.emit(peer::DisplayAsleep{"0"});
    coders.picture();
    s.emitControlChannel(false);
    EXPECT_FALSE(s.model->screen()->activeControlGrant()) << "a closed channel ends the grant";
}

// One frame is in flight at a time and the others wait in a queue for its answer. The page has no
// scripted reply for sendGuestInput, so each call stays open until answerAll() answers it, which
// lets the test see what is queued behind it.
TEST_F(GuestConnectionModelTest, TheViewerQueuesInputUnderItsGrantAndMergesMoves) {
    using Frame = protocol::GuestInputFrame;
    const auto grant = Uuid::random();
    auto s = viewerUnder(grant);
    ASSERT_EQ(s.model->screen()->activeControlGrant(), grant);
    // Reads the frames back from the calls the page received, in order. decode() gives an
    // optional, so a call that did not hold a valid frame would appear as an empty entry and fail
    // the comparison.
    const auto sent = [&] {
        std::vector<std::optional<Frame>> out;
        for (const auto& c : s.page->calls)
            if (c.method == "sendGuestInput") out.push_back(Frame::decode(c.options.at("input")));
        return out;
    };
    // Answers every call still waiting, one at a time, as the page would.
    const auto answerAll = [&] {
        // Goes by index and reads the size in each round, because answering a call lets the next
        // queued frame go out and so adds to the list. Calls added that way are answered in the
        // same pass.
        for (std::size_t i = 0; i < s.page->calls.size(); ++i) {
            if (s.page->calls[i].method != "sendGuestInput" || !s.page->calls[i].done) continue;
            // Taken out before it is called, so the call no longer counts as waiting and cannot be
            // answered twice.
            auto done = std::exchange(s.page->calls[i].done, nullptr);
            done(Reply::ofValue("sent"));
            MainLoop::drain();
        }
    };
    const auto move = [](double x) { return Frame::pointer(Frame::Kind::movePointer, x, x); };

    s.model->screen()->sendInputUnderGrant(move(0.1), Uuid::random());
    // 300 characters are more than a typed frame may hold. It is turned away on entry, like the
    // frame of another grant, and takes no place in the queue.
    s.model->screen()->sendInputUnderGrant(Frame::typed(std::string(300, 'a')), grant);
    MainLoop::drain();
    EXPECT_TRUE(sent().empty()) << "another grant's frame and an invalid one are dropped";

    s.model->screen()->sendInputUnderGrant(move(0.1), grant);  // goes out at once and waits for its answer
    // Waits behind the first move. Merging must not carry a move across a click, or the click
    // would land elsewhere: the moves to 0.3 and 0.4 stay behind it, and of these two the later is
    // sent. Of four frames three arrive, in the order 0.1, click, 0.4.
    s.model->screen()->sendInputUnderGrant(Frame::pointer(Frame::Kind::click, 0.2, 0.2), grant);
    s.model->screen()->sendInputUnderGrant(move(0.3), grant);
    s.model->screen()->sendInputUnderGrant(move(0.4), grant);  // takes the place of the move before it
    MainLoop::drain();
    EXPECT_EQ(sent().size(), 1u);
    answerAll();
    answerAll();
    EXPECT_EQ(sent(), (std::vector<std::optional<Frame>>{move(0.1), Frame::pointer(Frame::Kind::click, 0.2, 0.2),
                                                        move(0.4)}));

    // Asleep: the grant is not active, and only a frame that releases still goes.
    s.emit(peer::DisplayAsleep{"1"});
    const auto before = sent().size();
    s.model->screen()->sendInputUnderGrant(move(0.5), grant);
    // An empty set of modifiers releases whatever was held. It has to get through even while the
    // display sleeps, or keys pressed before would stay down on the host.
    s.model->screen()->sendInputUnderGrant(Frame::holdingModifiers({}), grant);
    MainLoop::drain();
    answerAll();
    ASSERT_EQ(sent().size(), before + 1);
    EXPECT_EQ(sent().back(), Frame::holdingModifiers({}));

    // A queue of 64 waiting frames is emptied rather than grown.
    s.emit(peer::DisplayAsleep{"0"});
    // Sleep cleared the picture, and without one the grant is not active, so the frames below
    // would be dropped before they reached the queue.
    coders.picture();
    ASSERT_EQ(s.model->screen()->activeControlGrant(), grant);
    const auto start = sent().size();
    // The revision changes when queued input has been lost, which tells the screen views to start
    // their input state over. Here it serves to detect the exact frame at which the queue
    // overflows.
    const auto target = s.model->screen()->control.inputTargetRevision.get();
    // The first frame goes out and the other 64, k1 to k64, fill the queue. The next one, k65,
    // finds it full: all that waits is dropped along with it, and only k0, already in flight, has
    // been sent.
    for (int i = 0; i < 1 + 64; ++i) s.model->screen()->sendInputUnderGrant(Frame::typed("k" + std::to_string(i)), grant);
    EXPECT_EQ(s.model->screen()->control.inputTargetRevision.get(), target) << "64 waiting are kept";
    s.model->screen()->sendInputUnderGrant(Frame::typed("k65"), grant);
    EXPECT_NE(s.model->screen()->control.inputTargetRevision.get(), target) << "the screen views hear of the lost input";
    MainLoop::drain();
    ASSERT_EQ(sent().size(), start + 1) << "one in flight";
    for (int i = 0; i < 4; ++i) answerAll();
    EXPECT_EQ(sent().size(), start + 1) << "the overflow emptied the queue";
    // The page is told to drop what it holds; until it has, new input is refused.
    ASSERT_EQ(s.page->count("cancelGuestInput"), 1u);
    // The cancellation is the page's latest call and names the grant whose input is to be dropped.
    // answerAll() answers nothing but sendGuestInput, so this call is still open.
    EXPECT_EQ(s.page->calls.back().options, (transport::TransportPage::Options{{"grant", grant.string()}}));
    s.model->screen()->sendInputUnderGrant(Frame::typed("refused"), grant);
    // Answers the cancellation. From here on input is taken again, which the last frame shows. The
    // one sent before was refused outright and not held back: the total rises by two over `start`,
    // for k0 and "after".
    std::exchange(s.page->calls.back().done, nullptr)(Reply::ofValue(""));
    MainLoop::drain();
    s.model->screen()->sendInputUnderGrant(Frame::typed("after"), grant);
    MainLoop::drain();
    EXPECT_EQ(sent().back(), Frame::typed("after"));
    EXPECT_EQ(sent().size(), start + 2);
}

// The page interrupts the input of a grant (its queue toward the host overflowed, or the other side closed
// control): the viewer drops what it queued and its screen views start over; the host lets go of what the
// viewer held down, keeping the grant.
TEST_F(GuestConnectionModelTest, AnInterruptionEndsWhatWasQueuedOrHeldUnderItsGrantOnly) {
    using Frame = protocol::GuestInputFrame;
    {
        // The viewer's half: one frame in flight and two queued behind it when the interruption
        // comes.
        const auto grant = Uuid::random();
        auto s = viewerUnder(grant);
        const auto sends = [&] { return s.page->count("sendGuestInput"); };
        s.model->screen()->sendInputUnderGrant(Frame::typed("a"), grant);  // in flight
        s.model->screen()->sendInputUnderGrant(Frame::typed("b"), grant);
        s.model->screen()->sendInputUnderGrant(Frame::typed("c"), grant);
        MainLoop::drain();
        ASSERT_EQ(sends(), 1u);
        const auto target = s.model->screen()->control.inputTargetRevision.get();
        // Names a grant the viewer does not have, so neither the queue nor the revision may
        // change.
        s.emit(peer::InputInterrupted{Uuid::random().string()});
        EXPECT_EQ(s.model->screen()->control.inputTargetRevision.get(), target) << "another grant's";
        s.emit(peer::InputInterrupted{grant.string()});
        EXPECT_NE(s.model->screen()->control.inputTargetRevision.get(), target);
        for (auto& call : s.page->calls)
            if (call.done) std::exchange(call.done, nullptr)(Reply::ofValue("sent"));
        MainLoop::drain();
        // Every open call has been answered, so a frame still queued would have gone out by now.
        // "b" and "c" are gone, while "a" was already with the page.
        EXPECT_EQ(sends(), 1u) << "what was queued is not sent";
        EXPECT_EQ(s.model->screen()->control.controlGrant, grant) << "control stays";
        s.model->screen()->sendInputUnderGrant(Frame::typed("d"), grant);
        MainLoop::drain();
        EXPECT_EQ(sends(), 2u) << "new input flows again";
    }
    {
        // The host's half: a key is down when the interruption comes. Unlike revoking, which also
        // releases keys, this leaves the grant in force.
        auto s = connected(true);
        share(s);
        s.emitControlChannel(true);
        ASSERT_TRUE(switchControlOn(s));
        const auto grant = *s.model->screen()->control.controlGrant;
        MainLoop::drain();
        const auto send = [&](const protocol::GuestInputFrame& frame) {
            s.emit(peer::Input{protocol::InputEnvelope{grant, frame.encoded()}.encoded()});
        };
        send(Frame::holding({{Frame::Key::a}, {}}));
        ASSERT_FALSE(desk.posted.empty());
        ASSERT_TRUE(desk.posted.back().down);
        const auto posted = desk.posted.size();
        s.emit(peer::InputInterrupted{Uuid::random().string()});
        EXPECT_EQ(desk.posted.size(), posted) << "another grant's interruption lets go of nothing";
        s.emit(peer::InputInterrupted{grant.string()});
        ASSERT_GT(desk.posted.size(), posted);
        EXPECT_FALSE(desk.posted.back().down) << "the held key is let go";
        EXPECT_EQ(s.model->screen()->control.controlGrant, grant) << "the grant stays";
        // The same frame as before the interruption. It posts a key press again because the host
        // has forgotten what was held; had it kept its record, nothing would seem to have changed.
        send(Frame::holding({{Frame::Key::a}, {}}));
        EXPECT_TRUE(desk.posted.back().down) << "input under the grant is taken again";
    }
}

// A busy page gets the same frame again each 16 ms; one that stays busy for 15 s, or fails the send,
// ends control on the viewer with the reason shown and the control channel closed.
TEST_F(GuestConnectionModelTest, TheViewerRetriesBusyInputAndGivesUpOnAHostThatStaysBusy) {
    using Frame = protocol::GuestInputFrame;
    // An empty `status` means that control survives. "*" stands for some text other than the
    // general one for failed input, since the page's own reason is shown then.
    struct Case {
        const char* name;
        Reply answer;
        Duration busyFor;
        std::string status;
    };
    // Two seconds of busy answers stay well within the 15 s limit, sixteen go just past it, and a
    // failed send needs no waiting at all.
    const Case cases[] = {
        {"busy a while, then sent", Reply::ofValue("busy"), 2s, ""},
        {"busy for good", Reply::ofValue("busy"), 16s, localized("control.input.send.failed")},
        // The page's own failure text, whatever it is.
        {"the send fails", Reply::ofError("control.input.too.long"), 0s, "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto grant = Uuid::random();
        auto s = viewerUnder(grant);
        ASSERT_EQ(s.model->screen()->activeControlGrant(), grant);
        s.page->answers["sendGuestInput"] = {c.answer};
        // A page has no reply to this call unless it is given one. Giving up closes the control
        // channel through it.
        s.page->answers["closeGuestControlChannel"] = {Reply::ofValue("")};
        s.model->screen()->sendInputUnderGrant(Frame::typed("a"), grant);
        MainLoop::drain();
        // Each advance of 100 ms has room for about six retries at 16 ms. The 2 s of the first
        // case allow some 125, so more than 100 must be counted below.
        for (auto waited = Duration::zero(); waited < c.busyFor; waited += 100ms) clock->advance(100ms);
        if (c.status.empty()) {
            const auto tries = s.page->count("sendGuestInput");
            EXPECT_GT(tries, 100u) << "about one try each 16 ms";
            s.page->answers["sendGuestInput"] = {Reply::ofValue("sent")};
            clock->advance(100ms);
            MainLoop::drain();
            // The 100 ms would have allowed about six more tries. One is enough, because the
            // answer is now "sent" and the frame is done.
            EXPECT_EQ(s.page->count("sendGuestInput"), tries + 1) << "sent once more, and that was it";
            EXPECT_EQ(s.model->screen()->control.controlGrant, grant);
            continue;
        }
        MainLoop::drain();
        EXPECT_FALSE(s.model->screen()->control.controlGrant);
        ASSERT_TRUE(s.model->screen()->control.remoteControlStatus.get());
        if (c.status == "*") EXPECT_NE(*s.model->screen()->control.remoteControlStatus.get(), localized("control.input.send.failed"));
        else EXPECT_EQ(s.model->screen()->control.remoteControlStatus.get(), c.status);
        EXPECT_EQ(s.page->count("closeGuestControlChannel"), 1u);
        // Control has ended by now, and a retry still waiting on the clock would show within the
        // next second, which has room for about sixty.
        const auto tries = s.page->count("sendGuestInput");
        clock->advance(1s);
        EXPECT_EQ(s.page->count("sendGuestInput"), tries) << "nothing more is sent";
    }
}

// A frame answered "busy" is checked again before each retry: when the host's display fell asleep or woke
// meanwhile it is dropped, unless it only releases what is held.
TEST_F(GuestConnectionModelTest, ABusyFrameIsDroppedWhenTheDisplaySleptOrWokeBeforeItsRetry) {
    using Frame = protocol::GuestInputFrame;
    // `meanwhile` lists what the host reports about its display between two tries; `retried` says
    // whether the frame is sent once more after that.
    struct Case {
        const char* name;
        bool asleepFirst;
        Frame frame;
        std::vector<const char*> meanwhile;  // "guestDisplayAsleep" values while it is busy
        bool retried;
    };
    // Sleeping and waking again brings the state back to where it was, and the key is dropped all
    // the same: what counts is that the display changed, not how it is at the retry. A wake
    // request is dropped once the display is awake, as there is nothing left to wake. Releasing
    // modifiers goes out in any state.
    const Case cases[] = {
        {"nothing changed", false, Frame::typed("a"), {}, true},
        {"the display fell asleep", false, Frame::typed("a"), {"1"}, false},
        {"it slept and woke again", false, Frame::typed("a"), {"1", "0"}, false},
        {"a release", false, Frame::holdingModifiers({}), {"1"}, true},
        {"a wake request, woken meanwhile", true, Frame::wake(), {"0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto grant = Uuid::random();
        auto s = viewerUnder(grant);
        if (c.asleepFirst) s.emit(peer::DisplayAsleep{"1"});
        s.page->answers["sendGuestInput"] = {Reply::ofValue("busy")};
        // Sends under the grant that is in force, unlike sendInputUnderGrant(), where the caller
        // names one.
        s.model->screen()->sendInput(c.frame);
        MainLoop::drain();
        // Long enough for about three retries at 16 ms, so a frame answered "busy" is certain to
        // have been tried at least twice.
        clock->advance(50ms);
        MainLoop::drain();
        ASSERT_GE(s.page->count("sendGuestInput"), 2u) << "busy is retried";
        for (const auto* value : c.meanwhile) s.emit(peer::DisplayAsleep{value});
        // The clock has not moved since the reports came in, so no retry has run in between. The
        // next advance is the first time the frame is checked against the new state.
        const auto tries = s.page->count("sendGuestInput");
        s.page->answers["sendGuestInput"] = {Reply::ofValue("sent")};
        clock->advance(100ms);
        MainLoop::drain();
        EXPECT_EQ(s.page->count("sendGuestInput"), tries + (c.retried ? 1 : 0));
        EXPECT_EQ(s.model->screen()->control.controlGrant, grant) << "a dropped frame ends nothing";
    }
}

// Frames that do not fit the host display's state are never queued: a wake request only while it sleeps,
// other input only while it is awake, a release always.
TEST_F(GuestConnectionModelTest, TheViewerQueuesOnlyInputThatFitsTheDisplaysSleep) {
    using Frame = protocol::GuestInputFrame;
    // `sent` says whether the page gets the frame at all. Each case starts from a new side with an
    // active grant, so the display's state and the kind of frame are all that differ.
    struct Case {
        const char* name;
        bool asleep;
        Frame frame;
        bool sent;
    };
    const Case cases[] = {
        {"a wake request while awake", false, Frame::wake(), false},
        {"a wake request while asleep", true, Frame::wake(), true},
        {"a key while asleep", true, Frame::typed("a"), false},
        {"a release while asleep", true, Frame::holdingModifiers({}), true},
        {"a key while awake", false, Frame::typed("a"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = viewerUnder(Uuid::random());
        if (c.asleep) s.emit(peer::DisplayAsleep{"1"});
        s.page->answers["sendGuestInput"] = {Reply::ofValue("sent")};
        s.model->screen()->sendInput(c.frame);
        MainLoop::drain();
        EXPECT_EQ(s.page->count("sendGuestInput"), c.sent ? 1u : 0u);
    }
}

// --- the host's capture

// The option `name` of each call of `method`, in order.
std::vector<std::string> sent(const ScriptedLink& page, const std::string& method, const std::string& name) {
    std::vector<std::string> values;
    // A call without the option adds an empty string, so the list has one entry per call. An empty
    // entry can thus also be an empty value, as when the end of a grant is announced.
    for (const auto& call : page.calls)
        if (call.method == method) values.push_back(call.options.contains(name) ? call.options.at(name) : "");
    return values;
}

TEST_F(GuestConnectionModelTest, SharingStartsOnlyOnAConnectedHostWithoutACapture) {
    // `recorders` counts how many captures were started, and sharing must be on exactly when there
    // is one. `again` calls share() a second time on a host that already captures.
    struct Case {
        const char* name;
        bool host;
        bool connect;
        bool again;
        std::size_t recorders;
    };
    for (const auto& c : std::vector<Case>{
             {"a viewer", false, true, false, 0},
             {"a host before it connects", true, false, false, 0},
             {"a host that already captures", true, true, true, 1},
         }) {
        SCOPED_TRACE(c.name);
        // The scripted capture belongs to the fixture and would otherwise still list the recorders
        // of the case before.
        capture.recorders.clear();
        auto s = c.connect ? connected(c.host) : side();
        if (!c.connect) begin(s, c.host, false, Phase::hostAnswer);
        share(s);
        if (c.again) share(s);
        EXPECT_EQ(capture.recorders.size(), c.recorders);
        EXPECT_EQ(s.model->screen()->media.isSharing.get(), c.recorders > 0);
    }
}

// Starting has two stages. Until the first frame the model is selecting a screen and tells the
// viewer nothing; the frame names the display and makes it shared. Stopping ends the recorder and
// takes the announcement back, but leaves the connection up for another start.
TEST_F(GuestConnectionModelTest, TheHostSharesUntilItStopsAndTheConnectionStays) {
    auto s = connected(true);
    s.model->screen()->startSharing(std::nullopt, capture.environment(clock));
    MainLoop::drain();
    EXPECT_TRUE(s.model->screen()->media.isSelectingScreen.get()) << "no display reported yet";
    EXPECT_FALSE(s.model->screen()->media.isSharing.get());
    capture.frame(1);
    EXPECT_FALSE(s.model->screen()->media.isSelectingScreen.get());
    EXPECT_TRUE(s.model->screen()->media.isSharing.get());
    EXPECT_EQ(s.model->screen()->media.sharedDisplay, capture.display);
    EXPECT_TRUE(s.model->screen()->media.displayVisible);
    capture.frame(2);
    // Both frames went through the encoder, the first one too, although it also served to report
    // the display.
    EXPECT_EQ(std::count(coders.encoded->begin(), coders.encoded->end(), "frame"), 2);
    EXPECT_EQ(sent(*s.page, "setGuestScreenAvailable", "available"), std::vector<std::string>{"1"})
        << "announced once, not per frame";

    s.model->screen()->stopSharing();
    MainLoop::drain();
    EXPECT_FALSE(s.model->screen()->media.isSharing.get());
    EXPECT_FALSE(s.model->screen()->media.capture);
    EXPECT_TRUE(capture.recorders.back()->stopped);
    EXPECT_EQ(s.model->phase.get(), Phase::connected);
    EXPECT_EQ(sent(*s.page, "setGuestScreenAvailable", "available"), (std::vector<std::string>{"1", "0"}));
    share(s);
    EXPECT_TRUE(s.model->screen()->media.isSharing.get()) << "sharing can start again";
}

// A capture can end on its own, for instance when its display is gone. The host then stops sharing
// as if asked to and tells the viewer, and keeps the reason for its user. An error message
// therefore does not mean that the connection has ended.
TEST_F(GuestConnectionModelTest, ACaptureThatEndsStopsSharingWithItsMessage) {
    auto s = connected(true);
    share(s);
    capture.recorders.back()->selfStop(std::string("the display went away"));
    MainLoop::drain();
    clock->advance(std::chrono::seconds(1));
    MainLoop::drain();
    EXPECT_FALSE(s.model->screen()->media.isSharing.get());
    EXPECT_FALSE(s.model->screen()->media.capture);
    EXPECT_EQ(s.model->phase.get(), Phase::connected);
    EXPECT_TRUE(s.model->exchange.errorMessage.get().has_value());
    EXPECT_EQ(sent(*s.page, "setGuestScreenAvailable", "available"), (std::vector<std::string>{"1", "0"}));
}

TEST_F(GuestConnectionModelTest, AFailedScreenNoticeStopsSharingOnceTheChannelIsOpen) {
    auto s = connected(true);
    // This one reply answers every notice. The first is refused before the channel is open and
    // forgiven, the second is sent as the channel opens and ends the sharing, and the third
    // withdraws the screen. That gives "1", "1", "0".
    s.page->answers["setGuestScreenAvailable"] = {Reply::ofError("transport.channel.unavailable (guest)")};
    share(s);
    EXPECT_TRUE(s.model->screen()->media.isSharing.get()) << "before the channel opens the notice waits for it";
    s.emitControlChannel(true);
    EXPECT_EQ(sent(*s.page, "setGuestScreenAvailable", "available"), (std::vector<std::string>{"1", "1", "0"}))
        << "sent again as the channel opens; failing then, the sharing stops";
    EXPECT_FALSE(s.model->screen()->media.isSharing.get());
    EXPECT_TRUE(s.model->exchange.errorMessage.get().has_value());
}

TEST_F(GuestConnectionModelTest, ANoticeSentBeforeTheChannelOpenedKeepsTheSharingWhenItsRefusalComesLater) {
    auto s = connected(true);
    // Without a scripted reply both notices stay open, so the test can choose when each refusal or
    // success is heard.
    s.page->answers.erase("setGuestScreenAvailable");  // the calls wait for the test to answer them
    share(s);
    // The first call crosses the channel's opening: its refusal is heard after the notice is sent again.
    s.emitControlChannel(true);
    std::vector<transport::testing::Call> notices;
    std::ranges::copy_if(s.page->calls, std::back_inserter(notices),
                         [](const auto& call) { return call.method == "setGuestScreenAvailable"; });
    ASSERT_EQ(notices.size(), 2u);
    // The refusal belongs to the notice sent before the channel opened, though it is heard
    // afterwards. What matters is the time of sending: judged by the time of the answer, it would
    // stop a sharing whose second notice succeeds.
    notices[0].done(Reply::ofError("transport.channel.unavailable (guest)"));
    notices[1].done(Reply::ofValue(""));
    MainLoop::drain();
    EXPECT_TRUE(s.model->screen()->media.isSharing.get());
    EXPECT_FALSE(s.model->exchange.errorMessage.get().has_value());
    EXPECT_EQ(sent(*s.page, "setGuestScreenAvailable", "available"), (std::vector<std::string>{"1", "1"}));
}

// A sleeping display delivers no frames, so the usual sign that sharing has begun does not come.
// The report that the capture is not visible, together with a capture state of asleep, stands in
// for it, and the viewer hears both that a screen is available and that it sleeps.
TEST_F(GuestConnectionModelTest, ADisplayAsleepAtTheStartStillCountsAsShared) {
    auto s = connected(true);
    capture.state = {screen::DisplayCondition::asleep, {}};
    // The display is named here because there will be no frame to report which one it is.
    s.model->screen()->startSharing(capture.display.id, capture.environment(clock));
    MainLoop::drain();
    s.model->screen()->captureVisibilityChanged(false);
    MainLoop::drain();
    EXPECT_TRUE(s.model->screen()->media.isSharing.get());
    EXPECT_FALSE(s.model->screen()->media.isSelectingScreen.get());
    EXPECT_TRUE(s.model->screen()->media.isRemoteDisplayAsleep.get());
    EXPECT_EQ(sent(*s.page, "setGuestScreenAvailable", "available"), std::vector<std::string>{"1"});
    EXPECT_EQ(sent(*s.page, "setGuestDisplayAsleep", "asleep"), std::vector<std::string>{"1"});
}

// Both cases reach the model as the same report, that the capture is no longer visible. It looks
// at the display's condition to tell them apart: asleep keeps the grant so that the viewer can ask
// to wake it, while awake but hidden ends control.
TEST_F(GuestConnectionModelTest, SleepKeepsControlForWakingWhileAHiddenAwakeDisplayEndsIt) {
    auto s = connected(true);
    share(s);
    s.emitControlChannel(true);
    ASSERT_TRUE(switchControlOn(s));
    const auto first = *s.model->screen()->control.controlGrant;

    // Set before the report, as the model reads the condition when the report comes in.
    capture.state = {screen::DisplayCondition::asleep, {}};
    s.model->screen()->captureVisibilityChanged(false);
    MainLoop::drain();
    EXPECT_TRUE(s.model->screen()->media.isRemoteDisplayAsleep.get());
    EXPECT_EQ(s.model->screen()->control.controlGrant, first) << "kept for wake requests";
    EXPECT_EQ(sent(*s.page, "setGuestDisplayAsleep", "asleep"), std::vector<std::string>{"1"});
    EXPECT_EQ(s.page->count("setGuestControlGrant"), 1u) << "falling asleep announces no grant";

    capture.state = {screen::DisplayCondition::awake, capture.display.bounds};
    s.model->screen()->captureVisibilityChanged(true);
    MainLoop::drain();
    ASSERT_TRUE(s.model->screen()->control.controlGrant);
    const auto rotated = *s.model->screen()->control.controlGrant;
    // Input sent under the grant from before the sleep no longer counts after waking. The viewer
    // is given the new grant in a message of its own, so it has now seen two in all.
    EXPECT_NE(rotated, first) << "waking rotates the grant";
    EXPECT_EQ(sent(*s.page, "setGuestControlGrant", "grant"), (std::vector<std::string>{first.string(), rotated.string()}));
    EXPECT_EQ(sent(*s.page, "setGuestDisplayAsleep", "asleep"), (std::vector<std::string>{"1", "0"}));

    // The capture state still says awake, so this is a hidden display and not a sleeping one. The
    // viewer is told of the end by an empty grant.
    s.model->screen()->captureVisibilityChanged(false);
    MainLoop::drain();
    EXPECT_FALSE(s.model->screen()->media.isRemoteDisplayAsleep.get());
    EXPECT_FALSE(s.model->screen()->control.controlGrant) << "a display merely hidden ends control";
    EXPECT_EQ(sent(*s.page, "setGuestControlGrant", "grant").back(), "");
}

// In local mode the viewer draws the pointer itself, so the host records without it and sends
// positions instead. In embedded mode the pointer is part of the picture and nothing is streamed.
// Changing the mode means a new recorder each time, which explains the counts 1, 2 and 3.
TEST_F(GuestConnectionModelTest, TheCursorIsStreamedWhileTheViewerDrawsItAndOnlyWhenItMoves) {
    auto s = connected(true);
    share(s);
    ASSERT_EQ(capture.recorders.size(), 1u);
    s.emit(peer::CursorModeRequested{"local"});
    ASSERT_EQ(capture.recorders.size(), 2u) << "the recorder restarts without the cursor";
    EXPECT_FALSE(capture.recorders.back()->capturesCursor);
    // The recorder has just been replaced, and the new one reports its first frame here.
    capture.frame(2);
    // Steps of 17 ms, each followed by a drain, so a timer that sets itself anew gets its turn
    // between steps. Five steps are 85 ms and twelve are 204 ms.
    auto tick = [&](int ticks) {
        for (int i = 0; i < ticks; ++i) {
            clock->advance(std::chrono::milliseconds(17));
            MainLoop::drain();
        }
    };
    tick(5);
    EXPECT_EQ(sent(*s.page, "sendGuestCursorPosition", "position"), std::vector<std::string>{"32768,32768"})
        << "a resting cursor is sent once";
    // A point outside the shared display, which the viewer is told as "hidden".
    cursor = platform::capture::Point{4000, 10};
    s.page->answers["sendGuestCursorPosition"] = {Reply::ofValue("discarded"), Reply::ofValue("accepted")};
    tick(2);
    EXPECT_EQ(s.page->count("sendGuestCursorPosition"), 2u) << "after a refusal the stream waits";
    // The first "hidden" was discarded, so it does not count as sent and goes out again after the
    // pause. The second is accepted, and the twelve steps after it add nothing because the pointer
    // has not moved.
    tick(12);
    EXPECT_EQ(sent(*s.page, "sendGuestCursorPosition", "position"),
              (std::vector<std::string>{"32768,32768", "hidden", "hidden"}))
        << "off the display: hidden, tried again until taken";
    tick(12);
    EXPECT_EQ(s.page->count("sendGuestCursorPosition"), 3u);

    s.emit(peer::CursorModeRequested{"embedded"});
    ASSERT_EQ(capture.recorders.size(), 3u);
    EXPECT_TRUE(capture.recorders.back()->capturesCursor);
    // Moved to another point, which would be worth a message in local mode. The unchanged count
    // therefore shows that the stream has stopped, not that there was nothing to report.
    cursor = platform::capture::Point{10, 10};
    capture.frame(3);
    tick(12);
    EXPECT_EQ(s.page->count("sendGuestCursorPosition"), 3u) << "an embedded cursor is not streamed";
}

TEST_F(GuestConnectionModelTest, TheViewersCursorChoiceReachesTheHostOverTheEngines) {
    platform::webrtc::EngineConfiguration configuration;
    // Both engines run in this process, so the loopback address is enough and the test needs no
    // network.
    configuration.localAddresses = {"127.0.0.1"};
    auto onEngine = [&] {
        // Made without the test clock: two real engines talk to each other here, and the waits
        // below are limits in real time, not steps of a scripted one.
        return transport::Transport::create(transport::createEngineLink(configuration));
    };
    auto host = side(GuestExchangeMethod::qr, onEngine());
    auto viewer = side(GuestExchangeMethod::qr, onEngine());
    begin(host, true, false, Phase::hostAnswer);
    begin(viewer, false, false, Phase::connecting);
    auto hostTransport = host.model->transport.get(), viewerTransport = viewer.model->transport.get();
    // Called without an offer it makes one; called with the host's offer it makes the answer. The
    // host then accepts that answer. This is the part of an exchange that begin() skips and that
    // the engines need in order to connect.
    const auto offer = runToCompletion(hostTransport->createSessionDescription(std::nullopt, std::nullopt, std::nullopt), 30s);
    const auto answer = runToCompletion(viewerTransport->createSessionDescription(offer, std::nullopt, std::nullopt), 30s);
    runToCompletion(hostTransport->acceptAnswer(answer), 10s);
    ASSERT_TRUE(MainLoop::runUntil(
        [&] { return host.model->phase.get() == Phase::connected && viewer.model->phase.get() == Phase::connected; },
        30s));

    using Mode = protocol::GuestCursorMode;
    // The guest channel may open a moment after "connected": ask again until the host has heard.
    auto reaches = [&](Mode mode) {
        // Asks, lets the loop run for 50 ms and looks again, for up to 30 s. The inner runUntil
        // has a condition that is never met, so it serves as a wait during which the engines'
        // events are still handled. Asking more than once is harmless, since each request names
        // the same mode.
        return MainLoop::runUntil(
            [&] {
                if (host.model->screen()->media.requestedCursorMode == mode) return true;
                viewer.model->screen()->requestCursorMode(mode);
                MainLoop::runUntil([] { return false; }, 50ms);
                return host.model->screen()->media.requestedCursorMode == mode;
            },
            30s);
    };
    EXPECT_TRUE(reaches(Mode::local));
    EXPECT_TRUE(reaches(Mode::embedded));

    // The engines are real, so both ends are closed and waited for while the main loop can still
    // carry the work.
    runToCompletion(viewerTransport->close(), 10s);
    runToCompletion(hostTransport->close(), 10s);
}

TEST_F(GuestConnectionModelTest, TheMicrophoneSessionIsTheConnectionsAndEndsWithTheSharing) {
    using State = screen::ScreenMicrophoneSession::State;
    // Set before the host is made, so that the setting is not what turns its requests down and the
    // sharing decides.
    settings::keys::receiveMicrophone.set(*preferences, true);
    auto request = [](Side& s, int revision) {
        s.emit(peer::ScreenMicrophoneRequest{"1", revision}, std::string());
    };

    // Not sharing: the screen word; sharing: accepted.
    auto s = connected(true);
    request(s, 1);
    // "screen" is the reason given when no screen is shared. The same word comes back further down
    // when the sharing stops during a request.
    EXPECT_EQ(sent(*s.page, "acceptScreenMicrophone", "reason"), std::vector<std::string>{"screen"});
    EXPECT_EQ(s.model->screen()->microphone->state.get(), State::off);
    share(s);
    request(s, 2);
    // The first entry is the refusal from before the sharing and the second the acceptance; each
    // request has had one answer.
    EXPECT_EQ(sent(*s.page, "acceptScreenMicrophone", "allowed"), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(s.model->screen()->microphone->state.get(), State::requesting);

    // Sharing stops: forwarding ends and the viewer is told the screen went.
    s.model->screen()->stopSharing();
    MainLoop::drain();
    EXPECT_EQ(s.model->screen()->microphone->state.get(), State::off);
    EXPECT_EQ(sent(*s.page, "acceptScreenMicrophone", "reason").back(), "screen");

    // A viewer asks only while a view shows the screen.
    auto v = connected(false);
    v.emit(peer::ScreenAvailable{"1"});
    // Has no effect while no view shows the screen, and the wish is not remembered: it has to be
    // switched on again once a view is visible.
    v.model->screen()->microphone->setEnabled(true);
    MainLoop::drain();
    EXPECT_EQ(v.model->screen()->microphone->state.get(), State::off) << "no view shows the screen";
    const auto view = Uuid::random();
    v.model->screen()->setScreenViewVisible(true, view);
    v.model->screen()->microphone->setEnabled(true);
    MainLoop::drain();
    EXPECT_EQ(v.model->screen()->microphone->state.get(), State::requesting);
    EXPECT_EQ(sent(*v.page, "requestScreenMicrophone", "enabled"), std::vector<std::string>{"1"});
    v.model->screen()->setScreenViewVisible(false, view);
    MainLoop::drain();
    EXPECT_EQ(v.model->screen()->microphone->state.get(), State::off) << "the last view went";
    // Hiding the last view withdraws the request by itself, so a microphone does not stay on for a
    // screen nobody looks at.
    EXPECT_EQ(sent(*v.page, "requestScreenMicrophone", "enabled"), (std::vector<std::string>{"1", "0"}));
}

// The display sleeps from the start, so the grant is for waking only and any other input under it
// is ignored.
TEST_F(GuestConnectionModelTest, TheHostActsOnWakeRequestsAtMostOnceASecond) {
    auto s = connected(true);
    capture.state = {screen::DisplayCondition::asleep, {}};
    s.model->screen()->startSharing(capture.display.id, capture.environment(clock));
    MainLoop::drain();
    s.model->screen()->captureVisibilityChanged(false);
    s.emitControlChannel(true);
    ASSERT_TRUE(switchControlOn(s));
    EXPECT_TRUE(s.model->screen()->control.controlForWakeOnly);
    const auto grant = *s.model->screen()->control.controlGrant;
    using Frame = protocol::GuestInputFrame;
    auto send = [&](const protocol::GuestInputFrame& frame) {
        s.emit(peer::Input{protocol::InputEnvelope{grant, frame.encoded()}.encoded()});
    };
    struct Step {
        int afterMilliseconds;
        int wakes;
    };
    // The limit runs from the last request that was acted on. At 0 ms the first wakes; at 500 it
    // is too early; at 1000 the second wakes; at 1999 it is a millisecond too early; at 2000 the
    // third wakes. The ignored request at 500 does not start the second over, or the one at 1000
    // would have been ignored too.
    for (const auto& step : std::vector<Step>{{0, 1}, {500, 1}, {500, 2}, {999, 2}, {1, 3}}) {
        clock->advance(std::chrono::milliseconds(step.afterMilliseconds));
        send(Frame::wake());
        EXPECT_EQ(capture.wakeRequests, step.wakes) << "after " << step.afterMilliseconds << " ms";
    }
    send(Frame::pointer(Frame::Kind::movePointer, 0.5, 0.5));
    EXPECT_TRUE(desk.posted.empty()) << "a wake-only grant takes nothing else";
    // Waking fails from now on. Two seconds pass first, so the request is acted on and not held
    // back by the limit, and the failure is shown to the user.
    capture.wakes = false;
    clock->advance(std::chrono::seconds(2));
    send(Frame::wake());
    EXPECT_EQ(s.model->screen()->control.remoteControlStatus.get(), localized("screen.display.wake.failed"));
}

TEST_F(GuestConnectionModelTest, RefusedInputHoldsOrExplainsAndAHeldGrantResumesUnderANewOne) {
    using Frame = protocol::GuestInputFrame;
    using Rejection = screen::GuestScreenInput::Rejection;
    // `holds` says whether the grant is set aside until input works again, and `status` names the
    // text the host shows meanwhile.
    struct Case {
        const char* name;
        Rejection refusal;
        Frame frame;
        bool holds;
        const char* status;
    };
    // A pointer move, which holds nothing down. Where the same refusal meets a frame that holds
    // Shift instead, the grant is held, because the viewer's key must not be left half handled.
    const auto click = Frame::pointer(Frame::Kind::movePointer, 0.5, 0.5);
    for (const auto& c : std::vector<Case>{
             {"another input in use", Rejection::inputInUse, click, true, "control.device.busy"},
             {"aimed at this application", Rejection::vexaControlBlocked, click, false, "control.app.blocked"},
             {"aimed at it while holding", Rejection::vexaControlBlocked, Frame::holdingModifiers({Frame::Modifier::shift}),
              true, "control.app.blocked"},
             {"any other refusal", Rejection::eventCreationFailed, click, false, "control.input.send.failed"},
             {"any other while holding", Rejection::eventCreationFailed, Frame::holdingModifiers({Frame::Modifier::shift}),
              true, "control.input.window.unsupported"},
         }) {
        SCOPED_TRACE(c.name);
        // The desk is shared by all cases, so the refusal and the posted input of the case before
        // are cleared first.
        desk.refusal.reset();
        desk.posted.clear();
        auto s = connected(true);
        share(s);
        s.emitControlChannel(true);
        ASSERT_TRUE(switchControlOn(s));
        const auto grant = *s.model->screen()->control.controlGrant;
        auto send = [&](const Frame& frame) {
            s.emit(peer::Input{protocol::InputEnvelope{grant, frame.encoded()}.encoded()});
        };
        desk.refusal = c.refusal;
        send(c.frame);
        // Being held is a state on the host's side alone: the grant keeps its id for now, and the
        // viewer goes on sending without knowing.
        EXPECT_EQ(s.model->screen()->control.inputRecovery.isRunning(), c.holds);
        EXPECT_EQ(s.model->screen()->control.remoteControlStatus.get(), localized(c.status));
        EXPECT_EQ(s.model->screen()->control.controlGrant, grant) << "the viewer is not told";
        desk.refusal.reset();
        if (!c.holds) {
            send(click);
            EXPECT_FALSE(s.model->screen()->control.remoteControlStatus.get()) << "handled input clears the status";
            continue;
        }
        send(click);
        EXPECT_TRUE(desk.posted.empty()) << "a held grant takes no input";
        // Enough for the recovery to run. The refusal was lifted above, so it succeeds, gives the
        // viewer a new grant and clears the status. Frames the viewer sent while the old one was
        // held are lost and not replayed.
        clock->advance(std::chrono::milliseconds(400));
        MainLoop::drain();
        ASSERT_TRUE(s.model->screen()->control.controlGrant);
        EXPECT_NE(*s.model->screen()->control.controlGrant, grant) << "resumed under a fresh grant";
        EXPECT_FALSE(s.model->screen()->control.inputRecovery.isRunning());
        EXPECT_FALSE(s.model->screen()->control.remoteControlStatus.get());
        EXPECT_EQ(sent(*s.page, "setGuestControlGrant", "grant").back(), s.model->screen()->control.controlGrant->string());
    }
}

// The host's keyboard focus moved while the viewer held a key: the grant is held, and once it resumes
// under a fresh grant the viewer's held keys are taken again.
TEST_F(GuestConnectionModelTest, AResumedGrantTakesHeldKeysAgain) {
    using Frame = protocol::GuestInputFrame;
    auto s = connected(true);
    share(s);
    s.emitControlChannel(true);
    ASSERT_TRUE(switchControlOn(s));
    // Reads the current grant for each frame, so the same helper works before the interruption and
    // after the grant has been replaced.
    auto send = [&](const Frame& frame) {
        const auto grant = *s.model->screen()->control.controlGrant;
        s.emit(peer::Input{protocol::InputEnvelope{grant, frame.encoded()}.encoded()});
    };
    const auto holdingTab = Frame::holding({{Frame::Key::tab}, {}});
    desk.posted.clear();
    send(holdingTab);
    ASSERT_EQ(desk.posted.size(), 1u) << "the key went down";
    const auto first = *s.model->screen()->control.controlGrant;

    // The keyboard focus goes to another destination while Tab is down. The next frame finds the
    // change, and because something is held, the grant is set aside.
    desk.destination = screen::GuestScreenInput::Destination::session(4343);
    send(Frame::pointer(Frame::Kind::movePointer, 0.5, 0.5));
    ASSERT_TRUE(s.model->screen()->control.inputRecovery.isRunning()) << "held while a key was down";
    // The input's own focus watch lets go of the key first, then the grant resumes.
    clock->advance(std::chrono::milliseconds(100));
    MainLoop::drain();
    clock->advance(std::chrono::milliseconds(300));
    MainLoop::drain();
    ASSERT_TRUE(s.model->screen()->control.controlGrant);
    ASSERT_NE(*s.model->screen()->control.controlGrant, first);

    // Cleared of the release posted meanwhile, so that what follows is the new press alone. The
    // frame is the same as the first one, but the new grant starts with nothing held, and so the
    // key goes down once more.
    desk.posted.clear();
    send(holdingTab);
    EXPECT_EQ(desk.posted.size(), 1u) << "the key goes down again under the new grant";
}

TEST_F(GuestConnectionModelTest, AGrantOffersDirectSwipesOnlyWithAVirtualTrackpad) {
    for (const bool trackpad : {false, true}) {
        SCOPED_TRACE(trackpad ? "a virtual trackpad" : "none");
        // Set before control is switched on, since the grant's message carries the flag to the
        // viewer.
        desk.opensTrackpad = trackpad;
        auto s = connected(true);
        share(s);
        s.emitControlChannel(true);
        ASSERT_TRUE(switchControlOn(s));
        EXPECT_EQ(sent(*s.page, "setGuestControlGrant", "directTrackpad").back(), trackpad ? "1" : "0");
    }
}

// Offering and granting are separate: control becomes offerable once the display is shared and the
// channel open, while permitsRemoteControl waits for the user to switch it on.
TEST_F(GuestConnectionModelTest, ControlIsOfferableOnlyWhileSharingAVisibleDisplayOverAnOpenChannel) {
    auto s = connected(true);
    EXPECT_FALSE(s.model->screen()->control.canOfferRemoteControl.get());
    share(s);
    EXPECT_FALSE(s.model->screen()->control.canOfferRemoteControl.get()) << "no control channel yet";
    s.emitControlChannel(true);
    EXPECT_TRUE(s.model->screen()->control.canOfferRemoteControl.get());
    EXPECT_FALSE(s.model->screen()->control.permitsRemoteControl.get()) << "offerable, not granted";
    ASSERT_TRUE(switchControlOn(s));
    s.emitControlChannel(false);
    EXPECT_FALSE(s.model->screen()->control.canOfferRemoteControl.get());
    EXPECT_FALSE(s.model->screen()->control.controlGrant) << "a closed channel clears the grant";
    // The closed channel could not carry a message, so the grant is cleared without one. Revoking
    // a grant over an open channel does send a second call.
    EXPECT_EQ(s.page->count("setGuestControlGrant"), 1u) << "clearing tells no one";
    s.emitControlChannel(true);
    // The channel was opened again just before, so it is the end of the sharing that takes the
    // offer away here.
    s.model->screen()->stopSharing();
    EXPECT_FALSE(s.model->screen()->control.canOfferRemoteControl.get());
    EXPECT_FALSE(s.model->screen()->control.permitsRemoteControl.get());
}

TEST_F(GuestConnectionModelTest, TheViewerFollowsTheHostsCursor) {
    auto s = connected(false);
    s.emit(peer::ScreenAvailable{"1"});
    struct Case {
        const char* value;
        std::optional<transport::CursorPosition> position;
    };
    // Positions come as two whole numbers from 0 to 65535 and are divided by 65535, so "65535,0"
    // is the right edge at 1 and 32768 is just over a half. The last case is a real position on
    // purpose: the loop after this one checks that it survives.
    for (const auto& c : std::vector<Case>{{"65535,0", transport::CursorPosition{1, 0}},
                                           {"hidden", std::nullopt},
                                           {"0,32768", transport::CursorPosition{0, 32768 / 65535.0}}}) {
        s.emit(peer::CursorPosition{c.value});
        EXPECT_EQ(s.model->screen()->media.remoteCursorPosition.get(), c.position) << c.value;
    }
    // Too many parts, a missing part, numbers outside the range, a fraction and plain text. None
    // of them counts as "hidden": the last good position stays.
    for (const auto* ignored : {"1,2,3", ",5", "65536,0", "-1,0", "1.5,2", "x"}) {
        s.emit(peer::CursorPosition{ignored});
        EXPECT_TRUE(s.model->screen()->media.remoteCursorPosition.get()) << ignored << " is not a position";
    }
    s.emit(peer::ScreenAvailable{"0"});
    EXPECT_FALSE(s.model->screen()->media.remoteCursorPosition.get()) << "forgotten with the screen";
}

// --- clipboard sync

// The clipboard messages of a grant's channel, as the page raises them without a registered screen.
void emitClipboard(ScriptedLink& page, std::int64_t token, platform::webrtc::PeerMessage message) {
    // The token is the generation of the transport the message belongs to, as in Side::emit(). The
    // empty string takes the place of a screen.
    page.emit(token, std::move(message), std::string());
    MainLoop::drain();
}

// An opening is known by its grant and a revision that counts up: the first is 1, and the next
// one, after switching off and on, is 2. Messages have to match both. The viewer asks first and
// stays idle until the host accepts.
TEST_F(GuestConnectionModelTest, TheViewerOpensAChannelOnlyUnderAClipboardGrantAndClosesItWhenSwitchedOff) {
    const auto grant = Uuid::random();
    auto s = viewerUnder(grant);
    s.model->screen()->setClipboardEnabled(true);
    MainLoop::drain();
    EXPECT_EQ(s.page->count("openClipboard"), 0u) << "the grant came without the clipboard";

    // The same grant id as before, now with the clipboard allowed. The switch turned on earlier
    // had no effect, so it is turned on again below.
    s.emit(peer::ControlGrant{grant.string(), true});
    coders.picture();
    ASSERT_TRUE(s.model->screen()->hasClipboardGrant());
    s.model->screen()->setClipboardEnabled(true);
    s.model->screen()->setClipboardEnabled(true);
    MainLoop::drain();
    ASSERT_EQ(s.page->count("openClipboard"), 1u) << "one channel at a time";
    EXPECT_EQ(s.page->calls.back().options.at("revision"), "1");
    EXPECT_TRUE(s.model->screen()->clipboard.clipboardEnabled.get());
    ASSERT_TRUE(s.model->screen()->clipboard.clipboard);
    EXPECT_FALSE(s.model->screen()->clipboard.clipboard->active()) << "idle until the host accepts";
    EXPECT_FALSE(s.model->screen()->keepAliveForClipboard()) << "a guest connection is not kept for the clipboard";

    emitClipboard(*s.page, s.generation(), peer::ClipboardOpened{grant.string(), 1});
    ASSERT_TRUE(s.model->screen()->clipboard.clipboard->active());
    board->set(std::vector<platform::clipboard::BoardItem>{{{{"public.utf8-plain-text", bytesOf("to the host")}}}});
    // The board is polled, so the new text is noticed when the interval has passed. It is short
    // enough for a single chunk after the begin frame, which makes two frames.
    clock->advance(screen::MacScreenClipboard::pollInterval);
    MainLoop::runUntil([&] { return s.page->count("sendClipboardFrame") == 2; }, 5s);
    EXPECT_EQ(s.page->count("sendClipboardFrame"), 2u) << "a begin frame and one chunk";

    // Frames of another opening are dropped; those of this one reach the engine.
    emitClipboard(*s.page, s.generation(), peer::ClipboardFrame{"!begin/9/10", grant.string(), 2});
    // The revision is 2 while the channel open now is the first one. Such a frame must not start a
    // transfer; the same text under revision 1 does.
    EXPECT_FALSE(s.model->screen()->clipboard.clipboard->hasIncoming());
    emitClipboard(*s.page, s.generation(), peer::ClipboardFrame{"!begin/9/10", grant.string(), 1});
    EXPECT_TRUE(s.model->screen()->clipboard.clipboard->hasIncoming());
    emitClipboard(*s.page, s.generation(), peer::ClipboardFrame{"!error/tooLarge", grant.string(), 1});
    // An error frame from the host is shown to the viewer's user in words, and does not close the
    // channel: the close further down is the first.
    EXPECT_EQ(s.model->screen()->clipboard.clipboardMessage.get(), localized("screen.clipboard.too.large"));

    s.model->screen()->setClipboardEnabled(false);
    MainLoop::drain();
    EXPECT_EQ(s.page->count("closeClipboard"), 1u);
    EXPECT_FALSE(s.model->screen()->clipboard.clipboard);
    EXPECT_FALSE(s.model->screen()->clipboard.clipboardEnabled.get());

    // The host's close ends sync without closing again.
    s.model->screen()->setClipboardEnabled(true);
    MainLoop::drain();
    EXPECT_EQ(s.page->calls.back().options.at("revision"), "2");
    emitClipboard(*s.page, s.generation(), peer::ClipboardClosed{grant.string(), 2});
    EXPECT_FALSE(s.model->screen()->clipboard.clipboardChannel);
    // Still one, from switching off by hand. The host has already closed this opening, so there is
    // nothing left for the viewer to close.
    EXPECT_EQ(s.page->count("closeClipboard"), 1u);
}

TEST_F(GuestConnectionModelTest, AFailedOpenEndsClipboardSyncWithItsMessage) {
    auto s = connected(false);
    const auto grant = Uuid::random();
    // The page refuses to open a channel. The viewer then drops its own record of it and shows the
    // general failure text.
    s.page->answers["openClipboard"] = {Reply::ofError("no channel")};
    s.emit(peer::ScreenAvailable{"1"});
    s.emitControlChannel(true);
    s.emit(peer::ControlGrant{grant.string(), true});
    coders.picture();
    s.model->screen()->setClipboardEnabled(true);
    MainLoop::drain();
    MainLoop::drain();
    EXPECT_FALSE(s.model->screen()->clipboard.clipboardChannel);
    EXPECT_EQ(s.model->screen()->clipboard.clipboardMessage.get(), localized("screen.clipboard.failed"));
    // A close is sent although the open failed, so that nothing remains of the attempt on the
    // page.
    EXPECT_EQ(s.page->count("closeClipboard"), 1u);
}

// The two roles differ in who starts. The switch on a host opens nothing; it answers an opening
// from the viewer, and takes it if the host shares its screen and the grant named is its own. Any
// other opening is answered with a close.
TEST_F(GuestConnectionModelTest, TheHostTakesAChannelOnlyWhileItSharesUnderThatGrant) {
    auto s = connected(true);
    s.model->screen()->setClipboardEnabled(true);
    MainLoop::drain();
    EXPECT_EQ(s.page->count("openClipboard"), 0u) << "a host never opens one";
    // A grant the host did not give. It is tried twice, once without sharing and once while
    // another grant is in force, and each try adds one close.
    const auto stranger = Uuid::random();
    emitClipboard(*s.page, s.generation(), peer::ClipboardOpened{stranger.string(), 1});
    MainLoop::drain();
    EXPECT_EQ(s.page->count("closeClipboard"), 1u) << "not sharing: refused";

    share(s);
    s.emitControlChannel(true);
    ASSERT_TRUE(switchControlOn(s));
    const auto grant = *s.model->screen()->control.controlGrant;
    emitClipboard(*s.page, s.generation(), peer::ClipboardOpened{stranger.string(), 1});
    MainLoop::drain();
    EXPECT_EQ(s.page->count("closeClipboard"), 2u) << "another grant: refused";
    EXPECT_FALSE(s.model->screen()->clipboard.clipboardChannel);

    emitClipboard(*s.page, s.generation(), peer::ClipboardOpened{grant.string(), 1});
    ASSERT_TRUE(s.model->screen()->clipboard.clipboard);
    EXPECT_TRUE(s.model->screen()->clipboard.clipboard->active());
    MainLoop::drain();
    // The host accepts by calling openClipboard itself, with the revision it was sent. On the host
    // this call is an answer, whereas on the viewer it is the request.
    ASSERT_EQ(s.page->count("openClipboard"), 1u) << "the acceptance goes back to the viewer";
    EXPECT_EQ(s.page->calls.back().options.at("revision"), "1");
    EXPECT_TRUE(s.model->screen()->clipboard.clipboardEnabled.get());
    emitClipboard(*s.page, s.generation(), peer::ClipboardOpened{grant.string(), 2});
    // The viewer has opened anew under the same grant, so the host follows to revision 2. Closing
    // the old one is not needed, and the count of closes stays where it was.
    EXPECT_EQ(s.model->screen()->clipboard.clipboardChannel, (transport::ClipboardChannel{grant, 2})) << "a new opening replaces";
    EXPECT_EQ(s.page->count("closeClipboard"), 2u) << "replaced without closing";

    s.model->screen()->revokeControl();
    MainLoop::drain();
    EXPECT_FALSE(s.model->screen()->clipboard.clipboardChannel) << "the grant's end ends sync";
    EXPECT_EQ(s.page->count("closeClipboard"), 3u);
}

// --- screen audio

// One Opus packet of silence, as the page hands it on: fullband stereo 20 ms, one frame.
peer::ScreenAudioPacket audioPacket(std::int64_t revision, std::uint32_t sequence) {
    // The sound is the same in every packet, so tests tell packets apart by revision and sequence.
    // The revision goes with the request the packet answers.
    return {base64Encode(std::vector<std::uint8_t>{0xFC, 0xFF, 0xFE}), revision, sequence};
}

// Follows the switch through its whole course: without effect before a screen can be shown, then
// one request to the host, playback from the first packet on, and off again when the display
// sleeps.
TEST_F(GuestConnectionModelTest, TheViewersAudioSwitchAsksTheHostAndPlaysWhatComes) {
    auto s = connected(false);
    auto& a = s.model->screen()->screenAudio();
    s.model->screen()->screenAudio().setScreenAudioEnabled(true);
    EXPECT_FALSE(a.screenAudioEnabled.get()) << "nothing while the remote screen cannot be shown";
    EXPECT_EQ(s.page->count("requestScreenAudio"), 0u);

    s.emit(peer::ScreenAvailable{"1"});
    // The page has no reply to this call by default, so the request would otherwise stay open.
    s.page->answers["requestScreenAudio"] = {Reply::ofValue("")};
    a.setScreenAudioEnabled(true);
    a.setScreenAudioEnabled(true);
    MainLoop::drain();
    EXPECT_TRUE(a.screenAudioEnabled.get());
    EXPECT_EQ(s.page->count("requestScreenAudio"), 1u) << "on twice asks once";

    // Twelve packets of 20 ms are 240 ms of sound, enough to start playing. All of them go to one
    // engine.
    for (std::uint32_t n = 1; n <= 12; ++n) s.emit(audioPacket(1, n));
    ASSERT_EQ(audioNodes.size(), 1u) << "playback starts with the first packet";
    // The scheduler's thread schedules the buffers, then starts playing: wait for the start.
    ASSERT_TRUE(MainLoop::runUntil([&] { return audioNodes[0]->plays() > 0; }));
    EXPECT_EQ(audioNodes[0]->plays(), 1);
    EXPECT_FALSE(audioNodes[0]->scheduled().empty());

    // Asleep: the switch goes off without a word, and what still comes is dropped.
    s.emit(peer::DisplayAsleep{"1"});
    EXPECT_FALSE(a.screenAudioEnabled.get());
    EXPECT_FALSE(a.screenAudioMessage.get());
    // The second request is the one that switches the host's sound off. No message is shown, since
    // sleep is not an error.
    EXPECT_EQ(s.page->count("requestScreenAudio"), 2u);
    // Playback would need a new engine now. The count of nodes stays at one, so the late packet
    // was dropped before it got that far.
    s.emit(audioPacket(2, 13));
    EXPECT_EQ(audioNodes.size(), 1u);
}

TEST_F(GuestConnectionModelTest, RefusalsAndPlaybackFailuresTurnTheViewersAudioOffWithTheirMessage) {
    const struct {
        const char* name;
        bool requestFails;
        bool hostRefuses;
        bool engineFails;
        const char* message;
    } cases[] = {
        {"the request fails", true, false, false, "screen.audio.unavailable"},
        {"the host does not share its sound", false, true, false, "screen.audio.unavailable"},
        {"no sound server here", false, false, true, "screen.audio.playback.failed"},
    };
    for (const auto& c : cases) {
        // Set for each case before playback can start, as the failure shows when the engine is
        // made.
        audioEngineFails = c.engineFails;
        auto s = connected(false);
        auto& a = s.model->screen()->screenAudio();
        s.emit(peer::ScreenAvailable{"1"});
        s.page->answers["requestScreenAudio"] = {c.requestFails ? Reply::ofError("no") : Reply::ofValue("")};
        a.setScreenAudioEnabled(true);
        MainLoop::drain();
        if (c.hostRefuses) s.emit(peer::ScreenAudioUnavailable{"1"});
        // The switch stays on until a packet comes: playback is set up then, and that is where a
        // missing sound server is noticed.
        if (c.engineFails) s.emit(audioPacket(1, 1));
        EXPECT_FALSE(a.screenAudioEnabled.get()) << c.name;
        EXPECT_EQ(a.screenAudioMessage.get(), localized(c.message)) << c.name;
        // The connection stays, and the switch may be turned on again (which clears the message).
        EXPECT_EQ(s.model->phase.get(), Phase::connected) << c.name;
        a.setScreenAudioEnabled(true);
        // Checked before the loop is drained. The old message goes as soon as the switch is turned
        // on, while the outcome of the new request comes later; in the first case that request
        // fails again.
        EXPECT_FALSE(a.screenAudioMessage.get()) << c.name;
        // A refusal's text goes with the connection.
        a.setScreenAudioEnabled(false);
        MainLoop::drain();
        s.page->answers["requestScreenAudio"] = {Reply::ofError("no")};
        a.setScreenAudioEnabled(true);
        MainLoop::drain();
        // There has to be a text at this point, or the check after stop() would pass without
        // anything having been cleared.
        ASSERT_TRUE(a.screenAudioMessage.get()) << c.name;
        s.model->stop();
        EXPECT_FALSE(a.screenAudioMessage.get()) << c.name;
    }
}

// Sending takes three things at once: the viewer has asked, the host's settings allow it, and the
// display is visible. Losing any of them stops the recording. The viewer's request is remembered
// meanwhile, so visibility alone brings the sound back.
TEST_F(GuestConnectionModelTest, TheHostSendsWhileAskedAllowedAndVisible) {
    auto s = connected(true);
    auto& a = s.model->screen()->screenAudio();
    s.page->answers["reportScreenAudioUnavailable"] = {Reply::ofValue("")};
    s.page->answers["sendScreenAudioPacket"] = {Reply::ofValue("sent")};
    share(s);
    EXPECT_FALSE(a.isSendingScreenAudio.get()) << "nobody asked";
    s.emit(peer::ScreenAudioRequested{"1", 1});
    EXPECT_TRUE(a.isSendingScreenAudio.get());
    // The state changes at once, but the recording is started later, so the test runs the loop
    // until it is there. Feeding two packets before that would reach no recording.
    ASSERT_TRUE(MainLoop::runUntil([&] { return systemAudio->recordings().size() == 1; }));
    MainLoop::drain();
    systemAudio->feed(2);
    ASSERT_TRUE(MainLoop::runUntil([&] { return s.page->count("sendScreenAudioPacket") == 2; }));

    // Hidden: sending stops though the viewer still asks; shown again, it resumes on the same display.
    s.model->screen()->captureVisibilityChanged(false);
    // The viewer is not told of this pause: the count of reports below is one, for the setting
    // alone.
    EXPECT_FALSE(a.isSendingScreenAudio.get());
    EXPECT_TRUE(systemAudio->recordings().back()->stopped);
    s.model->screen()->captureVisibilityChanged(true);
    EXPECT_TRUE(a.isSendingScreenAudio.get());
    // A second recording: the first one was stopped and is not taken up again.
    ASSERT_TRUE(MainLoop::runUntil([&] { return systemAudio->recordings().size() == 2; }));

    // The user stops sharing screen audio: the viewer hears that it is unavailable.
    preferences->set(settings::keys::shareAudio.key, false);
    // Changing the stored value does not reach the model by itself here, so the notification is
    // posted as the settings would do it.
    preferences->notifications().post(settings::notifications::screenAudioSharingDidChange, preferences.get());
    MainLoop::drain();
    EXPECT_FALSE(a.isSendingScreenAudio.get());
    EXPECT_TRUE(systemAudio->recordings().back()->stopped);
    EXPECT_EQ(s.page->count("reportScreenAudioUnavailable"), 1u);

    s.model->stop();
    MainLoop::drain();
    EXPECT_FALSE(a.isSendingScreenAudio.get());
}

}  // namespace
}  // namespace vexa::guest
