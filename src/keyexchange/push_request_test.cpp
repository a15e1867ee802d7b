#include "keyexchange/push_request.h"

#include <gtest/gtest.h>

#include "keyexchange/testing/test_support.h"

namespace vexa::keyexchange {
namespace {

using namespace testing;
using signaling::PreparedRequest;
using signaling::SigningPurpose;
using signaling::testing::LogWatch;
using Mode = KeyExchangeMode;
using Method = KeyRegistrationMethod;

class RegistrationPushRequests : public ::testing::Test, protected ExchangeFixture {
protected:
    Uuid attempt = Uuid::random();
    std::string frame = "c2VhbGVkLWZyYW1l";

    static Json bodyOf(const PreparedRequest& request) {
        return Json::parse(request.body->begin(), request.body->end());
    }
    static ExchangeProof proofOf(const Json& body) {
        const Bytes raw = Gateway::decodeBase64URL(body["proof"]["body"].get<std::string>());
        return ExchangeProof::fromJson(Json::parse(raw.begin(), raw.end()));
    }
    // The silent notification the gateway makes of a request.
    static Json deliveredPayload(const Json& body) {
        return Json{{"aps", {{"content-available", 1}}}, {"x", body["proof"]}, {"frame", body["frame"]}};
    }
    KeyExchangeInvite inviteWith(const std::function<void(InviteDraft&)>& change, Method method = Method::code) const {
        InviteDraft d = draft(Mode::registration, method);
        change(d);
        d.recomputeContext();
        return KeyExchangeInvite::parse(d.text(), Mode::registration, method, now(), gateway);
    }
    Envelope returnGrant(const KeyExchangeInvite& invite, std::string environment = "production") const {
        return KeyExchangeBridge::makeReturnGrant(invite, attempt,
                                                  joinerRegistration("dev.quenmor.vexa-ios", environment));
    }
};

TEST_F(RegistrationPushRequests, JoiningSideOfferReachesTheInvitingDevice) {
    const auto invite = channelInvite();
    const auto request = KeyExchangeBridge::registrationPushRequest(gateway, invite, attempt, "channel-offer", nullptr,
                                                                    frame, std::nullopt, now());
    EXPECT_EQ(request.url, "https://sandbox.example.test/exchange/notify");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.timeout, std::chrono::seconds(20));

    const Json body = bodyOf(request);
    EXPECT_EQ(Envelope::fromJson(body["ticket"]), invite.ticket);
    EXPECT_EQ(body["role"], "phone");
    EXPECT_EQ(body["frame"], frame);
    EXPECT_FALSE(body.contains("reply"));

    const ExchangeProof proof = proofOf(body);
    EXPECT_EQ(proof.id, pairing::lowercaseUuid(invite.id));
    EXPECT_EQ(proof.attempt, pairing::lowercaseUuid(attempt));
    EXPECT_EQ(proof.ticket, invite.ticket.signature);
    EXPECT_EQ(proof.mode, "registration");
    EXPECT_EQ(proof.role, "phone");
    EXPECT_EQ(proof.op, "channel-offer");
    EXPECT_EQ(proof.digest, frameDigest(frame));
    EXPECT_EQ(proof.reply, std::nullopt);

    // What the gateway delivers is a notice the inviting device accepts.
    const auto notice = KeyExchangeNotice::fromPushPayload(deliveredPayload(body));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->attempt, attempt);
    EXPECT_TRUE(invite.acceptsNotice(*notice, now()));
}

TEST_F(RegistrationPushRequests, InvitingSideAnswerFollowsTheReturnGrant) {
    const auto invite = channelInvite();
    const Envelope grant = returnGrant(invite);
    const auto request = KeyExchangeBridge::registrationPushRequest(gateway, invite, attempt, "channel-answer",
                                                                    owner.get(), frame, grant, now());
    // The invite named the development gateway of its own environment; the grant is a production one.
    EXPECT_EQ(request.url, "https://push.example.test/exchange/notify");
    const Json body = bodyOf(request);
    EXPECT_EQ(body["role"], "mac");
    EXPECT_EQ(Envelope::fromJson(body["reply"]), grant);
    const ExchangeProof proof = proofOf(body);
    EXPECT_EQ(proof.role, "mac");
    EXPECT_EQ(proof.op, "channel-answer");
    EXPECT_EQ(proof.reply, grant.signature);
    const auto proofEnvelope = Envelope::fromJson(body["proof"]).value();
    EXPECT_TRUE(owner->signing().publicKey().isValidSignature(
        Gateway::decodeBase64URL(proofEnvelope.signature),
        Gateway::signingMessage(proofEnvelope.body, SigningPurpose::exchangeMac)));

    const auto notice = KeyExchangeNotice::fromPushPayload(deliveredPayload(body));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->proof.op, "channel-answer");
    EXPECT_FALSE(invite.acceptsNotice(*notice, now()));  // answers are the waiting channel's to check

    EXPECT_EQ(outcome([&] {
                  KeyExchangeBridge::registrationPushRequest(gateway, invite, attempt, "channel-answer", joiner.get(),
                                                             frame, grant, now());
              }),
              "wrongDevice");
}

