// The three ways an exchange is taken apart, the order of their steps, the release of a model, and
// what an asynchronous step does when it resumes after the exchange it belonged to was reset.
#include "base/strings.h"
#include "session/session_model.h"
#include "session/testing/test_support.h"

namespace vexa::session {
namespace {

using settings::ConnectionRoute;
using testing::SessionTest;

// Outcome of a task the test starts itself.
struct Finished {
    // Set on success and on failure alike, so a test waits for this and then looks at `error`.
    bool done = false;
    std::exception_ptr error;
};
// Starts the task and reports its end through the returned object instead of letting an exception
// escape. The inner lambda takes the task and the outcome as parameters, not captures: a coroutine
// keeps its parameters in its frame, while the closure is gone once this statement ends.
std::shared_ptr<Finished> run(Task<void> task) {
    auto f = std::make_shared<Finished>();
    spawn([](Task<void> t, std::shared_ptr<Finished> f) -> Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            f->error = std::current_exception();
        }
        f->done = true;
    }(std::move(task), f));
    return f;
}

// A feature that shares a screen with the peer, as the screen's features do: the teardowns drop it.
struct SharedScreenStandIn final : ConnectionFeature {
    // Features are told apart by the address of their key, so there must be exactly one of these
    // for the type.
    static const FeatureKey featureKey;
    Published<std::optional<Uuid>> remoteScreenGrant;
    const FeatureKey* key() const override { return &featureKey; }
    // Setting the published value is what makes `remoteScreenGrant` appear in the trace, and so
    // shows when `dropSharedScreen` ran.
    void clearSharedScreen() override { remoteScreenGrant.set(std::nullopt); }
};
const FeatureKey SharedScreenStandIn::featureKey{"shared screen"};

Published<std::optional<Uuid>>& sharedGrant(SessionModel& m) {
    return m.feature<SharedScreenStandIn>()->remoteScreenGrant;
}

class TeardownTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        identity = testing::identityOn(clock);
        peer = testing::identityOn(clock);
        // The models below act as `identity`; pairing both makes the fingerprint of `peer` one it
        // knows.
        testing::pair(*identity, *peer);
        store = std::make_shared<testing::MemorySignalStore>();
    }
    std::shared_ptr<SessionModel> model(SessionModel::CloudListenerStarter listener = {}) {
        auto c = configuration(identity);
        c.cloudStore = store;
        c.cloudListener = std::move(listener);
        c.features.push_back(
            [](FeatureHost&) -> std::shared_ptr<ConnectionFeature> { return std::make_shared<SharedScreenStandIn>(); });
        auto m = SessionModel::create(c);
        testing::exchangeState(*m).useSTUN.set(false);
        return m;
    }
    // Notes every announced change of the properties the teardowns touch, in order.
    std::vector<Subscription> watch(SessionModel& m) {
        // The caller has to keep the returned subscriptions for as long as it wants notes. Tests
        // clear `trace` after this call, so that only what follows is compared.
        std::vector<Subscription> s;
        auto note = [this](const char* name) { return [this, name](const auto&) { trace.push_back(name); }; };
        s.push_back(testing::registrationState(m).registrationBusy.observe(note("registrationBusy")));
        s.push_back(m.pushExchange().status().observe(note("pushStatus")));
        s.push_back(sharedGrant(m).observe(note("remoteScreenGrant")));
        s.push_back(m.pushExchange().incomingExchange().observe(note("incomingPushExchange")));
        s.push_back(testing::exchangeState(m).manualOfferDeadline.observe(note("manualOfferDeadline")));
        s.push_back(m.cloudExchange().observeListening(note("cloudListening")));
        s.push_back(m.cloudExchange().observeBusy(note("cloudBusy")));
        s.push_back(m.cloudExchange().observeStatus(note("cloudStatus")));
        s.push_back(testing::sharingOf(m).terminalChannelReady().observe(note("terminalChannelReady")));
        s.push_back(testing::exchangeState(m).error.observe(note("error")));
        s.push_back(testing::exchangeState(m).messages.observe(note("messages")));
        // The phase is noted with its value, such as `phase=idle`, because the tests need to know
        // which phase came at which point; the other properties are noted by name alone.
        s.push_back(m.phase.observe([this](const Phase& p) { trace.push_back("phase=" + std::string(phaseName(p))); }));
        return s;
    }
    // A model in the middle of a push exchange with every part of an exchange in use.
    std::shared_ptr<SessionModel> busyModel() {
        // Each value set below differs from what a reset leaves behind, so that every step of the
        // teardown announces a change and shows up in the trace. A part left at its resting value
        // would be missing from the expected order.
        auto m = model();
        m->cloudExchange().setAutomaticListening(true);
        m->cloudExchange().refreshListening();  // a listener left running by an exchange that started from idle
        EXPECT_TRUE(m->cloudExchange().listening().get());
        m->phase.set(Phase::awaitingAnswer);
        testing::registrationState(*m).registrationBusy.set(true);
        testing::exchangeState(*m).registeredConnectionRoute = ConnectionRoute::apns;
        testing::exchangeState(*m).replacingConnectionID = Uuid::random();
        m->pushExchange().setStatus("waiting");
        sharedGrant(*m).set(Uuid::random());
        signaling::IncomingPushExchange exchange;
        // An answer still being sent is the state that a cancel turns into `Cancelled`; compare
        // the accepted answer in `ASettledIncomingPushAnswerStaysAsItWas`.
        exchange.answer = signaling::IncomingPushExchange::Sending{clock->now()};
        testing::pushState(*m).incomingPushExchange.set(exchange);
        testing::exchangeState(*m).manualOfferDeadline.set(clock->now() + std::chrono::seconds(300));
        m->cloudExchange().setBusyForTesting(true);
        m->cloudExchange().setStatusForTesting("cloud");
        m->cloudExchange().setRecordForTesting(SessionModel::CloudRecord{store, "A-B", Uuid::random()});
        testing::sharingOf(*m).terminalChannelReady().set(true);
        // Any value other than 1 would do: the tests look for the return to 1 after the terminal
        // side was reset.
        testing::sharingOf(*m).setRemoteAttachmentLimitForTesting(5);
        testing::exchangeState(*m).messages.set({{Uuid::random(), "hi", true}});
        return m;
    }
    std::shared_ptr<pairing::PairingIdentity> identity, peer;
    std::shared_ptr<testing::MemorySignalStore> store;
};

