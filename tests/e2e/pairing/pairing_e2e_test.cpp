// Two computers pair, each its own process with its identity, registry and push routes in the shared
// keyring under its own bundle identifier, through the real push gateway and broker: by typed code over
// a key-exchange channel on the WebRTC engine, by QR code with push enrolment both ways, and by QR code
// over the channel. Refused exchanges (a mistyped code, an expired invite, forged or replayed payloads
// on a device's topic, a cancel at the comparison) leave both registries and route stores as they were.
#include "pairing_fixture.h"

namespace vexa::e2e {
namespace {

TEST_F(Pairing, ByTypedCodeOverTheChannelWithTheSameComparisonOnBoth) {
    start(owner, "owner", "code");
    start(requester, "requester", "code");
    expectPaired("code");
}

TEST_F(Pairing, ByQRCodeWithPushEnrolmentBothWays) {
    start(owner, "owner", "qr");
    start(requester, "requester", "qr");
    expectPaired("qr");
    EXPECT_FALSE(valueOf(requester.out(), "hello=").empty()) << requester.out();
    EXPECT_FALSE(valueOf(owner.out(), "reply=").empty()) << owner.out();
}

TEST_F(Pairing, ByQRCodeOverTheChannelWithoutPushEnrolment) {
    start(owner, "owner", "qr-channel");
    start(requester, "requester", "qr-channel");
    expectPaired("qr-channel");
    EXPECT_TRUE(valueOf(requester.out(), "hello=").empty()) << requester.out();
}

TEST_F(Pairing, ARefusedExchangeStoresNothingOnEitherSide) {
    struct Case {
        const char* name;
        std::string ownerVariant;
        std::string requesterVariant;
        std::string requesterFailure;  // what the requester's failure line begins with
    };
    const Case cases[] = {
        {"mistyped code", "", "mistype", "gateway."},
        {"expired invite", "expired", "", "gateway."},
        {"cancel at the comparison", "", "cancel", "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        start(owner, "owner", "code", c.ownerVariant, 12);
        start(requester, "requester", "code", c.requesterVariant, 12);
        EXPECT_EQ(requester.finish(60s), 3) << requester.out();
        EXPECT_EQ(owner.finish(60s), 3) << owner.out();
        EXPECT_TRUE(valueOf(requester.out(), "failed=").starts_with(c.requesterFailure)) << requester.out();
        expectNothingStored();
    }
}

TEST_F(Pairing, ForgedNoticesOnTheOwnersTopicAreRefusedOrFailTheRegistration) {
    struct Case {
        const char* name;
        // The raw payload, from a well-formed "channel-offer" request for the owner's invite.
        std::function<nlohmann::json(nlohmann::json wire)> payload;
        bool runFails;
    };
    const Case cases[] = {
        {"frame changed after signing",
         [](nlohmann::json wire) {
             return nlohmann::json{{"aps", {{"content-available", 1}}},
                                   {"frame", wire.at("frame").get<std::string>() + "x"},
                                   {"x", wire.at("proof")}};
         },
         false},
        {"proof not signed with the invite key",
         [](nlohmann::json wire) {
             auto proof = wire.at("proof");
             proof["signature"] = signaling::APNSGateway::base64URL(Bytes(64, 7));
             return nlohmann::json{{"aps", {{"content-available", 1}}}, {"frame", wire.at("frame")}, {"x", proof}};
         },
         false},
        {"frame that does not open",
         [](nlohmann::json wire) {
             return nlohmann::json{
                 {"aps", {{"content-available", 1}}}, {"frame", wire.at("frame")}, {"x", wire.at("proof")}};
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        start(owner, "owner", "code", "", 8);
        const auto invite = ownersInvite(KeyRegistrationMethod::code);
        ASSERT_TRUE(waitForLine(owner, "token=", 20s)) << owner.out();
        // A frame of text that no channel sealed, under a proof the invite key signed.
        const auto request = keyexchange::KeyExchangeBridge::registrationPushRequest(
            settings, invite, Uuid::random(), keyexchange::opChannelOffer, nullptr,
            std::string("not a sealed description"), std::nullopt, Clock::system()->now());
        const auto wire = nlohmann::json::parse(request.body->begin(), request.body->end());
        ASSERT_TRUE(reachable(owner)) << owner.out();
        publish(owner, c.payload(wire).dump());
        EXPECT_EQ(owner.finish(60s), 3) << owner.out();
        const std::string failure = valueOf(owner.out(), "failed=");
        if (c.runFails) {
            // Taken as the requester's offer, it ends the registration.
            EXPECT_NE(failure, "timed out") << owner.out();
            EXPECT_EQ(owner.out().find("refused=notice"), std::string::npos) << owner.out();
        } else {
            EXPECT_EQ(failure, "timed out") << owner.out();
            EXPECT_NE(owner.out().find("refused=notice"), std::string::npos) << owner.out();
        }
        expectNothingStored();
    }
}

TEST_F(Pairing, ReplayedNoticesAfterAPairingChangeNothing) {
    start(owner, "owner", "code", "", 45, 8);
    start(requester, "requester", "code", "", 45, 8);
    ASSERT_TRUE(waitForLine(owner, "lingering", 60s)) << owner.out();
    ASSERT_TRUE(waitForLine(requester, "lingering", 60s)) << requester.out();
    const std::string ownerFingerprint = valueOf(owner.out(), "fingerprint=");
    const std::string requesterFingerprint = valueOf(requester.out(), "fingerprint=");
    const auto ownerRoute = route(owner, requesterFingerprint, RouteDirection::incoming);
    const auto requesterRoute = route(requester, ownerFingerprint, RouteDirection::outgoing);
    ASSERT_TRUE(ownerRoute && requesterRoute);

    // The offer notice the owner took, and the answer notice the requester took, once more each.
    const auto offers = valuesOf(owner.out(), "received=");
    const auto answers = valuesOf(requester.out(), "received=");
    ASSERT_FALSE(offers.empty());
    ASSERT_FALSE(answers.empty());
    publish(owner, offers.front());
    publish(requester, answers.front());
    EXPECT_TRUE(waitForLine(owner, "refused=notice", 10s)) << owner.out();
    EXPECT_TRUE(waitForLine(requester, "refused=notice", 10s)) << requester.out();
    EXPECT_EQ(owner.finish(30s), 0);
    EXPECT_EQ(requester.finish(30s), 0);

    EXPECT_EQ(registered(owner), std::vector<std::string>{requesterFingerprint});
    EXPECT_EQ(registered(requester), std::vector<std::string>{ownerFingerprint});
    EXPECT_EQ(route(owner, requesterFingerprint, RouteDirection::incoming), ownerRoute);
    EXPECT_EQ(route(requester, ownerFingerprint, RouteDirection::outgoing), requesterRoute);
}

}  // namespace
}  // namespace vexa::e2e
