// A Mac answering paired viewers: readiness, the incoming sessions it keeps per peer, the permission
// gate, admission, the answer to a direct-route offer and the deadline of a direct connection.
#include "base/settled.h"
#include "base/strings.h"
#include "session/session_model.h"
#include "session/testing/test_support.h"

namespace vexa::session {
namespace {

using namespace std::chrono_literals;
using settings::ConnectionRoute;
using testing::SessionTest;
using Reason = pairing::ConnectionRejectionReason;

const HotspotICEAddresses kAddresses{"192.168.2.1", "192.168.2.7"};

class IncomingTest : public SessionTest {
protected:
    struct Viewer {
        std::shared_ptr<pairing::PairingIdentity> identity;
        std::shared_ptr<SessionModel> model;
    };
    void SetUp() override {
        SessionTest::SetUp();
        hostIdentity = testing::identityOn(clock);
        host = makeModel(hostIdentity);
        testing::incomingState(*host).concurrentRegisteredReception = true;
    }
    Viewer viewer(pairing::ProtocolVersionList versions = {1}, Bytes keys = testing::freshKeys()) {
        Viewer v;
        v.identity = testing::identityOn(clock, std::move(versions), std::move(keys));
        testing::pair(*v.identity, *hostIdentity);
        auto c = configuration(v.identity);
        c.outgoingPeerFingerprint = hostIdentity->fingerprint();
        v.model = SessionModel::create(c);
        testing::exchangeState(*v.model).useSTUN.set(false);
        return v;
    }
    // The viewer's signed offer, its description made by its page.
    std::string offerOf(Viewer& v, std::optional<Uuid> replacing = std::nullopt) {
        testing::exchangeState(*v.model).replacingConnectionID = replacing;
        auto prepared = testing::start(SessionModel::prepareOffer(v.model, kAddresses));
        transportOf(*v.model).describe("v=0\r\ns=viewer\r\n");
        EXPECT_TRUE(prepared->waitFor());
        EXPECT_EQ(v.model->phase.get(), Phase::awaitingAnswer);
        return testing::exchangeState(*v.model).outbound.get();
    }
    // Hands the offer to the host; the new session's page is left to answer.
    std::shared_ptr<testing::Outcome<std::string>> deliver(const std::string& offer,
                                                           LocalDirectRoute route = LocalDirectRoute::hotspot) {
        return testing::start(SessionModel::receiveRegisteredOffer(host, offer, kAddresses, route));
    }
    std::string answered(const std::string& offer) {
        auto reply = deliver(offer);
        transports.back()->describe("v=0\r\ns=host\r\n");
        EXPECT_TRUE(reply->waitFor());
        if (reply->error) ADD_FAILURE() << "no answer";
        return reply->value.value_or("");
    }
    // What the viewer makes of the host's reply.
    std::exception_ptr verify(Viewer& v, const std::string& reply) {
        try {
            v.identity->verifyAnswer(reply, *testing::exchangeState(*v.model).offerID, false);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    std::shared_ptr<SessionModel> connect(const std::string& fingerprint) {
        auto session = host->incomingRegisteredSession(fingerprint);
        if (session) transportOf(*session).emit(testing::connected("host"));
        return session;
    }
    std::shared_ptr<pairing::PairingIdentity> hostIdentity;
    std::shared_ptr<SessionModel> host;
};

void unpair(pairing::PairingIdentity& identity, const std::string& fingerprint) {
    identity.updateRegistry([&](pairing::Registry& r) {
        std::erase_if(r.registrations,
                      [&](const auto& reg) { return pairing::Peer::from(reg)->fingerprint == fingerprint; });
        r.selection.reset();
        if (!r.registrations.empty()) r.selection = pairing::Peer::from(r.registrations.front())->fingerprint;
    });
}

TEST_F(IncomingTest, ReadinessNeedsAnIdleModelWithNothingElseRunning) {
    auto m = makeModel(nullptr);
    EXPECT_TRUE(m->isReadyForExchange());
    const std::vector<std::pair<const char*, std::function<void(SessionModel&)>>> busy = {
        {"ended", [](SessionModel& s) { s.phase.set(Phase::ended); }},
        {"registration", [](SessionModel& s) { testing::registrationState(s).registrationBusy.set(true); }},
        {"push", [](SessionModel& s) { s.pushExchange().setBusy(true); }},
        {"cloud", [](SessionModel& s) { s.cloudExchange().setBusyForTesting(true); }},
        {"pairing prompt",
         [](SessionModel& s) {
             testing::personalState(s).personalPairing.set(PersonalPairingPrompt{"Studio", "1234", false, true});
         }},
        {"discovery", [](SessionModel& s) { testing::personalState(s).personalDiscoveryBusy.set(true); }},
    };
    for (const auto& [name, make] : busy) {
        auto other = makeModel(nullptr);
        make(*other);
        EXPECT_FALSE(other->isReadyForExchange()) << name;
    }
}

TEST_F(IncomingTest, ADirectOfferIsAnsweredByANewSessionOfItsPeer) {
    auto v = viewer();
    const std::string offer = offerOf(v);
    const std::string reply = answered(offer);
    EXPECT_EQ(verify(v, reply), nullptr) << "a signed answer the viewer accepts";

    auto session = host->incomingRegisteredSession(v.identity->fingerprint());
    ASSERT_TRUE(session);
    EXPECT_EQ(testing::incomingState(*host).incomingRegisteredSessions->size(), 1u);
    EXPECT_EQ(host->phase.get(), Phase::idle) << "the owner answers nothing itself";
    EXPECT_EQ(session->phase.get(), Phase::connecting);
    EXPECT_EQ(testing::exchangeState(*session).registeredConnectionRoute, ConnectionRoute::hotspot);
    EXPECT_FALSE(testing::exchangeState(*session).useSTUN.get());
    EXPECT_EQ(testing::incomingState(*session).incomingLocalOfferDigest, computeSignalDigest(offer));
    EXPECT_EQ(testing::exchangeState(*session).peerFingerprint.get(), v.identity->fingerprint());
    EXPECT_EQ(testing::exchangeState(*session).offerID, testing::exchangeState(*v.model).offerID);
    EXPECT_EQ(testing::exchangeState(*session).signalingKeys->peer.fingerprint, v.identity->fingerprint());
    EXPECT_FALSE(testing::exchangeState(*session).isConnectingToPeer.get());
    EXPECT_EQ(session->deviceListOwner.lock(), host);
    EXPECT_EQ(session->pushExchange().progress(), host->pushExchange().progress());
    auto& t = transportOf(*session);
    ASSERT_EQ(t.descriptions.size(), 1u);
    EXPECT_EQ(t.descriptions[0].addresses, kAddresses);
    EXPECT_FALSE(t.descriptions[0].stunURL);
    EXPECT_TRUE(t.loggedEvent("connection.signal.answer-prepared session=" +
                              testing::exchangeState(*v.model).offerID->string()));
    EXPECT_TRUE(testing::exchangeState(*session).localICEDeadline.isRunning());
    EXPECT_EQ(host->incomingSessionForOffer(offer), session);
}

TEST_F(IncomingTest, EachConnectedPeerIsTheAuthenticatedPeerOfItsOwnSession) {
    auto a = viewer();
    auto b = viewer();
    answered(offerOf(a));
    answered(offerOf(b));
    auto sa = connect(a.identity->fingerprint());
    auto sb = connect(b.identity->fingerprint());
    ASSERT_TRUE(sa && sb);
    EXPECT_NE(sa, sb);
    EXPECT_EQ(sa->authenticatedTerminalPeer(), a.identity->fingerprint());
    EXPECT_EQ(sb->authenticatedTerminalPeer(), b.identity->fingerprint());
    EXPECT_FALSE(testing::exchangeState(*sa).localICEDeadline) << "a connected session has no deadline";

    // The gate closes for a revoked cloud binding and for an unpaired peer.
    sa->cloudExchange().setIncomingAccountForTesting(IncomingCloudAccount::revoked);
    EXPECT_FALSE(sa->authenticatedTerminalPeer());
    sa->cloudExchange().setIncomingAccountForTesting(IncomingCloudAccount::bound);
    EXPECT_TRUE(sa->authenticatedTerminalPeer());
    unpair(*hostIdentity, a.identity->fingerprint());
    EXPECT_FALSE(sa->authenticatedTerminalPeer());
    EXPECT_EQ(sb->authenticatedTerminalPeer(), b.identity->fingerprint());
}

TEST_F(IncomingTest, TheGateIsClosedForViewersGuestsAndPhones) {
    auto v = viewer();
    v.model->phase.set(Phase::connected);
    v.model->setAnsweredPeerForTesting(hostIdentity->fingerprint());
    testing::exchangeState(*v.model).isConnectingToPeer.set(true);
    EXPECT_FALSE(v.model->authenticatedTerminalPeer()) << "the connecting side";
    testing::exchangeState(*v.model).isConnectingToPeer.set(false);
    EXPECT_TRUE(v.model->authenticatedTerminalPeer());

    auto phone = makeModel(v.identity, Role::phone);
    phone->phase.set(Phase::connected);
    phone->setAnsweredPeerForTesting(hostIdentity->fingerprint());
    EXPECT_FALSE(phone->authenticatedTerminalPeer());

    auto guest = SessionModel::createGuestTerminal(
        {std::make_shared<testing::ScriptedTransport>(), false, clock->now(), std::nullopt, false, clock});
    guest->setAnsweredPeerForTesting(hostIdentity->fingerprint());
    EXPECT_FALSE(guest->authenticatedTerminalPeer());
}

TEST_F(IncomingTest, AReconnectingPeerReplacesOnlyTheConnectionItNames) {
    auto v = viewer();
    answered(offerOf(v));
    auto first = connect(v.identity->fingerprint());
    ASSERT_EQ(first->phase.get(), Phase::connected);
    const Uuid firstOffer = *testing::exchangeState(*first).offerID;

    // Without naming the connection: refused, the connected session stays.
    v.model->cancelExchange();
    testing::start(SessionModel::disconnect(v.model))->waitFor();
    auto refusal = deliver(offerOf(v));
    ASSERT_TRUE(refusal->waitFor());
    EXPECT_TRUE(holds<pairing::ConnectionRejection>(verify(v, *refusal->value)));
    EXPECT_EQ(host->incomingRegisteredSession(v.identity->fingerprint()), first);
    EXPECT_EQ(first->phase.get(), Phase::connected);

    // Naming it: the old session ends and the new one answers.
    v.model->cancelExchange();
    testing::start(SessionModel::disconnect(v.model))->waitFor();
    const std::string reply = answered(offerOf(v, firstOffer));
    EXPECT_EQ(verify(v, reply), nullptr);
    auto second = host->incomingRegisteredSession(v.identity->fingerprint());
    EXPECT_NE(second, first);
    MainLoop::drain();
    EXPECT_EQ(first->phase.get(), Phase::idle) << "the old session was ended and disconnected";
    EXPECT_EQ(transportOf(*first).closes, 1);
    EXPECT_EQ(testing::incomingState(*host).incomingRegisteredSessions.get(), std::vector{second});
}

TEST_F(IncomingTest, AnIncomingSessionCarriesFeaturesOfItsOwn) {
    auto v = viewer();
    auto made = host->makeIncomingRegisteredSession(v.identity->fingerprint(), hostIdentity->sessionCopy(true),
                                                    std::nullopt, true);
    ASSERT_TRUE(made.session);
    ASSERT_EQ(made.session->features().size(), host->features().size());
    for (std::size_t i = 0; i < host->features().size(); ++i)
        EXPECT_NE(made.session->features()[i], host->features()[i]) << "feature " << i;
    // Ending it resets its own features, not the owner's.
    auto& own = static_cast<testing::CountingFeature&>(*made.session->featureFor("file"));
    const int ownerResets = fileChannels[0]->resets, sessionResets = own.resets;
    made.session->setPhase(Phase::ended);
    EXPECT_EQ(own.resets, sessionResets + 1);
    EXPECT_EQ(fileChannels[0]->resets, ownerResets);
}

TEST_F(IncomingTest, ARelayedOfferSupersedesAnUnfinishedDirectAttempt) {
    auto v = viewer();
    auto pending = deliver(offerOf(v));  // the session is still preparing its answer
    auto direct = host->incomingRegisteredSession(v.identity->fingerprint());
    ASSERT_EQ(direct->phase.get(), Phase::preparingAnswer);

    EXPECT_EQ(host->makeIncomingRegisteredSession(v.identity->fingerprint(), hostIdentity->sessionCopy(true),
                                                  std::nullopt, false)
                  .refusal,
              Reason::alreadyConnected)
        << "another direct offer is refused";
    EXPECT_EQ(host->makeIncomingRegisteredSession(v.identity->fingerprint(), hostIdentity->sessionCopy(true),
                                                  Uuid::random(), true)
                  .refusal,
              Reason::alreadyConnected)
        << "a relayed offer for another connection is refused";
    auto relayed = host->makeIncomingRegisteredSession(v.identity->fingerprint(), hostIdentity->sessionCopy(true),
                                                       std::nullopt, true);
    ASSERT_TRUE(relayed.session);
    EXPECT_EQ(direct->phase.get(), Phase::ended);

    // The direct attempt's late answer is no longer its peer's session: it fails and leaves the new one.
    transportOf(*direct).describe("v=0\r\n");
    ASSERT_TRUE(pending->waitFor());
    EXPECT_TRUE(pending->failedWith<CancellationError>());
    EXPECT_EQ(host->incomingRegisteredSession(v.identity->fingerprint()), relayed.session);
}

TEST_F(IncomingTest, AnEndedSessionLeavesTheListAndIsNeverLookedUp) {
    auto v = viewer();
    answered(offerOf(v));
    auto session = connect(v.identity->fingerprint());
    transportOf(*session).emit(testing::failed("gone"));
    EXPECT_FALSE(host->incomingRegisteredSession(v.identity->fingerprint()));
    int ownerChanges = 0;
    auto s = testing::incomingState(*host).incomingRegisteredSessions.observe([&](const auto&) { ++ownerChanges; });
    MainLoop::drain();
    EXPECT_TRUE(testing::incomingState(*host).incomingRegisteredSessions->empty());
    EXPECT_EQ(ownerChanges, 1);
    EXPECT_TRUE(testing::incomingState(*host).incomingRegisteredObservations.empty());

    // Removing a session that is not listed only drops an observation of it.
    host->removeIncomingRegisteredSession(session);
    EXPECT_EQ(ownerChanges, 1);
}

TEST_F(IncomingTest, AdmissionNeedsARouteBackWhenThisMacPushesToThePeer) {
    const std::string fp = "00112233445566778899AABBCCDDEEFF";
    EXPECT_NO_THROW(host->requirePeerAdmitted(fp)) << "no push routes at all";
    routes->put(fp, signaling::RouteDirection::outgoing);
    EXPECT_THROW(host->requirePeerAdmitted(fp), pairing::PairingError);
    routes->put(fp, signaling::RouteDirection::incoming);
    EXPECT_NO_THROW(host->requirePeerAdmitted(fp));

    // An offer of a peer that is not admitted gets no session.
    auto v = viewer();
    routes->put(v.identity->fingerprint(), signaling::RouteDirection::outgoing);
    auto reply = deliver(offerOf(v));
    ASSERT_TRUE(reply->waitFor());
    EXPECT_TRUE(reply->failedWith<pairing::PairingError>());
    EXPECT_TRUE(testing::incomingState(*host).incomingRegisteredSessions->empty());
}

TEST_F(IncomingTest, AnOfferIsRefusedWithoutConcurrentReceptionOrWithItsRouteOff) {
    auto v = viewer();
    const std::string offer = offerOf(v);
    testing::incomingState(*host).concurrentRegisteredReception = false;
    auto refused = deliver(offer);
    ASSERT_TRUE(refused->waitFor());
    EXPECT_TRUE(refused->failedWith<pairing::PairingError>());

    testing::incomingState(*host).concurrentRegisteredReception = true;
    auto off = deliver(offer, LocalDirectRoute::sameNetwork);  // the same-network route is off by default
    ASSERT_TRUE(off->waitFor());
    EXPECT_TRUE(off->failedWith<CancellationError>());
    EXPECT_TRUE(testing::incomingState(*host).incomingRegisteredSessions->empty());
}

TEST_F(IncomingTest, SwitchingTheRouteOffWhileAnsweringEndsTheSession) {
    auto v = viewer();
    auto reply = deliver(offerOf(v));
    auto session = host->incomingRegisteredSession(v.identity->fingerprint());
    settings::setEnabled(ConnectionRoute::hotspot, false, *preferences);
    transportOf(*session).describe("v=0\r\n");
    ASSERT_TRUE(reply->waitFor());
    EXPECT_TRUE(reply->failedWith<CancellationError>());
    MainLoop::drain();
    EXPECT_EQ(transportOf(*session).closes, 1) << "the session was ended and disconnected";
    EXPECT_TRUE(testing::incomingState(*host).incomingRegisteredSessions->empty());
}

TEST_F(IncomingTest, APeerWithOnlyNewerVersionsGetsAVersionRejection) {
    const Bytes keys = testing::freshKeys();
    auto newer = viewer({2}, keys);
    auto reply = deliver(offerOf(newer));
    ASSERT_TRUE(reply->waitFor());
    ASSERT_TRUE(reply->value);
    EXPECT_TRUE(holds<protocol::VEXAProtocolVersion::Failure>(verify(newer, *reply->value)));
    EXPECT_TRUE(testing::incomingState(*host).incomingRegisteredSessions->empty());
    ASSERT_TRUE(testing::exchangeState(*host).incomingProtocolIssue.get());
    EXPECT_EQ(testing::exchangeState(*host).incomingProtocolIssue.get()->peer, newer.identity->fingerprint());

    // The same device, updated, connects and the issue is gone.
    unpair(*hostIdentity, newer.identity->fingerprint());
    auto updated = viewer({1, 2}, keys);
    answered(offerOf(updated));
    EXPECT_FALSE(testing::exchangeState(*host).incomingProtocolIssue.get());
}

TEST_F(IncomingTest, AnUndeliveredAnswerEndsOnlyAnUnfinishedSession) {
    auto v = viewer();
    const std::string offer = offerOf(v);
    answered(offer);
    auto session = connect(v.identity->fingerprint());
    host->abandonUndeliveredAnswer(offer);
    EXPECT_EQ(session->phase.get(), Phase::connected);

    auto w = viewer();
    const std::string other = offerOf(w);
    answered(other);
    auto waiting = host->incomingRegisteredSession(w.identity->fingerprint());
    host->abandonUndeliveredAnswer(other);
    EXPECT_EQ(waiting->phase.get(), Phase::ended);
    EXPECT_FALSE(host->incomingRegisteredSession(w.identity->fingerprint()));
}

TEST_F(IncomingTest, EndingAPeersSessionsClosesItsConnection) {
    auto v = viewer();
    answered(offerOf(v));
    auto session = connect(v.identity->fingerprint());
    auto ended = testing::start(SessionModel::endPeerSessions(host, v.identity->fingerprint()));
    ASSERT_TRUE(ended->waitFor());
    EXPECT_EQ(session->phase.get(), Phase::idle);
    EXPECT_EQ(transportOf(*session).closes, 1);
    EXPECT_TRUE(testing::incomingState(*host).incomingRegisteredSessions->empty());

    const auto closesBefore = transportOf(*host).closes;
    ASSERT_TRUE(testing::start(SessionModel::endPeerSessions(host, "00112233445566778899AABBCCDDEEFF"))->waitFor());
    EXPECT_EQ(host->phase.get(), Phase::idle);
    EXPECT_EQ(transportOf(*host).closes, closesBefore);
}

TEST_F(IncomingTest, APushOfferIsRecognisedOnlyWhileItsExchangeIsCurrent) {
    auto m = makeModel(hostIdentity);
    const std::string signal = "GTS1." + std::string(100, 'A');
    signaling::IncomingPushExchange exchange;
    exchange.generation = m->generation;
    exchange.signalDigest = computeSignalDigest(signal);
    testing::pushState(*m).incomingPushExchange.set(exchange);
    testing::exchangeState(*m).registeredConnectionRoute = ConnectionRoute::apns;
    m->phase.set(Phase::preparingAnswer);
    EXPECT_TRUE(m->isAnsweringPushOffer(signal));
    EXPECT_FALSE(m->isAnsweringPushOffer(signal + "A"));
    testing::incomingState(*host).incomingRegisteredSessions.set({m});
    EXPECT_EQ(host->incomingSessionAnsweringPushOffer(signal), m);

    const std::string longest(4097, 'A');
    exchange.signalDigest = computeSignalDigest(longest);
    testing::pushState(*m).incomingPushExchange.set(exchange);
    EXPECT_FALSE(m->isAnsweringPushOffer(longest)) << "over 4096 bytes never matches";

    exchange.signalDigest = computeSignalDigest(signal);
    testing::pushState(*m).incomingPushExchange.set(exchange);
    m->generation = Uuid::random();  // cancelled meanwhile
    EXPECT_FALSE(m->isAnsweringPushOffer(signal));
    EXPECT_FALSE(host->incomingSessionAnsweringPushOffer(signal));
    testing::incomingState(*host).incomingRegisteredSessions.set({});
}

TEST_F(IncomingTest, ADirectConnectionMustComeUpWithinEightSeconds) {
    // Connected in time: the deadline ends without a word.
    auto quick = viewer();
    answered(offerOf(quick));
    clock->advance(7s);
    auto connected = connect(quick.identity->fingerprint());
    clock->advance(2s);
    EXPECT_EQ(connected->phase.get(), Phase::connected);
    EXPECT_FALSE(testing::exchangeState(*connected).error.get());

    // Still connecting after eight seconds: the exchange is aborted.
    auto slow = viewer();
    answered(offerOf(slow));
    auto stuck = host->incomingRegisteredSession(slow.identity->fingerprint());
    clock->advance(8s);
    MainLoop::drain();
    EXPECT_EQ(stuck->phase.get(), Phase::ended);
    EXPECT_EQ(testing::exchangeState(*stuck).error.get(), localized("transport.exchange.timeout"));
    EXPECT_EQ(transportOf(*stuck).closes, 1);

    // A push-route connection is never ended by it.
    auto push = makeModel(hostIdentity);
    testing::exchangeState(*push).registeredConnectionRoute = ConnectionRoute::apns;
    push->phase.set(Phase::connecting);
    push->startLocalICEDeadline();
    clock->advance(9s);
    EXPECT_EQ(push->phase.get(), Phase::connecting);
}

TEST_F(IncomingTest, APushRegistrationIsTakenOverOnlyWithPushOnBothSides) {
    auto target = makeModel(nullptr);
    host->pushExchange().setRegistration(PushRegistration{"ab01", "sandbox"});
    target->pushExchange().adoptRegistration(host->pushExchange());
    EXPECT_EQ(target->pushExchange().registration(), host->pushExchange().registration());
    EXPECT_TRUE(target->pushExchange().deviceTokenAvailable().get());
    settings::setEnabled(ConnectionRoute::apns, false, *preferences);
    target->pushExchange().adoptRegistration(host->pushExchange());
    EXPECT_FALSE(target->pushExchange().registration());
    EXPECT_FALSE(target->pushExchange().deviceTokenAvailable().get());
}

}  // namespace
}  // namespace vexa::session
