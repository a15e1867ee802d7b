// The model's reaction to its transport's events.
#include <variant>

#include "base/strings.h"
#include "session/session_model.h"
#include "session/testing/test_support.h"

namespace vexa::session {
namespace {

using settings::ConnectionRoute;
using testing::SessionTest;

// Gives the tests two identities that are paired with each other and a signal store in memory. A
// test usually sets the phase and exchange state by hand, emits an event through the model's test
// transport and then reads the state and the recorded calls.
class TransportEventTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        identity = testing::identityOn(clock);
        peer = testing::identityOn(clock);
        // The pairing is what lets events from this peer pass the model's check for registered
        // fingerprints; a made-up fingerprint fails it.
        testing::pair(*identity, *peer);
        store = std::make_shared<testing::MemorySignalStore>();
    }
    // Models made within one test share the identity and the store, so whatever one model leaves
    // in the store is visible to the next.
    std::shared_ptr<SessionModel> model() {
        auto c = configuration(identity);
        c.cloudStore = store;
        return SessionModel::create(c);
    }
    // Fills in just the two fingerprints, which is enough for the event handler: it identifies the
    // peer by fingerprint alone.
    pairing::ConnectionSignaling keysOf(const std::string& fingerprint) {
        pairing::ConnectionSignaling keys;
        keys.local.fingerprint = identity->fingerprint();
        keys.peer.fingerprint = fingerprint;
        return keys;
    }
    std::shared_ptr<pairing::PairingIdentity> identity, peer;
    std::shared_ptr<testing::MemorySignalStore> store;
};

// Crosses three resting phases with five events, terminal channel events included, and expects
// neither a change notice nor a log entry.
TEST_F(TransportEventTest, RestingPhasesIgnoreEveryEvent) {
    auto m = model();
    auto& t = transportOf(*m);
    using Event = std::variant<TransportEvent, testing::TerminalChannelEvent>;
    for (Phase resting : {Phase::idle, Phase::ended, Phase::resetting}) {
        m->phase.set(resting);
        for (const auto& event : {Event(testing::connected("host")), Event(testing::failed("x")),
                                  Event(testing::event(TransportEvent::Kind::disconnected)),
                                  Event(testing::terminalOpened()), Event(testing::message("hi"))}) {
            int changes = 0;
            // Connected after the phase was set, so that change is not counted. The connection is
            // made anew for each event, with its own counter at zero.
            auto s = m->objectWillChange().connect([&] { ++changes; });
            std::visit([&](const auto& e) { t.emit(e); }, event);
            EXPECT_EQ(changes, 0) << phaseName(resting);
            EXPECT_EQ(m->phase.get(), resting);
        }
    }
    EXPECT_FALSE(testing::logged(mark, "connection.transport.connected"));
    EXPECT_FALSE(testing::logged(mark, "connection.transport.failed"));
}

// Emits connected twice. The first event must do the full start, while the second may only replace
// the route and clear the error.
TEST_F(TransportEventTest, OnlyTheFirstConnectedEventStartsTheConnection) {
    auto m = model();
    auto& t = transportOf(*m);
    m->phase.set(Phase::connecting);
    testing::exchangeState(*m).signalingKeys = keysOf(peer->fingerprint());
    // A leftover error is planted so that its removal by the connected event can be seen.
    testing::exchangeState(*m).error.set("old");
    testing::exchangeState(*m).connectionProgress.set(
        ConnectionProgress{OutgoingSignalingMethod::push(), true, std::nullopt, ConnectionProgress::Stage::connecting});
    t.emit(testing::connected("relay"));
    // The peer channels are enabled from a spawned task, so the loop has to run before the
    // recorded calls are complete.
    MainLoop::drain();
    EXPECT_EQ(m->phase.get(), Phase::connected);
    EXPECT_EQ(testing::exchangeState(*m).route.get(), "relay");
    EXPECT_EQ(testing::exchangeState(*m).connectionProgress.get()->stage, ConnectionProgress::Stage::connected);
    EXPECT_FALSE(testing::exchangeState(*m).error.get());
    const auto first = testing::exchangeState(*m).connectedAt;
    ASSERT_TRUE(first);
    EXPECT_EQ(t.displayNameShares, 1);
    EXPECT_EQ(t.moduleCalls, (std::vector<std::string>{"enableFiles", "enableBrowser"}));
    EXPECT_EQ(testing::loggedCount(mark, "connection.transport.connected"), 1);

    // Moving the clock on makes a wrongly renewed connectedAt differ from the first one.
    clock->advance(std::chrono::seconds(5));
    testing::exchangeState(*m).error.set("again");
    t.emit(testing::connected("direct"));
    MainLoop::drain();
    EXPECT_EQ(testing::exchangeState(*m).connectedAt, first);
    EXPECT_EQ(testing::exchangeState(*m).route.get(), "direct");
    EXPECT_FALSE(testing::exchangeState(*m).error.get());
    EXPECT_EQ(t.displayNameShares, 1);
    // Still the two calls of the first event: a repeated one does not ask for the channels again.
    EXPECT_EQ(t.moduleCalls.size(), 2u);
    EXPECT_EQ(testing::loggedCount(mark, "connection.transport.connected"), 1);
}

