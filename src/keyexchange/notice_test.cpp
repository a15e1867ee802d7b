/*
 * Checks how push payloads are read, which notices an invite accepts, how answers reach a waiting
 * channel, and how return grants are made and verified. The larger tests are tables: a valid proof
 * or grant is built, something in it is changed and, where needed, the result is signed again, so
 * that the change is what gets refused. Two fixtures supply the valid starting points on top of
 * ExchangeFixture. The table of waiting channels is shared by the whole process, and the test that
 * fills it depends on the order of its steps.
 */
#include "keyexchange/notice.h"

#include <gtest/gtest.h>

#include "keyexchange/testing/test_support.h"

namespace vexa::keyexchange {
namespace {

using namespace testing;
using signaling::SigningPurpose;

class KeyExchangeNotices : public ::testing::Test, protected ExchangeFixture {
protected:
    // GoogleTest makes a new fixture object for each test, so every test gets an attempt of its
    // own, and entries left in the process-wide channel table by one cannot serve another.
    Uuid attempt = Uuid::random();
    std::string frame = "sealed-frame-text";

    // Gives a proof that agrees with the invite and the frame. Role and operation are taken as
    // passed, so the tables can also ask for pairs that must be refused.
    ExchangeProof proofFor(const KeyExchangeInvite& invite, std::string role, std::string op) const {
        ExchangeProof p;
        p.id = pairing::lowercaseUuid(invite.id);
        p.attempt = pairing::lowercaseUuid(attempt);
        p.ticket = invite.ticket.signature;
        p.mode = std::string(modeText(invite.mode));
        p.role = std::move(role);
        p.op = std::move(op);
        p.digest = frameDigest(frame);
        // An answer needs a reply of 86 characters, and reading checks only its length, so a run
        // of one letter is enough.
        if (p.role == roleMac) p.reply = std::string(86, 'r');
        return p;
    }
    // Signs with the key from the invite's seed, from which acceptsNotice derives its public key.
    // Even an answer gets the phone's purpose here, which does for reading, where no signature is
    // checked.
    Json phonePayload(const KeyExchangeInvite& invite, const ExchangeProof& proof) const {
        return pushPayload(
            signProof(proof, platform::crypto::Ed25519PrivateKey(invite.seed), SigningPurpose::exchangePhone), frame);
    }
};

// A refusal is expected as an empty result, not an exception. Limits are tried from both sides: 85
// and 87 characters around the signature's 86, and 4096 against 4097 bytes for the frame.
TEST_F(KeyExchangeNotices, ReadingPushPayloads) {
    const auto invite = channelInvite();
    const auto key = platform::crypto::Ed25519PrivateKey(invite.seed);
    using Change = std::function<void(ExchangeProof&, Json&)>;
    // The payload already holds the encoded body, so a change to the proof has no effect until the
    // body is made and signed afresh. Call it after the change; it replaces the whole of x.
    const auto resign = [&](ExchangeProof& p, Json& payload) {
        payload["x"] = signProof(p, key, SigningPurpose::exchangePhone).toJson();
    };
    const struct {
        const char* name;
        std::string role;
        std::string op;
        Change change;
        bool read;
    } cases[] = {
        {"channel offer", "phone", "channel-offer", [](ExchangeProof&, Json&) {}, true},
        {"enrolment", "phone", "enroll", [](ExchangeProof&, Json&) {}, true},
        {"channel answer", "mac", "channel-answer", [](ExchangeProof&, Json&) {}, true},
        {"no x", "phone", "channel-offer", [](ExchangeProof&, Json& j) { j.erase("x"); }, false},
        {"x not an object", "phone", "channel-offer", [](ExchangeProof&, Json& j) { j["x"] = "text"; }, false},
        {"body not text", "phone", "channel-offer", [](ExchangeProof&, Json& j) { j["x"]["body"] = 5; }, false},
        {"signature of 85 characters", "phone", "channel-offer",
         [](ExchangeProof&, Json& j) { j["x"]["signature"] = std::string(85, 'A'); }, false},
        {"signature of 87 characters", "phone", "channel-offer",
         [](ExchangeProof&, Json& j) { j["x"]["signature"] = std::string(87, 'A'); }, false},
        {"body of 1537 bytes", "phone", "channel-offer",
         [](ExchangeProof&, Json& j) { j["x"]["body"] = std::string(1537, 'A'); }, false},
        {"body not base64url", "phone", "channel-offer", [](ExchangeProof&, Json& j) { j["x"]["body"] = "e30="; },
         false},
        {"body not a proof", "phone", "channel-offer",
         [](ExchangeProof&, Json& j) { j["x"]["body"] = Gateway::base64URL(bytesOf("{}")); }, false},
        {"id not a UUID", "phone", "channel-offer",
         [&](ExchangeProof& p, Json& j) {
             p.id = "x";
             resign(p, j);
         },
         false},
        {"attempt not a UUID", "phone", "channel-offer",
         [&](ExchangeProof& p, Json& j) {
             p.attempt = "";
             resign(p, j);
         },
         false},
        {"no frame", "phone", "channel-offer", [](ExchangeProof&, Json& j) { j.erase("frame"); }, false},
        {"frame not text", "phone", "channel-offer", [](ExchangeProof&, Json& j) { j["frame"] = Json::array(); },
         false},
        {"empty frame", "phone", "channel-offer",
         [&](ExchangeProof& p, Json& j) {
             j["frame"] = "";
             p.digest.reset();
             resign(p, j);
         },
         false},
        {"frame of 4096 bytes", "phone", "channel-offer",
         [&](ExchangeProof& p, Json& j) {
             j["frame"] = std::string(4096, 'f');
             // The digest has to follow the new frame, or the payload would be refused for the
             // mismatch and the limit of 4096 bytes would go untested.
             p.digest = frameDigest(std::string(4096, 'f'));
             resign(p, j);
         },
         true},
        {"frame of 4097 bytes", "phone", "channel-offer",
         [&](ExchangeProof& p, Json& j) {
             j["frame"] = std::string(4097, 'f');
             p.digest = frameDigest(std::string(4097, 'f'));
             resign(p, j);
         },
         false},
        {"frame not the one digested", "phone", "channel-offer",
         [](ExchangeProof&, Json& j) { j["frame"] = "other-frame"; }, false},
        {"no digest", "phone", "channel-offer",
         [&](ExchangeProof& p, Json& j) {
             // The digest is optional. Once it is gone the frame is compared with nothing, so a
             // replaced frame is still read.
             p.digest.reset();
             resign(p, j);
             j["frame"] = "other-frame";
         },
         true},
        {"enrolment in a guest exchange", "phone", "enroll",
         [&](ExchangeProof& p, Json& j) {
             // The reader knows the guest mode, so this case fails in the check of role, operation
             // and mode: enrolment is for registration only.
             p.mode = "guest";
             resign(p, j);
         },
         false},
        {"unknown mode", "phone", "channel-offer",
         [&](ExchangeProof& p, Json& j) {
             p.mode = "visitor";
             resign(p, j);
         },
         false},
        {"offer with a reply", "phone", "channel-offer",
         [&](ExchangeProof& p, Json& j) {
             // The reply has the right length, which shows that an offer may carry none at all.
             p.reply = std::string(86, 'r');
             resign(p, j);
         },
         false},
        {"answer without reply", "mac", "channel-answer",
         [&](ExchangeProof& p, Json& j) {
             p.reply.reset();
             resign(p, j);
         },
         false},
        {"answer with a short reply", "mac", "channel-answer",
         [&](ExchangeProof& p, Json& j) {
             p.reply = std::string(85, 'r');
             resign(p, j);
         },
         false},
        {"offer from the inviting side", "mac", "channel-offer", [](ExchangeProof&, Json&) {}, false},
        {"answer from the joining side", "phone", "channel-answer", [](ExchangeProof&, Json&) {}, false},
        {"unknown operation", "phone", "hello", [](ExchangeProof&, Json&) {}, false},
    };
    for (const auto& c : cases) {
        ExchangeProof proof = proofFor(invite, c.role, c.op);
        if (c.role == rolePhone && c.op == opChannelAnswer) proof.reply.reset();
        Json payload = phonePayload(invite, proof);
        c.change(proof, payload);
        const auto notice = KeyExchangeNotice::fromPushPayload(payload);
        EXPECT_EQ(notice.has_value(), c.read) << c.name;
        if (notice && c.read) {
            EXPECT_EQ(notice->id, invite.id) << c.name;
            EXPECT_EQ(notice->attempt, attempt) << c.name;
            EXPECT_EQ(notice->frame, payload["frame"].get<std::string>()) << c.name;
            // Compared with the payload after the change, since the notice must hold the body
            // exactly as received: the signature is later checked over that text.
            EXPECT_EQ(notice->envelope.body, payload["x"]["body"].get<std::string>()) << c.name;
            EXPECT_EQ(notice->proof.op, c.op) << c.name;
        }
    }
    EXPECT_FALSE(KeyExchangeNotice::fromPushPayload(Json::array()));
}

// Every payload here can be read as a notice, so each refusal comes from acceptsNotice. The
// channel invite takes offers and the push invite takes enrolments; the swapped pairs show that
// the operation must fit the invite.
TEST_F(KeyExchangeNotices, AnInviteAcceptsOnlyItsOwnSignedNotices) {
    const auto channel = channelInvite();
    const auto push = pushInvite();
    const auto otherInvite = channelInvite();
    using Make = std::function<Json()>;
    const struct {
        const char* name;
        const KeyExchangeInvite& invite;
        Make payload;
        double later;  // seconds after now
        bool accepted;
    } cases[] = {
        {"offer to a channel invite", channel,
         [&] { return phonePayload(channel, proofFor(channel, "phone", "channel-offer")); }, 0, true},
        {"enrolment to a push invite", push, [&] { return phonePayload(push, proofFor(push, "phone", "enroll")); }, 0,
         true},
        {"enrolment to a channel invite", channel,
         [&] { return phonePayload(channel, proofFor(channel, "phone", "enroll")); }, 0, false},
        {"offer to a push invite", push, [&] { return phonePayload(push, proofFor(push, "phone", "channel-offer")); },
         0, false},
        {"just before expiry", channel,
         [&] { return phonePayload(channel, proofFor(channel, "phone", "channel-offer")); }, 299.9, true},
        {"at expiry", channel, [&] { return phonePayload(channel, proofFor(channel, "phone", "channel-offer")); }, 300,
         false},
        {"for another invite", channel,
         [&] { return phonePayload(otherInvite, proofFor(otherInvite, "phone", "channel-offer")); }, 0, false},
        {"naming another ticket", channel,
         [&] {
             auto p = proofFor(channel, "phone", "channel-offer");
             p.ticket = otherInvite.ticket.signature;
             return phonePayload(channel, p);
         },
         0, false},
        {"in another mode", channel,
         [&] {
             auto p = proofFor(channel, "phone", "channel-offer");
             // An offer in guest mode can be read, and its signature fits; only the invite's own
             // mode differs from it.
             p.mode = "guest";
             return phonePayload(channel, p);
         },
         0, false},
        {"signed with another invite key", channel,
         [&] { return phonePayload(otherInvite, proofFor(channel, "phone", "channel-offer")); }, 0, false},
        {"signed for the inviting side's purpose", channel,
         [&] {
             // The key is the right one, but the purpose goes into the signed message, so the same
             // body under exchangeMac gives a signature that does not hold for exchangePhone.
             return pushPayload(
                 signProof(proofFor(channel, "phone", "channel-offer"),
                           platform::crypto::Ed25519PrivateKey(channel.seed), SigningPurpose::exchangeMac),
                 frame);
         },
         0, false},
        {"an answer from the inviting side", channel,
         [&] {
             // A properly made answer, signed by the owner. acceptsNotice turns it down by its
             // role, as answers are for a waiting channel.
             return pushPayload(
                 signProof(proofFor(channel, "mac", "channel-answer"), owner->signing(), SigningPurpose::exchangeMac),
                 frame);
         },
         0, false},
    };
    for (const auto& c : cases) {
        const auto notice = KeyExchangeNotice::fromPushPayload(c.payload());
        ASSERT_TRUE(notice) << c.name;
        // The offset becomes whole milliseconds: 299.9 seconds are about 299900, just below the
        // 300000 at which the invite ends, and 300 falls on the end itself.
        EXPECT_EQ(c.invite.acceptsNotice(*notice, now() + std::chrono::milliseconds(std::int64_t(c.later * 1000))),
                  c.accepted)
            << c.name;
    }
    // A signature text that is not canonical is refused, not thrown.
    auto notice =
        KeyExchangeNotice::fromPushPayload(phonePayload(channel, proofFor(channel, "phone", "channel-offer")));
    ASSERT_TRUE(notice);
    // Changed on the finished notice, with the length kept at 86. The decoder throws on the
    // padding sign, and acceptsNotice has to turn that into false.
    notice->envelope.signature.back() = '=';
    EXPECT_FALSE(channel.acceptsNotice(*notice, now()));
}

// Notes the attempt of each notice before it answers, so a test can tell a channel that refused
// from one that was not asked.
class FakeChannel : public PendingKeyExchangeChannel {
public:
    explicit FakeChannel(bool takes) : takes(takes) {}
    bool deliverAnswer(const KeyExchangeNotice& notice) override {
        received.push_back(notice.attempt);
        return takes;
    }
    bool takes;
    std::vector<Uuid> received;
};

TEST_F(KeyExchangeNotices, AnswersGoToTheChannelWaitingForTheirAttempt) {
    const auto invite = channelInvite();
    const Json answer = pushPayload(
        signProof(proofFor(invite, "mac", "channel-answer"), owner->signing(), SigningPurpose::exchangeMac), frame);
    const Json offer = phonePayload(invite, proofFor(invite, "phone", "channel-offer"));

    EXPECT_FALSE(KeyExchangeNotice::deliver(answer));  // nobody waits

    // The table holds only a weak pointer, so this variable is what keeps the channel alive.
    auto taking = std::make_shared<FakeChannel>(true);
    addPendingKeyExchangeChannel(attempt, taking);
    EXPECT_FALSE(KeyExchangeNotice::deliver(offer));
    EXPECT_TRUE(taking->received.empty());
    EXPECT_TRUE(KeyExchangeNotice::deliver(answer));
    EXPECT_EQ(taking->received, std::vector<Uuid>{attempt});

    auto refusing = std::make_shared<FakeChannel>(false);
    // Takes the place of the first channel, although that one is still alive and was not removed.
    addPendingKeyExchangeChannel(attempt, refusing);
    EXPECT_FALSE(KeyExchangeNotice::deliver(answer));
    // One call was made, so the false above is the channel's own answer and not a missing entry.
    EXPECT_EQ(refusing->received.size(), 1u);

    removePendingKeyExchangeChannel(attempt);
    EXPECT_FALSE(KeyExchangeNotice::deliver(answer));
    EXPECT_EQ(refusing->received.size(), 1u);
    removePendingKeyExchangeChannel(attempt);  // twice is harmless

    // A channel that is gone takes nothing, and its entry goes.
    addPendingKeyExchangeChannel(attempt, std::make_shared<FakeChannel>(true));
    // The only shared pointer was a temporary that ended with the line above. The entry is still
    // there at this point; deliver finds it dead, erases it and returns false.
    EXPECT_FALSE(KeyExchangeNotice::deliver(answer));
    EXPECT_FALSE(hasPendingKeyExchangeChannel(attempt));
}

TEST_F(KeyExchangeNotices, RegistrationPushLabels) {
    const auto invite = pushInvite();
    const Bytes hello = invite.registrationPushLabel(attempt, false);
    const Bytes reply = invite.registrationPushLabel(attempt, true);
    const std::string common = std::string("VEXA/registration-push/v1") + '\0' + invite.ticket.signature + '\0' +
                               pairing::lowercaseUuid(attempt) + '\0';
    EXPECT_EQ(textOf(hello), common + "hello");
    EXPECT_EQ(textOf(reply), common + "reply");
    EXPECT_NE(invite.registrationPushLabel(Uuid::random(), false), hello);
}

class KeyExchangeReturnGrants : public ::testing::Test, protected ExchangeFixture {
protected:
    KeyExchangeInvite invite = channelInvite();
    Uuid attempt = Uuid::random();