TEST_F(RegistrationPushRequests, OperationsAndTheirArguments) {
    const auto channel = channelInvite();
    const auto push = pushInvite();
    const Envelope grant = returnGrant(channel);
    const Envelope otherAttemptGrant =
        KeyExchangeBridge::makeReturnGrant(channel, Uuid::random(), joinerRegistration());
    const PairingIdentity* none = nullptr;
    const struct {
        const char* name;
        const KeyExchangeInvite& invite;
        std::string operation;
        const PairingIdentity* identity;
        std::optional<std::string> frame;
        std::optional<Envelope> reply;
        std::string expected;
    } cases[] = {
        {"enrolment", push, "enroll", none, frame, std::nullopt, "ok"},
        {"enrolment without push support", channel, "enroll", none, frame, std::nullopt, "invalidResponse"},
        {"enrolment with an identity", push, "enroll", owner.get(), frame, std::nullopt, "invalidResponse"},
        {"enrolment with a reply", push, "enroll", none, frame, grant, "invalidResponse"},
        {"offer", channel, "channel-offer", none, frame, std::nullopt, "ok"},
        {"offer without channel support", push, "channel-offer", none, frame, std::nullopt, "invalidResponse"},
        {"offer with a reply", channel, "channel-offer", none, frame, grant, "invalidResponse"},
        {"offer with an identity", channel, "channel-offer", owner.get(), frame, std::nullopt, "invalidResponse"},
        {"answer", channel, "channel-answer", owner.get(), frame, grant, "ok"},
        {"answer without reply", channel, "channel-answer", owner.get(), frame, std::nullopt, "invalidResponse"},
        {"answer without identity", channel, "channel-answer", none, frame, grant, "invalidResponse"},
        {"answer under a grant for another attempt", channel, "channel-answer", owner.get(), frame, otherAttemptGrant,
         "invalidResponse"},
        {"answer without channel support", push, "channel-answer", owner.get(), frame, returnGrant(push),
         "invalidResponse"},
        {"unknown operation", channel, "channel-close", none, frame, std::nullopt, "invalidResponse"},
        {"no frame", channel, "channel-offer", none, std::nullopt, std::nullopt, "invalidResponse"},
        {"empty frame", channel, "channel-offer", none, "", std::nullopt, "invalidResponse"},
        {"bad operation and no frame", channel, "x", none, std::nullopt, std::nullopt, "invalidResponse"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] {
                      KeyExchangeBridge::registrationPushRequest(gateway, c.invite, attempt, c.operation, c.identity,
                                                                 c.frame, c.reply, now());
                  }),
                  c.expected)
            << c.name;
}

TEST_F(RegistrationPushRequests, ExpiryAndTimeOut) {
    const auto invite = channelInvite();
    const auto requestAt = [&](double later) {
        return KeyExchangeBridge::registrationPushRequest(
            gateway, invite, attempt, "channel-offer", nullptr, frame, std::nullopt,
            now() + std::chrono::milliseconds(std::int64_t(later * 1000)));
    };
    EXPECT_EQ(requestAt(0).timeout, std::chrono::seconds(20));
    EXPECT_EQ(requestAt(280).timeout, std::chrono::seconds(20));
    EXPECT_EQ(requestAt(295).timeout, std::chrono::seconds(5));
    EXPECT_EQ(requestAt(299.75).timeout, std::chrono::milliseconds(250));
    EXPECT_EQ(outcome([&] { requestAt(300); }), "expired");
    // Expiry is checked before anything else.
    EXPECT_EQ(outcome([&] {
                  KeyExchangeBridge::registrationPushRequest(gateway, invite, attempt, "x", nullptr, std::nullopt,
                                                             std::nullopt, now() + std::chrono::seconds(301));
              }),
              "expired");
}

TEST_F(RegistrationPushRequests, NotificationSizeLimit) {
    const auto invite = channelInvite();
    const auto imageSize = [&](const std::string& f) {
        const auto request = KeyExchangeBridge::registrationPushRequest(gateway, invite, attempt, "channel-offer",
                                                                        nullptr, f, std::nullopt, now());
        return deliveredPayload(bodyOf(request)).dump().size();
    };
    const std::size_t overhead = imageSize("a") - 1;
    const std::string largest(4096 - overhead, 'a');
    EXPECT_EQ(imageSize(largest), 4096u);
    EXPECT_EQ(outcome([&] {
                  KeyExchangeBridge::registrationPushRequest(gateway, invite, attempt, "channel-offer", nullptr,
                                                             largest + "a", std::nullopt, now());
              }),
              "tooLarge");
    // Each byte of the frame changes the proof's digest.
    const auto digestOf = [&](const std::string& f) {
        return proofOf(bodyOf(KeyExchangeBridge::registrationPushRequest(gateway, invite, attempt, "channel-offer",
                                                                         nullptr, f, std::nullopt, now())))
            .digest;
    };
    EXPECT_NE(digestOf("frame-a"), digestOf("frame-b"));
}

