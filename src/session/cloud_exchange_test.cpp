// Cloud signaling on the test clock: the Mac's listener with its waits and its intake, answering on the
// listening model or a concurrent session, the offering side's record, and the runner's deadline.
#include <cmath>

#include <glib.h>

#include "base/strings.h"
#include "platform/cloud/cloud_database.h"
#include "session/session_model.h"
#include "session/testing/cloud_test_support.h"
#include "session/testing/test_support.h"

namespace vexa::session {
namespace {

using namespace std::chrono_literals;
using settings::ConnectionRoute;
using testing::RecordingSignalStore;
using testing::SessionTest;
using Stage = ConnectionProgress::Stage;

std::vector<double> gaps(const std::vector<Duration>& times) {
    std::vector<double> out;
    for (std::size_t i = 1; i < times.size(); ++i)
        out.push_back(std::round(std::chrono::duration<double>(times[i] - times[i - 1]).count() * 1000) / 1000);
    return out;
}

class CloudTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        host = testing::identityOn(clock);
        viewerIdentity = testing::identityOn(clock);
        testing::pair(*host, *viewerIdentity);
    }

    SessionModel::Configuration cloudConfiguration(std::shared_ptr<pairing::PairingIdentity> identity) {
        auto c = configuration(std::move(identity));
        c.cloudStore = store;
        auto make = c.makeTransport;
        c.makeTransport = [this, make] {
            auto t = make();
            if (autoDescribe) static_cast<testing::ScriptedTransport&>(*t).autoDescription = "v=0\r\ns=page\r\n";
            return t;
        };
        return c;
    }
    // The Mac's own model, listening for the viewer and `extraPeers` more paired devices.
    std::shared_ptr<SessionModel> listeningMac(int extraPeers = 0, bool concurrent = false) {
        for (int i = 0; i < extraPeers; ++i) {
            auto other = testing::identityOn(clock);
            host->registerPeer(other->publicKeyText());
        }
        auto m = SessionModel::create(cloudConfiguration(host));
        testing::incomingState(*m).concurrentRegisteredReception = concurrent;
        m->cloudExchange().setAutomaticListening(true);
        m->cloudExchange().refreshListening();
        return m;
    }
    // A link model of the viewer to the Mac.
    std::shared_ptr<SessionModel> viewerLink() {
        auto c = cloudConfiguration(viewerIdentity);
        c.outgoingPeerFingerprint = host->fingerprint();
        auto m = SessionModel::create(c);
        testing::exchangeState(*m).useSTUN.set(false);
        return m;
    }
    std::string viewerPair() const { return viewerIdentity->fingerprint() + "-" + host->fingerprint(); }
    // A signed offer of the viewer, as its link writes it.
    CloudSignal viewerOffer(pairing::PairingIdentity& from) {
        auto c = cloudConfiguration(from.sessionCopy(false));
        c.outgoingPeerFingerprint = host->fingerprint();
        auto m = SessionModel::create(c);
        testing::exchangeState(*m).useSTUN.set(false);
        auto done = testing::start(SessionModel::prepareOffer(m, std::nullopt));
        EXPECT_TRUE(done->waitFor());
        EXPECT_EQ(m->phase.get(), Phase::awaitingAnswer);
        offeringModels.push_back(m);
        return CloudSignal{*testing::exchangeState(*m).offerID, testing::exchangeState(*m).outbound.get(),
                           clock->now() + 300s, std::nullopt};
    }
    void advance(Duration by) {
        clock->advance(by);
        MainLoop::drain();
    }

    std::shared_ptr<RecordingSignalStore> store = std::make_shared<RecordingSignalStore>(clock);
    std::shared_ptr<pairing::PairingIdentity> host, viewerIdentity;
    std::vector<std::shared_ptr<SessionModel>> offeringModels;
    bool autoDescribe = true;
};

// --- the listener's waits --------------------------------------------------------------------------------