TEST_F(TeardownTest, CancelStopsEachPartInOrderAndLeavesTheConnectionOpen) {
    auto m = busyModel();
    // Kept to show that a cancel renews the generation.
    const Uuid before = m->generation;
    auto observing = watch(*m);
    trace.clear();
    EXPECT_TRUE(m->cancelExchange());
    const std::vector<std::string> expected = {
        "registrationBusy",      // the registration is abandoned
        "pushStatus",            // the push route is forgotten
        "remoteScreenGrant",     // the registered screen is reset
        "incomingPushExchange",  // the answer being sent is cancelled
        "manualOfferDeadline",   // the offer no longer expires
        "cloudListening",        // listening stops
        "cloudBusy",
        "cloudStatus",           // the cloud exchange ends
        "terminalChannelReady",  // the terminal side is reset
        "phase=resetting",
    };
    // The whole trace is compared, so an additional announcement fails the test just as a missing
    // or misplaced one does.
    EXPECT_EQ(trace, expected);
    EXPECT_NE(m->generation, before);
    EXPECT_FALSE(testing::exchangeState(*m).replacingConnectionID ||
                 testing::exchangeState(*m).registeredConnectionRoute || m->cloudExchange().record());
    EXPECT_TRUE(std::holds_alternative<signaling::IncomingPushExchange::Cancelled>(
        m->pushExchange().incomingExchange().get()->answer));
    EXPECT_EQ(testing::sharingOf(*m).remoteAttachmentLimit(), 1);
    EXPECT_EQ(transportOf(*m).closes, 0) << "the connection stays open until disconnect";
    EXPECT_EQ(testing::loggedCount(mark, "push.answer.wait-cancelled"), 1);
    // The record is deleted in a task of the main loop, so the store is looked at only after the
    // loop has drained.
    MainLoop::drain();
    EXPECT_EQ(store->cleared.size(), 1u) << "the cloud record is deleted";

    // While resetting, the transport's events are ignored and a second cancel does nothing.
    trace.clear();
    const Uuid after = m->generation;
    // A connection reported this late must not bring the phase back from `resetting`.
    transportOf(*m).emit(testing::connected("late"));
    EXPECT_FALSE(m->cancelExchange());
    EXPECT_EQ(m->generation, after);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(testing::loggedCount(mark, "push.answer.wait-cancelled"), 1);
}

