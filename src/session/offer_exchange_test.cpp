// The offering side: preparing the signed offer, its expiry, and taking the peer's answer.
#include "base/strings.h"
#include "session/session_model.h"
#include "session/testing/test_support.h"

namespace vexa::session {
namespace {

using namespace std::chrono_literals;
using settings::ConnectionRoute;
using testing::SessionTest;
using Stage = ConnectionProgress::Stage;
using Failure = signaling::PushProgressStage::Failure;
using Plain = signaling::PushProgressStage::Plain;

// Plays both ends of an exchange on one test clock: the session under test uses identity, and host
// is the paired device that answers. A test usually goes through viewer, prepare, answerTo and
// take in that order, because each step needs what the one before it produced.
class OfferTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        identity = testing::identityOn(clock);
        host = testing::identityOn(clock);
        testing::pair(*identity, *host);
    }
    // The peer is fixed by fingerprint, so accepting an answer doesn't replace it. STUN is off to
    // keep the address check out of tests that aren't about it, and a progress value is set up
    // front because several tests read its stage.
    std::shared_ptr<SessionModel> viewer(Role role = Role::mac) {
        auto c = configuration(identity, role);
        c.outgoingPeerFingerprint = host->fingerprint();
        auto m = SessionModel::create(c);
        testing::exchangeState(*m).useSTUN.set(false);
        testing::exchangeState(*m).connectionProgress.set(
            ConnectionProgress{OutgoingSignalingMethod::push(), false, std::nullopt, Stage::preparing});
        return m;
    }
    // Runs the preparation with the page's offer; returns the signed offer (empty when none was made).
    std::string prepare(const std::shared_ptr<SessionModel>& m,
                        std::optional<HotspotICEAddresses> addresses = std::nullopt) {
        auto done = testing::start(SessionModel::prepareOffer(m, std::move(addresses)));
        auto& t = transportOf(*m);
        // Supplies the description only if the preparation is really waiting for one; an offer
        // refused early has finished already and asked for none.
        if (!done->done && !t.descriptions.empty()) t.describe("v=0\r\ns=offer\r\n");
        EXPECT_TRUE(done->waitFor());
        return testing::exchangeState(*m).outbound.get();
    }
    // The host's signed answer (or refusal) to an offer.
    std::string answerTo(const std::string& offer,
                         std::optional<pairing::ConnectionRejectionReason> refusal = std::nullopt) {
        // A fresh copy of the host's identity verifies the offer first, because the answer has to
        // carry the id found in it. A refusal is signed with the offer's deadline too.
        auto copy = host->sessionCopy(true);
        const auto verified = copy->verifyOffer(offer);
        if (refusal) return copy->signRejection(verified.id, verified.deadline, *refusal);
        return copy->signAnswer("v=0\r\ns=answer\r\n", verified.id);
    }
    bool take(const std::shared_ptr<SessionModel>& m, const std::string& answer, ConnectionRoute route) {
        auto taken = testing::start(SessionModel::handlePushAnswerNotification(m, answer, route));
        EXPECT_TRUE(taken->waitFor());
        // A call that finished without a value counts as not taken.
        return taken->value.value_or(false);
    }
    std::shared_ptr<pairing::PairingIdentity> identity, host;
};