TEST_F(CloudTest, TheListenersWaitsGrowByHalfTillTheirCapOfTwoAndAHalfSecondsAPeer) {
    struct Case {
        int peers;
        std::vector<double> waits;
    };
    const std::vector<Case> cases = {
        {1, {2, 3, 4.5, 6.75, 10, 10, 10}},
        {4, {2, 3, 4.5, 6.75, 10, 10}},
        {5, {2, 3, 4.5, 6.75, 10.125, 12.5, 12.5}},
        {12, {2, 3, 4.5, 6.75, 10.125, 15.188, 22.781, 30, 30}},
        {20, {2, 3, 4.5, 6.75, 10.125, 15.188, 22.781, 30, 30}},
    };
    for (const auto& c : cases) {
        host = testing::identityOn(clock);
        host->registerPeer(viewerIdentity->publicKeyText());
        store = std::make_shared<RecordingSignalStore>(clock);
        auto m = listeningMac(c.peers - 1);
        double total = 0;
        for (double w : c.waits) total += w;
        advance(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(total + 0.5)));
        auto times = store->readsOf(viewerIdentity->fingerprint() + "-" + host->fingerprint());
        EXPECT_EQ(gaps(times), c.waits) << c.peers << " peers";
        EXPECT_EQ(store->checks.size(), 1u) << "the account is checked once while nothing fails";
        EXPECT_EQ(store->reads.size(), times.size() * c.peers) << "every peer is read in every pass";
        m->cloudExchange().stopListening();
    }
}

TEST_F(CloudTest, AFailedPassWaitsForTheErrorAndDoublesTheInterval) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::vector<double> waits;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"network",
         std::make_exception_ptr(CloudSignalStoreError::network(60)),
         {2, 3, 60, 9},
         localized("cloud.reconnecting")},
        {"busy",
         std::make_exception_ptr(CloudSignalStoreError::busy(1)),
         {2, 3, 4.5, 9},
         localized("cloud.reconnecting")},
        {"service",
         std::make_exception_ptr(CloudSignalStoreError::service("down")),
         {2, 3, 30, 9},
         CloudSignalStoreError::service("down").errorDescription()},
        {"other", std::make_exception_ptr(std::runtime_error("odd")), {2, 3, 30, 9}, "odd"},
    };
    for (const auto& c : cases) {
        store = std::make_shared<RecordingSignalStore>(clock);
        store->readFailures[3] = c.failure;  // the pass at 5 s, when the interval is 4.5 s
        host = testing::identityOn(clock);
        host->registerPeer(viewerIdentity->publicKeyText());
        auto m = listeningMac();
        advance(5001ms);
        EXPECT_EQ(m->cloudExchange().status().get(), c.status) << c.name;
        EXPECT_EQ(m->cloudExchange().statusText(), c.status) << c.name;
        advance(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(c.waits[2] + c.waits[3])));
        EXPECT_EQ(gaps(store->readsOf(viewerPair())), c.waits) << c.name;
        EXPECT_EQ(store->checks.size(), 2u) << c.name << ": the account is checked again after an error";
        EXPECT_EQ(m->cloudExchange().status().get(), localized("connection.progress.waiting.for.request")) << c.name;
        m->cloudExchange().stopListening();
    }
}

