#include "keyexchange/enrollment.h"

#include <gtest/gtest.h>

#include "keyexchange/testing/test_support.h"
#include "pairing/pairing_identity.h"
#include "protocol/connection_keys.h"

namespace vexa::keyexchange {
namespace {

using namespace testing;
using signaling::EnrollmentHello;
using signaling::EnrollmentReply;
using signaling::Grant;
using signaling::SigningPurpose;
namespace Enrolment = keyexchange::APNSGateway;

const Enrolment::HostName desk = [] { return std::optional<std::string>("Desk"); };
const Enrolment::HostName studio = [] { return std::optional<std::string>("Studio"); };

Json recordOf(const std::string& envelopeText) { return Gateway::openEnvelope(envelopeText).first; }

std::string signedText(const Json& record, SigningPurpose purpose, const PairingIdentity& signer) {
    return Gateway::envelopeText(Gateway::signedEnvelope(record, purpose, signer));
}

std::string keyTextOf(const Bytes& keys) { return "GTK1." + base64Encode(keys); }

class Enrolments : public ::testing::Test, protected ExchangeFixture {
protected:
    KeyExchangeInvite invite = pushInvite();
    Uuid attempt = Uuid::random();
    std::shared_ptr<PairingIdentity> stranger = pairing::testing::makeIdentity(time);