// Follows one offer from the session's own state through the stored pending offer to what the host
// reads out of the signed text; the same id has to appear in all of them.
TEST_F(OfferTest, TheOfferIsSignedForThePeerAndAwaitsItsAnswer) {
    auto m = viewer();
    const std::string offer = prepare(m);
    EXPECT_EQ(m->phase.get(), Phase::awaitingAnswer);
    EXPECT_TRUE(testing::exchangeState(*m).isConnectingToPeer.get());
    EXPECT_EQ(testing::exchangeState(*m).connectionProgress.get()->stage, Stage::gathering);
    ASSERT_TRUE(testing::exchangeState(*m).offerID);
    EXPECT_TRUE(transportOf(*m).loggedEvent("connection.signal.offer-prepared session=" +
                                            testing::exchangeState(*m).offerID->string()));
    ASSERT_TRUE(identity->pending());
    EXPECT_EQ(identity->pending()->id, *testing::exchangeState(*m).offerID);
    // The test clock stands still during the preparation, so the deadline can be compared exactly
    // with now plus 300 seconds.
    EXPECT_EQ(identity->pending()->deadline, clock->now() + 300s);
    EXPECT_EQ(testing::exchangeState(*m).manualOfferDeadline.get(), clock->now() + 300s);
    EXPECT_FALSE(testing::exchangeState(*m).manualOfferExpiry)
        << "a Mac on a direct or cloud route has its own time limits";

    const auto verified = host->sessionCopy(true)->verifyOffer(offer);
    EXPECT_EQ(verified.id, *testing::exchangeState(*m).offerID);
    EXPECT_FALSE(verified.replacing) << "no replaced session, no replaces line";
    // The protocol lines added before signing are gone again after verification, so the host gets
    // the page's description unchanged.
    EXPECT_EQ(verified.sdp, "v=0\r\ns=offer\r\n");
}

// The id has to be set before the preparation, which reads it when it builds the signed
// description.
TEST_F(OfferTest, AReplacedConnectionIsNamedInTheOffer) {
    auto m = viewer();
    const Uuid replaced = Uuid::random();
    testing::exchangeState(*m).replacingConnectionID = replaced;
    const auto verified = host->sessionCopy(true)->verifyOffer(prepare(m));
    EXPECT_EQ(verified.replacing, replaced);
}

