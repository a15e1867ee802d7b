/*
 * Drives offers, answers and rejections between in-memory identities that share one adjustable
 * clock. Most tests let A sign an offer and keep it as pending, have B verify it, and then return
 * an answer or rejection to A. Some messages are built by hand and signed directly, which reaches
 * states the normal calls would not produce. Because an accepted offer is recorded and an answer
 * uses up the pending one, the steps within a test depend on their order.
 */
#include <gtest/gtest.h>

#include "pairing/pairing_identity.h"
#include "pairing/testing/test_support.h"
#include "pairing/text.h"

namespace vexa::pairing {
namespace {

using namespace testing;
using Kind = RegisteredSignalDescription::Kind;
using Failure = VEXAProtocolVersion::Failure;
using Case = PairingError::Case;

constexpr double referenceDate = 978307200;
const std::string baseOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
const std::string baseAnswer =
    "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

// A (offering) and B (answering) are paired with each other; C is paired with A only.
class SignedSignals : public ::testing::Test {
protected:
    // Shared by the identities, so advancing it moves both sides together and ages in the tests
    // are exact.
    std::shared_ptr<TestTime> time = std::make_shared<TestTime>();
    // Store and private keys of B are kept apart from the identity, so a test can build a second
    // identity over the same state.
    std::shared_ptr<ProtectedTrustStore::Memory> storeB = std::make_shared<ProtectedTrustStore::Memory>();
    Bytes keysB = freshPrivateKeys();
    std::shared_ptr<PairingIdentity> a = makeIdentity(time);
    std::shared_ptr<PairingIdentity> b = makeIdentity(time, storeB, UserDefaults::inMemory(), {1}, keysB);
    std::shared_ptr<PairingIdentity> c = makeIdentity(time);

    // Registration works in one direction only, so A and B each register the other. A does not
    // know C, although C knows A.
    void SetUp() override {
        a->registerPeer(b->publicKeyText());
        b->registerPeer(a->publicKeyText());
        c->registerPeer(a->publicKeyText());
    }

    // Gives the peer as the first identity has it stored, which is the form sign and PendingOffer
    // take.
    Peer peerOf(const std::shared_ptr<PairingIdentity>& on, const std::shared_ptr<PairingIdentity>& who) {
        for (auto& p : PairingIdentity::validPeers(on->loadRegistry().registrations))
            if (p.fingerprint == who->fingerprint()) return p;
        throw std::runtime_error("not paired");
    }

    // A's signed offer to `to`, issued `age` seconds before now, remembered as A's pending offer.
    std::string offer(const std::shared_ptr<PairingIdentity>& to, ProtocolVersionList versions = {1}, double age = 0,
                      Uuid id = Uuid::random(), std::optional<protocol::SessionID> replaces = std::nullopt) {
        // Built by hand rather than through a production call, so that age, versions and ID can be
        // chosen freely. A negative age dates the offer into the future.
        RegisteredSignalDescription d;
        d.kind = Kind::offer;
        d.id = id.bytes();
        d.issuedAt = unixSeconds(time->now) - referenceDate - age;
        d.sdp = VEXAProtocolVersion::insertReplacesAttribute(baseOffer, versions, replaces);
        const Peer peer = peerOf(a, to);
        // Replaces whatever A had pending, so only the latest offer can be answered. The deadline
        // follows the issue time: an age of 20 leaves 280 seconds.
        a->setPending(PendingOffer{id, dateFromUnixSeconds(d.issuedAt + referenceDate + 300), peer, versions});
        return a->sign(d, peer);
    }

