// The phase machine and the model's construction.
#include "session/session_model.h"

#include "base/strings.h"
#include "base/user_defaults.h"
#include "diagnostics/gateway_mapping_session.h"
#include "diagnostics/stun_port_observation.h"
#include "platform/crypto/crypto.h"
#include "protocol/text_rules.h"
#include "session/testing/test_support.h"

namespace vexa::session {
namespace {

using namespace std::chrono_literals;
using testing::SessionTest;
using Stage = ConnectionProgress::Stage;

// Tests here move a model in one of two ways. phase.set writes only the phase and puts the model
// in a starting state; setPhase makes the transition under test, with the clearing and task
// stopping that go with it. Private state is reached through the testing accessors, so a test can
// fill fields without running a real connection.
class PhaseTest : public SessionTest {};

// A task that only waits, standing in for the timed work a phase change must stop.
TaskHandle waitingTask() {
    // The resolver is dropped unanswered, so the task stays suspended until it is cancelled, and
    // isCancelled then shows whether a phase change stopped it. Keep the lambda free of captures:
    // the closure is a temporary that dies with this statement while the coroutine frame lives on,
    // so a captured variable would dangle.
    return spawn([]() -> Task<void> {
        auto never = [](Resolver<void>) {};
        co_await suspendWith<void>(std::move(never));
    }());
}

// Pins both what is cleared and the order in which observers hear of it. Each field is filled
// first, since clearing an empty one would show nothing.
TEST_F(PhaseTest, LeavingAConnectionClearsItsFieldsEachTime) {
    auto m = makeModel(nullptr);
    testing::exchangeState(*m).connectionProgress.set(
        ConnectionProgress{OutgoingSignalingMethod::push(), true, std::nullopt, Stage::gathering});
    testing::exchangeState(*m).connectedAt = clock->now();
    testing::exchangeState(*m).signalingKeys = pairing::ConnectionSignaling{};
    testing::exchangeState(*m).peerDisplayName.set("Studio");
    m->pushExchange().setBusy(true);
    testing::pushState(*m).pushSentAt = clock->continuousNow();
    testing::pushState(*m).pushConnectStartedAt = clock->continuousNow();

    // All observers write into one list, so the order across different properties can be compared.
    // They are attached after the setup writes, which therefore do not appear in it.
    std::vector<std::string> order;
    auto s1 = m->phase.observe([&](const Phase& p) { order.push_back(std::string(phaseName(p))); });
    auto s2 = testing::exchangeState(*m).connectionProgress.observe([&](const auto&) { order.push_back("progress"); });
    auto s3 = m->pushExchange().busy().observe([&](const bool&) { order.push_back("pushBusy"); });
    auto s4 = testing::exchangeState(*m).peerDisplayName.observe([&](const auto&) { order.push_back("name"); });
    m->setPhase(Phase::ended);
    // The phase is announced before the fields are cleared, so a phase observer that reads the
    // progress or the peer's name may still find the values of the connection that just ended.
    EXPECT_EQ(order, (std::vector<std::string>{"ended", "progress", "pushBusy", "name"}));
    EXPECT_FALSE(testing::exchangeState(*m).connectedAt || testing::exchangeState(*m).signalingKeys ||
                 testing::pushState(*m).pushSentAt || testing::pushState(*m).pushConnectStartedAt);
    ASSERT_EQ(fileChannels.size(), 1u);
    EXPECT_EQ(fileChannels[0]->resets, 1);
    EXPECT_EQ(browserChannels[0]->resets, 1);

    // Again: the sessions are reset again, the empty fields only where every write is announced.
    order.clear();
    m->setPhase(Phase::ended);
    // Phase and push busy announce a write even when the value stays the same, so both appear
    // again. Progress and name were emptied by the first call and stay silent.
    EXPECT_EQ(order, (std::vector<std::string>{"ended", "pushBusy"}));
    EXPECT_EQ(fileChannels.size(), 1u) << "one file session per model";
    EXPECT_EQ(fileChannels[0]->resets, 2);
    EXPECT_EQ(browserChannels[0]->resets, 2);
}

// Two rules are checked side by side: offer retries stop on leaving awaitingAnswer, and both
// deadlines stop on reaching connected, ended or resetting.
TEST_F(PhaseTest, EachTimerStopsOnlyOnItsPhases) {
    auto m = makeModel(nullptr);
    struct Case {
        Phase from, to;
        bool retriesRun, deadlinesRun;
    };
    // Read a row as: start in the first phase, call setPhase with the second, then say what still
    // runs. For awaitingAnswer to connecting the retries have no more use and stop (false), while
    // the deadlines go on guarding the attempt (true). For connecting to ended it is the reverse:
    // the deadlines stop, and the retries run on because awaitingAnswer was not the phase being
    // left.
    const Case cases[] = {
        {Phase::awaitingAnswer, Phase::awaitingAnswer, true, true},
        {Phase::awaitingAnswer, Phase::connecting, false, true},
        {Phase::awaitingAnswer, Phase::connected, false, false},
        {Phase::preparingAnswer, Phase::connecting, true, true},
        {Phase::connecting, Phase::ended, true, false},
        {Phase::connected, Phase::resetting, true, false},
        {Phase::idle, Phase::preparingOffer, true, true},
    };
    for (const auto& c : cases) {
        // Written directly so that the starting phase does not itself cancel tasks; the new ones
        // are installed only afterwards.
        m->phase.set(c.from);
        testing::pushState(*m).pushOfferRetries = waitingTask();
        testing::pushState(*m).incomingPushDeadline = waitingTask();
        testing::exchangeState(*m).localICEDeadline = waitingTask();
        // Copies of the handles, taken before the transition because the model may replace or
        // clear its own. A copy refers to the same task, so it still reports the cancellation.
        const auto retries = testing::pushState(*m).pushOfferRetries,
                   push = testing::pushState(*m).incomingPushDeadline,
                   local = testing::exchangeState(*m).localICEDeadline;
        m->setPhase(c.to);
        SCOPED_TRACE(std::string(phaseName(c.from)) + " -> " + std::string(phaseName(c.to)));
        EXPECT_EQ(!retries.isCancelled(), c.retriesRun);
        EXPECT_EQ(!push.isCancelled(), c.deadlinesRun);
        EXPECT_EQ(!local.isCancelled(), c.deadlinesRun);
        // Rows that expect a task to survive leave it waiting, so each is cancelled here before
        // the next row installs its own.
        retries.cancel();
        push.cancel();
        local.cancel();
    }
}

TEST_F(PhaseTest, ARefusalIsForgottenWhenANewAttemptBegins) {
    auto m = makeModel(nullptr);
    // Only the first entry names std::pair; the list's element type is deduced from it and the
    // braced entries convert to it. The flag says whether the reason survives: moving on to
    // connecting keeps it, while going to idle or preparing a new offer drops it.
    for (auto [next, kept] :
         {std::pair{Phase::connecting, true}, {Phase::idle, false}, {Phase::preparingOffer, false}}) {
        // Set again in each round, because a round that drops the reason would leave the next with
        // nothing to lose.
        testing::exchangeState(*m).connectionRejectionReason.set(pairing::ConnectionRejectionReason::alreadyConnected);
        m->setPhase(next);
        EXPECT_EQ(testing::exchangeState(*m).connectionRejectionReason.get().has_value(), kept) << phaseName(next);
    }
}

// A late failure must not tear down an attempt in progress: in connecting the call leaves both
// phase and error alone. From idle or ended it moves to ended and shows the error's localized
// text.
TEST_F(PhaseTest, FailingAConnectionOnlyFromARestingPhase) {
    auto m = makeModel(nullptr);
    m->phase.set(Phase::connecting);
    m->failConnection(std::make_exception_ptr(pairing::PairingError(pairing::PairingError::Case::missingPeer)));
    EXPECT_EQ(m->phase.get(), Phase::connecting);
    EXPECT_FALSE(testing::exchangeState(*m).error.get());

    for (Phase resting : {Phase::idle, Phase::ended}) {
        m->phase.set(resting);
        m->failConnection(std::make_exception_ptr(pairing::PairingError(pairing::PairingError::Case::missingPeer)));
        EXPECT_EQ(m->phase.get(), Phase::ended);
        EXPECT_EQ(testing::exchangeState(*m).error.get(), localized("pairing.peer.required"));
    }
}

TEST_F(PhaseTest, TheShownStageOnlyMovesForward) {
    auto m = makeModel(nullptr);
    // With no progress present there is no stage to advance, and the call must not create a
    // progress of its own.
    m->advanceConnectionStage(Stage::connecting);
    EXPECT_FALSE(testing::exchangeState(*m).connectionProgress.get());

    testing::exchangeState(*m).connectionProgress.set(ConnectionProgress{
        OutgoingSignalingMethod::local(LocalDirectRoute::hotspot), false, std::nullopt, Stage::sendingOffer});
    int changes = 0;
    auto s = testing::exchangeState(*m).connectionProgress.observe([&](const auto&) { ++changes; });
    // Gathering lies before sendingOffer and the second call repeats the current stage. Neither
    // may write, or observers would be told of a change that did not happen.
    m->advanceConnectionStage(Stage::gathering);
    m->advanceConnectionStage(Stage::sendingOffer);
    EXPECT_EQ(changes, 0);
    // A later stage is written once, and only the stage is replaced: the signaling method set
    // above must survive the update.
    m->advanceConnectionStage(Stage::receivedAnswer);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(testing::exchangeState(*m).connectionProgress.get()->stage, Stage::receivedAnswer);
    EXPECT_EQ(testing::exchangeState(*m).connectionProgress.get()->method,
              OutgoingSignalingMethod::local(LocalDirectRoute::hotspot));
}

// A guest model is handed a transport that is already in use, so it starts in connected without an
// identity and does not register itself as the transport's observer. Registering would deliver
// events to it twice, since the guest connection forwards them.
TEST_F(PhaseTest, AGuestTerminalEndsWithoutTouchingFilesOrBrowser) {
    auto transport = std::make_shared<testing::ScriptedTransport>();
    auto guest = SessionModel::createGuestTerminal({transport, true, clock->now(), std::nullopt, false, clock, hooks});
    EXPECT_EQ(guest->phase.get(), Phase::connected);
    EXPECT_TRUE(guest->isGuestTerminal);
    EXPECT_FALSE(guest->identity);
    EXPECT_TRUE(testing::exchangeState(*guest).isConnectingToPeer.get());
    EXPECT_FALSE(transport->observer.lock()) << "the guest connection passes the events itself";
    int ended = 0;
    // Assigned after the model was created and still called, so the model reads the hook from the
    // shared hooks object when the session ends and does not keep a copy from construction.
    hooks->guestTerminalsEnded = [&] { ++ended; };
    guest->endGuestTerminalSession();
    EXPECT_EQ(guest->phase.get(), Phase::ended);
    EXPECT_EQ(ended, 1);
    ASSERT_EQ(guest->features().size(), 1u) << "terminal sharing, no files nor browser";
    EXPECT_TRUE(TerminalSharing::of(*guest));

    // On a model that is not a guest terminal the same call does nothing: the phase stays idle.
    auto regular = makeModel(nullptr);
    regular->endGuestTerminalSession();
    EXPECT_EQ(regular->phase.get(), Phase::idle);
}

// Views redraw on the model's change signal, so every published property of every part must emit it.
TEST_F(PhaseTest, EveryPublishedPropertyAnnouncesTheModel) {
    auto m = makeModel(nullptr);
    int changes = 0;
    // The signal carries no value, so the counter only tells how often the model announced itself,
    // not which property caused it.
    auto counting = m->objectWillChange().connect([&] { ++changes; });
    auto& x = testing::exchangeState(*m);
    auto& t = testing::sharingOf(*m);
    // One row per property, with its name for the failure message and a single write. A new
    // published property needs a row here. The phase row uses phase.set because setPhase can write
    // further fields, which would raise the count above one. The rows share one model, so later
    // writes run with the earlier values still in place.
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"ownCode", [&] { m->ownCode.set("code"); }},
        {"ownFingerprint", [&] { m->ownFingerprint.set("AB"); }},
        {"identityError", [&] { m->identityError.set("failed"); }},
        {"identityLoading", [&] { m->identityLoading.set(true); }},
        {"phase", [&] { m->phase.set(Phase::connecting); }},
        {"connectionProgress", [&] { x.connectionProgress.set(ConnectionProgress{}); }},
        {"peerDisplayName", [&] { x.peerDisplayName.set("Studio"); }},
        {"peerFingerprint", [&] { x.peerFingerprint.set("CD"); }},
        {"isConnectingToPeer", [&] { x.isConnectingToPeer.set(true); }},
        {"error", [&] { x.error.set("error"); }},
        {"connectionRejectionReason",
         [&] { x.connectionRejectionReason.set(pairing::ConnectionRejectionReason::alreadyConnected); }},
        {"incomingProtocolIssue",
         [&] {
             x.incomingProtocolIssue.set(ProtocolIssue{"CD", "old"});
         }},
        {"route", [&] { x.route.set("relay"); }},
        {"messages",
         [&] {
             x.messages.set({Message{Uuid::random(), "hi", true}});
         }},
        {"sending", [&] { x.sending.set(true); }},
        {"draft", [&] { x.draft.set("draft"); }},
        {"outbound", [&] { x.outbound.set("out"); }},
        {"inbound", [&] { x.inbound.set("in"); }},
        {"manualOfferDeadline", [&] { x.manualOfferDeadline.set(clock->now()); }},
        {"useSTUN", [&] { x.useSTUN.set(false); }},
        {"stunAddress", [&] { x.stunAddress.set("stun:example.org"); }},
        {"cloudStatus", [&] { m->cloudExchange().setStatusForTesting("waiting"); }},
        {"cloudListening", [&] { m->cloudExchange().setListeningForTesting(true); }},
        {"cloudBusy", [&] { m->cloudExchange().setBusyForTesting(true); }},
        {"pushStatus", [&] { m->pushExchange().setStatus("push"); }},
        {"pushDeviceTokenAvailable", [&] { m->pushExchange().setDeviceTokenAvailable(true); }},
        {"pushBusy", [&] { m->pushExchange().setBusy(true); }},
        {"incomingPushExchange", [&] { testing::pushState(*m).incomingPushExchange.set(std::nullopt); }},
        {"registrationBusy", [&] { testing::registrationState(*m).registrationBusy.set(true); }},
        {"registrationComplete", [&] { testing::registrationState(*m).registrationComplete.set(true); }},
        {"registrationError", [&] { testing::registrationState(*m).registrationError.set("failed"); }},
        {"registrationCode", [&] { testing::registrationState(*m).registrationCode.set("123456"); }},
        {"pushPairingQR", [&] { testing::registrationState(*m).pushPairingQR.set("qr"); }},
        {"registrationDeadline", [&] { testing::registrationState(*m).registrationDeadline.set(clock->now()); }},
        {"personalPairing",
         [&] {
             testing::personalState(*m).personalPairing.set(PersonalPairingPrompt{"Studio", "12", false, true});
         }},
        {"personalDiscoveryBusy", [&] { testing::personalState(*m).personalDiscoveryBusy.set(true); }},
        {"personalDiscoveryName", [&] { testing::personalState(*m).personalDiscoveryName.set("Desk"); }},
        {"terminalChannelReady", [&] { t.terminalChannelReady().set(true); }},
        {"remoteTerminalAllowed", [&] { t.remoteTerminalAllowed().set(true); }},
        {"remoteTerminalInputAllowed", [&] { t.remoteTerminalInputAllowed().set(true); }},
        {"remoteTerminalSplitSupported", [&] { t.remoteTerminalSplitSupported().set(true); }},
        {"remoteAllowsTabCreation", [&] { t.remoteAllowsTabCreation().set(true); }},
        {"remoteTerminalTabsAvailable", [&] { t.remoteTerminalTabsAvailable().set(true); }},
        {"remoteTabClosureError", [&] { t.remoteTabClosureError().set("busy"); }},
        {"tabsAwaitingClosure", [&] { t.tabsAwaitingClosure().set({Uuid::random()}); }},
        {"authorizedTerminalReturn", [&] { t.authorizedTerminalReturn().set(PeerToolReturnPermission{clock->now()}); }},
        {"allowRemoteTerminal", [&] { t.allowRemoteTerminal().set(true); }},
        {"incomingRegisteredSessions", [&] { testing::incomingState(*m).incomingRegisteredSessions.set({}); }},
    };
    for (const auto& [name, write] : writes) {
        // Counted afresh for each row, so that a property which signals twice cannot make up for
        // one that does not signal.
        changes = 0;
        write();
        // Exactly one signal is expected: zero means the property is not connected to the model,
        // two that it is connected twice. The main loop is not drained in between, so the signal
        // has to come during the write itself.
        EXPECT_EQ(changes, 1) << name;
    }
}

