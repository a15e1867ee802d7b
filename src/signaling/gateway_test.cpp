/*
 * Pins down the wire forms and error texts of the gateway code: sorted JSON in unpadded base64url,
 * signatures bound to a purpose, short hex identifiers, and limits on tokens and expiry times.
 * Envelopes are signed with a fresh test identity and read back through the matching opening or
 * verifying call. Refusals go through gatewayErrorOf and are compared with the expected error, so
 * a wrong case fails as well as a missing one.
 */
#include "signaling/gateway.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "pairing/testing/test_support.h"
#include "platform/crypto/crypto.h"

namespace vexa::signaling {
namespace {

using pairing::testing::gatewayErrorOf;
using Case = APNSGatewayError::Case;

// The same two keys are set in opposite orders, yet both envelopes must carry one body. The
// signature covers that text, so the encoding has to be deterministic.
TEST(GatewayMessages, BodiesAreSortedJSONWithUnescapedSlashes) {
    auto identity = pairing::testing::makeIdentity(std::make_shared<pairing::testing::TestTime>());
    Json a;
    a["zeta"] = "https://gw.example/push";
    a["alpha"] = 1;
    Json b;
    b["alpha"] = 1;
    b["zeta"] = "https://gw.example/push";
    const Envelope first = APNSGateway::signedEnvelope(a, SigningPurpose::pushGrant, *identity);
    const Envelope second = APNSGateway::signedEnvelope(b, SigningPurpose::pushGrant, *identity);
    EXPECT_EQ(first.body, second.body);
    EXPECT_EQ(textOf(APNSGateway::decodeBase64URL(first.body)), R"({"alpha":1,"zeta":"https://gw.example/push"})");
    // An Ed25519 signature is 64 bytes, or 512 bits; at six bits a character that takes 86
    // characters without padding.
    EXPECT_EQ(first.signature.size(), 86u);

    const auto key = identity->signing().publicKey();
    EXPECT_NO_THROW(APNSGateway::verifySignature(first.body, first.signature, SigningPurpose::pushGrant, key));
    // A signature for one purpose never verifies for another.
    EXPECT_EQ(gatewayErrorOf(
                  [&] { APNSGateway::verifySignature(first.body, first.signature, SigningPurpose::pushRequest, key); }),
              APNSGatewayError(Case::invalidQR));
    // AAAA is well-formed base64url but decodes to three zero bytes, far short of a signature, and
    // still ends in the same error case.
    EXPECT_EQ(gatewayErrorOf([&] { APNSGateway::verifySignature(first.body, "AAAA", SigningPurpose::pushGrant, key); }),
              APNSGatewayError(Case::invalidQR));
}

TEST(GatewayMessages, OpeningEnvelopes) {
    auto identity = pairing::testing::makeIdentity(std::make_shared<pairing::testing::TestTime>());
    EnrollmentHello hello{Uuid::random(), Uuid::random(), "GTK1.owner", "GTK1.phone",
                          std::nullopt,   "Desk",         std::nullopt};
    const Envelope envelope = APNSGateway::signedEnvelope(hello.toJson(), SigningPurpose::registerPhone, *identity);
    const std::string text = APNSGateway::envelopeText(envelope);
    auto [record, opened] = APNSGateway::openEnvelope(text);
    EXPECT_EQ(opened, envelope);
    const EnrollmentHello back = EnrollmentHello::fromJson(record);
    EXPECT_EQ(back.invitation, hello.invitation);
    EXPECT_EQ(back.name, "Desk");
    EXPECT_FALSE(back.supportedProtocolVersions.has_value());  // negotiates as [1]

    // Spaces before the closing brace keep the JSON valid while bringing the text to exactly 6144
    // characters: size - 1, plus 6144 - size, plus 1. That length still opens, and one more
    // trailing space is refused.
    const std::string spaced = text.substr(0, text.size() - 1) + std::string(6144 - text.size(), ' ') + "}";
    ASSERT_EQ(spaced.size(), 6144u);
    EXPECT_NO_THROW(APNSGateway::openEnvelope(spaced));
    EXPECT_EQ(gatewayErrorOf([&] { APNSGateway::openEnvelope(spaced + " "); }), APNSGatewayError(Case::invalidQR));
    const std::string withPadding = APNSGateway::envelopeText({envelope.body + "=", envelope.signature});
    EXPECT_EQ(gatewayErrorOf([&] { APNSGateway::openEnvelope(withPadding); }), APNSGatewayError(Case::invalidQR));
    // e30 is the base64url of {}, so the body decodes; what this envelope lacks is its signature.
    EXPECT_EQ(gatewayErrorOf([&] { APNSGateway::openEnvelope(R"({"body":"e30"})"); }),
              APNSGatewayError(Case::invalidQR));
}

TEST(GatewayMessages, StrictBase64URL) {
    EXPECT_TRUE(APNSGateway::decodeBase64URL("").empty());
    // A, K and s stand for 0, 10 and 44, giving 18 bits: the bytes 00 and ab, and two spare zero
    // bits. AKt in the list below differs only in setting a spare bit, and is refused.
    EXPECT_EQ(APNSGateway::decodeBase64URL("AKs"), (Bytes{0x00, 0xab}));
    EXPECT_EQ(APNSGateway::decodeBase64URL("-_8"), (Bytes{0xfb, 0xff}));
    // The others fail on padding, whitespace inside or at the end, the standard alphabet's + and
    // /, and a lone character, whose six bits can't fill a byte.
    for (const char* bad : {"AKs=", "AK s", "AKt", "+/8", "A", "AK\n"})
        EXPECT_EQ(gatewayErrorOf([&] { APNSGateway::decodeBase64URL(bad); }), APNSGatewayError(Case::invalidQR)) << bad;
}

TEST(GatewayMessages, IdentifiersOfRegistrationsAndRequests) {
    EXPECT_EQ(APNSGateway::hexString({}), "");
    EXPECT_EQ(APNSGateway::hexString({0, 171}), "00ab");
    const std::string token = "0123456789abcdef";
    EXPECT_EQ(APNSGateway::registrationDigest(token, "sandbox"),
              platform::crypto::sha256("vexa.push.registration.v1.sandbox." + token));
    // The environment is hashed ahead of the token, so swapping the arguments must change the
    // digest.
    EXPECT_NE(APNSGateway::registrationDigest("sandbox", token), APNSGateway::registrationDigest(token, "sandbox"));
    const Bytes digest = APNSGateway::registrationDigest(token, "production");
    EXPECT_EQ(APNSGateway::destinationID(token, "production"),
              APNSGateway::hexString(Bytes(digest.begin(), digest.begin() + 8)));
    // Upper-case hex, an odd count of 15 digits and a capitalised environment each yield no
    // identifier rather than an exception.
    for (const auto& [t, e] : std::vector<std::pair<std::string, std::string>>{
             {"0123456789ABCDEF", "sandbox"}, {"0123456789abcde", "sandbox"}, {token, "Sandbox"}})
        EXPECT_FALSE(APNSGateway::destinationID(t, e).has_value()) << t << " " << e;

    PreparedRequest empty;
    EXPECT_EQ(APNSGateway::requestID(empty), "e3b0c44298fc1c14");
    empty.body = bytesOf("{}");
    const Bytes bodyDigest = platform::crypto::sha256("{}");
    EXPECT_EQ(APNSGateway::requestID(empty), APNSGateway::hexString(Bytes(bodyDigest.begin(), bodyDigest.begin() + 8)));
}

TEST(GatewayMessages, RegistrationTest) {
    // A token of 512 digits is accepted. The 514 digits refused below are the next even length, so
    // it is the size that fails there and not an odd count.
    EXPECT_NO_THROW(APNSGateway::validateRegistration(std::string(512, 'a'), "production"));
    EXPECT_NO_THROW(APNSGateway::validateRegistration("0f", "sandbox"));
    for (const auto& [token, environment] :
         std::vector<std::pair<std::string, std::string>>{{std::string(514, 'a'), "sandbox"},
                                                          {"abc", "sandbox"},
                                                          {"aB", "sandbox"},
                                                          {"", "sandbox"},
                                                          {"ab", "Production"}})
        EXPECT_EQ(gatewayErrorOf([&] { APNSGateway::validateRegistration(token, environment); }),
                  APNSGatewayError(Case::invalidToken));
}

TEST(GatewayMessages, RequestExpiry) {
    const Date now = Date(std::chrono::seconds(1'800'000'000)) + std::chrono::milliseconds(250);
    // The clock reads 1,800,000,000.25 s. Adding 330 s gives a fraction of .25 again, which is cut
    // off; 331 s ahead is beyond the limit.
    EXPECT_EQ(APNSGateway::requestExpiry(now + std::chrono::seconds(330), now), 1'800'000'330);
    EXPECT_EQ(gatewayErrorOf([&] { APNSGateway::requestExpiry(now + std::chrono::seconds(331), now); }),
              APNSGatewayError(Case::expired));
    EXPECT_EQ(gatewayErrorOf([&] { APNSGateway::requestExpiry(now - std::chrono::seconds(1), now); }),
              APNSGatewayError(Case::expired));
    // The whole second the expiry falls in must still lie ahead.
    EXPECT_EQ(gatewayErrorOf([&] { APNSGateway::requestExpiry(now + std::chrono::milliseconds(500), now); }),
              APNSGatewayError(Case::expired));
}

TEST(GatewayError, Texts) {
    // The first row shows status 429 taking precedence over a reason that gives a token error
    // under 410. The reason argument carries its own separator, so without a reason it is empty
    // and the message doesn't end in a stray slash.
    const struct {
        APNSGatewayError error;
        std::string key;
        std::vector<std::string> arguments;
    } cases[] = {
        {APNSGatewayError::gateway(429, "Unregistered"), "connection.requests.rate.limit", {}},
        {APNSGatewayError::gateway(410, "Unregistered"), "push.destination.token.invalid", {}},
        {APNSGatewayError::gateway(400, "BadDeviceToken"), "push.destination.token.invalid", {}},
        {APNSGatewayError::gateway(500, "Boom"), "gateway.request.failed", {"500", " / Boom"}},
        {APNSGatewayError::gateway(500, std::nullopt), "gateway.request.failed", {"500", ""}},
        {APNSGatewayError::keychain(-25300), "push.pairing.keychain.error", {"-25300"}},
        {APNSGatewayError(Case::requiresReregistration), "pairing.protocol.update.required", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.key(), c.key);
        EXPECT_EQ(c.error.arguments(), c.arguments);
    }
    // Without catalogue texts the arguments alone make the message.
    if (localized("gateway.request.failed") == "gateway.request.failed") {
        EXPECT_EQ(APNSGatewayError::gateway(500, "Boom").errorDescription(), "500 / Boom");
        EXPECT_EQ(APNSGatewayError::keychain(-25300).errorDescription(), "-25300");
    }
}

}  // namespace
}  // namespace vexa::signaling