TEST_F(CloudTest, AFixedPollIntervalIsEveryWaitOfTheListenerErrorsIncluded) {
    store->checkFailures = {std::make_exception_ptr(CloudSignalStoreError::service("down")), nullptr};
    store->readFailures[2] = std::make_exception_ptr(CloudSignalStoreError::network(60));
    auto c = cloudConfiguration(host);
    c.cloudPollInterval = 500ms;
    auto m = SessionModel::create(c);
    m->cloudExchange().setAutomaticListening(true);
    m->cloudExchange().refreshListening();
    advance(2600ms);
    // Check (fails), 0.5 s, check, pass, 0.5 s, pass (fails), 0.5 s, check, pass, 0.5 s, pass.
    EXPECT_EQ(store->checks.size(), 3u);
    EXPECT_EQ(gaps(store->readsOf(viewerPair())), (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
}

TEST_F(CloudTest, OnePeersFailedReadLeavesTheOtherPeersOfThePass) {
    store->readFailures[1] = std::make_exception_ptr(CloudSignalStoreError::network(1));
    auto m = listeningMac(2);
    ASSERT_EQ(store->reads.size(), 3u);
    EXPECT_EQ(m->cloudExchange().status().get(), localized("cloud.reconnecting"));
}

// A changed account seen by the listener itself (no account notice) is recorded anew by a fresh store.
TEST_F(CloudTest, AfterAChangedAccountTheListenerRecordsTheNewOneWithAFreshStore) {
    const auto folder = std::filesystem::path(g_get_user_runtime_dir()) / ("cloud-listener-" + Uuid::random().string());
    std::filesystem::create_directories(folder);
    platform::cloud::settings::backend.set(*preferences, "folder");
    platform::cloud::settings::folderPath.set(*preferences, folder.string());
    platform::cloud::settings::folderAccount.set(*preferences, "alice");
    auto c = configuration(host);
    auto m = SessionModel::create(c);
    m->cloudExchange().stopObservingAccountChangesForTesting();
    m->cloudExchange().setAutomaticListening(true);
    m->cloudExchange().refreshListening();
    const std::string waiting = localized("connection.progress.waiting.for.request");
    auto status = [&] { return m->cloudExchange().status().get().value_or(""); };
    EXPECT_TRUE(MainLoop::runUntil([&] { return clock->pendingTimers() > 0; }, 10s));
    EXPECT_EQ(status(), waiting);

    platform::cloud::settings::folderAccount.set(*preferences, "bob");
    const std::string changed = CloudSignalStoreError(CloudSignalStoreFailure::accountChanged).errorDescription();
    for (int i = 0; i < 20 && status() != changed; ++i) {
        clock->advance(2s);
        MainLoop::runUntil([&] { return status() == changed; }, 200ms);
    }
    ASSERT_EQ(status(), changed);
    clock->advance(31s);
    EXPECT_TRUE(MainLoop::runUntil([&] { return status() == waiting; }, 10s))
        << "the store that recorded the old account would refuse for good";
    m->cloudExchange().stopListening();
    std::filesystem::remove_all(folder);
}

// --- the listener's intake -----------------------------------------------------------------------------------

TEST_F(CloudTest, TheIntakeSkipsAnsweredAndSeenOffersAndClearsAnExpiredOneOnce) {
    struct Case {
        const char* name;
        std::function<void(CloudSignal&, SessionModel&)> arrange;
        bool markedSeen;
        std::size_t clears;
    };
    const std::vector<Case> cases = {
        {"answered", [](CloudSignal& s, SessionModel&) { s.answer = "GTS1.answer"; }, false, 0},
        {"seen before",
         [this](CloudSignal& s, SessionModel& m) { m.cloudExchange().markOfferSeenForTesting(viewerPair(), s.id); },
         true, 0},
        {"expired", [this](CloudSignal& s, SessionModel&) { s.expiresAt = clock->now(); }, true, 1},
    };
    for (const auto& c : cases) {
        store = std::make_shared<RecordingSignalStore>(clock);
        store->clearFails = true;  // the expired record stays, and is still cleared only once
        auto m = listeningMac();
        CloudSignal signal{Uuid::random(), "GTS1.offer", clock->now() + 300s, std::nullopt};
        c.arrange(signal, *m);
        store->records[viewerPair()] = signal;
        advance(20s);
        EXPECT_FALSE(m->cloudExchange().busy().get()) << c.name;
        EXPECT_TRUE(m->cloudExchange().listening().get()) << c.name;
        EXPECT_GE(store->readsOf(viewerPair()).size(), 4u) << c.name;
        EXPECT_EQ(m->cloudExchange().hasSeenOffersOf(viewerPair()), c.markedSeen) << c.name;
        EXPECT_EQ(store->cleared.size(), c.clears) << c.name;
        EXPECT_TRUE(store->answers.empty()) << c.name;
        m->cloudExchange().stopListening();
    }
}

TEST_F(CloudTest, ASeenOfferIsSkippedAlsoAfterTheListenerRestarted) {
    auto m = listeningMac(0, true);
    store->records[viewerPair()] = viewerOffer(*viewerIdentity);
    advance(2s);
    EXPECT_EQ(store->answers.size(), 1u);
    store->records[viewerPair()].answer.reset();  // as if the answer had been lost
    m->cloudExchange().stopListening();
    m->cloudExchange().refreshListening();
    advance(10s);
    EXPECT_EQ(store->answers.size(), 1u);
}

// --- answering -------------------------------------------------------------------------------------------------

TEST_F(CloudTest, ALinkAndAListeningMacConnectThroughTheirRecord) {
    auto mac = listeningMac();
    auto link = viewerLink();
    link->cloudExchange().connect(std::nullopt);
    EXPECT_TRUE(link->cloudExchange().busy().get());
    EXPECT_TRUE(testing::exchangeState(*link).isConnectingToPeer.get());
    EXPECT_EQ(link->cloudExchange().status().get(), localized("cloud.account.checking"));
    MainLoop::drain();
    EXPECT_EQ(link->phase.get(), Phase::awaitingAnswer);
    EXPECT_EQ(testing::exchangeState(*link).connectionProgress.get()->stage, Stage::waitingForAnswer);
    EXPECT_EQ(link->cloudExchange().status().get(), localized("connection.progress.waiting.for.mac"));
    ASSERT_TRUE(store->records.contains(viewerPair()));
    EXPECT_TRUE(testing::logged(mark, "icloud.offer.sent session=" + testing::exchangeState(*link).offerID->string()));

    advance(2s);  // the Mac's second pass finds the offer
    EXPECT_FALSE(mac->cloudExchange().listening().get()) << "a model never answers two offers at once";
    EXPECT_EQ(mac->phase.get(), Phase::connecting);
    EXPECT_EQ(mac->cloudExchange().status().get(), localized("connection.progress.establishing"));
    EXPECT_EQ(mac->cloudExchange().incomingAccount(), IncomingCloudAccount::bound);
    EXPECT_FALSE(testing::exchangeState(*mac).isConnectingToPeer.get());
    ASSERT_TRUE(store->records[viewerPair()].answer);
    EXPECT_TRUE(testing::logged(mark, "icloud.answer.sent session=" + testing::exchangeState(*link).offerID->string()));

    advance(1500ms);  // the link's next poll
    EXPECT_EQ(link->phase.get(), Phase::connecting);
    EXPECT_EQ(transportOf(*link).accepted.size(), 1u);

    transportOf(*mac).emit(testing::connected("host"));
    transportOf(*link).emit(testing::connected("host"));
    MainLoop::drain();
    EXPECT_FALSE(mac->cloudExchange().busy().get());
    EXPECT_FALSE(link->cloudExchange().busy().get());
    EXPECT_FALSE(store->records.contains(viewerPair())) << "the connected viewer removes the record";
    EXPECT_EQ(mac->authenticatedTerminalPeer(), viewerIdentity->fingerprint());
}

TEST_F(CloudTest, SwitchingCloudOffEndsTheExchangeOnBothSidesAndTheNextOfferIsAnswered) {
    autoDescribe = false;
    auto mac = listeningMac();
    auto link = viewerLink();
    transportOf(*link).autoDescription = "v=0\r\ns=offer\r\n";
    link->cloudExchange().connect(std::nullopt);
    MainLoop::drain();
    advance(2s);
    ASSERT_EQ(mac->phase.get(), Phase::preparingAnswer) << "the Mac is answering";
    ASSERT_EQ(link->phase.get(), Phase::awaitingAnswer);

    preferences->set("connection.iCloud", false);
    mac->applyRouteSettings();
    link->applyRouteSettings();
    MainLoop::drain();
    for (const auto& m : {mac, link}) {
        EXPECT_EQ(m->phase.get(), Phase::idle);
        EXPECT_FALSE(m->cloudExchange().busy().get());
        EXPECT_FALSE(m->cloudExchange().record());
    }
    EXPECT_FALSE(mac->cloudExchange().listening().get());
    EXPECT_FALSE(store->records.contains(viewerPair())) << "the record is removed";

    preferences->remove("connection.iCloud");
    mac->applyRouteSettings();
    EXPECT_TRUE(mac->cloudExchange().listening().get());
    transportOf(*mac).autoDescription = "v=0\r\ns=answer\r\n";
    link->cloudExchange().connect(std::nullopt);
    MainLoop::drain();
    advance(2s);
    EXPECT_EQ(mac->phase.get(), Phase::connecting) << "the next offer is answered";
    advance(1500ms);
    EXPECT_EQ(link->phase.get(), Phase::connecting);
}

TEST_F(CloudTest, TheAnswerWriteBindsTheExchangeToARecordedAccountAndConfirmsTheDeviceOnlyWhenItIsVerified) {
    struct Case {
        const char* name;
        std::optional<std::string> account;
        bool verificationFails;
        IncomingCloudAccount binding;
        bool confirmed;
    };
    const std::vector<Case> cases = {
        {"no account recorded", std::nullopt, false, IncomingCloudAccount::unrelated, false},
        {"account confirmed", "tester", false, IncomingCloudAccount::bound, true},
        {"re-check failed", "tester", true, IncomingCloudAccount::bound, false},
    };
    for (const auto& c : cases) {
        store = std::make_shared<RecordingSignalStore>(clock);
        store->account = c.account;
        store->verificationFails = c.verificationFails;
        auto mac = listeningMac(0, true);
        store->records[viewerPair()] = viewerOffer(*viewerIdentity);
        advance(2s);
        auto session = mac->incomingRegisteredSession(viewerIdentity->fingerprint());
        ASSERT_TRUE(session) << c.name;
        EXPECT_EQ(session->cloudExchange().incomingAccount(), c.binding) << c.name;
        EXPECT_EQ(store->verifications, c.account ? 1 : 0) << c.name;
        EXPECT_EQ(mac->terminalAccess.confirmedOwnTerminalDevices.contains(viewerIdentity->fingerprint()), c.confirmed)
            << c.name;
        ASSERT_TRUE(store->records[viewerPair()].answer) << c.name << ": the answer is written in every case";
        transportOf(*session).emit(testing::connected("host"));
        MainLoop::drain();
        EXPECT_TRUE(session->authenticatedTerminalPeer().has_value())
            << c.name << ": the signed offer authenticated the peer, whatever the account check said";
        // A bound exchange is revoked by an account change; one never bound to an account is not.
        mac->cloudExchange().handleAccountChange();
        const bool bound = c.binding == IncomingCloudAccount::bound;
        EXPECT_EQ(session->cloudExchange().incomingAccount(), bound ? IncomingCloudAccount::revoked : c.binding)
            << c.name;
        EXPECT_EQ(session->authenticatedTerminalPeer().has_value(), !bound) << c.name;
        mac->cloudExchange().stopListening();
    }
}

TEST_F(CloudTest, TheConcurrentPathWritesItsRejections) {
    auto newer = testing::identityOn(clock, {2});
    host->registerPeer(newer->publicKeyText());
    newer->registerPeer(host->publicKeyText());
    struct Case {
        const char* name;
        std::function<CloudSignal(SessionModel&)> arrange;
        std::string pairOf;
        std::string log;
        bool written;
    };
    auto newerPair = newer->fingerprint() + "-" + host->fingerprint();
    const std::vector<Case> cases = {
        {"already connected",
         [this](SessionModel& mac) {
             auto copy = host->sessionCopy(true);
             auto made = mac.makeIncomingRegisteredSession(viewerIdentity->fingerprint(), copy, std::nullopt, true);
             made.session->setPhase(Phase::connected);
             return viewerOffer(*viewerIdentity);
         },
         viewerPair(), "icloud.offer.rejection-sent session=", true},
        {"no common version", [&](SessionModel&) { return viewerOffer(*newer); }, newerPair,
         "icloud.offer.rejection-sent session=", true},
        {"not a signed offer",
         [this](SessionModel&) {
             return CloudSignal{Uuid::random(), "GTS1.bm90IGFuIG9mZmVy", clock->now() + 300s, std::nullopt};
         },
         viewerPair(), "icloud.offer.verification-or-rejection-failed", false},
    };
    for (const auto& c : cases) {
        store = std::make_shared<RecordingSignalStore>(clock);
        auto mac = listeningMac(0, true);
        const auto logStart = testing::logMark();
        auto signal = c.arrange(*mac);
        store->records[c.pairOf] = signal;
        advance(2s);
        EXPECT_EQ(store->records[c.pairOf].answer.has_value(), c.written) << c.name;
        const std::string line = c.log + (c.written ? signal.id.string() : "");
        EXPECT_TRUE(testing::logged(logStart, line)) << c.name;
        EXPECT_TRUE(mac->cloudExchange().hasSeenOffersOf(c.pairOf)) << c.name;
        for (const auto& session : testing::incomingState(*mac).incomingRegisteredSessions.get())
            EXPECT_FALSE(session->cloudExchange().busy().get()) << c.name << ": a refused offer starts no exchange";
        mac->cloudExchange().stopListening();
    }
    // The peer without a common version is shown to the user.
    store = std::make_shared<RecordingSignalStore>(clock);
    auto mac = listeningMac(0, true);
    store->records[newerPair] = viewerOffer(*newer);
    advance(2s);
    ASSERT_TRUE(testing::exchangeState(*mac).incomingProtocolIssue.get());
    EXPECT_EQ(testing::exchangeState(*mac).incomingProtocolIssue.get()->peer, newer->fingerprint());
}

TEST_F(CloudTest, AVersionRejectionOnTheListeningModelIsLeftInTheRecordAndListeningResumes) {
    auto newer = testing::identityOn(clock, {2});
    host->registerPeer(newer->publicKeyText());
    newer->registerPeer(host->publicKeyText());
    auto mac = listeningMac();
    const auto pair = newer->fingerprint() + "-" + host->fingerprint();
    store->records[pair] = viewerOffer(*newer);
    advance(2s);
    ASSERT_TRUE(store->records[pair].answer);
    EXPECT_TRUE(store->cleared.empty()) << "the offering device reads the rejection from the record";
    EXPECT_EQ(mac->phase.get(), Phase::ended);
    EXPECT_FALSE(mac->cloudExchange().busy().get());
    EXPECT_FALSE(mac->cloudExchange().record());
    EXPECT_TRUE(mac->cloudExchange().listening().get());
    ASSERT_TRUE(testing::exchangeState(*mac).incomingProtocolIssue.get());
    EXPECT_EQ(testing::exchangeState(*mac).incomingProtocolIssue.get()->peer, newer->fingerprint());
}

// --- answering a registered offer --------------------------------------------------------------------------

TEST_F(CloudTest, ARegisteredOfferIsAnsweredOnlyByAnIdleMacThatCanVerifyIt) {
    auto newer = testing::identityOn(clock, {2});
    host->registerPeer(newer->publicKeyText());
    newer->registerPeer(host->publicKeyText());
    struct Case {
        const char* name;
        std::function<std::string(SessionModel&)> arrange;
        bool rejection;
        Phase phase;
        std::optional<std::string> error;
        bool described;
    };
    const std::vector<Case> cases = {
        {"framed by line breaks", [this](SessionModel&) { return "\r\n" + viewerOffer(*viewerIdentity).offer + "\n"; },
         false, Phase::connecting, std::nullopt, true},
        {"no common version", [&](SessionModel&) { return viewerOffer(*newer).offer; }, true, Phase::ended,
         std::string("x"), false},
        {"invalid STUN address",
         [this](SessionModel& m) {
             testing::exchangeState(m).stunAddress.set("stun: bad");
             return viewerOffer(*viewerIdentity).offer;
         },
         false, Phase::idle, localized("transport.address.lookup.invalid"), false},
        {"a STUN address with a no-break space inside",
         [this](SessionModel& m) {
             testing::exchangeState(m).stunAddress.set("stun:stun.example.org\u00A0:3478");
             return viewerOffer(*viewerIdentity).offer;
         },
         false, Phase::idle, localized("transport.address.lookup.invalid"), false},
        {"a STUN address between an ideographic space and a line separator",
         [this](SessionModel& m) {
             testing::exchangeState(m).stunAddress.set("\u3000stun:stun.example.org:3478\u2028");
             return viewerOffer(*viewerIdentity).offer;
         },
         false, Phase::connecting, std::nullopt, true},
        {"busy model",
         [this](SessionModel& m) {
             m.setPhase(Phase::connected);
             return viewerOffer(*viewerIdentity).offer;
         },
         false, Phase::connected, std::nullopt, false},
        {"forged offer", [](SessionModel&) { return std::string("GTS1.bm90IGFuIG9mZmVy"); }, false, Phase::idle,
         std::string("x"), false},
    };
    for (const auto& c : cases) {
        auto m = SessionModel::create(cloudConfiguration(host));
        // The cases' STUN setting is on, with a server set unless a case changes it.
        testing::exchangeState(*m).useSTUN.set(true);
        testing::exchangeState(*m).stunAddress.set("stun:stun.example.org:3478");
        const std::string offer = c.arrange(*m);
        auto done = testing::start(SessionModel::acceptRegisteredOffer(m, offer, std::nullopt, std::nullopt));
        ASSERT_TRUE(done->waitFor()) << c.name;
        ASSERT_TRUE(done->value) << c.name;
        EXPECT_EQ(done->value->has_value(), c.rejection) << c.name;
        EXPECT_EQ(m->phase.get(), c.phase) << c.name;
        EXPECT_EQ(testing::exchangeState(*m).error.get().has_value(), c.error.has_value()) << c.name;
        if (c.error && *c.error != "x") {
            EXPECT_EQ(testing::exchangeState(*m).error.get(), c.error) << c.name;
        }
        EXPECT_EQ(!transportOf(*m).descriptions.empty(), c.described) << c.name;
        if (c.rejection) {
            EXPECT_EQ(testing::exchangeState(*m).outbound.get(), (*done->value)->token) << c.name;
            ASSERT_TRUE(testing::exchangeState(*m).incomingProtocolIssue.get()) << c.name;
            EXPECT_EQ(testing::exchangeState(*m).incomingProtocolIssue.get()->peer, newer->fingerprint()) << c.name;
        }
    }
}

// --- the offering side ------------------------------------------------------------------------------------------

TEST_F(CloudTest, TheLinkTakesAnAnswerAtTheThirdPollAfterTwoWaits) {
    auto link = viewerLink();
    link->cloudExchange().connect(std::nullopt);
    MainLoop::drain();
    ASSERT_EQ(link->phase.get(), Phase::awaitingAnswer);
    const auto id = *testing::exchangeState(*link).offerID;
    advance(1500ms);
    auto copy = host->sessionCopy(true);
    const auto verified = copy->verifyOffer(store->records[viewerPair()].offer);
    store->records[viewerPair()].answer = copy->signAnswer("v=0\r\ns=answer\r\n", verified.id);
    EXPECT_EQ(link->phase.get(), Phase::awaitingAnswer);
    advance(1500ms);
    EXPECT_EQ(link->phase.get(), Phase::connecting);
    EXPECT_EQ(gaps(store->readsOf(viewerPair())), (std::vector<double>{1.5, 1.5}));
    EXPECT_TRUE(testing::logged(mark, "icloud.answer.received session=" + id.string()));
    EXPECT_EQ(link->cloudExchange().status().get(), localized("connection.mac.connecting"));
}

TEST_F(CloudTest, AReplacedOrRemovedRecordEndsTheWaitAtOnce) {
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"replaced", [this] { store->records[viewerPair()].id = Uuid::random(); }},
        {"removed", [this] { store->records.erase(viewerPair()); }},
    };
    for (const auto& [name, change] : cases) {
        auto link = viewerLink();
        link->cloudExchange().connect(std::nullopt);
        MainLoop::drain();
        ASSERT_EQ(link->phase.get(), Phase::awaitingAnswer) << name;
        change();
        advance(1500ms);
        EXPECT_EQ(link->phase.get(), Phase::ended) << name;
        EXPECT_EQ(testing::exchangeState(*link).error.get(), localized("cloud.offer.replaced")) << name;
        EXPECT_FALSE(link->cloudExchange().busy().get()) << name;
        EXPECT_EQ(transportOf(*link).closes, 1) << name;
        store->records.clear();
    }
}