// Runs the cancel with four pairs of route and phase. Only the push route together with
// `awaitingAnswer` writes the line: the push route while connecting does not, nor do the iCloud
// and LAN routes while awaiting an answer.
TEST_F(TeardownTest, OnlyAWaitForAPushAnswerIsLoggedAsCancelled) {
    struct Case {
        std::optional<ConnectionRoute> route;
        Phase phase;
        int logged;
    };
    for (const auto& c :
         {Case{ConnectionRoute::icloud, Phase::awaitingAnswer, 0}, Case{ConnectionRoute::lan, Phase::awaitingAnswer, 0},
          Case{ConnectionRoute::apns, Phase::connecting, 0}, Case{ConnectionRoute::apns, Phase::awaitingAnswer, 1}}) {
        auto m = model();
        m->phase.set(c.phase);
        testing::exchangeState(*m).registeredConnectionRoute = c.route;
        // A mark for each case, so that the count covers this one cancel only.
        const auto before = testing::logMark();
        m->cancelExchange();
        EXPECT_EQ(testing::loggedCount(before, "push.answer.wait-cancelled"), c.logged);
    }
}

// A cancel leaves an accepted answer accepted, yet still closes the progress attempt that belongs
// to it: the attempt's stage becomes `cancelled` and the active id is dropped.
TEST_F(TeardownTest, ASettledIncomingPushAnswerStaysAsItWas) {
    auto m = model();
    m->phase.set(Phase::connected);
    signaling::IncomingPushExchange exchange;
    exchange.answer = signaling::IncomingPushExchange::Accepted{clock->now(), clock->now()};
    testing::pushState(*m).incomingPushExchange.set(exchange);
    // An attempt has to be active here, or the two progress checks at the end would have nothing
    // to show.
    testing::pushState(*m).activePushProgressID =
        m->pushExchange().progress()->beginAttempt(signaling::PushDirection::incoming, clock->now());
    m->cancelExchange();
    EXPECT_TRUE(std::holds_alternative<signaling::IncomingPushExchange::Accepted>(
        m->pushExchange().incomingExchange().get()->answer));
    EXPECT_EQ(m->pushExchange().progress()->attempts().back().stage, signaling::PushProgressStage::Plain::cancelled);
    EXPECT_FALSE(testing::pushState(*m).activePushProgressID);
}

TEST_F(TeardownTest, DisconnectResetsOnlyAfterTheTransportClosed) {
    auto m = busyModel();
    auto& t = transportOf(*m);
    // Keeps the close pending until the test resolves it, which opens a gap between the request to
    // close and the closed transport.
    t.holdClose = true;
    // Lets `refreshListening` start listening again at the end of the disconnect; the cancel below
    // stops the listener that `busyModel` left running.
    m->cloudExchange().setAutomaticListening(true);
    // Set so that its return to false shows the exchange was reset; it is not among the watched
    // properties.
    testing::exchangeState(*m).isConnectingToPeer.set(true);
    // The cancel comes first, as in `cancelAndDisconnect`, and before `watch`, so the trace holds
    // the steps of `disconnect` alone.
    ASSERT_TRUE(m->cancelExchange());
    auto observing = watch(*m);
    trace.clear();
    auto done = run(SessionModel::disconnect(m));
    MainLoop::drain();
    // With the close still pending nothing may be reset: the phase stays `resetting` and the one
    // message is still there.
    EXPECT_EQ(trace, std::vector<std::string>{"transport.close"});
    EXPECT_EQ(m->phase.get(), Phase::resetting);
    EXPECT_EQ(testing::exchangeState(*m).messages->size(), 1u);

    t.pendingCloses.front().resolve();
    MainLoop::runUntil([&] { return done->done; });
    // After the close, `messages` and `error` come from the reset of the exchange, then the phase
    // becomes idle, and the last two come from `refreshListening`, which runs only once the model
    // is idle.
    const std::vector<std::string> expected = {"transport.close", "transport.closed", "messages",      "error",
                                               "phase=idle",      "cloudStatus",      "cloudListening"};
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(m->phase.get(), Phase::idle);
    EXPECT_FALSE(testing::exchangeState(*m).isConnectingToPeer.get());
    EXPECT_TRUE(testing::exchangeState(*m).messages->empty());
    EXPECT_EQ(testing::sharingOf(*m).remoteAttachmentLimit(), 1);
    EXPECT_TRUE(m->cloudExchange().listening().get()) << "listening resumes after a disconnect";
}