TEST_F(OfferTest, TheSTUNAddressIsCheckedBeforeAnythingStarts) {
    struct Case {
        std::string address;
        std::optional<std::string> used;  // none: refused
    };
    // The refused addresses have an empty host, white space inside or a scheme in capitals. White
    // space around an address is only trimmed, and the trimmed form is what the transport must be
    // given.
    const Case cases[] = {
        {"stun:", std::nullopt},
        {"stun:host name:3478", std::nullopt},
        {"STUN:stun.example.org", std::nullopt},
        {" stun:stun.example.org:3478\n", "stun:stun.example.org:3478"},
        // White space and line breaks beyond ASCII: U+3000 and U+2028 around it, U+00A0 and U+2029 inside.
        {"\u3000stun:stun.example.org:3478\u2028", "stun:stun.example.org:3478"},
        {"stun:host\u00A0name:3478", std::nullopt},
        {"stun:stun.example.org\u2029:3478", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = viewer();
        testing::exchangeState(*m).useSTUN.set(true);
        testing::exchangeState(*m).stunAddress.set(c.address);
        auto done = testing::start(SessionModel::prepareOffer(m, std::nullopt));
        auto& t = transportOf(*m);
        if (!c.used) {
            ASSERT_TRUE(done->waitFor());
            // The check comes before the first phase change, so the session is still idle and the
            // page was never asked for a description.
            EXPECT_EQ(m->phase.get(), Phase::idle) << c.address;
            EXPECT_EQ(testing::exchangeState(*m).error.get(), localized("transport.address.lookup.invalid"));
            EXPECT_TRUE(t.descriptions.empty());
            EXPECT_TRUE(t.loggedEvent("connection.action.failed phase=idle"));
        } else {
            // The preparation is left waiting here: the address has been handed over as soon as
            // the description is asked for, so no answer from the page is needed.
            ASSERT_EQ(t.descriptions.size(), 1u);
            EXPECT_EQ(t.descriptions[0].stunURL, c.used);
        }
    }
    // STUN off: no address; direct route: the setting is ignored even when invalid.
    auto off = viewer();
    testing::start(SessionModel::prepareOffer(off, std::nullopt));
    EXPECT_FALSE(transportOf(*off).descriptions.at(0).stunURL);
    auto direct = viewer();
    testing::exchangeState(*direct).useSTUN.set(true);
    testing::exchangeState(*direct).stunAddress.set("nonsense");
    // Giving addresses makes this a direct connection, so the unusable STUN text set above is
    // neither checked nor passed on.
    testing::start(SessionModel::prepareOffer(direct, HotspotICEAddresses{"10.0.0.1", "10.0.0.2"}));
    ASSERT_EQ(transportOf(*direct).descriptions.size(), 1u);
    EXPECT_FALSE(transportOf(*direct).descriptions[0].stunURL);
}

// The order is the point: the preparation is already waiting for the page when the registry is
// emptied, so the missing peer can only be found once the description arrives.
TEST_F(OfferTest, APeerUnpairedMeanwhileEndsTheExchangeAfterTheOffer) {
    auto m = viewer();
    auto done = testing::start(SessionModel::prepareOffer(m, std::nullopt));
    identity->updateRegistry([](pairing::Registry& r) {
        r.registrations.clear();
        r.selection.reset();
    });
    transportOf(*m).describe("v=0\r\n");
    ASSERT_TRUE(done->waitFor());
    // By then the phase was preparingOffer and not idle, so the failure also closes the transport,
    // once, and no signed text is published.
    EXPECT_EQ(m->phase.get(), Phase::ended);
    EXPECT_EQ(testing::exchangeState(*m).error.get(), localized("pairing.peer.required"));
    EXPECT_EQ(transportOf(*m).closes, 1);
    EXPECT_EQ(testing::exchangeState(*m).outbound.get(), "");
}

// The transport's exception crosses the wait and its own text becomes the session's error.
TEST_F(OfferTest, APageFailureEndsTheExchange) {
    auto m = viewer();
    auto done = testing::start(SessionModel::prepareOffer(m, std::nullopt));
    transportOf(*m).failDescription(std::make_exception_ptr(transport::TransportError("The page failed.")));
    ASSERT_TRUE(done->waitFor());
    EXPECT_EQ(m->phase.get(), Phase::ended);
    EXPECT_EQ(testing::exchangeState(*m).error.get(), "The page failed.");
}

// The offer is made and awaited as usual, but without a deadline there is nothing to show and no
// expiry to start.
TEST_F(OfferTest, ACloudExchangeShowsNoDeadline) {
    auto m = viewer();
    m->cloudExchange().setBusyForTesting(true);
    prepare(m);
    EXPECT_EQ(m->phase.get(), Phase::awaitingAnswer);
    EXPECT_FALSE(testing::exchangeState(*m).manualOfferDeadline.get());
    EXPECT_FALSE(testing::exchangeState(*m).manualOfferExpiry);
}

// The two cases are the two ways to get an expiry: a Mac whose offer goes by push, and a phone on
// whatever route. They end alike but show different texts.
TEST_F(OfferTest, AnUnansweredOfferExpiresAtItsDeadline) {
    struct Case {
        Role role;
        std::optional<ConnectionRoute> route;
        std::string text;
    };
    for (const auto& c : {Case{Role::mac, ConnectionRoute::apns, localized("connection.mac.response.timeout")},
                          Case{Role::phone, std::nullopt, localized("exchange.offer.expired")}}) {
        auto m = viewer(c.role);
        testing::exchangeState(*m).registeredConnectionRoute = c.route;
        // An attempt is begun for the phone as well, so that the last assertion can show its stage
        // was not marked as timed out.
        testing::pushState(*m).activePushProgressID =
            m->pushExchange().progress()->beginAttempt(signaling::PushDirection::outgoing, clock->now());
        prepare(m);
        ASSERT_TRUE(testing::exchangeState(*m).manualOfferExpiry);
        // Cleared after the preparation, so the trace compared below holds only what the expiry
        // itself did.
        trace.clear();
        // One second short of the 300 the offer must still be waiting; the next second reaches the
        // deadline exactly, and that is enough to expire it.
        clock->advance(299s);
        EXPECT_EQ(m->phase.get(), Phase::awaitingAnswer);
        clock->advance(1s);
        MainLoop::drain();
        EXPECT_EQ(m->phase.get(), Phase::ended);
        EXPECT_EQ(testing::exchangeState(*m).error.get(), c.text);
        EXPECT_FALSE(testing::exchangeState(*m).manualOfferDeadline.get());
        EXPECT_EQ(trace, (std::vector<std::string>{"transport.close", "transport.closed"}));
        const bool push = c.route == ConnectionRoute::apns;
        EXPECT_EQ(m->pushExchange().status().get(), push ? std::optional(c.text) : std::nullopt);
        EXPECT_EQ(m->pushExchange().progress()->attempts().back().stage ==
                      signaling::PushProgressStage::failed(Failure::answerTimeout),
                  push);
    }
    // Counted over both rounds: the Mac's push offer logs the line once and the phone's offer not
    // at all.
    EXPECT_EQ(testing::loggedCount(mark, "push.answer.wait-expired"), 1);
}

// The first offer is made at second 0 and would expire at 300. It is cancelled at 100 and a second
// one is made, which expires at 400. Advancing 200 reaches the first deadline, where nothing may
// happen; another 100 reaches the second, which ends the exchange.
TEST_F(OfferTest, AnOlderOffersExpiryLeavesANewerOfferAlone) {
    auto m = viewer(Role::phone);
    prepare(m);
    clock->advance(100s);
    m->cancelExchange();
    // The cancel alone isn't enough here: the session has to be back at idle before prepareOffer
    // will make another offer.
    ASSERT_TRUE(testing::start(SessionModel::disconnect(m))->waitFor());
    prepare(m);
    const auto second = testing::exchangeState(*m).manualOfferDeadline.get();
    clock->advance(200s);  // the first deadline
    EXPECT_EQ(m->phase.get(), Phase::awaitingAnswer);
    EXPECT_EQ(testing::exchangeState(*m).manualOfferDeadline.get(), second);
    clock->advance(100s);
    MainLoop::drain();
    EXPECT_EQ(m->phase.get(), Phase::ended);
}

TEST_F(OfferTest, AVerifiedAnswerConnects) {
    auto m = viewer();
    const std::string offer = prepare(m);
    testing::exchangeState(*m).inbound.set("pasted");
    // The white space around the answer has to be trimmed before verification, or the copied text
    // would not be accepted.
    EXPECT_TRUE(take(m, "\n  " + answerTo(offer) + "\r\n", ConnectionRoute::icloud)) << "copied with line breaks";
    EXPECT_EQ(m->phase.get(), Phase::connecting);
    auto& t = transportOf(*m);
    ASSERT_EQ(t.accepted.size(), 1u);
    EXPECT_EQ(t.accepted[0], "v=0\r\ns=answer\r\n");
    EXPECT_EQ(testing::exchangeState(*m).connectionProgress.get()->stage, Stage::connecting);
    // The pasted text is cleared only after the transport has accepted the answer, so this also
    // shows that the acceptance ran to its end.
    EXPECT_EQ(testing::exchangeState(*m).inbound.get(), "");
    EXPECT_EQ(testing::exchangeState(*m).signalingKeys->peer.fingerprint, host->fingerprint());
    EXPECT_FALSE(testing::exchangeState(*m).manualOfferDeadline.get());
}

// The two bad answers come first, on the same session, to show that neither of them uses up the
// offer: the good one sent after them still connects.
TEST_F(OfferTest, APushAnswerMustBeTheAwaitedOneAndFitAPush) {
    auto m = viewer();
    testing::exchangeState(*m).registeredConnectionRoute = ConnectionRoute::apns;
    m->pushExchange().setAwaitingBilateralAnswer(true);
    const std::string offer = prepare(m);
    const std::string answer = answerTo(offer);
    auto tried = [&](std::string text, Uuid id) {
        auto r = testing::start(PushExchange::receiveAnswer(m, std::move(text), id));
        EXPECT_TRUE(r->waitFor());
        return *r->value;
    };
    EXPECT_FALSE(tried(answer, Uuid::random())) << "an answer to another offer";
    // The id is the right one here, so the length of 4097 characters is the only thing that can
    // get this text refused.
    EXPECT_FALSE(tried(std::string(4097, 'A'), *testing::exchangeState(*m).offerID)) << "too long for a push";
    EXPECT_EQ(m->phase.get(), Phase::awaitingAnswer);
    EXPECT_TRUE(transportOf(*m).accepted.empty());
    EXPECT_TRUE(tried(answer, *testing::exchangeState(*m).offerID));
    EXPECT_EQ(m->phase.get(), Phase::connecting);
}

TEST_F(OfferTest, AForgedPushAnswerIsIgnoredAndTheOfferStaysPending) {
    auto m = viewer();
    testing::exchangeState(*m).registeredConnectionRoute = ConnectionRoute::apns;
    const std::string offer = prepare(m);
    // Another device, paired with this one too, answers an offer that was not made to it.
    auto stranger = testing::identityOn(clock);
    testing::pair(*identity, *stranger);
    protocol::RegisteredSignalDescription answer;
    answer.kind = protocol::RegisteredSignalDescription::Kind::answer;
    // The real offer's id and the current time are used, so the answer fits the waiting offer in
    // everything but the device that signed it.
    answer.id = testing::exchangeState(*m).offerID->bytes();
    answer.issuedAt = secondsSinceReferenceDate(clock->now());
    answer.sdp = "v=0\r\na=x-vexa-protocol-version:1\r\n";
    std::optional<pairing::Peer> viewerPeer;
    // Signing needs the receiver's peer record as the stranger has it, so the viewer is looked up
    // by fingerprint in the stranger's own registry.
    for (const auto& p : pairing::PairingIdentity::validPeers(stranger->loadRegistry().registrations))
        if (p.fingerprint == identity->fingerprint()) viewerPeer = p;
    ASSERT_TRUE(viewerPeer);
    const std::string forged = stranger->sign(answer, *viewerPeer);
    EXPECT_FALSE(take(m, forged, ConnectionRoute::apns));
    EXPECT_TRUE(testing::logged(mark, "push.answer.notification-ignored"));
    EXPECT_EQ(m->phase.get(), Phase::awaitingAnswer);
    // The pending offer must survive the forged answer, since the real one is verified against
    // this same offer at the end.
    EXPECT_TRUE(identity->pending());
    EXPECT_FALSE(testing::exchangeState(*m).error.get());
    EXPECT_TRUE(take(m, answerTo(offer), ConnectionRoute::apns)) << "the real answer still connects";
}

// Both routes end the exchange and record the reason. Only push reports the refusal as the awaited
// answer, sets the push status and marks the attempt as failed.
TEST_F(OfferTest, ARefusalEndsTheExchangeWithItsReason) {
    for (auto route : {ConnectionRoute::apns, ConnectionRoute::icloud}) {
        auto m = viewer();
        testing::exchangeState(*m).registeredConnectionRoute = route;
        // Set for the iCloud round as well, because a refusal has to clear the flag whatever route
        // it came by.
        m->pushExchange().setAwaitingBilateralAnswer(true);
        testing::pushState(*m).activePushProgressID =
            m->pushExchange().progress()->beginAttempt(signaling::PushDirection::outgoing, clock->now());
        const std::string offer = prepare(m);
        const bool result = take(m, answerTo(offer, pairing::ConnectionRejectionReason::alreadyConnected), route);
        const bool push = route == ConnectionRoute::apns;
        EXPECT_EQ(result, push);
        EXPECT_EQ(testing::exchangeState(*m).connectionRejectionReason.get(),
                  pairing::ConnectionRejectionReason::alreadyConnected);
        EXPECT_EQ(m->phase.get(), Phase::ended);
        EXPECT_FALSE(testing::pushState(*m).awaitingBilateralAnswer);
        EXPECT_EQ(testing::exchangeState(*m).error.get(), localized("connection.mac.duplicate"));
        EXPECT_EQ(m->pushExchange().status().get(),
                  push ? std::optional(localized("connection.mac.duplicate")) : std::nullopt);
        EXPECT_EQ(m->pushExchange().progress()->attempts().back().stage ==
                      signaling::PushProgressStage::failed(Failure::activeSession),
                  push);
    }
}

// Without a recorded sending time the answer is still verified, but no durations are logged and
// busy stays set. With one, both durations are logged and busy is cleared.
TEST_F(OfferTest, PushTimingsAreLoggedOnlyWhenTheOfferWentOutByPush) {
    for (bool sent : {false, true}) {
        auto m = viewer();
        testing::exchangeState(*m).registeredConnectionRoute = ConnectionRoute::apns;
        testing::pushState(*m).activePushProgressID =
            m->pushExchange().progress()->beginAttempt(signaling::PushDirection::outgoing, clock->now());
        const std::string offer = prepare(m);
        m->pushExchange().setBusy(true);
        if (sent) {
            testing::pushState(*m).pushSentAt = clock->continuousNow();
            // The 250 ms pass between sending and the start of connecting, and 1500 ms more before
            // the answer. Measured from the sending that makes 1750, and from the start of
            // connecting 1500.
            clock->advance(250ms);
            testing::pushState(*m).pushConnectStartedAt = clock->continuousNow();
            clock->advance(1500ms);
        }
        // Marked anew in each round, so only the lines logged while this answer is taken are
        // counted.
        const auto before = testing::logMark();
        EXPECT_TRUE(take(m, answerTo(offer), ConnectionRoute::apns));
        EXPECT_EQ(m->pushExchange().busy().get(), !sent);
        EXPECT_EQ(testing::logged(before, "push.answer.notification-verified durationMs=1750"), sent);
        EXPECT_EQ(testing::logged(before, "push.connect.verified durationMs=1500"), sent);
        const auto& attempt = m->pushExchange().progress()->attempts().back();
        // The attempt reaches this stage in both rounds; only the logged times depend on the
        // sending.
        EXPECT_EQ(attempt.stage, Plain::answerVerified);
    }
}

TEST_F(OfferTest, AnAnswerAcceptedAfterACancelChangesNothingMore) {
    auto m = viewer();
    const std::string offer = prepare(m);
    auto& t = transportOf(*m);
    // Holds the transport's acceptance open, so the cancel can fall between the verified answer
    // and the end of acceptAnswer.
    t.autoAccept = false;
    testing::exchangeState(*m).inbound.set("pasted");
    auto taken =
        testing::start(SessionModel::handlePushAnswerNotification(m, answerTo(offer), ConnectionRoute::icloud));
    ASSERT_EQ(m->phase.get(), Phase::connecting);
    m->cancelExchange();
    // A known stage to compare with: if the acceptance went on after the cancel, it would move
    // this to connecting and empty the pasted text.
    testing::exchangeState(*m).connectionProgress.set(
        ConnectionProgress{OutgoingSignalingMethod::push(), false, std::nullopt, Stage::receivedAnswer});
    t.pendingAccepts.front().resolve();
    ASSERT_TRUE(taken->waitFor());
    EXPECT_EQ(testing::exchangeState(*m).connectionProgress.get()->stage, Stage::receivedAnswer);
    EXPECT_EQ(testing::exchangeState(*m).inbound.get(), "pasted");
}

// An idle session turns the text away before looking at it, so even an unreadable answer leaves no
// error behind.
TEST_F(OfferTest, AnAnswerWhileNotWaitingIsNotTaken) {
    auto m = viewer();
    EXPECT_FALSE(take(m, "GTS1.AAAA", ConnectionRoute::apns));
    EXPECT_EQ(m->phase.get(), Phase::idle);
    EXPECT_FALSE(testing::exchangeState(*m).error.get());
}

}  // namespace
}  // namespace vexa::session