TEST_F(CloudTest, ACancelDuringTheOfferWriteRemovesTheRecordInTheBackground) {
    store->holdWrites = true;
    auto link = viewerLink();
    link->cloudExchange().connect(std::nullopt);
    MainLoop::drain();
    ASSERT_EQ(store->heldWrites.size(), 1u);
    ASSERT_TRUE(store->records.contains(viewerPair()));
    EXPECT_TRUE(link->cancelExchange());
    MainLoop::drain();
    EXPECT_FALSE(store->records.contains(viewerPair()));
    EXPECT_FALSE(link->cloudExchange().busy().get());
    EXPECT_TRUE(testing::exchangeState(*link).error.get() == std::nullopt) << "a cancel shows nothing";
}

TEST_F(CloudTest, ALinkStartsTheCloudRouteOnlyWhenItMay) {
    struct Case {
        const char* name;
        std::function<void(SessionModel&)> arrange;
    };
    const std::vector<Case> cases = {
        {"route off", [this](SessionModel&) { preferences->set("connection.iCloud", false); }},
        {"busy", [](SessionModel& m) { m.pushExchange().setBusy(true); }},
        {"no identity", [](SessionModel& m) { m.ownFingerprint.set(""); }},
        {"no peer", [](SessionModel& m) { testing::exchangeState(m).peerFingerprint.set(std::nullopt); }},
    };
    for (const auto& c : cases) {
        preferences->remove("connection.iCloud");
        auto link = viewerLink();
        c.arrange(*link);
        link->cloudExchange().connect(std::nullopt);
        MainLoop::drain();
        EXPECT_FALSE(link->cloudExchange().busy().get()) << c.name;
        EXPECT_FALSE(testing::exchangeState(*link).connectionProgress.get()) << c.name;
        EXPECT_TRUE(store->offers.empty()) << c.name;
    }
    preferences->remove("connection.iCloud");
    auto link = viewerLink();
    link->cloudExchange().connect(LocalDirectRoute::sameNetwork);
    EXPECT_EQ(
        testing::exchangeState(*link).connectionProgress.get(),
        (ConnectionProgress{OutgoingSignalingMethod::cloud(), false, LocalDirectRoute::sameNetwork, Stage::preparing}));
}

