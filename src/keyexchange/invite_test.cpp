/*
 * Exercises the payload prefixes, the exchange identifier and KeyExchangeInvite::parse. Most parse
 * tests start from a draft that reads as valid, alter it, and compare the name of the resulting
 * error, or "ok", with a table. Because parse stops at its first failing check, cases with two
 * faults pin the order of the checks. Many checks share the error invalidQR, so a case often
 * repairs the context after a change to leave one reason for refusal. The clock belongs to the
 * fixture, which makes expiry limits exact.
 */
#include "keyexchange/invite.h"

#include <gtest/gtest.h>

#include <limits>

#include "keyexchange/testing/test_support.h"

namespace vexa::keyexchange {
namespace {

using namespace testing;
using Mode = KeyExchangeMode;
using Method = KeyRegistrationMethod;

// These prefixes and digests are the format that two devices must agree on, so literals are
// compared instead of values derived from the code under test.
TEST(KeyExchangeInvitePayload, PrefixesAndIdentifiers) {
    EXPECT_EQ(KeyExchangeBridge::payloadPrefix(Mode::registration, Method::qr), "VXXR1.");
    EXPECT_EQ(KeyExchangeBridge::payloadPrefix(Mode::guest, Method::qr), "VXXG1.");
    EXPECT_EQ(KeyExchangeBridge::payloadPrefix(Mode::registration, Method::code), "VEXAC1.");
    EXPECT_EQ(KeyExchangeBridge::payloadPrefix(Mode::guest, Method::code), "VEXA-GUEST1.");

    // Digests computed apart from this code: label, gateway, owner text and guest code joined by NUL.
    const struct {
        // The first three rows share one digest: a QR identifier ignores the mode, and an empty
        // guest code hashes like an absent one. The last row's owner text keeps its leading space,
        // as the function does not trim.
        Mode mode;
        Method method;
        std::string owner;
        std::optional<std::string> guest;
        std::string identifier;
    } cases[] = {
        {Mode::registration, Method::qr, "GTK1.AAAA", std::nullopt, "4oBASo1kQez14CC5JUTEULdrYqLmTfZXUVAl76IeGus"},
        {Mode::guest, Method::qr, "GTK1.AAAA", std::nullopt, "4oBASo1kQez14CC5JUTEULdrYqLmTfZXUVAl76IeGus"},
        {Mode::registration, Method::qr, "GTK1.AAAA", "", "4oBASo1kQez14CC5JUTEULdrYqLmTfZXUVAl76IeGus"},
        {Mode::guest, Method::code, "GTK1.AAAA", "G", "1qq1ZlYi54Ay31_mu3Wt9e8qQwphLsL0GDr1yCNyQXg"},
        {Mode::registration, Method::code, " GTK1.AAAA", std::nullopt, "Rly2x9RQQVFRbHHxRx5dgg_F2LDqQ9OPxPzHCkGHk0s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchangeIdentifier("https://push.example.test/push", c.owner, c.guest, c.mode, c.method),
                  c.identifier)
            << c.owner;
}

// The leading :: is needed because the plain name testing also denotes a namespace of this project
// here. Protected inheritance still lets the test bodies use draft, now and gateway, since TEST_F
// derives a class from this one.
class KeyExchangeInviteParse : public ::testing::Test, protected ExchangeFixture {};

// Round trip for the four combinations of mode and method. Only a registration by QR is drafted
// with push; the other three use the channel, and the two flags are never both set.
TEST_F(KeyExchangeInviteParse, ReadsWhatTheInvitingDeviceWrites) {
    const struct {
        Mode mode;
        Method method;
        bool bilateralPush;
        bool directChannel;
    } cases[] = {
        {Mode::registration, Method::qr, true, false},
        {Mode::registration, Method::code, false, true},
        {Mode::guest, Method::qr, false, true},
        {Mode::guest, Method::code, false, true},
    };
    for (const auto& c : cases) {
        const InviteDraft d = draft(c.mode, c.method);
        const std::string text = d.text();
        const auto invite = KeyExchangeInvite::parse(text, c.mode, c.method, now(), gateway);
        EXPECT_EQ(pairing::lowercaseUuid(invite.id), d.ticket.id);
        EXPECT_EQ(invite.mode, c.mode);
        EXPECT_EQ(invite.method, c.method);
        EXPECT_EQ(invite.qr, text);
        EXPECT_EQ(invite.ownerCode, owner->publicKeyText());
        EXPECT_EQ(invite.guestCode, d.record.guestCode);
        // Exact equality works because the drafted ticket lives 300 seconds and the test clock
        // stands on a whole second, the unit in which tickets write their expiry.
        EXPECT_EQ(invite.expires, now() + std::chrono::seconds(300));
        EXPECT_EQ(invite.gatewayURL, sandboxGateway);
        EXPECT_EQ(invite.supportsBilateralPush, c.bilateralPush);
        EXPECT_EQ(invite.supportsDirectChannel, c.directChannel);
        // No local version list is passed, so the default {1} applies.
        EXPECT_EQ(invite.negotiatedProtocolVersion, 1);
        EXPECT_EQ(invite.environment, "sandbox");
        // The draft has no delivery topic, so the ticket's own topic is taken.
        EXPECT_EQ(invite.topic, "dev.quenmor.vexa-mac");
        EXPECT_EQ(invite.destinationID, Gateway::destinationID(token, "sandbox"));
        EXPECT_EQ(invite.seed, d.inviteKey.raw());
        // An Ed25519 signature has 64 bytes, or 512 bits; at 6 bits a character, unpadded
        // base64url needs 86 characters.
        EXPECT_EQ(invite.ticket.signature.size(), 86u);
    }
}

// Rows follow the order of the checks in parse. A row with one fault shows that its check exists;
// a row with two faults shows which check comes first.
TEST_F(KeyExchangeInviteParse, ChecksEachFieldInOrder) {
    using Change = std::function<void(InviteDraft&)>;
    // Signs the compact body but carries an indented one. The fields are identical and valid, so
    // the signature check alone can refuse it, which proves that the carried text is verified and
    // not a re-encoding.
    const auto pretty = [](InviteDraft& d) {
        d.record.ticket.signature = Gateway::base64URL(d.signer->signing().sign(
            Gateway::signingMessage(Gateway::base64URL(bytesOf(Gateway::canonicalJSON(d.ticket.toJson()))),
                                    signaling::SigningPurpose::exchangeTicket)));
        d.bodyOverride = Gateway::base64URL(bytesOf(d.ticket.toJson().dump(2)));
    };
    const struct {
        const char* name;
        // std::function lets lambdas that capture the fixture stand in the same table as those
        // that capture nothing and the named one above.
        Change change;
        std::string expected;
    } cases[] = {
        {"as written", [](InviteDraft&) {}, "ok"},
        {"ticket body not base64url", [](InviteDraft& d) { d.bodyOverride = "not base64!"; }, "invalidQR"},
        {"ticket body not JSON", [](InviteDraft& d) { d.bodyOverride = Gateway::base64URL(bytesOf("{\"id\":")); },
         "invalidQR"},
        {"ticket without context",
         [](InviteDraft& d) { d.bodyOverride = Gateway::base64URL(bytesOf(R"({"id":"x"})")); }, "invalidQR"},
        {"seed of 31 bytes", [](InviteDraft& d) { d.record.seed = Gateway::base64URL(Bytes(31, 1)); }, "invalidQR"},
        {"seed of 33 bytes", [](InviteDraft& d) { d.record.seed = Gateway::base64URL(Bytes(33, 1)); }, "invalidQR"},
        {"seed padded", [](InviteDraft& d) { d.record.seed += "="; }, "invalidQR"},
        {"ticket for a guest exchange", [](InviteDraft& d) { d.ticket.mode = "guest"; }, "invalidQR"},
        {"phone topic", [](InviteDraft& d) { d.ticket.topic = "dev.quenmor.vexa-ios"; }, "invalidQR"},
        {"development topic in production",
         [](InviteDraft& d) {
             // The topic belongs to development builds, and grantTarget does not place it with the
             // mac role in production.
             d.ticket.topic = "dev.quenmor.vexa-mac.dev";
             d.ticket.environment = "production";
         },
         "invalidQR"},
        {"unknown environment", [](InviteDraft& d) { d.ticket.environment = "staging"; }, "invalidQR"},
        {"delivery topic without sandbox",
         [](InviteDraft& d) {
             // The same delivery topic is accepted with the draft's sandbox environment in a later
             // test, so the environment is what fails here.
             d.ticket.environment = "production";
             d.ticket.deliveryTopic = "dev.quenmor.vexa-mac.dev";
         },
         "invalidQR"},
        {"other inviter key",
         [](InviteDraft& d) {
             // A fresh key pair cannot match the seed that the record still carries.
             d.ticket.inviter = Gateway::base64URL(platform::crypto::Ed25519PrivateKey::generate().publicKey().raw());
         },
         "invalidQR"},
        {"id not a UUID", [](InviteDraft& d) { d.ticket.id = "invite-1"; }, "invalidQR"},
        {"guest code in a registration",
         [](InviteDraft& d) {
             // With the context recomputed, the digest matches again and only the unexpected guest
             // code remains to be refused.
             d.record.guestCode = "G";
             d.recomputeContext();
         },
         "invalidQR"},
        {"owner code unreadable", [](InviteDraft& d) { d.record.ownerCode = "GTK1.AAAA"; }, "invalidCode"},
        {"owner code unreadable before a bad gateway",
         [](InviteDraft& d) {
             // Both the owner code and the gateway are bad. The expected invalidCode shows that
             // the owner code is read before the gateway is normalised.
             d.record.ownerCode = "GTK2.AAAA";
             d.record.gateway = "http://x.test";
         },
         "invalidCode"},
        {"owner code with white space, context over the text as carried",
         [](InviteDraft& d) {
             // The key parser accepts the surrounding white space, and the context is hashed over
             // the same untrimmed text, so both sides agree. The next row leaves the old context
             // in place and fails.
             d.record.ownerCode = "  " + d.record.ownerCode + "\n";
             d.recomputeContext();
         },
         "ok"},
        {"owner code with white space, context over the trimmed text",
         [](InviteDraft& d) { d.record.ownerCode = "  " + d.record.ownerCode; }, "invalidQR"},
        {"ticket signature padded", [](InviteDraft& d) { d.record.ticket.signature = std::string(86, 'A') + "=="; },
         "invalidQR"},
        {"plain http gateway", [](InviteDraft& d) { d.record.gateway = "http://sandbox.example.test/push"; },
         "invalidURL"},
        {"unknown gateway",
         [](InviteDraft& d) {
             // A well-formed https address that the settings do not list; the recomputed context
             // leaves the gateway as the only fault.
             d.record.gateway = "https://elsewhere.test/push";
             d.recomputeContext();
         },
         "invalidURL"},
        {"gateway written without its path", [](InviteDraft& d) { d.record.gateway = "https://sandbox.example.test"; },
         "ok"},
        {"hosted fallback gateway",
         [](InviteDraft& d) {
             // The identifier covers the gateway, so the context must be recomputed for this row
             // to read as valid.
             d.record.gateway = std::string(fallbackGateway);
             d.recomputeContext();
         },
         "ok"},
        {"owner is another device",
         [](InviteDraft& d) {
             // The owner code is unchanged, so the ticket now names a key that differs from the
             // one inside that code.
             d.ticket.owner = Gateway::base64URL(platform::crypto::Ed25519PrivateKey::generate().publicKey().raw());
         },
         "invalidQR"},
        {"unknown transport", [](InviteDraft& d) { d.ticket.transport = "carrier-pigeon"; }, "invalidQR"},
        {"transport without owner", [](InviteDraft& d) { d.ticket.owner.reset(); }, "invalidQR"},
        {"neither owner nor transport",
         [](InviteDraft& d) {
             // Dropping only the owner fails in the row above, because a transport needs one.
             // Without both, the signature is still checked against the key in the owner code.
             d.ticket.owner.reset();
             d.ticket.transport.reset();
         },
         "ok"},
        {"context of another gateway",
         [](InviteDraft& d) {
             // The record keeps its own gateway while the digest was made for another, so the
             // recomputed identifier differs.
             d.ticket.context =
                 exchangeIdentifier(productionGateway, d.record.ownerCode, std::nullopt, d.mode, d.method);
         },
         "invalidQR"},
        {"signed by another device", [this](InviteDraft& d) { d.signer = joiner.get(); }, "invalidQR"},
        {"signed body differs from the body carried", pretty, "invalidQR"},
        {"token not hexadecimal", [](InviteDraft& d) { d.ticket.token = "00AB"; }, "invalidToken"},
        {"token of odd length", [](InviteDraft& d) { d.ticket.token = "abc"; }, "invalidToken"},
        {"bad token before expiry",
         [this](InviteDraft& d) {
             // The token is malformed and the ticket is just expiring. invalidToken wins because
             // the registration is validated before the remaining time.
             d.ticket.token = "zz";
             d.ticket.expires = nowSeconds();
         },
         "invalidToken"},
        {"expires in 330 seconds", [this](InviteDraft& d) { d.ticket.expires = nowSeconds() + 330; }, "ok"},
        {"expires in 331 seconds", [this](InviteDraft& d) { d.ticket.expires = nowSeconds() + 331; }, "expired"},
        {"expires now", [this](InviteDraft& d) { d.ticket.expires = nowSeconds(); }, "expired"},
        {"expired", [this](InviteDraft& d) { d.ticket.expires = nowSeconds() - 1; }, "expired"},
        {"expires at the end of time",
         [](InviteDraft& d) { d.ticket.expires = std::numeric_limits<std::int64_t>::max(); }, "expired"},
        {"expires before time began",
         [](InviteDraft& d) { d.ticket.expires = std::numeric_limits<std::int64_t>::min(); }, "expired"},
        {"no version list", [](InviteDraft& d) { d.ticket.supportedProtocolVersions.reset(); }, "ok"},
        {"only a newer version", [](InviteDraft& d) { d.ticket.supportedProtocolVersions = ProtocolVersionList{2}; },
         "updateLocal"},
        {"an empty version list", [](InviteDraft& d) { d.ticket.supportedProtocolVersions = ProtocolVersionList{}; },
         "invalidNegotiation"},
        {"version zero",
         [](InviteDraft& d) {
             // Version 1 is supported on both sides, yet the list is refused: a zero entry spoils
             // the whole list instead of being skipped.
             d.ticket.supportedProtocolVersions = ProtocolVersionList{0, 1};
         },
         "invalidNegotiation"},
    };
    for (const auto& c : cases) {
        // Each row gets its own draft, so changes do not add up from one row to the next.
        InviteDraft d = draft(Mode::registration, Method::qr);
        // The change must come before text(): the rows that alter the ticket and still expect "ok"
        // rely on the ticket being signed when the text is made.
        c.change(d);
        EXPECT_EQ(outcome([&] { KeyExchangeInvite::parse(d.text(), Mode::registration, Method::qr, now(), gateway); }),
                  c.expected)
            << c.name;
    }
}

// push-v1 is refused as soon as either the mode is guest or the method is code, while a
// registration by QR may also use the channel.
TEST_F(KeyExchangeInviteParse, TransportsByModeAndMethod) {
    const struct {
        Mode mode;
        Method method;
        std::optional<std::string> transport;
        std::string expected;
    } cases[] = {
        {Mode::registration, Method::qr, "push-v1", "ok"},
        {Mode::registration, Method::qr, "channel-v1", "ok"},
        {Mode::registration, Method::code, "push-v1", "invalidQR"},
        {Mode::guest, Method::qr, "push-v1", "invalidQR"},
        {Mode::guest, Method::code, "push-v1", "invalidQR"},
        {Mode::guest, Method::code, std::nullopt, "ok"},
    };
    for (const auto& c : cases) {
        InviteDraft d = draft(c.mode, c.method);
        // Replaces the draft's transport but keeps its owner, so no row fails merely for a
        // transport without an owner.
        d.ticket.transport = c.transport;
        EXPECT_EQ(outcome([&] { KeyExchangeInvite::parse(d.text(), c.mode, c.method, now(), gateway); }), c.expected)
            << modeText(c.mode) << " " << c.transport.value_or("none");
    }
    // A ticket may name its owner and no transport; the invite is then valid with both transport
    // flags false.
    InviteDraft plain = draft(Mode::guest, Method::qr);
    plain.ticket.transport.reset();
    const auto invite = KeyExchangeInvite::parse(plain.text(), Mode::guest, Method::qr, now(), gateway);
    EXPECT_FALSE(invite.supportsBilateralPush);
    EXPECT_FALSE(invite.supportsDirectChannel);

    InviteDraft guestless = draft(Mode::guest, Method::code);
    // The reverse of a guest code in a registration: a guest exchange without one. The context is
    // recomputed so that the missing code is the only fault.
    guestless.record.guestCode.reset();
    guestless.recomputeContext();
    EXPECT_EQ(outcome([&] { KeyExchangeInvite::parse(guestless.text(), Mode::guest, Method::code, now(), gateway); }),
              "invalidQR");
}

// Mode and method come from the screen that reads, not from the text, so a valid text must fail on
// a different screen. The last row shows that the guest code text itself is good.
TEST_F(KeyExchangeInviteParse, TextsReadOnlyOnTheirOwnScreen) {
    const std::string registrationQR = draft(Mode::registration, Method::qr).text();
    const std::string guestCode = draft(Mode::guest, Method::code).text();
    // Drops the six characters of "VXXR1." to get back the JSON of a valid record.
    const std::string record = textOf(Gateway::decodeBase64URL(registrationQR.substr(6)));
    // The NUL is added as a one-character std::string, because a plain literal containing it would
    // end there when appended. The bytes before it are a complete record, so only the NUL check
    // refuses this text.
    const std::string withNul = "VXXR1." + Gateway::base64URL(bytesOf(record + std::string(1, '\0') + "junk"));
    const struct {
        std::string text;
        Mode mode;
        Method method;
        std::string expected;
    } cases[] = {
        {registrationQR, Mode::guest, Method::qr, "invalidQR"},
        {registrationQR, Mode::registration, Method::code, "invalidQR"},
        {guestCode, Mode::registration, Method::code, "invalidQR"},
        {guestCode, Mode::guest, Method::qr, "invalidQR"},
        {" " + registrationQR, Mode::registration, Method::qr, "invalidQR"},  // not trimmed
        {registrationQR + "=", Mode::registration, Method::qr, "invalidQR"},
        {withNul, Mode::registration, Method::qr, "invalidQR"},  // the JSON parser alone would stop at the NUL
        {"VXXR1.", Mode::registration, Method::qr, "invalidQR"},
        {"VXXR1." + Gateway::base64URL(bytesOf("[]")), Mode::registration, Method::qr, "invalidQR"},
        {"VXXR1." + Gateway::base64URL(bytesOf(R"({"ownerCode":"x","gateway":"y","seed":"z"})")), Mode::registration,
         Method::qr, "invalidQR"},
        {guestCode, Mode::guest, Method::code, "ok"},
    };
    // The failure message shows just the first 24 characters, enough for the prefix and the start
    // of the record.
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { KeyExchangeInvite::parse(c.text, c.mode, c.method, now(), gateway); }), c.expected)
            << c.text.substr(0, 24);
}

// The delivery topic replaces the ticket's topic in the invite, while the ticket's topic keeps its
// drafted value.
TEST_F(KeyExchangeInviteParse, DevelopmentBuildsReceiveUnderTheirDeliveryTopic) {
    InviteDraft d = draft(Mode::registration, Method::code);
    d.ticket.deliveryTopic = "dev.quenmor.vexa-mac.dev";
    const auto invite = KeyExchangeInvite::parse(d.text(), Mode::registration, Method::code, now(), gateway);
    EXPECT_EQ(invite.topic, "dev.quenmor.vexa-mac.dev");
}

TEST_F(KeyExchangeInviteParse, LengthLimitComesFirst) {
    // Padding the owner code with trailing spaces keeps a valid invite while it grows byte by byte.
    const auto sized = [&](std::size_t wanted) -> std::optional<std::string> {
        const std::size_t plain = draft(Mode::registration, Method::qr).text().size();
        // Three bytes become four characters, so about 3/4 of the missing length is needed in
        // spaces; starting 8 lower allows for rounding. The subtraction is unsigned, so wanted
        // must lie well above the plain size.
        for (std::size_t spaces = (wanted - plain) * 3 / 4 - 8; spaces < 7000; ++spaces) {
            InviteDraft d = draft(Mode::registration, Method::qr);
            d.record.ownerCode += std::string(spaces, ' ');
            // The digest has a fixed length, so each space adds exactly one byte to the JSON and
            // none to the ticket.
            d.recomputeContext();
            const std::string text = d.text();
            if (text.size() == wanted) return text;
            // Unpadded base64url cannot have every length, so a size may be jumped over. After the
            // six-character prefix, 6139 bytes give 8186 characters, 8192 in total, and 6140 bytes
            // give 8193, so both sizes used below can be reached.
            if (text.size() > wanted) return std::nullopt;
        }
        return std::nullopt;
    };
    const auto longest = sized(8192);
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(longest);
    EXPECT_EQ(outcome([&] { KeyExchangeInvite::parse(*longest, Mode::registration, Method::qr, now(), gateway); }),
              "ok");
    const auto tooLong = sized(8193);
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(outcome([&] { KeyExchangeInvite::parse(*tooLong, Mode::registration, Method::qr, now(), gateway); }),
              "invalidQR");
    // Over the limit, even a payload that would fail later for another reason fails as unreadable.
    InviteDraft expired = draft(Mode::registration, Method::qr);
    // This draft is both expired and too long: 7000 spaces alone take more than 9300 characters.
    // Getting invalidQR and not expired shows that the length is checked first.
    expired.ticket.expires = nowSeconds() - 10;
    expired.record.ownerCode += std::string(7000, ' ');
    expired.recomputeContext();
    EXPECT_EQ(
        outcome([&] { KeyExchangeInvite::parse(expired.text(), Mode::registration, Method::qr, now(), gateway); }),
        "invalidQR");
}

// One unchanged text is read twice with only the clock moved. At 299.5 seconds half a second
// remains and it passes; at exactly 300 nothing remains and it is expired.
TEST_F(KeyExchangeInviteParse, ExpiryFollowsTheClock) {
    const std::string text = draft(Mode::registration, Method::code).text();
    time->advance(299.5);
    EXPECT_EQ(outcome([&] { KeyExchangeInvite::parse(text, Mode::registration, Method::code, now(), gateway); }), "ok");
    time->advance(0.5);
    EXPECT_EQ(outcome([&] { KeyExchangeInvite::parse(text, Mode::registration, Method::code, now(), gateway); }),
              "expired");
}

}  // namespace
}  // namespace vexa::keyexchange