TEST_F(RegistrationPushRequests, GatewayChoice) {
    const auto sandboxInvite = channelInvite();
    const auto productionInvite = inviteWith([](InviteDraft& d) {
        d.ticket.environment = "production";
        d.record.gateway = std::string(productionGateway);
    });
    const auto fallbackInvite = inviteWith([](InviteDraft& d) { d.record.gateway = std::string(fallbackGateway); });
    const auto crossedInvite = inviteWith([](InviteDraft& d) { d.record.gateway = std::string(productionGateway); });
    KeyExchangeInvite unknownEnvironment = sandboxInvite;
    unknownEnvironment.environment = "staging";
    const struct {
        const char* name;
        const KeyExchangeInvite& invite;
        std::optional<std::string> grantEnvironment;  // an answer under a grant of this environment
        std::string expected;
    } cases[] = {
        {"offer, development gateway", sandboxInvite, std::nullopt, "https://sandbox.example.test/exchange/notify"},
        {"offer, production gateway", productionInvite, std::nullopt, "https://push.example.test/exchange/notify"},
        {"offer, hosted fallback", fallbackInvite, std::nullopt, "https://sandbox.example.test/exchange/notify"},
        {"offer, gateway of the other environment", crossedInvite, std::nullopt,
         "https://push.example.test/exchange/notify"},
        {"answer to production from development", sandboxInvite, "production",
         "https://push.example.test/exchange/notify"},
        {"answer to development from production", productionInvite, "sandbox",
         "https://sandbox.example.test/exchange/notify"},
        {"answer through the hosted fallback", fallbackInvite, "production",
         "https://push.example.test/exchange/notify"},
        {"answer, gateway of the other environment", crossedInvite, "sandbox",
         "https://push.example.test/exchange/notify"},
        {"invite of an unknown environment", unknownEnvironment, std::nullopt, "invalidToken"},
    };
    for (const auto& c : cases) {
        std::string url;
        const std::string result = outcome([&] {
            const auto request =
                c.grantEnvironment
                    ? KeyExchangeBridge::registrationPushRequest(gateway, c.invite, attempt, "channel-answer",
                                                                 owner.get(), frame,
                                                                 returnGrant(c.invite, *c.grantEnvironment), now())
                    : KeyExchangeBridge::registrationPushRequest(gateway, c.invite, attempt, "channel-offer", nullptr,
                                                                 frame, std::nullopt, now());
            url = request.url;
        });
        EXPECT_EQ(result == "ok" ? url : result, c.expected) << c.name;
    }
}

TEST_F(RegistrationPushRequests, OneLogLineWhenTheDestinationIsKnown) {
    const auto invite = channelInvite();
    LogWatch log;
    const auto request = KeyExchangeBridge::registrationPushRequest(gateway, invite, attempt, "channel-offer", nullptr,
                                                                    frame, std::nullopt, now());
    std::string destination = *invite.destinationID;
    for (auto& ch : destination) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"push.gateway.prepared operation=channel-offer requestID=" +
                                       Gateway::requestID(request) + " destination=" + destination +
                                       " topic=dev.quenmor.vexa-mac environment=sandbox session=" + attempt.string()});

    log.reset();
    const Envelope grant = returnGrant(invite);
    const auto answer = KeyExchangeBridge::registrationPushRequest(gateway, invite, attempt, "channel-answer",
                                                                   owner.get(), frame, grant, now());
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.last().find(Gateway::base64URL(invite.seed)), std::string::npos);
    EXPECT_NE(log.last().find("operation=channel-answer requestID=" + Gateway::requestID(answer)), std::string::npos);
    EXPECT_NE(log.last().find("topic=dev.quenmor.vexa-ios environment=production"), std::string::npos);
    EXPECT_NE(log.last().find("destination=" +
                              [&] {
                                  std::string d = *Gateway::destinationID(joinerToken, "production");
                                  for (auto& ch : d) ch = char(std::toupper(static_cast<unsigned char>(ch)));
                                  return d;
                              }()),
              std::string::npos);

    log.reset();
    KeyExchangeInvite anonymous = pushInvite();
    anonymous.destinationID.reset();
    KeyExchangeBridge::registrationPushRequest(gateway, anonymous, attempt, "enroll", nullptr, frame, std::nullopt,
                                               now());
    EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace vexa::keyexchange