TEST_F(CloudTest, ALinkModelCarriesFeaturesOfItsOwn) {
    auto own = SessionModel::create(cloudConfiguration(viewerIdentity));
    auto link = own->makeOutgoingSession(host->fingerprint());
    ASSERT_TRUE(link);
    ASSERT_EQ(link->features().size(), own->features().size());
    for (std::size_t i = 0; i < own->features().size(); ++i)
        EXPECT_NE(link->features()[i], own->features()[i]) << "feature " << i;
    ASSERT_TRUE(link->featureFor("file"));
    EXPECT_NE(link->featureFor("file"), link->featureFor("browser"));
}

TEST_F(CloudTest, LinkModelsAreMadeOnlyByTheOwnModelForPairedPeers) {
    auto own = SessionModel::create(cloudConfiguration(viewerIdentity));
    auto link = own->makeOutgoingSession(host->fingerprint());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->outgoingPeerFingerprint, host->fingerprint());
    EXPECT_EQ(testing::exchangeState(*link).peerFingerprint.get(), host->fingerprint());
    EXPECT_EQ(link->pushExchange().progress(), own->pushExchange().progress()) << "one push attempt log";
    EXPECT_EQ(link->deviceListOwner.lock(), own);
    EXPECT_NE(link->identity, own->identity) << "each link prepares its own offer";
    EXPECT_EQ(link->terminalProfiles(), own->terminalProfiles()) << "its terminals look as the own model's";
    EXPECT_FALSE(link->makeOutgoingSession(host->fingerprint())) << "a link makes no links";
    EXPECT_FALSE(own->makeOutgoingSession(testing::identityOn(clock)->fingerprint())) << "an unpaired peer";
}