TEST_F(TeardownTest, AbortWithoutClosingOnlyLogsAndShowsTheError) {
    auto m = model();
    m->phase.set(Phase::connecting);
    // Set so that the test can show the terminal side is left alone when nothing is closed.
    testing::sharingOf(*m).terminalChannelReady().set(true);
    const Uuid offer = Uuid::random();
    testing::exchangeState(*m).offerID = offer;
    auto done = run(SessionModel::abortExchange(
        m, std::make_exception_ptr(pairing::PairingError(pairing::PairingError::Case::missingPeer)), false));
    MainLoop::runUntil([&] { return done->done; });
    auto& t = transportOf(*m);
    ASSERT_EQ(t.logs.size(), 1u);
    // The phase in the line is the one in which the action failed, and the session part is there
    // because an offer id is set; the next test has none and gets a line without it.
    EXPECT_EQ(t.logs[0].first, "connection.action.failed phase=connecting session=" + offer.string());
    // The detail is built from the error's domain, its code in brackets and, on a new line, the
    // same text that the user is shown.
    EXPECT_EQ(t.logs[0].second, "VEXA.PairingError (4)\n" + localized("pairing.peer.required"));
    EXPECT_EQ(testing::exchangeState(*m).error.get(), localized("pairing.peer.required"));
    EXPECT_EQ(m->phase.get(), Phase::connecting);
    EXPECT_TRUE(testing::sharingOf(*m).terminalChannelReady().get());
    EXPECT_EQ(t.closes, 0);
}

// The local side is ended before the transport is asked to close, so whoever watches the phase
// sees `ended` without waiting for the close. The error is announced before the phase for the same
// reason: it is already there when `ended` is seen.
TEST_F(TeardownTest, AbortWithClosingEndsBeforeItClosesTheTransport) {
    auto m = model();
    m->phase.set(Phase::preparingOffer);
    testing::sharingOf(*m).terminalChannelReady().set(true);
    testing::exchangeState(*m).manualOfferDeadline.set(clock->now());
    auto observing = watch(*m);
    trace.clear();
    // A plain standard exception, whose `what()` becomes the text shown as the error.
    auto done = run(SessionModel::abortExchange(m, std::make_exception_ptr(std::runtime_error("page gone")), true));
    MainLoop::runUntil([&] { return done->done; });
    const std::vector<std::string> expected = {"log connection.action.failed phase=preparingOffer",
                                               "error",
                                               "manualOfferDeadline",
                                               "terminalChannelReady",
                                               "phase=ended",
                                               "transport.close",
                                               "transport.closed"};
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(testing::exchangeState(*m).error.get(), "page gone");
}

// Here the transport reports the failure, so the steps run within `emit` and the trace is compared
// at once, with no turn of the main loop in between.
TEST_F(TeardownTest, ATransportFailureTakesTheConnectionApartInOrder) {
    auto m = model();
    m->cloudExchange().setAutomaticListening(true);
    m->phase.set(Phase::connected);
    sharedGrant(*m).set(Uuid::random());
    testing::exchangeState(*m).manualOfferDeadline.set(clock->now());
    testing::sharingOf(*m).terminalChannelReady().set(true);
    m->cloudExchange().setBusyForTesting(true);
    m->cloudExchange().setRecordForTesting(SessionModel::CloudRecord{store, "A-B", Uuid::random()});
    transportOf(*m).interrupted = true;
    // The hook writes to the same trace as the observers, which places the interruption after the
    // last change of state.
    hooks->interrupted = [this] { trace.push_back("interrupted"); };
    auto observing = watch(*m);
    trace.clear();
    transportOf(*m).emit(testing::failed("ICE failed"));
    const std::vector<std::string> expected = {
        "remoteScreenGrant", "manualOfferDeadline", "terminalChannelReady", "error",
        "phase=ended",       "cloudBusy",           "cloudStatus",  // the cloud exchange ends
        "cloudStatus",       "cloudListening",                      // listening resumes
        "interrupted",
    };
    EXPECT_EQ(trace, expected);
    // No close may be asked for here, unlike in an abort with `close` set.
    EXPECT_EQ(transportOf(*m).closes, 0) << "the transport closed its connection itself";
}