// The title is worked out from the current state. In idle it depends on whether a peer fingerprint
// is set, and returns to the pairing text once that is removed; in awaitingAnswer the phase
// decides, even with no peer set.
TEST_F(PhaseTest, StatusTitleFollowsPhaseAndPeer) {
    auto m = makeModel(nullptr);
    EXPECT_EQ(m->statusTitle(), localized("pairing.waiting"));
    testing::exchangeState(*m).peerFingerprint.set("00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(m->statusTitle(), localized("connection.waiting"));
    testing::exchangeState(*m).peerFingerprint.set(std::nullopt);
    EXPECT_EQ(m->statusTitle(), localized("pairing.waiting"));
    m->phase.set(Phase::awaitingAnswer);
    EXPECT_EQ(m->statusTitle(), localized("connection.progress.waiting.for.mac"));
    EXPECT_EQ(SessionModel::keyPrefix(Role::phone), "cloudConnection.v1.phone");
}

class ConstructionTest : public SessionTest {};

// A model made for one particular peer, outgoing or incoming, must leave old settings alone; only
// one created without either removes them, and does so during construction.
TEST_F(ConstructionTest, OnlyAModelWithoutPeersCleansUpOldSettings) {
    // Same form as keyPrefix, here for the mac role. The phone's key is among those that must
    // stay.
    const std::string prefix = "cloudConnection.v1.mac";
    // Includes the bare prefix as a key of its own. The last entry mixes lower and upper case in
    // its 32 hex digits, so the match may not depend on case.
    const std::vector<std::string> obsolete = {prefix,
                                               prefix + ".pendingKeyCleanup",
                                               prefix + ".verifiedSharePeers",
                                               prefix + ".outgoingMacShares",
                                               prefix + ".knownShares",
                                               prefix + ".memberBindingsMigrated",
                                               prefix + ".withdrawals",
                                               "apns.socketTimings.v1.00112233445566778899aabbccddEEFF"};
    // Near misses that rule out a plain prefix match. The device name shares the prefix but is
    // still wanted. The three timing keys end in 31 digits, in 33 digits, and in 32 characters of
    // which the last, G, is not a hex digit, so none has the form of a fingerprint.
    const std::vector<std::string> kept = {prefix + ".deviceName.00112233445566778899AABBCCDDEEFF",
                                           "cloudConnection.v1.phone",
                                           "apns.socketTimings.v1.00112233445566778899AABBCCDDEEF",
                                           "apns.socketTimings.v1.00112233445566778899AABBCCDDEEFF0",
                                           "apns.socketTimings.v1.00112233445566778899AABBCCDDEEFG"};
    auto fill = [&] {
        for (const auto& key : obsolete) preferences->set(key, 1);
        for (const auto& key : kept) preferences->set(key, 1);
    };
    fill();
    auto link = configuration(nullptr);
    link.outgoingPeerFingerprint = "00112233445566778899AABBCCDDEEFF";
    SessionModel::create(link);
    auto incoming = configuration(nullptr);
    incoming.incomingPeerFingerprint = "00112233445566778899AABBCCDDEEFF";
    SessionModel::create(incoming);
    // Checked after both peer models were created, so either one cleaning up would fail here. The
    // keys are then still present for the model below to remove.
    for (const auto& key : obsolete) EXPECT_TRUE(preferences->has(key)) << key;

    makeModel(nullptr);
    for (const auto& key : obsolete) EXPECT_FALSE(preferences->has(key)) << key;
    for (const auto& key : kept) EXPECT_TRUE(preferences->has(key)) << key;
}

// The flag is set when the coroutine body runs, not when the task is handed over. It returns no
// observation, since the test asks only whether one was attempted. The pointer is copied into the
// coroutine frame, but the flag it points to must outlive the task.
Task<std::optional<std::string>> noteObservation(bool* observed) {
    *observed = true;
    co_return std::nullopt;
}

// No STUN server is built in: with none set a new model uses none (host candidates only) and asks no
// placeholder.
TEST_F(ConstructionTest, WithNoSTUNServerSetAModelUsesNone) {
    // Removed before the model is created, because the default address is settled during
    // construction from these preferences.
    preferences->remove(diagnostics::primarySTUNHost.key);
    auto m = makeModel(nullptr);
    EXPECT_FALSE(m->usesSTUN());
    EXPECT_EQ(m->stunAddress(), "");
}

// The router mapping observes ports only for the set server: with its host in the model's own settings, a
// new model's STUN address must be that server's URL.
TEST_F(ConstructionTest, TheDefaultSTUNAddressIsTheServerTheRouterMappingObserves) {
    const auto defaults = preferences;
    {
        // The trailing dot is the fully qualified spelling of a host name. It makes the test cover
        // a host whose text may be written differently in the URL than in the setting.
        const std::optional<std::string> host = "stun.lab.test.";
        diagnostics::primarySTUNHost.set(*defaults, *host);
        auto m = makeModel(nullptr);
        EXPECT_TRUE(m->usesSTUN());
        const auto address = testing::exchangeState(*m).stunAddress.get();
        // The address must already be in checked form: passing it through the check again may not
        // alter it.
        EXPECT_EQ(protocol::checkedSTUNURL(address), address) << host.value_or("default");
        // A real mapping session decides whether address and host belong together, so the test
        // follows its matching rule and does not repeat it. If the two did not match, the
        // observation would not run and the flag would stay false.
        auto session = diagnostics::GatewayMappingSession::createDefault(clock);
        bool observed = false;
        session->begin(address, diagnostics::GatewayMappingSession::defaultSTUNHost(*defaults),
                       [&observed] { return noteObservation(&observed); });
        MainLoop::drain();
        EXPECT_TRUE(observed) << host.value_or("default") << " " << address;
        // Stopped before the block ends, because the closure given to begin refers to the local
        // flag.
        session->stop();
    }
    defaults->remove(diagnostics::primarySTUNHost.key);
}

TEST_F(ConstructionTest, IdentityIsLoadedAndAFailureIsShown) {
    auto identity = testing::identityOn(clock);
    auto peer = testing::identityOn(clock);
    testing::pair(*identity, *peer);
    // No main loop drain is needed before the checks: an identity from the provider is in place as
    // soon as the model is created.
    auto m = makeModel(identity);
    EXPECT_EQ(m->ownCode.get(), identity->publicKeyText());
    EXPECT_EQ(m->ownFingerprint.get(), identity->fingerprint());
    EXPECT_EQ(testing::exchangeState(*m).peerFingerprint.get(), peer->fingerprint()) << "the registry's selected peer";
    EXPECT_FALSE(m->identityError.get());
    EXPECT_EQ(testing::sharingOf(*m).remoteAttachmentLimit(), 1);
    EXPECT_FALSE(testing::incomingState(*m).concurrentRegisteredReception || m->isGuestTerminal);

    // A model tied to a peer that the registry does not know shows no peer. It must not fall back
    // to the registry's selected one, which belongs to another connection.
    auto link = configuration(identity);
    link.outgoingPeerFingerprint = "00112233445566778899AABBCCDDEEFF";  // not paired
    EXPECT_FALSE(SessionModel::create(link)->peerFingerprint().get());

    // Without an identity the model is still created: the fingerprint stays empty and the reason
    // appears as a keychain error with its status number.
    auto failing = makeModel(nullptr);
    EXPECT_FALSE(failing->identity);
    EXPECT_EQ(failing->ownFingerprint.get(), "");
    EXPECT_EQ(failing->identityError.get(), localizedFormat("pairing.keychain.error", {"-25291"}));
}

// The people and permissions of an identity go with it: a reload that fails leaves none of them behind.
TEST_F(ConstructionTest, AFailedIdentityReloadDropsThePeopleOfTheIdentityBefore) {
    auto identity = testing::identityOn(clock);
    auto peer = testing::identityOn(clock);
    testing::pair(*identity, *peer);
    // Declared before the model because the provider refers to it and is called again on refresh.
    // The first call returns the identity; each later one throws.
    int loads = 0;
    auto c = configuration(identity);
    c.identityProvider = [&loads, identity]() -> std::shared_ptr<pairing::PairingIdentity> {
        if (++loads > 1) throw pairing::PairingError::keychain(pairing::keychainStatus::notAvailable);
        return identity;
    };
    auto m = SessionModel::create(c);
    MainLoop::drain();
    ASSERT_EQ(m->terminalAccess.terminalPeople.get().size(), 1u) << "the paired peer's person";

    m->refreshIdentity();
    // Drained again so that work queued by the failed reload has run before the list is read;
    // otherwise an old list could be mistaken for the result.
    MainLoop::drain();
    ASSERT_FALSE(m->identity);
    EXPECT_TRUE(m->terminalAccess.terminalPeople.get().empty());
}

using IdentityAnswer = Resolver<std::shared_ptr<pairing::PairingIdentity>>;

// A load that waits, as for a locked keyring, until the test answers it.
Task<std::shared_ptr<pairing::PairingIdentity>> waitingIdentity(std::vector<IdentityAnswer>* answers) {
    // Keeps each resolver in the order the loads began, so answers[0] is the first load,
    // answers[1] the next, and the test can answer them in any order.
    auto keep = [answers](IdentityAnswer answer) { answers->push_back(answer); };
    co_return co_await suspendWith<std::shared_ptr<pairing::PairingIdentity>>(std::move(keep));
}

// Until a waiting load answers the model has no identity and shows it as loading; a newer load replaces
// one still waiting, whose late answer changes nothing; a failure is shown as the identity's error.
TEST_F(ConstructionTest, AWaitingIdentityLoadShowsAsLoadingUntilItAnswers) {
    auto identity = testing::identityOn(clock);
    std::vector<IdentityAnswer> answers;
    auto c = configuration(nullptr);
    // The provider would answer at once; with it cleared the model uses the asynchronous loader
    // below.
    c.identityProvider = nullptr;
    c.identityLoader = [&answers] { return waitingIdentity(&answers); };
    auto m = SessionModel::create(c);
    // The load begins during construction, so its resolver is there without draining. An
    // unanswered load is not a failure, which is why the checks below expect no error text.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(m->identityLoading.get());
    EXPECT_FALSE(m->identity);
    EXPECT_EQ(m->ownFingerprint.get(), "");
    EXPECT_FALSE(m->identityError.get());

    m->refreshIdentity();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[0].resolve(testing::identityOn(clock))) << "the replaced load was cancelled";
    // Gives a wrongly accepted late answer the chance to arrive before the state is checked.
    // Loading stays true because the second load is still waiting.
    MainLoop::drain();
    EXPECT_TRUE(m->identityLoading.get());
    EXPECT_FALSE(m->identity);

    ASSERT_TRUE(answers[1].resolve(identity));
    // Resolving only makes the waiting coroutine ready; the model takes the identity over once the
    // main loop has run.
    MainLoop::drain();
    EXPECT_FALSE(m->identityLoading.get());
    EXPECT_EQ(m->identity, identity);
    EXPECT_EQ(m->ownFingerprint.get(), identity->fingerprint());

    m->refreshIdentity();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(m->identity, identity) << "kept while the next load waits";
    // The old identity is kept only while the outcome is open. Once the load fails it is dropped,
    // and the error shows -25308, the status code for interactionNotAllowed.
    answers[2].fail(pairing::PairingError::keychain(
        platform::keychain::statusCode(platform::keychain::Status::interactionNotAllowed)));
    MainLoop::drain();
    EXPECT_FALSE(m->identityLoading.get());
    EXPECT_FALSE(m->identity);
    EXPECT_EQ(m->identityError.get(), localizedFormat("pairing.keychain.error", {"-25308"}));
}