// --- the runner ---------------------------------------------------------------------------------------------------

TEST_F(CloudTest, TheRunnersDeadlineIsAtMostFiveMinutesAway) {
    struct Case {
        const char* name;
        Duration ahead;
        Duration expiresAfter;
    };
    const std::vector<Case> cases = {
        {"an hour ahead", 1h, 300s},
        {"ten seconds ahead", 10s, 10s},
        {"in the past", -5s, 0s},
    };
    for (const auto& c : cases) {
        auto m = SessionModel::create(cloudConfiguration(host));
        m->cloudExchange().answer(clock->now() + c.ahead, false, []() -> Task<void> {
            auto never = [](Resolver<void>) {};
            co_await suspendWith<void>(std::move(never));
        });
        EXPECT_EQ(m->cloudExchange().status().get(), localized("connection.response.preparing")) << c.name;
        if (c.expiresAfter > 0s) {
            advance(c.expiresAfter - 1ms);
            EXPECT_TRUE(m->cloudExchange().busy().get()) << c.name;
        }
        advance(2ms);
        EXPECT_FALSE(m->cloudExchange().busy().get()) << c.name;
        EXPECT_EQ(testing::exchangeState(*m).error.get(), localized("cloud.exchange.timeout")) << c.name;
        EXPECT_EQ(m->phase.get(), Phase::ended) << c.name;
        EXPECT_EQ(transportOf(*m).closes, 0) << c.name << ": an idle model has no connection to close";
    }
}