    // Signs directly instead of using signAnswer, so B needs no record of the offer and the text
    // may claim any version.
    std::string answerFromB(const Uuid& id, const std::string& sdp) {
        RegisteredSignalDescription d;
        d.kind = Kind::answer;
        d.id = id.bytes();
        d.issuedAt = unixSeconds(time->now) - referenceDate;
        d.sdp = sdp;
        return b->sign(d, peerOf(b, a));
    }
};

TEST_F(SignedSignals, OfferAndAnswerRoundTrip) {
    const Uuid id = Uuid::random();
    const Uuid replaced = Uuid::random();
    const std::string token = offer(b, {1}, 0, id, replaced.bytes());
    EXPECT_TRUE(token.starts_with("GTS1."));

    const VerifiedOffer verified = b->verifyOffer(token);
    EXPECT_EQ(verified.id, id);
    // The version and replaces lines added to the offer are gone again after verification.
    EXPECT_EQ(verified.sdp, baseOffer);
    EXPECT_EQ(verified.replacing, replaced);
    // Each side works out the deadline by itself from the issue time, and the two must agree
    // exactly, since signRejection compares for equality.
    EXPECT_EQ(unixSeconds(verified.deadline), unixSeconds(a->pending()->deadline));
    EXPECT_EQ(b->verifiedSignalingKeys()->peer.fingerprint, a->fingerprint());
    EXPECT_EQ(b->loadRegistry().selection, a->fingerprint());

    const std::string answer = b->signAnswer(baseAnswer, id);
    EXPECT_EQ(a->verifyAnswer(answer, id, true), baseAnswer);
    EXPECT_FALSE(a->pending().has_value());
    const auto keys = a->verifiedSignalingKeys().value();
    EXPECT_EQ(keys.local.fingerprint, a->fingerprint());
    EXPECT_EQ(keys.peer.fingerprint, b->fingerprint());
    const Bytes keysOfB = b->publicKeyData();
    // The public key data is 64 bytes long, with the signing key in the first 32.
    EXPECT_EQ(keys.peer.signingKey, base64Encode(Bytes(keysOfB.begin(), keysOfB.begin() + 32)));
}

// Tries both ends of the window: 30 seconds into the future and 300 into the past, where 300
// itself is already too old. Every offer has a fresh ID, so no case can fail as a replay.
TEST_F(SignedSignals, FreshnessWindow) {
    const struct {
        double age;
        bool accepted;
    } cases[] = {{-29, true}, {-31, false}, {299.5, true}, {300, false}, {0, true}};
    for (const auto& c : cases) {
        const std::string token = offer(b, {1}, c.age);
        if (c.accepted) EXPECT_NO_THROW(b->verifyOffer(token)) << c.age;
        else EXPECT_EQ(pairingErrorOf([&] { b->verifyOffer(token); }), PairingError(Case::expired)) << c.age;
    }
}

TEST_F(SignedSignals, ReplaysAreRefusedAcrossCopiesAndReloadsUntilExpiry) {
    const std::string token = offer(b);
    // The copy writes its record to the store it shares with B, which is why B refuses the same
    // token next.
    b->sessionCopy(true)->verifyOffer(token);
    EXPECT_EQ(pairingErrorOf([&] { b->verifyOffer(token); }), PairingError(Case::replay));
    // The record lives in the store: a newly built identity over it refuses the offer too.
    auto reloaded = makeIdentity(time, storeB, UserDefaults::inMemory(), {1}, keysB);
    EXPECT_EQ(pairingErrorOf([&] { reloaded->verifyOffer(token); }), PairingError(Case::replay));
    // At 300 seconds the token is too old to be accepted, so its record can be dropped without
    // opening the way to a replay.
    time->advance(300);
    EXPECT_EQ(pairingErrorOf([&] { reloaded->verifyOffer(token); }), PairingError(Case::expired));
    EXPECT_TRUE(reloaded->loadRegistry().offers.empty());
}

TEST_F(SignedSignals, RefusalsOfTheTokenItself) {
    const Uuid id = Uuid::random();
    // The URL alphabet's text differs from the standard one only where the latter holds '+' or '/' (about
    // one offer in a thousand has neither): each offer seals with a fresh key.
    std::string token;
    // The ID stays the same across attempts, which does no harm because none of these tokens has
    // been verified yet.
    do token = offer(b, {1}, 0, id);
    while (token.find_first_of("+/") == std::string::npos);
    auto refusal = [&](auto&& f) { return pairingErrorOf(f).which(); };

    // Signed for B, presented to C (who knows A): the signed bytes name B's keys.
    EXPECT_EQ(refusal([&] { c->verifyOffer(token); }), Case::invalidToken);
    // Candidate filters.
    auto d = makeIdentity(time);
    // Adds a second valid peer that did not sign the token. Filtering for it leaves one candidate
    // whose signature check fails, whereas an unknown fingerprint leaves none, hence the two
    // different errors.
    b->registerPeer(d->publicKeyText());
    EXPECT_EQ(refusal([&] { b->verifyOffer(token, std::nullopt, d->fingerprint()); }), Case::invalidToken);
    EXPECT_EQ(refusal([&] { b->verifyOffer(token, std::nullopt, std::string(32, '0')); }), Case::missingPeer);
    EXPECT_EQ(refusal([&] { b->verifyOffer(token, std::nullopt, std::nullopt, std::set<std::string>{}); }),
              Case::missingPeer);
    EXPECT_EQ(refusal([&] { b->verifyOffer(token, std::nullopt, std::nullopt, std::set{d->fingerprint()}); }),
              Case::invalidToken);
    // None of the refusals in this test records the offer, so the same token is still accepted at
    // the end.
    EXPECT_EQ(refusal([&] { b->verifyOffer(token, Uuid::random()); }), Case::invalidToken);

    // Shapes.
    const Bytes raw = *base64Decode(token.substr(5));
    // Flips one bit in a copy. The signature covers the encapsulated key and the ciphertext with
    // its tag, so each of the changed positions already fails there, before decryption.
    auto withByte = [&](std::size_t i) {
        Bytes t = raw;
        t[i] ^= 0x01;
        return "GTS1." + base64Encode(t);
    };
    // The sizes sit just past each limit: 112 bytes is one short of the minimum, 196625 characters
    // is one over the raw limit, and 5 + 196604 = 196609 is one over the trimmed limit.
    for (const std::string& bad : {
             "GTS2." + token.substr(5),
             "GTS1." + base64Encode(raw, Base64Alphabet::url),
             "GTS1." + base64Encode(Bytes(raw.begin(), raw.begin() + 112)),
             withByte(3),               // signature
             withByte(70),              // encapsulated key
             withByte(raw.size() - 1),  // tag
             std::string(196625, 'A'),  // too long to look at
             "GTS1." + std::string(196604, 'A'),
         })
        EXPECT_EQ(refusal([&] { b->verifyOffer(bad); }), Case::invalidToken) << bad.substr(0, 12);
    // An answer is not an offer.
    const Uuid answered = Uuid::random();
    // A knows B and the answer is properly signed for A, so only the kind is left to refuse it.
    EXPECT_EQ(refusal([&] { a->verifyOffer(answerFromB(answered, baseAnswer)); }), Case::invalidToken);

    // Surrounding blanks are fine.
    EXPECT_EQ(b->verifyOffer("\n  " + token + " \r\n").id, id);
}

TEST_F(SignedSignals, VersionMismatchIsAnsweredWithASignedRejection) {
    // Supports version 2 only while B supports version 1 only, so the two have nothing in common.
    auto a2 = makeIdentity(time, std::make_shared<ProtectedTrustStore::Memory>(), UserDefaults::inMemory(), {2});
    a2->registerPeer(b->publicKeyText());
    b->registerPeer(a2->publicKeyText());
    RegisteredSignalDescription d;
    d.kind = Kind::offer;
    const Uuid id = Uuid::random();
    d.id = id.bytes();
    d.issuedAt = unixSeconds(time->now) - referenceDate;
    d.sdp = VEXAProtocolVersion::insertReplacesAttribute(baseOffer, {2}, std::nullopt);
    // B is the only peer registered here, so the first entry is B.
    Peer peerB = PairingIdentity::validPeers(a2->loadRegistry().registrations).front();
    const std::string token = a2->sign(d, peerB);
    // Set by hand, because verifyAnswer below refuses any token without a matching pending offer.
    a2->setPending(PendingOffer{id, time->now + std::chrono::seconds(300), peerB, {2}});

    try {
        b->verifyOffer(token);
        FAIL() << "accepted";
    } catch (const ProtocolRejection& rejection) {
        EXPECT_EQ(rejection.id, id);
        EXPECT_EQ(rejection.fingerprint, a2->fingerprint());
        EXPECT_EQ(rejection.reason.which(), Failure::Case::updateLocal);  // B is older than the offer
        // The offering side reads the refusal as "the peer must update".
        try {
            // The rejection lists B's {1} against the offered {2}, so negotiating again on this
            // side gives the mirrored reason.
            a2->verifyAnswer(rejection.token, id, false);
            FAIL() << "accepted a rejection";
        } catch (const Failure& f) {
            EXPECT_EQ(f.which(), Failure::Case::updatePeer);
        }
    }
    // A verified rejection uses up the pending offer, just as an accepted answer does.
    EXPECT_FALSE(a2->pending().has_value());
    // Recorded without a registration: a replay, and not answerable.
    EXPECT_EQ(pairingErrorOf([&] { b->verifyOffer(token); }), PairingError(Case::replay));
    EXPECT_EQ(pairingErrorOf([&] { b->signAnswer(baseAnswer, id); }), PairingError(Case::expired));
}

// Neither refused attempt touches the record, so the third call with the right ID and deadline
// still succeeds.
TEST_F(SignedSignals, ConnectionRejectionNeedsTheExactDeadline) {
    const Uuid id = Uuid::random();
    const VerifiedOffer verified = b->verifyOffer(offer(b, {1}, 0, id));
    EXPECT_EQ(pairingErrorOf([&] {
                  // One millisecond is enough to miss the recorded value, as no tolerance is
                  // applied.
                  b->signRejection(id, verified.deadline + std::chrono::milliseconds(1),
                                   ConnectionRejectionReason::alreadyConnected);
              }),
              PairingError(Case::expired));
    // Here the deadline is right and the ID is unknown, which gives the same error.
    EXPECT_EQ(pairingErrorOf(
                  [&] { b->signRejection(Uuid::random(), verified.deadline, ConnectionRejectionReason::capacity); }),
              PairingError(Case::expired));
    const std::string token = b->signRejection(id, verified.deadline, ConnectionRejectionReason::alreadyConnected);
    try {
        a->verifyAnswer(token, id, false);
        FAIL() << "accepted";
    } catch (const ConnectionRejection& r) {
        EXPECT_EQ(r.reason(), ConnectionRejectionReason::alreadyConnected);
        EXPECT_EQ(r.key(), "connection.mac.duplicate");
    }
    EXPECT_FALSE(a->pending().has_value());
}

// The steps build on each other: whether an offer is still pending after one check decides what
// the next one can show.
TEST_F(SignedSignals, AnswerChecks) {
    const Uuid id = Uuid::random();
    const std::string token = offer(b, {1}, 0, id);
    b->verifyOffer(token);

    // An answer without a version line counts as version 1.
    EXPECT_EQ(a->verifyAnswer(answerFromB(id, baseAnswer), id, false), baseAnswer);

    // No pending offer, or another one.
    EXPECT_EQ(pairingErrorOf([&] { a->verifyAnswer(answerFromB(id, baseAnswer), id, false); }),
              PairingError(Case::wrongSession));
    // The first answer used up its offer, so the following checks need a new one.
    const Uuid second = Uuid::random();
    offer(b, {1}, 0, second);
    // The token answers the pending offer, but the caller names another ID, so it is refused
    // before the token is opened.
    EXPECT_EQ(pairingErrorOf([&] { a->verifyAnswer(answerFromB(second, baseAnswer), Uuid::random(), false); }),
              PairingError(Case::wrongSession));
    // An answer that names another offer keeps the pending one.
    EXPECT_EQ(pairingErrorOf([&] { a->verifyAnswer(answerFromB(Uuid::random(), baseAnswer), second, false); }),
              PairingError(Case::wrongSession));
    EXPECT_TRUE(a->pending().has_value());
    // A claimed version that was never offered.
    const std::string v2 = VEXAProtocolVersion::insertVersionAttribute(baseAnswer, 2);
    try {
        // Signature and ID are in order, so the offer is used up before the version check fails.
        // The next step therefore starts with a third offer.
        a->verifyAnswer(answerFromB(second, v2), second, false);
        FAIL();
    } catch (const Failure& f) {
        EXPECT_EQ(f.which(), Failure::Case::updateLocal);
    }
    // Deadline passed; peer forgotten.
    const Uuid third = Uuid::random();
    offer(b, {1}, 0, third);
    time->advance(300);
    // This token could not be decoded, which shows that the deadline is checked before the token
    // is read.
    EXPECT_EQ(pairingErrorOf([&] { a->verifyAnswer("GTS1.x", third, false); }), PairingError(Case::expired));
    time->advance(-300);
    // Forgetting the peer also drops the offer pending for it, as the next line confirms.
    a->forgetPeerData(b->fingerprint(), false);
    EXPECT_FALSE(a->pending().has_value());
    a->registerPeer(b->publicKeyText());
    offer(b, {1}, 0, third);
    // Saved and put back after the peer is forgotten, since forgetting clears it. Only this way is
    // there a pending offer whose registration is no longer stored.
    const auto pending = *a->pending();
    a->forgetPeerData(b->fingerprint(), false);
    a->setPending(pending);
    EXPECT_EQ(pairingErrorOf([&] { a->verifyAnswer("GTS1.x", third, false); }), PairingError(Case::missingPeer));
}

TEST_F(SignedSignals, ConsumedOfferLimits) {
    // The clock stands still during the loop, so no record expires and the 129th offer meets the
    // limit for one peer.
    for (int i = 0; i < 128; ++i) b->verifyOffer(offer(b));
    EXPECT_EQ(pairingErrorOf([&] { b->verifyOffer(offer(b)); }), PairingError(Case::offerLimit));
    EXPECT_EQ(b->loadRegistry().offers.size(), 128u);
    // The window moves on.
    time->advance(301);
    // All 128 records are past their deadline by now and no longer count towards the limit.
    EXPECT_NO_THROW(b->verifyOffer(offer(b)));
}

TEST_F(SignedSignals, RefusedOffersHaveTheirOwnLimit) {
    auto old = makeIdentity(time, std::make_shared<ProtectedTrustStore::Memory>(), UserDefaults::inMemory(), {2});
    old->registerPeer(b->publicKeyText());
    b->registerPeer(old->publicKeyText());
    const Peer peerB = PairingIdentity::validPeers(old->loadRegistry().registrations).front();
    // Signs an offer B must refuse for its version, with a new ID each time so that none counts as
    // a replay.
    auto mismatched = [&] {
        RegisteredSignalDescription d;
        d.kind = Kind::offer;
        d.id = Uuid::random().bytes();
        d.issuedAt = unixSeconds(time->now) - referenceDate;
        d.sdp = VEXAProtocolVersion::insertReplacesAttribute(baseOffer, {2}, std::nullopt);
        return old->sign(d, peerB);
    };
    // Each refusal leaves a record without a registration. After 64 of them the next fails with
    // offerLimit, and no signed rejection is handed out.
    for (int i = 0; i < 64; ++i) EXPECT_THROW(b->verifyOffer(mismatched()), ProtocolRejection);
    EXPECT_EQ(pairingErrorOf([&] { b->verifyOffer(mismatched()); }), PairingError(Case::offerLimit));
    // The refused group is full, but A's own group is empty and only 64 of the 256 places are
    // taken.
    EXPECT_NO_THROW(b->verifyOffer(offer(b)));  // offers from a registered peer still fit
}

TEST_F(SignedSignals, AnIsolatingCopySelectsOnlyForItsSession) {
    auto other = makeIdentity(time);
    b->registerPeer(other->publicKeyText());  // stored selection: other
    // The isolating copy keeps the selection to itself, while the record of the offer still goes
    // to the store.
    auto session = b->sessionCopy(true);
    session->verifyOffer(offer(b));
    EXPECT_EQ(session->sessionSelection(), a->fingerprint());
    EXPECT_EQ(b->loadRegistry().selection, other->fingerprint());
}

}  // namespace
}  // namespace vexa::pairing