TEST_F(ConstructionTest, TheTransportDoesNotKeepItsModelAlive) {
    auto m = makeModel(nullptr);
    // A shared reference of the test's own, so the transport outlives the model and can still emit
    // below.
    auto transport = transports.back();
    // If the transport or anything it holds owned the model strongly, the reset below would not
    // destroy it and this pointer would not expire.
    std::weak_ptr<SessionModel> weak = m;
    m->phase.set(Phase::connecting);
    m.reset();
    EXPECT_TRUE(weak.expired());
    transport->emit(testing::connected("host"));  // ignored, nothing to crash into
}

// A feature that notes what it heard, as "<name> <call>"; a keyed one is found by its type's key.
struct NotingFeature final : ConnectionFeature,
                             transport::ScreenVideoObserver,
                             transport::GuestChannelObserver,
                             std::enable_shared_from_this<NotingFeature> {
    static const FeatureKey featureKey;
    // The parameters hide the members of the same name, so std::move in the initializers takes
    // from the parameters.
    NotingFeature(std::string name, std::vector<std::string>& heard, std::vector<std::string> labels = {},
                  bool keyed = false)
        : name(std::move(name)), heard(heard), labels(std::move(labels)), keyed(keyed) {}
    // A null key means the feature cannot be looked up by type, though it still receives calls and
    // resets.
    const FeatureKey* key() const override { return keyed ? &featureKey : nullptr; }
    void attach(SessionCore& core) override {
        heard.push_back(name + " attached " + (core.transport() ? "with" : "without") + " transport");
        // Registration has to happen here and not in the constructor: shared_from_this works only
        // once a shared_ptr owns the object, which the factory's make_shared provides.
        core.observeChannels(shared_from_this());
    }
    std::vector<std::string> channelLabels() const override { return labels; }
    void reset() override { heard.push_back(name + " reset"); }
    void transportEvent(const TransportEvent& event) override { heard.push_back(name + " event " + event.text); }
    void guestVideoKeyframeRequested() override { heard.push_back(name + " keyframe"); }
    void clipboard(const transport::ClipboardChannel&, const transport::ClipboardEvent& event) override {
        heard.push_back(name + " clipboard " + event.frame);
    }
    std::string name;
    // A reference to the fixture's list, shared by all features of a test, so notes from different
    // features keep their true order. The list must outlive each feature that can still be called.
    std::vector<std::string>& heard;
    std::vector<std::string> labels;
    bool keyed;
};