TEST_F(CloudTest, AFailureAfterTheExchangeEndedChangesNothing) {
    auto m = SessionModel::create(cloudConfiguration(host));
    auto done = testing::start(CloudExchange::fail(m, "late"));
    EXPECT_TRUE(done->waitFor());
    EXPECT_EQ(m->phase.get(), Phase::idle);
    EXPECT_FALSE(testing::exchangeState(*m).error.get());
}

TEST_F(CloudTest, EndingWithoutClearingKeepsTheRecordButForgetsIt) {
    auto m = SessionModel::create(cloudConfiguration(host));
    const CloudSignal signal{Uuid::random(), "GTS1.offer", clock->now() + 300s, std::nullopt};
    store->records["a-b"] = signal;
    for (bool clear : {false, true}) {
        m->cloudExchange().setRecordForTesting(SessionModel::CloudRecord{store, "a-b", signal.id});
        m->cloudExchange().end(clear);
        MainLoop::drain();
        EXPECT_FALSE(m->cloudExchange().record());
        EXPECT_EQ(store->records.contains("a-b"), !clear);
    }
}

TEST_F(CloudTest, AWorkFailureEndsAConnectingModelAndClosesItsTransport) {
    auto m = SessionModel::create(cloudConfiguration(host));
    m->setPhase(Phase::connecting);
    m->cloudExchange().answer(clock->now() + 300s, true, []() -> Task<void> {
        throw CloudFailure(std::string("went wrong"));
        co_return;
    });
    EXPECT_TRUE(testing::exchangeState(*m).isConnectingToPeer.get());
    MainLoop::drain();
    EXPECT_EQ(testing::exchangeState(*m).error.get(), "went wrong");
    EXPECT_EQ(m->phase.get(), Phase::ended);
    EXPECT_EQ(transportOf(*m).closes, 1);
    EXPECT_FALSE(m->cloudExchange().busy().get());
}

}  // namespace
}  // namespace vexa::session