    std::string hello() const {
        return Enrolment::bilateralEnrollmentAnswer(*joiner, invite, attempt, joinerToken, "production",
                                                    "dev.quenmor.vexa-ios", desk);
    }
    Enrolment::Enrollment enrolled() const {
        return Enrolment::enroll(hello(), *owner, invite, attempt, token, "sandbox", studio);
    }
};

TEST_F(Enrolments, HelloAndReplyMakeARouteEachWay) {
    const auto helloText = hello();
    const auto helloRecord = EnrollmentHello::fromJson(recordOf(helloText));
    ASSERT_TRUE(helloRecord.returnGrant);
    const auto returnGrant = Grant::fromToken(helloRecord.returnGrant->body);
    EXPECT_EQ(returnGrant.owner, Gateway::signingKeyText(*joiner));
    EXPECT_EQ(returnGrant.sender, Gateway::signingKeyText(*owner));
    EXPECT_EQ(returnGrant.purpose, "bilateral-answer");
    EXPECT_EQ(returnGrant.topic, "dev.quenmor.vexa-ios");
    EXPECT_EQ(returnGrant.token, joinerToken);
    EXPECT_EQ(returnGrant.macAlerts, std::nullopt);
    EXPECT_EQ(returnGrant.deliveryTopic, std::nullopt);
    EXPECT_EQ(helloRecord.name, "Desk");
    EXPECT_EQ(helloRecord.supportedProtocolVersions, (std::vector<std::int64_t>{1}));

    const auto enrolment = Enrolment::enroll(helloText, *owner, invite, attempt, token, "sandbox", studio);
    EXPECT_EQ(enrolment.route.peerFingerprint, joiner->fingerprint());
    EXPECT_EQ(enrolment.route.gatewayURL, invite.gatewayURL);
    EXPECT_EQ(enrolment.route.grant, *helloRecord.returnGrant);
    EXPECT_EQ(enrolment.route.localRegistration, Gateway::base64URL(Gateway::registrationDigest(token, "sandbox")));
    EXPECT_EQ(enrolment.route.bilateral, true);
    EXPECT_EQ(enrolment.phoneKeyText, joiner->publicKeyText());
    EXPECT_EQ(enrolment.name, "Desk");

    const auto reply = EnrollmentReply::fromJson(recordOf(enrolment.replyText));
    const auto macGrant = Grant::fromToken(reply.grant.body);
    EXPECT_EQ(macGrant.owner, Gateway::signingKeyText(*owner));
    EXPECT_EQ(macGrant.sender, Gateway::signingKeyText(*joiner));
    EXPECT_EQ(macGrant.topic, "dev.quenmor.vexa-mac");
    EXPECT_EQ(macGrant.purpose, std::nullopt);
    EXPECT_EQ(macGrant.macAlerts, std::nullopt);
    EXPECT_EQ(reply.protocolVersion, 1);
    EXPECT_EQ(reply.name, "Studio");

    const auto accepted =
        Enrolment::acceptEnrollmentReply(enrolment.replyText, *joiner, invite, attempt, joinerRegistration());
    EXPECT_EQ(accepted.route.peerFingerprint, owner->fingerprint());
    EXPECT_EQ(accepted.route.gatewayURL, invite.gatewayURL);
    EXPECT_EQ(accepted.route.grant, reply.grant);
    EXPECT_EQ(accepted.route.localRegistration,
              Gateway::base64URL(Gateway::registrationDigest(joinerToken, "production")));
    EXPECT_EQ(accepted.route.bilateral, true);
    EXPECT_EQ(accepted.name, "Studio");
}

TEST_F(Enrolments, HellosTheInvitingComputerRefuses) {
    const auto good = recordOf(hello());
    const auto signedHello = [&](const std::function<void(Json&)>& change, SigningPurpose purpose,
                                 const PairingIdentity& signer) {
        Json record = good;
        change(record);
        return signedText(record, purpose, signer);
    };
    const auto byJoiner = [&](const std::function<void(Json&)>& change) {
        return signedHello(change, SigningPurpose::registerPhone, *joiner);
    };
    Bytes shortKeys = pairing::parsePublicKeyText(joiner->publicKeyText());
    shortKeys.pop_back();
    const auto guestInvite = ExchangeFixture::invite(KeyExchangeMode::guest, KeyRegistrationMethod::code);
    const struct {
        const char* name;
        std::string text;
        const KeyExchangeInvite* invite;
        Uuid attempt;
        std::string expected;
    } cases[] = {
        {"as sent", hello(), &invite, attempt, "ok"},
        {"without versions", byJoiner([](Json& j) { j.erase("supportedProtocolVersions"); }), &invite, attempt, "ok"},
        {"key text with blanks", byJoiner([&](Json& j) { j["phone"] = "  " + joiner->publicKeyText() + "\n"; }),
         &invite, attempt, "ok"},
        {"a guest invite", byJoiner([&](Json& j) { j["invitation"] = guestInvite.id.string(); }), &guestInvite, attempt,
         "wrongDevice"},
        {"another invite", byJoiner([](Json& j) { j["invitation"] = Uuid::random().string(); }), &invite, attempt,
         "wrongDevice"},
        {"another attempt", hello(), &invite, Uuid::random(), "wrongDevice"},
        {"another owner", byJoiner([&](Json& j) { j["owner"] = stranger->publicKeyText(); }), &invite, attempt,
         "wrongDevice"},
        {"phone is the owner", byJoiner([&](Json& j) { j["phone"] = owner->publicKeyText(); }), &invite, attempt,
         "wrongDevice"},
        {"signed as the inviting computer", signedHello([](Json&) {}, SigningPurpose::registerMac, *joiner), &invite,
         attempt, "invalidQR"},
        {"signed by another device", signedHello([](Json&) {}, SigningPurpose::registerPhone, *stranger), &invite,
         attempt, "invalidQR"},
        {"key of 63 bytes", byJoiner([&](Json& j) { j["phone"] = keyTextOf(shortKeys); }), &invite, attempt,
         "invalidCode"},
        {"no common version", byJoiner([](Json& j) { j["supportedProtocolVersions"] = {2}; }), &invite, attempt,
         "updateLocal"},
        {"not an envelope", "hello", &invite, attempt, "invalidQR"},
        {"not a hello", signedText(Json{{"invitation", 5}}, SigningPurpose::registerPhone, *joiner), &invite, attempt,
         "invalidQR"},
        {"over 6144 bytes", byJoiner([](Json& j) { j["name"] = std::string(6200, 'n'); }), &invite, attempt,
         "invalidQR"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { Enrolment::enrollmentHello(c.text, *owner, *c.invite, c.attempt); }), c.expected)
            << c.name;

    // Blanks stay in the key text the reply carries.
    const std::string padded = "  " + joiner->publicKeyText() + "\n";
    const auto enrolment = Enrolment::enroll(byJoiner([&](Json& j) { j["phone"] = padded; }), *owner, invite, attempt,
                                             token, "sandbox", studio);
    EXPECT_EQ(enrolment.phoneKeyText, padded);
    EXPECT_EQ(EnrollmentReply::fromJson(recordOf(enrolment.replyText)).phone, padded);

    const auto unversioned = Enrolment::enrollmentHello(byJoiner([](Json& j) { j.erase("supportedProtocolVersions"); }),
                                                        *owner, invite, attempt);
    EXPECT_EQ(unversioned.negotiatedVersion, 1);

    const auto beforeExpiry = hello();
    time->advance(double(ticketLifetime));
    EXPECT_EQ(outcome([&] { Enrolment::enrollmentHello(beforeExpiry, *owner, invite, attempt); }), "wrongDevice");
}

TEST_F(Enrolments, AnsweringAHello) {
    const auto withoutGrant =
        Enrolment::bilateralEnrollmentAnswer(*joiner, invite, attempt, std::nullopt, "production", "", desk);
    auto neither = invite;
    neither.supportsBilateralPush = neither.supportsDirectChannel = false;
    // A return grant signed by the inviting computer instead of the joining device.
    Json forged = recordOf(hello());
    const auto grantBody = forged["returnGrant"]["body"].get<std::string>();
    forged["returnGrant"]["signature"] =
        Gateway::base64URL(owner->signing().sign(Gateway::signingMessage(grantBody, SigningPurpose::pushGrant)));
    const struct {
        const char* name;
        std::string hello;
        const KeyExchangeInvite* invite;
        std::string token;
        std::string environment;
        std::string expected;
    } cases[] = {
        {"as sent", hello(), &invite, token, "sandbox", "ok"},
        {"registration of another environment", hello(), &invite, token, "production", "wrongDevice"},
        {"token not hexadecimal", hello(), &invite, "xyz", "sandbox", "invalidToken"},
        {"unknown environment", hello(), &invite, token, "staging", "invalidToken"},
        {"invite without push or channel", hello(), &neither, token, "sandbox", "invalidQR"},
        {"hello without return grant", withoutGrant, &invite, token, "sandbox", "invalidQR"},
        {"return grant of another signer", signedText(forged, SigningPurpose::registerPhone, *joiner), &invite, token,
         "sandbox", "invalidQR"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { Enrolment::enroll(c.hello, *owner, *c.invite, attempt, c.token, c.environment); }),
                  c.expected)
            << c.name;

    // A development invite: the grant names the base topic and delivers to the development one.
    auto development = invite;
    development.topic = "dev.quenmor.vexa-mac.dev";
    const auto reply = EnrollmentReply::fromJson(
        recordOf(Enrolment::enroll(hello(), *owner, development, attempt, token, "sandbox", studio).replyText));
    const auto grant = Grant::fromToken(reply.grant.body);
    EXPECT_EQ(grant.topic, "dev.quenmor.vexa-mac");
    EXPECT_EQ(grant.deliveryTopic, "dev.quenmor.vexa-mac.dev");

    // Names: cleaned, "Mac" when none is left.
    const struct {
        Enrolment::HostName host;
        std::string expected;
    } names[] = {
        {[] { return std::optional<std::string>("Studio\x01\n"); }, "Studio"},
        {[] { return std::optional<std::string>("   "); }, "Mac"},
        {[] { return std::optional<std::string>(); }, "Mac"},
    };
    for (const auto& n : names) {
        const auto text = Enrolment::enroll(hello(), *owner, invite, attempt, token, "sandbox", n.host).replyText;
        EXPECT_EQ(EnrollmentReply::fromJson(recordOf(text)).name, n.expected);
    }
}

TEST_F(Enrolments, RepliesTheJoiningDeviceRefuses) {
    const auto enrolment = enrolled();
    const Json good = recordOf(enrolment.replyText);
    const Json goodGrant =
        Gateway::openEnvelope(Gateway::envelopeText(*signaling::Envelope::fromJson(good.at("grant")))).first;
    const auto reply = [&](const std::function<void(Json&)>& change, const std::function<void(Json&)>& grantChange,
                           SigningPurpose purpose, const PairingIdentity& signer, const PairingIdentity& grantSigner) {
        Json record = good;
        Json grant = goodGrant;
        grantChange(grant);
        record["grant"] = Gateway::signedEnvelope(grant, SigningPurpose::pushGrant, grantSigner).toJson();
        change(record);
        return signedText(record, purpose, signer);
    };
    const auto none = [](Json&) {};
    const auto changed = [&](const std::function<void(Json&)>& change) {
        return reply(change, none, SigningPurpose::registerMac, *owner, *owner);
    };
    const auto grantChanged = [&](const std::function<void(Json&)>& change) {
        return reply(none, change, SigningPurpose::registerMac, *owner, *owner);
    };
    const auto registered = std::optional(joinerRegistration());
    const std::optional<KeyExchangeBridge::PushRegistration> unregistered;
    const struct {
        const char* name;
        std::string text;
        std::optional<KeyExchangeBridge::PushRegistration> registration;
        Uuid attempt;
        std::string expected;
    } cases[] = {
        {"as sent", enrolment.replyText, registered, attempt, "ok"},
        {"without a version", changed([](Json& j) { j.erase("protocolVersion"); }), registered, attempt, "ok"},
        {"one-way without registration", changed([](Json& j) { j.erase("bilateral"); }), unregistered, attempt, "ok"},
        {"one-way with a registration", changed([](Json& j) { j.erase("bilateral"); }), registered, attempt,
         "wrongDevice"},
        {"bilateral without a registration", enrolment.replyText, unregistered, attempt, "wrongDevice"},
        {"another attempt", enrolment.replyText, registered, Uuid::random(), "wrongDevice"},
        {"another invite", changed([](Json& j) { j["invitation"] = Uuid::random().string(); }), registered, attempt,
         "wrongDevice"},
        {"another owner", changed([&](Json& j) { j["owner"] = stranger->publicKeyText(); }), registered, attempt,
         "wrongDevice"},
        {"for another device", changed([&](Json& j) { j["phone"] = stranger->publicKeyText(); }), registered, attempt,
         "wrongDevice"},
        {"signed as a joining device", reply(none, none, SigningPurpose::registerPhone, *owner, *owner), registered,
         attempt, "invalidQR"},
        {"signed by another computer", reply(none, none, SigningPurpose::registerMac, *stranger, *owner), registered,
         attempt, "invalidQR"},
        {"version 2", changed([](Json& j) { j["protocolVersion"] = 2; }), registered, attempt, "updateLocal"},
        {"grant signed by another computer", reply(none, none, SigningPurpose::registerMac, *owner, *stranger),
         registered, attempt, "invalidQR"},
        {"grant with a purpose", grantChanged([](Json& g) { g["purpose"] = "answer"; }), registered, attempt,
         "invalidQR"},
        {"grant without token", grantChanged([](Json& g) { g.erase("token"); }), registered, attempt, "invalidQR"},
        {"grant for the phone app", grantChanged([](Json& g) { g["topic"] = "dev.quenmor.vexa-ios"; }), registered,
         attempt, "invalidQR"},
        {"grant for another sender", grantChanged([&](Json& g) { g["sender"] = Gateway::signingKeyText(*stranger); }),
         registered, attempt, "invalidQR"},
        {"grant of another owner", grantChanged([&](Json& g) { g["owner"] = Gateway::signingKeyText(*stranger); }),
         registered, attempt, "invalidQR"},
        {"grant without owner", grantChanged([](Json& g) { g.erase("owner"); }), registered, attempt, "ok"},
        {"grant of another environment", grantChanged([](Json& g) { g["environment"] = "production"; }), registered,
         attempt, "invalidQR"},
        {"grant token not hexadecimal", grantChanged([](Json& g) { g["token"] = "xyz"; }), registered, attempt,
         "invalidToken"},
        {"grant without sender", grantChanged([](Json& g) { g.erase("sender"); }), registered, attempt, "decoding"},
        {"own registration not hexadecimal", enrolment.replyText,
         KeyExchangeBridge::PushRegistration{"xyz", "production", "dev.quenmor.vexa-ios"}, attempt, "invalidToken"},
        {"not an envelope", "reply", registered, attempt, "invalidQR"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            outcome([&] { Enrolment::acceptEnrollmentReply(c.text, *joiner, invite, c.attempt, c.registration); }),
            c.expected)
            << c.name;

    const auto oneWay = Enrolment::acceptEnrollmentReply(changed([](Json& j) { j.erase("bilateral"); }), *joiner,
                                                         invite, attempt, unregistered);
    EXPECT_EQ(oneWay.route.localRegistration, std::nullopt);
    EXPECT_EQ(oneWay.route.bilateral, std::nullopt);

    auto renegotiated = invite;
    renegotiated.negotiatedProtocolVersion = 2;
    EXPECT_EQ(outcome([&] {
                  Enrolment::acceptEnrollmentReply(enrolment.replyText, *joiner, renegotiated, attempt, registered);
              }),
              "invalidNegotiation");

    const struct {
        std::string name;
        std::optional<std::string> expected;
    } names[] = {{"Studio\x07", "Studio"}, {"   ", std::nullopt}};
    for (const auto& n : names) {
        const auto named = changed([&](Json& j) { j["name"] = n.name; });
        EXPECT_EQ(Enrolment::acceptEnrollmentReply(named, *joiner, invite, attempt, registered).name, n.expected);
    }

    time->advance(double(ticketLifetime));
    EXPECT_EQ(
        outcome([&] { Enrolment::acceptEnrollmentReply(enrolment.replyText, *joiner, invite, attempt, registered); }),
        "wrongDevice");
}

TEST_F(Enrolments, TheJoiningDevicesHello) {
    auto neither = invite;
    neither.supportsBilateralPush = neither.supportsDirectChannel = false;
    auto unreadableOwner = invite;
    unreadableOwner.ownerCode = "GTK1.AAAA";
    const auto guest = ExchangeFixture::invite(KeyExchangeMode::guest, KeyRegistrationMethod::code);
    const struct {
        const char* name;
        const PairingIdentity* identity;
        const KeyExchangeInvite* invite;
        std::optional<std::string> token;
        std::string environment;
        std::string topic;
        std::string expected;
    } cases[] = {
        {"with a registration", joiner.get(), &invite, joinerToken, "production", "dev.quenmor.vexa-ios", "ok"},
        {"without a registration", joiner.get(), &neither, std::nullopt, "", "", "ok"},
        {"its own invite", owner.get(), &invite, joinerToken, "production", "dev.quenmor.vexa-ios", "invalidQR"},
        {"a guest invite", joiner.get(), &guest, joinerToken, "production", "dev.quenmor.vexa-ios", "invalidQR"},
        {"invite without push or channel", joiner.get(), &neither, joinerToken, "production", "dev.quenmor.vexa-ios",
         "invalidQR"},
        {"unknown topic", joiner.get(), &invite, joinerToken, "production", "org.example.app", "invalidQR"},
        {"token not hexadecimal", joiner.get(), &invite, "xyz", "production", "dev.quenmor.vexa-ios", "invalidToken"},
        {"owner code unreadable", joiner.get(), &unreadableOwner, joinerToken, "production", "dev.quenmor.vexa-ios",
         "invalidCode"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] {
                      Enrolment::bilateralEnrollmentAnswer(*c.identity, *c.invite, attempt, c.token, c.environment,
                                                           c.topic, desk);
                  }),
                  c.expected)
            << c.name;

    const auto bare = EnrollmentHello::fromJson(
        recordOf(Enrolment::bilateralEnrollmentAnswer(*joiner, invite, attempt, std::nullopt, "", "", desk)));
    EXPECT_EQ(bare.returnGrant, std::nullopt);
    EXPECT_EQ(bare.name, std::nullopt);
    EXPECT_EQ(bare.owner, invite.ownerCode);
    EXPECT_EQ(bare.phone, joiner->publicKeyText());

    // A joining computer's grant lets alerts through; a development topic is delivered to as it is.
    const struct {
        std::string topic;
        std::string baseTopic;
        std::optional<bool> macAlerts;
        std::optional<std::string> deliveryTopic;
    } roles[] = {
        {"dev.quenmor.vexa-mac", "dev.quenmor.vexa-mac", true, std::nullopt},
        {"dev.quenmor.vexa-mac.dev", "dev.quenmor.vexa-mac", true, "dev.quenmor.vexa-mac.dev"},
        {"dev.quenmor.vexa-ios.dev", "dev.quenmor.vexa-ios", std::nullopt, "dev.quenmor.vexa-ios.dev"},
    };
    for (const auto& r : roles) {
        const auto record = EnrollmentHello::fromJson(recordOf(
            Enrolment::bilateralEnrollmentAnswer(*joiner, invite, attempt, joinerToken, "sandbox", r.topic, desk)));
        const auto grant = Grant::fromToken(record.returnGrant.value().body);
        EXPECT_EQ(grant.topic, r.baseTopic) << r.topic;
        EXPECT_EQ(grant.macAlerts, r.macAlerts) << r.topic;
        EXPECT_EQ(grant.deliveryTopic, r.deliveryTopic) << r.topic;
        EXPECT_EQ(grant.environment, "sandbox") << r.topic;
    }

    const auto nameless = EnrollmentHello::fromJson(recordOf(
        Enrolment::bilateralEnrollmentAnswer(*joiner, invite, attempt, joinerToken, "production",
                                             "dev.quenmor.vexa-ios", [] { return std::optional<std::string>("\n"); })));
    EXPECT_EQ(nameless.name, "Mac");

    time->advance(double(ticketLifetime));
    EXPECT_EQ(outcome([&] { hello(); }), "invalidQR");
}

}  // namespace
}  // namespace vexa::keyexchange