const FeatureKey NotingFeature::featureKey{"noting"};

class FeatureTest : public SessionTest {
protected:
    // The returned factory holds copies of its arguments, so it can be copied into a configuration
    // and run more than once. It also holds the fixture pointer for the shared list, and ignores
    // the host it is given.
    FeatureFactory noting(std::string name, std::vector<std::string> labels = {}, bool keyed = false) {
        return [this, name, labels, keyed](FeatureHost&) {
            return std::make_shared<NotingFeature>(name, heard, labels, keyed);
        };
    }
    std::vector<std::string> heard;
};

TEST_F(FeatureTest, EveryFeatureHearsEachTransportCallAndEachReset) {
    auto c = configuration(nullptr);
    // Replaces the configured feature list, which is why terminal sharing is not found further
    // down. Both features have the same type, and only "b" offers a key.
    c.features = {noting("a"), noting("b", {}, true)};
    auto m = SessionModel::create(std::move(c));
    // Features are attached in configured order, and the transport already exists by then, so a
    // feature may use it from attach on.
    EXPECT_EQ(heard, (std::vector<std::string>{"a attached with transport", "b attached with transport"}));
    // Found by its key, not by its type: the unkeyed "a" of the same type is not it.
    ASSERT_TRUE(m->feature<NotingFeature>());
    EXPECT_EQ(m->feature<NotingFeature>()->name, "b");
    const FeatureHost& host = *m;
    EXPECT_EQ(featureOf<NotingFeature>(host), m->feature<NotingFeature>().get());
    EXPECT_EQ(featureOf<TerminalSharing>(host), nullptr) << "not configured";
    heard.clear();

    auto& t = transportOf(*m);
    ASSERT_TRUE(t.observer.lock()) << "the model is its transport's one observer";
    // Visits the features that registered for this observer interface, without going through the
    // model. Events sent with emit below take the other way, through the model to each feature.
    t.channels().each<transport::ScreenVideoObserver>([](auto& o) { o.guestVideoKeyframeRequested(); });
    t.channels().each<transport::GuestChannelObserver>([](auto& o) {
        o.clipboard({Uuid::random(), 1}, {transport::ClipboardEvent::Kind::frame, "text"});
    });
    t.emit(testing::message("hello"));
    // Three calls to two features give six notes. Each call reaches "a" and then "b" before the
    // next one starts, as configured.
    EXPECT_EQ(heard, (std::vector<std::string>{"a keyframe", "b keyframe", "a clipboard text", "b clipboard text",
                                               "a event hello", "b event hello"}));

    heard.clear();
    // Entering connected must not reset anything: the list is cleared before it and afterwards
    // holds just one reset per feature, from the move to ended.
    enter(*m, Phase::connected);
    m->setPhase(Phase::ended);
    EXPECT_EQ(heard, (std::vector<std::string>{"a reset", "b reset"}));
}