// The first model has a paired peer and a failing files channel, the second a peer nobody
// registered.
TEST_F(TransportEventTest, PeerChannelsAreAskedForOnlyForAPairedPeerAndEachFailureIsIgnored) {
    auto m = model();
    auto& t = transportOf(*m);
    t.failingModules = {"enableFiles"};
    m->phase.set(Phase::connecting);
    testing::exchangeState(*m).signalingKeys = keysOf(peer->fingerprint());
    t.emit(testing::connected("host"));
    MainLoop::drain();
    // The browser channel is requested although enableFiles failed, because the failure is settled
    // into a value and only a cancellation stops the loop.
    EXPECT_EQ(t.moduleCalls, (std::vector<std::string>{"enableFiles", "enableBrowser"}));

    auto stranger = model();
    auto& u = transportOf(*stranger);
    stranger->phase.set(Phase::connecting);
    testing::exchangeState(*stranger).signalingKeys = keysOf("00112233445566778899AABBCCDDEEFF");
    u.emit(testing::connected("host"));
    MainLoop::drain();
    EXPECT_TRUE(u.moduleCalls.empty());
    // Sharing the display name needs signaling keys but no registration, so it happens for the
    // stranger as well.
    EXPECT_EQ(u.displayNameShares, 1);
}

// Changes the model while enableFiles is still pending and checks whether enableBrowser follows
// once it resolves.
TEST_F(TransportEventTest, TheBrowserChannelIsNotAskedForOnceTheConnectionChanged) {
    struct Case {
        const char* what;
        // Applied between the two channel requests, at the moment the model's coroutine is
        // suspended.
        std::function<void(SessionModel&)> change;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"same connection", [](SessionModel&) {}, {"enableFiles", "enableBrowser"}},
        {"ended", [](SessionModel& m) { m.phase.set(Phase::ended); }, {"enableFiles"}},
        {"another peer",
         [this](SessionModel& m) {
             testing::exchangeState(m).signalingKeys = keysOf("00112233445566778899AABBCCDDEEFF");
         },
         {"enableFiles"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = model();
        auto& t = transportOf(*m);
        // Keeps the module call unresolved, which opens the gap in which the case can make its
        // change.
        t.holdModules = true;
        m->phase.set(Phase::connecting);
        testing::exchangeState(*m).signalingKeys = keysOf(peer->fingerprint());
        t.emit(testing::connected("host"));
        MainLoop::drain();
        // One pending call proves that the browser channel is not requested in parallel with the
        // files channel.
        ASSERT_EQ(t.pendingModules.size(), 1u);
        c.change(*m);
        // Released before the resolve, so an enableBrowser call that follows is not held as well.
        t.holdModules = false;
        // Resuming makes the coroutine repeat its check. An ended phase or another fingerprint
        // yields no transport, and the recorded calls stop at enableFiles.
        t.pendingModules.front().resolve(std::string());
        t.pendingModules.clear();
        MainLoop::drain();
        EXPECT_EQ(t.moduleCalls, c.calls);
    }
}

TEST_F(TransportEventTest, TheMessageLogKeepsTheLatestFifty) {
    auto m = model();
    auto& t = transportOf(*m);
    m->phase.set(Phase::connected);
    // The first 50 messages fill the list. The 51st finds 50 entries, so m1 is erased before m51
    // is added, leaving m2 to m51.
    for (int n = 1; n <= 51; ++n) t.emit(testing::message("m" + std::to_string(n)));
    ASSERT_EQ(testing::exchangeState(*m).messages->size(), 50u);
    EXPECT_EQ(testing::exchangeState(*m).messages->front().text, "m2");
    EXPECT_EQ(testing::exchangeState(*m).messages->back().text, "m51");
}

// Runs the same connected event on both sides of a busy exchange. Busy, status and record are gone
// on either side, but the stored record is cleared only where the model is the one connecting.
TEST_F(TransportEventTest, AConnectedCloudExchangeEndsAndOnlyTheViewerDeletesItsRecord) {
    for (bool viewer : {true, false}) {
        auto m = model();
        m->phase.set(Phase::connecting);
        testing::exchangeState(*m).isConnectingToPeer.set(viewer);
        m->cloudExchange().setBusyForTesting(true);
        m->cloudExchange().setStatusForTesting("working");
        const Uuid id = Uuid::random();
        m->cloudExchange().setRecordForTesting(SessionModel::CloudRecord{store, "A-B", id});
        // The store outlives each pass, so earlier clears are dropped to count just those that the
        // event causes.
        store->cleared.clear();
        transportOf(*m).emit(testing::connected("host"));
        MainLoop::drain();
        EXPECT_FALSE(m->cloudExchange().busy().get());
        EXPECT_FALSE(m->cloudExchange().status().get());
        EXPECT_FALSE(m->cloudExchange().record());
        EXPECT_EQ(store->cleared.size(), viewer ? 1u : 0u);
    }
}

// Covers the two ways a connection ends and what each leaves behind. The phase, terminal
// readiness, offer deadline and listening come out the same; the error text and the interruption
// report differ.
TEST_F(TransportEventTest, AFailureEndsTheConnectionAndOnlyAnInterruptedOneIsReported) {
    struct Case {
        TransportEvent event;
        bool interruptedFlag;
        bool reported;
        std::optional<std::string> error;
    };
    // The first two rows differ only in the transport's flag, which decides the report. In the
    // third the flag is set too, but a disconnect is not a failure: nothing is reported and the
    // old error "before" stays.
    const Case cases[] = {
        {testing::failed("ICE failed"), true, true, "ICE failed"},
        {testing::failed("ICE failed"), false, false, "ICE failed"},
        {testing::event(TransportEvent::Kind::disconnected), true, false, "before"},
    };
    for (const auto& c : cases) {
        auto m = model();
        auto& t = transportOf(*m);
        t.interrupted = c.interruptedFlag;
        // Needed for the later check that listening is on again once the connection has ended.
        m->cloudExchange().setAutomaticListening(true);
        m->phase.set(Phase::connected);
        testing::sharingOf(*m).terminalChannelReady().set(true);
        testing::exchangeState(*m).error.set("before");
        // Set to a value so that the cleanup of the deadline has something to clear.
        testing::exchangeState(*m).manualOfferDeadline.set(clock->now());
        std::vector<std::string> seen;
        // Records the state at the moment of the call, not after it. The expected "ended
        // listening" therefore fixes the order: phase first, then listening, then the hook.
        hooks->interrupted = [&] {
            seen.push_back(std::string(phaseName(m->phase.get())) +
                           (m->cloudExchange().listening().get() ? " listening" : ""));
        };
        t.emit(c.event);
        EXPECT_EQ(m->phase.get(), Phase::ended);
        EXPECT_EQ(testing::exchangeState(*m).error.get(), c.error);
        EXPECT_FALSE(testing::sharingOf(*m).terminalChannelReady().get());
        EXPECT_FALSE(testing::exchangeState(*m).manualOfferDeadline.get());
        EXPECT_TRUE(m->cloudExchange().listening().get()) << "listening resumes for the paired peers";
        EXPECT_EQ(seen, c.reported ? std::vector<std::string>{"ended listening"} : std::vector<std::string>{});
    }
    EXPECT_TRUE(testing::logged(mark, "connection.transport.failed"));
    EXPECT_TRUE(testing::logged(mark, "connection.transport.disconnected"));
}

// A push attempt is marked as failed only with the apns route and while the answer is awaited, so
// both are set up before the disconnect.
TEST_F(TransportEventTest, APushOfferThatLosesItsConnectionRecordsIt) {
    auto m = model();
    m->phase.set(Phase::awaitingAnswer);
    testing::exchangeState(*m).registeredConnectionRoute = ConnectionRoute::apns;
    // An attempt has to be active, since its stage is what the handler advances and what the last
    // check reads back.
    testing::pushState(*m).activePushProgressID =
        m->pushExchange().progress()->beginAttempt(signaling::PushDirection::outgoing, clock->now());
    transportOf(*m).emit(testing::event(TransportEvent::Kind::disconnected));
    EXPECT_EQ(m->pushExchange().status().get(), localized("transport.connection.ended.status"));
    EXPECT_EQ(m->pushExchange().progress()->attempts().back().stage,
              signaling::PushProgressStage::failed(signaling::PushProgressStage::Failure::connectionEnded));
}

// Opens the terminal channel under an existing connection and compares the single frame sent in
// reply.
TEST_F(TransportEventTest, TerminalChannelOpensWithPermissionsOnTheHostAndARequestOnTheViewer) {
    struct Case {
        bool viewer;
        bool liveAlerts;
        wire::Json frame;
    };
    // The host states its permission with input off and at most 20 attachments. The viewer asks
    // for permission, with an empty request unless live alerts are available, in which case two
    // more fields are set.
    const Case cases[] = {
        {false,
         false,
         {{"permission",
           {{"_0", false}, {"allowsInput", false}, {"supportsSplit", true}, {"maximumAttachments", 20}}}}},
        {true, false, {{"requestPermission", wire::Json::object()}}},
        {true, true, {{"requestPermission", {{"supportsLiveAlerts", true}, {"notificationActions", true}}}}},
    };
    for (const auto& c : cases) {
        auto m = model();
        auto& t = transportOf(*m);
        m->phase.set(Phase::connected);
        testing::exchangeState(*m).isConnectingToPeer.set(c.viewer);
        hooks->liveAlerts = c.liveAlerts;
        t.emit(testing::terminalOpened());
        MainLoop::drain();
        EXPECT_TRUE(testing::sharingOf(*m).terminalChannelReady().get());
        ASSERT_EQ(t.terminalFrames.size(), 1u);
        EXPECT_EQ(testing::jsonOf(t.terminalFrames[0]), c.frame);
    }
}

// The terminal channel's events arrive while the phase is still connecting, and their effect must
// show only after the connected event.
TEST_F(TransportEventTest, ATerminalChannelOpenedBeforeTheConnectionOpensWithIt) {
    // The peer's side may be connected first and speak on the channel before this side is: the host sends
    // its permission once.
    struct Case {
        const char* name;
        bool viewer;
        bool permissionInBetween;
        bool closedInBetween;
        bool ready;
        int attachmentLimit;
    };
    // A close in between cancels the earlier open, so nothing is ready and no frame goes out. In
    // the third row the offered 40 attachments become a limit of 20; in the fourth the close puts
    // the limit back to 1.
    const Case cases[] = {
        {"host: opened, then connected", false, false, false, true, 1},
        {"host: opened and closed, then connected", false, false, true, false, 1},
        {"viewer: opened, the host's permission, then connected", true, true, false, true, 20},
        {"viewer: opened, the host's permission, closed, then connected", true, true, true, false, 1},
    };
    const wire::Json permission = {{"permission", {{"_0", true}, {"maximumAttachments", 40}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = model();
        auto& t = transportOf(*m);
        m->phase.set(Phase::connecting);
        testing::exchangeState(*m).isConnectingToPeer.set(c.viewer);
        t.emit(testing::terminalOpened());
        if (c.permissionInBetween) t.emit(testing::terminalFrame(permission));
        if (c.closedInBetween) t.emit(testing::terminalClosed());
        // Checked before connected is emitted, which shows that the early events changed neither
        // readiness nor the limit.
        EXPECT_FALSE(testing::sharingOf(*m).terminalChannelReady().get());
        EXPECT_EQ(testing::sharingOf(*m).remoteAttachmentLimit(), 1) << "nothing is handled before the connection";
        t.emit(testing::connected("host"));
        MainLoop::drain();
        EXPECT_EQ(testing::sharingOf(*m).terminalChannelReady().get(), c.ready);
        // The host sends its permission frame once the channel is open, the viewer its request.
        EXPECT_EQ(t.terminalFrames.size(), c.ready ? 1u : 0u);
        EXPECT_EQ(testing::sharingOf(*m).remoteAttachmentLimit(), c.attachmentLimit);
    }
}

// Walks one model through messages, a permission frame and the closing of the terminal channel,
// testing each before and after its precondition holds.
TEST_F(TransportEventTest, MessagesAndFramesNeedTheirChannel) {
    auto m = model();
    auto& t = transportOf(*m);
    m->phase.set(Phase::connecting);
    // Dropped rather than queued: after the phase becomes connected the list holds "hello" alone.
    t.emit(testing::message("early"));
    m->phase.set(Phase::connected);
    t.emit(testing::message("hello"));
    ASSERT_EQ(testing::exchangeState(*m).messages->size(), 1u);
    EXPECT_EQ(testing::exchangeState(*m).messages->front().text, "hello");
    EXPECT_FALSE(testing::exchangeState(*m).messages->front().outgoing);

    // The permission frame is the host's answer: only the viewer (the side that connected) takes it.
    testing::exchangeState(*m).isConnectingToPeer.set(true);
    const wire::Json permission = {{"permission", {{"_0", true}, {"maximumAttachments", 40}}}};
    // The phase is connected here but the channel is not ready, and that alone keeps the frame
    // from taking effect.
    t.emit(testing::terminalFrame(permission));
    EXPECT_EQ(testing::sharingOf(*m).remoteAttachmentLimit(), 1) << "no frame before the terminal channel is open";
    testing::sharingOf(*m).terminalChannelReady().set(true);
    t.emit(testing::terminalFrame(permission));
    // The same frame now counts, and the 40 it offers are capped at 20.
    EXPECT_EQ(testing::sharingOf(*m).remoteAttachmentLimit(), 20);

    int closed = 0;
    hooks->channelClosed = [&] { ++closed; };
    t.emit(testing::terminalClosed());
    EXPECT_FALSE(testing::sharingOf(*m).terminalChannelReady().get());
    // Closing discards what the host had granted, so the limit returns to its starting value of 1.
    EXPECT_EQ(testing::sharingOf(*m).remoteAttachmentLimit(), 1);
    EXPECT_EQ(closed, 1);
}

// A terminal channel that closes under an open connection says so in the viewer's main terminal; the
// host has nothing to show, and a channel that never opened closes nothing.
TEST_F(TransportEventTest, AClosedTerminalChannelTellsTheViewerWhy) {
    struct Case {
        const char* name;
        bool viewer;
        bool ready;
        protocol::TerminalState shown;
    };
    // Each of the last two rows changes one condition of the first, which shows that the closed
    // text needs both the viewer's side and a channel that was ready.
    const Case cases[] = {
        {"viewer", true, true, protocol::TerminalState::closed(localized("terminal.connection.closed"))},
        {"host", false, true, protocol::TerminalState::idle()},
        {"viewer, channel never open", true, false, protocol::TerminalState::idle()},
    };
    for (const auto& c : cases) {
        auto m = model();
        m->phase.set(Phase::connected);
        testing::exchangeState(*m).isConnectingToPeer.set(c.viewer);
        testing::sharingOf(*m).terminalChannelReady().set(c.ready);
        transportOf(*m).emit(testing::terminalClosed());
        MainLoop::drain();
        EXPECT_EQ(testing::sharingOf(*m).primaryTerminal()->state.get(), c.shown) << c.name;
    }
}

// Sends names in sequence to one connected model and uses the stored preference as proof of
// whether a write took place.
TEST_F(TransportEventTest, ThePeersNameIsKeptOnlyWhenItChanges) {
    auto m = model();
    auto& t = transportOf(*m);
    m->phase.set(Phase::connected);
    testing::exchangeState(*m).signalingKeys = keysOf(peer->fingerprint());
    const std::string key = "cloudConnection.v1.mac.deviceName." + peer->fingerprint();
    // Whitespace alone sanitizes to no name, so the key is not created.
    t.emitPeerDisplayName(" \n\t ");
    EXPECT_FALSE(preferences->has(key));
    // Surrounding whitespace is removed before the name is compared and stored, so "  Studio\n" is
    // kept as "Studio".
    t.emitPeerDisplayName("  Studio\n");
    EXPECT_EQ(preferences->string(key), "Studio");
    EXPECT_EQ(testing::exchangeState(*m).peerDisplayName.get(), "Studio");
    // With the key removed, a second write of the same name would bring it back and be noticed.
    preferences->remove(key);
    t.emitPeerDisplayName("Studio");
    EXPECT_FALSE(preferences->has(key)) << "the same name writes nothing";

    // The connection stays up but the fingerprint is no longer a registered one, so the handler
    // returns before it touches the name and "Studio" remains.
    testing::exchangeState(*m).signalingKeys = keysOf("00112233445566778899AABBCCDDEEFF");  // no longer a paired peer
    t.emitPeerDisplayName("Other");
    EXPECT_EQ(testing::exchangeState(*m).peerDisplayName.get(), "Studio");
}

}  // namespace
}  // namespace vexa::session