TEST_F(TeardownTest, AnEndedIncomingSessionIsDroppedAtOnceAndClosedOnTheNextTurn) {
    auto owner = model();
    testing::incomingState(*owner).concurrentRegisteredReception = true;
    auto made =
        owner->makeIncomingRegisteredSession(peer->fingerprint(), identity->sessionCopy(true), std::nullopt, true);
    // Moved out, so that `made` keeps no reference that would hold the session beyond the release
    // tested below.
    auto s = std::move(made.session);
    s->phase.set(Phase::connected);
    testing::sharingOf(*s).terminalChannelReady().set(true);
    sharedGrant(*s).set(Uuid::random());
    auto observing = watch(*s);
    trace.clear();
    owner->endIncomingSession(s);
    // Compared before the main loop runs: the phase, the shared screen and the terminal side have
    // changed by the time `endIncomingSession` returns, while the transport is closed later.
    EXPECT_EQ(trace, (std::vector<std::string>{"phase=ended", "remoteScreenGrant", "terminalChannelReady"}));
    EXPECT_TRUE(testing::incomingState(*owner).incomingRegisteredSessions->empty());
    // The owner must drop its observations along with the session, or it would still follow one
    // that it no longer lists.
    EXPECT_TRUE(testing::incomingState(*owner).incomingRegisteredObservations.empty());
    trace.clear();
    std::weak_ptr<SessionModel> weak = s;
    // Gives up the test's own reference; from here only the closing task keeps the session alive.
    s.reset();
    MainLoop::drain();
    // The trace starts here because no registration was under way, so the cancel has no
    // `registrationBusy` to announce.
    EXPECT_EQ(trace.front(), "pushStatus") << "cancelled on the next turn";
    EXPECT_NE(std::find(trace.begin(), trace.end(), "transport.close"), trace.end());
    EXPECT_EQ(trace.back(), "phase=idle");
    MainLoop::drain();
    // Expires only when the closing task has ended and let go of the model it held.
    EXPECT_TRUE(weak.expired()) << "released once closed";
}

// Puts a task of the test's own in the place of each timer and releases the model. Each task notes
// its name when it is cancelled, so the list shows that all four stop and in which order.
TEST_F(TeardownTest, ReleasingAModelCancelsItsFourTimersInOrder) {
    auto m = model();
    std::vector<std::string> cancelled;
    auto timer = [&](const char* name) {
        return spawn([](std::vector<std::string>* out, const char* n) -> Task<void> {
            // The task suspends without ever being resolved, so a cancellation is the one thing
            // that can add its name.
            auto noteCancel = [out, n](Resolver<void> r) { r.setOnCancel([out, n] { out->push_back(n); }); };
            co_await suspendWith<void>(std::move(noteCancel));
        }(&cancelled, name));
    };
    m->cloudExchange().setListenerForTesting(timer("cloudListener"));
    testing::exchangeState(*m).manualOfferExpiry = timer("manualOfferExpiry");
    testing::pushState(*m).incomingPushDeadline = timer("incomingPushDeadline");
    testing::exchangeState(*m).localICEDeadline = timer("localICEDeadline");
    auto& t = transportOf(*m);
    m.reset();
    EXPECT_EQ(cancelled, (std::vector<std::string>{"cloudListener", "manualOfferExpiry", "incomingPushDeadline",
                                                   "localICEDeadline"}));
    // Releasing a model is not a disconnect: its timers stop, but it neither closes the transport
    // nor logs.
    EXPECT_EQ(t.closes, 0);
    EXPECT_TRUE(t.logs.empty());
}