// A clash is refused with a logic_error when the model is created, not when a channel is first
// used.
TEST_F(FeatureTest, TwoFeaturesMayNotClaimOneChannelOrOneKey) {
    // Each refused case has a single cause. In "one channel" no feature has a key, and "file" is
    // claimed by the first and the last, so comparing neighbours would not be enough. In "one key"
    // the labels differ and only the key is shared. In "apart" the third feature has neither label
    // nor key, which is allowed.
    const struct {
        const char* name;
        std::vector<FeatureFactory> features;
        bool refused;
    } cases[] = {
        {"apart", {noting("a", {"file"}, true), noting("b", {"browser"}), noting("c")}, false},
        {"one channel", {noting("a", {"file"}), noting("b", {"browser"}), noting("c", {"file"})}, true},
        {"one key", {noting("a", {"file"}, true), noting("b", {"browser"}, true)}, true},
    };
    for (const auto& test : cases) {
        auto c = configuration(nullptr);
        c.features = test.features;
        if (test.refused) EXPECT_THROW(SessionModel::create(std::move(c)), std::logic_error) << test.name;
        else EXPECT_NO_THROW(SessionModel::create(std::move(c))) << test.name;
    }
}

// None of the values passed in names a feature, so the set is fixed by createGuestTerminal, and
// ending the session leaves it unchanged.
TEST_F(FeatureTest, AGuestTerminalHasOnlyTerminalSharing) {
    auto guest = SessionModel::createGuestTerminal(
        {std::make_shared<testing::ScriptedTransport>(), true, clock->now(), std::nullopt, false, clock, hooks});
    ASSERT_EQ(guest->features().size(), 1u);
    EXPECT_TRUE(TerminalSharing::of(*guest));
    guest->endGuestTerminalSession();
    EXPECT_TRUE(heard.empty());
}

TEST(SignalDigest, IsTheSHA256OfTheText) {
    // Empty text is valid input and has a digest of its own: 32 bytes, written as 64 lowercase hex
    // digits.
    EXPECT_EQ(hexEncode(computeSignalDigest("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The two texts differ only in their last character, so a digest that covered just the common
    // beginning would fail here.
    EXPECT_NE(computeSignalDigest("GTS1.a"), computeSignalDigest("GTS1.b"));
}

}  // namespace
}  // namespace vexa::session