    KeyExchangeBridge::ReturnGrant decoded(const Envelope& envelope) const {
        const Bytes raw = Gateway::decodeBase64URL(envelope.body);
        return KeyExchangeBridge::ReturnGrant::fromJson(Json::parse(raw.begin(), raw.end()));
    }
    // Does the last steps of makeReturnGrant with a key the test chooses. The signature covers the
    // base64url text of the body, so that text must be final before it is signed.
    static Envelope sign(const KeyExchangeBridge::ReturnGrant& grant, const platform::crypto::Ed25519PrivateKey& key) {
        const std::string body = Gateway::base64URL(bytesOf(Gateway::canonicalJSON(grant.toJson())));
        return {body, Gateway::base64URL(key.sign(Gateway::signingMessage(body, SigningPurpose::pushGrant)))};
    }
};

// Each registration goes through both making and verifying. A topic ending in .dev comes back
// split, with the base name in topic and the full name in deliveryTopic. Alerts are set for the
// two mac topics only.
TEST_F(KeyExchangeReturnGrants, MadeForThisInviteAndAttempt) {
    const struct {
        std::string topic;
        std::string environment;
        std::string grantTopic;
        std::optional<std::string> deliveryTopic;
        std::optional<bool> macAlerts;
    } cases[] = {
        {"dev.quenmor.vexa-ios", "production", "dev.quenmor.vexa-ios", std::nullopt, std::nullopt},
        {"dev.quenmor.vexa-mac", "sandbox", "dev.quenmor.vexa-mac", std::nullopt, true},
        {"dev.quenmor.vexa-mac.dev", "sandbox", "dev.quenmor.vexa-mac", "dev.quenmor.vexa-mac.dev", true},
        {"dev.quenmor.vexa-ios.dev", "sandbox", "dev.quenmor.vexa-ios", "dev.quenmor.vexa-ios.dev", std::nullopt},
    };
    for (const auto& c : cases) {
        const Envelope envelope =
            KeyExchangeBridge::makeReturnGrant(invite, attempt, joinerRegistration(c.topic, c.environment));
        const auto grant = KeyExchangeBridge::verifyReturnGrant(envelope.body, envelope.signature, invite, attempt);
        EXPECT_EQ(grant.topic, c.grantTopic) << c.topic;
        EXPECT_EQ(grant.deliveryTopic, c.deliveryTopic) << c.topic;
        EXPECT_EQ(grant.macAlerts, c.macAlerts) << c.topic;
        EXPECT_EQ(grant.deliveryTopicOrTopic(), c.topic);
        EXPECT_EQ(grant.sender, Gateway::base64URL(owner->signing().publicKey().raw()));
        EXPECT_EQ(grant.ticket, invite.ticket.signature);
        EXPECT_EQ(grant.attempt, pairing::lowercaseUuid(attempt));
        EXPECT_EQ(grant.purpose, "exchange-return");
        EXPECT_EQ(grant.token, joinerToken);
        EXPECT_EQ(grant.environment, c.environment);
        EXPECT_EQ(grant.expires, nowSeconds() + 300);
        // Each grant has a key of its own.
        const Envelope again =
            KeyExchangeBridge::makeReturnGrant(invite, attempt, joinerRegistration(c.topic, c.environment));
        EXPECT_NE(decoded(again).owner, grant.owner);
    }
}

// The .dev topic is refused here because of production: with sandbox the same topic is granted in
// the test above.
TEST_F(KeyExchangeReturnGrants, RegistrationsThatCannotBeGranted) {
    const struct {
        KeyExchangeBridge::PushRegistration registration;
        std::string expected;
    } cases[] = {
        {{"ABCD", "production", "dev.quenmor.vexa-ios"}, "invalidToken"},
        {{joinerToken, "staging", "dev.quenmor.vexa-ios"}, "invalidToken"},
        {{joinerToken, "production", "dev.quenmor.vexa-ios.dev"}, "invalidToken"},
        {{joinerToken, "production", "dev.quenmor.other"}, "invalidToken"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { KeyExchangeBridge::makeReturnGrant(invite, attempt, c.registration); }), c.expected)
            << c.registration.topic << " " << c.registration.environment;
    // The registration is a good one, so the failure comes from reading the owner's code for the
    // sender field.
    KeyExchangeInvite unreadableOwner = invite;
    unreadableOwner.ownerCode = "GTK1.AAAA";
    EXPECT_EQ(outcome([&] { KeyExchangeBridge::makeReturnGrant(unreadableOwner, attempt, joinerRegistration()); }),
              "invalidCode");
}

// The expected errors also fix the order of the checks: decoding, owner key, bindings, signature
// and, at the end, the token.
TEST_F(KeyExchangeReturnGrants, VerificationChecksEveryBinding) {
    const auto grantKey = platform::crypto::Ed25519PrivateKey::generate();
    KeyExchangeBridge::ReturnGrant base =
        decoded(KeyExchangeBridge::makeReturnGrant(invite, attempt, joinerRegistration()));
    // makeReturnGrant does not hand out its private key, so its grant could not be signed again
    // after a change. The test puts in the public half of a key it holds.
    base.owner = Gateway::base64URL(grantKey.publicKey().raw());
    using Change = std::function<Envelope(KeyExchangeBridge::ReturnGrant&)>;
    const auto signedAs = [&](KeyExchangeBridge::ReturnGrant& g) { return sign(g, grantKey); };
    const struct {
        const char* name;
        Change change;
        std::string expected;
    } cases[] = {
        {"phone grant as made", signedAs, "ok"},
        {"expiry a second later",
         [&](auto& g) {
             // Expiry is compared for equality, so a single second is refused in both directions,
             // in this case and the next.
             g.expires += 1;
             return signedAs(g);
         },
         "invalidResponse"},
        {"expiry a second earlier",
         [&](auto& g) {
             g.expires -= 1;
             return signedAs(g);
         },
         "invalidResponse"},
        {"another ticket",
         [&](auto& g) {
             g.ticket = std::string(86, 'T');
             return signedAs(g);
         },
         "invalidResponse"},
        {"another sender",
         [&](auto& g) {
             g.sender = Gateway::base64URL(joiner->signing().publicKey().raw());
             return signedAs(g);
         },
         "invalidResponse"},
        {"another attempt",
         [&](auto& g) {
             g.attempt = pairing::lowercaseUuid(Uuid::random());
             return signedAs(g);
         },
         "invalidResponse"},
        {"attempt in upper case",
         [&](auto& g) {
             // The same UUID in upper case. The attempt is compared as text with the lower-case
             // form, so spelling counts.
             g.attempt = attempt.string();
             return signedAs(g);
         },
         "invalidResponse"},
        {"another purpose",
         [&](auto& g) {
             g.purpose = "answer";
             return signedAs(g);
         },
         "invalidResponse"},
        {"topic of no application",
         [&](auto& g) {
             g.topic = "dev.quenmor.other";
             return signedAs(g);
         },
         "invalidResponse"},
        {"signed by another key", [&](auto& g) { return sign(g, platform::crypto::Ed25519PrivateKey::generate()); },
         "invalidResponse"},
        {"signed for another purpose",
         [&](auto& g) {
             // Body and key stay as they were; only the purpose in the signed message differs, so
             // the signature no longer fits pushGrant.
             Envelope e = signedAs(g);
             e.signature =
                 Gateway::base64URL(grantKey.sign(Gateway::signingMessage(e.body, SigningPurpose::pushRequest)));
             return e;
         },
         "invalidResponse"},
        {"signature padded",
         [&](auto& g) {
             // The bindings are all right, so verification gets as far as decoding the signature,
             // and the decoder rejects the padding with an error of its own.
             Envelope e = signedAs(g);
             e.signature += "==";
             return e;
         },
         "invalidQR"},
        {"body not base64url",
         [&](auto& g) {
             Envelope e = signedAs(g);
             e.body += "=";
             return e;
         },
         "invalidQR"},
        {"body without a token",
         [&](auto& g) {
             // toJson always writes the token, so the field is taken out of the JSON and the body
             // built by hand. The signature is good, which leaves the missing field as the cause.
             Json j = g.toJson();
             j.erase("token");
             const std::string body = Gateway::base64URL(bytesOf(j.dump()));
             return Envelope{
                 body, Gateway::base64URL(grantKey.sign(Gateway::signingMessage(body, SigningPurpose::pushGrant)))};
         },
         "decoding"},
        {"owner key of 31 bytes",
         [&](auto& g) {
             // Valid base64url, but one byte short of an Ed25519 key, so building the key object
             // throws before the signature is looked at.
             g.owner = Gateway::base64URL(Bytes(31, 3));
             return signedAs(g);
         },
         "crypto"},
        {"token not valid",
         [&](auto& g) {
             // Bindings and signature hold, so the grant gets to the last check, that of the
             // registration.
             g.token = "XYZ";
             return signedAs(g);
         },
         "invalidToken"},
    };
    for (const auto& c : cases) {
        KeyExchangeBridge::ReturnGrant grant = base;
        const Envelope envelope = c.change(grant);
        EXPECT_EQ(
            outcome([&] { KeyExchangeBridge::verifyReturnGrant(envelope.body, envelope.signature, invite, attempt); }),
            c.expected)
            << c.name;
    }
    // A valid envelope, held against the wrong attempt and then against a fresh invite, whose
    // ticket is not the one in the grant.
    const Envelope good = sign(base, grantKey);
    EXPECT_EQ(outcome([&] { KeyExchangeBridge::verifyReturnGrant(good.body, good.signature, invite, Uuid::random()); }),
              "invalidResponse");
    EXPECT_EQ(
        outcome([&] { KeyExchangeBridge::verifyReturnGrant(good.body, good.signature, channelInvite(), attempt); }),
        "invalidResponse");
}

}  // namespace
}  // namespace vexa::keyexchange