TEST_F(TeardownTest, ARunningListenerStopsWithItsModel) {
    int listeners = 0;
    TaskHandle started;
    auto m = model([&](std::weak_ptr<SessionModel>, std::set<std::string>) {
        // Counts the starts, so that a second listener for the same peers would show up as 2.
        ++listeners;
        // A listener that never ends by itself. The handle is kept outside the model, so it can
        // still be asked after the model is gone.
        started = spawn([]() -> Task<void> {
            auto never = [](Resolver<void>) {};
            co_await suspendWith<void>(std::move(never));
        }());
        return started;
    });
    m->cloudExchange().setAutomaticListening(true);
    m->cloudExchange().refreshListening();
    m->cloudExchange().refreshListening();
    EXPECT_EQ(listeners, 1) << "the same peers keep the running listener";
    m.reset();
    EXPECT_TRUE(started.isCancelled());
}

// --- stale continuations ---------------------------------------------------------------------------

TEST_F(TeardownTest, AnOfferThatArrivesAfterAResetChangesNothing) {
    for (bool fails : {false, true}) {
        auto m = model();
        // The offer starts and then waits for the transport's description, which the test holds
        // back until the exchange has been reset.
        auto prepared = run(SessionModel::prepareOffer(m, std::nullopt));
        ASSERT_EQ(m->phase.get(), Phase::preparingOffer);
        auto& t = transportOf(*m);
        ASSERT_EQ(t.descriptions.size(), 1u);

        ASSERT_TRUE(m->cancelExchange());
        // The full disconnect brings the model back to idle, so the late step below finds a model
        // that looks ready for a new exchange and has to recognise that it belongs to the old one.
        auto disconnected = run(SessionModel::disconnect(m));
        MainLoop::runUntil([&] { return disconnected->done; });
        ASSERT_EQ(m->phase.get(), Phase::idle);

        auto observing = watch(*m);
        trace.clear();
        t.logs.clear();
        // Both ways the wait can end are tried. The late failure must be dropped as quietly as the
        // late description, though a failure in a running exchange would be logged and shown.
        if (fails) t.failDescription(std::make_exception_ptr(std::runtime_error("late failure")));
        else t.describe("v=0\r\n");
        MainLoop::runUntil([&] { return prepared->done; });
        EXPECT_FALSE(prepared->error);
        EXPECT_TRUE(trace.empty()) << "no status, no error";
        EXPECT_TRUE(t.logs.empty()) << "no log line";
        EXPECT_FALSE(testing::exchangeState(*m).offerID);
        EXPECT_EQ(testing::exchangeState(*m).outbound.get(), "");
        // No offer may be left pending with the identity either, since nobody would answer it.
        EXPECT_FALSE(identity->pending());
    }
}

TEST_F(TeardownTest, AnAnswerPreparedAfterAResetIsNotSigned) {
    auto m = model();
    const Uuid offer = Uuid::random();
    auto prepared = run(SessionModel::prepareAnswer(m, "v=0\r\n", offer, identity->sessionCopy(true), std::nullopt,
                                                    peer->fingerprint(), std::nullopt));
    ASSERT_EQ(m->phase.get(), Phase::preparingAnswer);
    // Set after the answer was started, so that a late write to `outbound` would replace it and be
    // noticed.
    testing::exchangeState(*m).outbound.set("earlier");
    // Only cancelled, without a disconnect, so the phase must still be `resetting` at the end; an
    // answer that carried on would move it.
    m->cancelExchange();
    auto& t = transportOf(*m);
    t.describe("v=0\r\nanswer\r\n");
    MainLoop::runUntil([&] { return prepared->done; });
    EXPECT_FALSE(prepared->error);
    EXPECT_EQ(testing::exchangeState(*m).outbound.get(), "earlier");
    EXPECT_EQ(m->phase.get(), Phase::resetting);
    // The log line would show that the answer was carried through to its end after the cancel.
    EXPECT_FALSE(t.loggedEvent("connection.signal.answer-prepared"));
}

}  // namespace
}  // namespace vexa::session
