#include "keyexchange/cipher.h"

#include <gtest/gtest.h>

#include "keyexchange/testing/test_support.h"
#include "protocol/signal_compaction.h"

namespace vexa::keyexchange {
namespace {

using namespace testing;

const Uuid fixedAttempt = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
const std::string fixedSalt(86, 'S');
Bytes fixedSeed() {
    Bytes seed(32);
    for (std::size_t i = 0; i < 32; ++i) seed[i] = std::uint8_t(i);
    return seed;
}

TEST(KeyExchangeCipher, OpensFramesSealedElsewhere) {
    // Frames sealed apart from this code: HKDF-SHA256 key, zero nonce, the sequence as additional data.
    KeyExchangeCipher cipher(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone);
    EXPECT_EQ(cipher.open("AAAAAAAAAAAAAAAAhXkKebFO_oVbYFPhDWbi0suST4-bMqfmGg17Hy1AX0zP_rLkIIVbY8zdTA"),
              "hello from the joining side");
    EXPECT_EQ(cipher.open("AAAAAAAAAAAAAAAAnnkFerAKT01YeTQs5CePyKHBi_Hjtg"), "second");
    EXPECT_EQ(cipher.sequence(), 2u);

    KeyExchangeCipher fresh(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone);
    EXPECT_EQ(outcome([&] { fresh.open("AAAAAAAAAAAAAAAAEuLLF7QETRIdRFawJn_0Jaov"); }),
              "invalidResponse");  // not UTF-8
    EXPECT_EQ(fresh.sequence(), 0u);
}

TEST(KeyExchangeCipher, EachDirectionInOrderOnce) {
    KeyExchangeCipher sender(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::mac);
    KeyExchangeCipher receiver(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::mac);
    const std::string first = sender.seal("one");
    const std::string second = sender.seal("two");
    EXPECT_EQ(sender.sequence(), 2u);
    EXPECT_NE(first,
              KeyExchangeCipher(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::mac).seal("one"));  // fresh nonce

    EXPECT_EQ(outcome([&] { receiver.open(second); }), "crypto.authenticationFailure");
    EXPECT_EQ(receiver.sequence(), 0u);
    EXPECT_EQ(receiver.open(first), "one");
    EXPECT_EQ(outcome([&] { receiver.open(first); }), "crypto.authenticationFailure");  // replayed
    EXPECT_EQ(receiver.open(second), "two");
    EXPECT_EQ(receiver.sequence(), 2u);
}

TEST(KeyExchangeCipher, KeysDifferByRoleAttemptSeedAndSalt) {
    Bytes otherSeed = fixedSeed();
    otherSeed[0] ^= 1;
    const struct {
        const char* name;
        Bytes seed;
        std::string salt;
        Uuid attempt;
        CipherRole role;
        bool opens;
    } cases[] = {
        {"same", fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone, true},
        {"peer's role", fixedSeed(), fixedSalt, fixedAttempt, CipherRole::mac, false},
        {"bootstrap role", fixedSeed(), fixedSalt, fixedAttempt, CipherRole::bootstrapInitiator, false},
        {"other attempt", fixedSeed(), fixedSalt, Uuid::random(), CipherRole::phone, false},
        {"other seed", otherSeed, fixedSalt, fixedAttempt, CipherRole::phone, false},
        {"other ticket signature", fixedSeed(), std::string(86, 'T'), fixedAttempt, CipherRole::phone, false},
    };
    for (const auto& c : cases) {
        KeyExchangeCipher sender(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone);
        KeyExchangeCipher receiver(c.seed, c.salt, c.attempt, c.role);
        const std::string frame = sender.seal("message");
        EXPECT_EQ(outcome([&] { receiver.open(frame); }), c.opens ? "ok" : "crypto.authenticationFailure") << c.name;
    }
}

TEST(KeyExchangeCipher, LimitsAndMalformedFrames) {
    KeyExchangeCipher sender(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone);
    const std::string largest(0x30000, 'x');
    const std::string largestFrame = sender.seal(largest);
    EXPECT_EQ(outcome([&] { sender.seal(largest + "x"); }), "invalidSignal");
    EXPECT_EQ(sender.sequence(), 1u);
    const std::string empty = sender.seal("");
    const std::string next = sender.seal("after");

    std::string altered = KeyExchangeCipher(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone).seal("message");
    altered[20] = altered[20] == 'A' ? 'B' : 'A';
    const struct {
        const char* name;
        std::string frame;
        std::string expected;
    } cases[] = {
        {"longer than the frame limit", std::string(276'481, 'A'), "invalidResponse"},
        {"at the frame limit but not a box", std::string(276'480, 'A'), "crypto.authenticationFailure"},
        {"padded", largestFrame.substr(0, 40) + "=", "invalidQR"},
        {"standard alphabet", "ab+/", "invalidQR"},
        {"27 bytes", Gateway::base64URL(Bytes(27, 0)), "crypto.invalidInput"},
        {"28 bytes", Gateway::base64URL(Bytes(28, 0)), "crypto.authenticationFailure"},
        {"altered", altered, "crypto.authenticationFailure"},
    };
    for (const auto& c : cases) {
        KeyExchangeCipher receiver(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone);
        EXPECT_EQ(outcome([&] { receiver.open(c.frame); }), c.expected) << c.name;
        EXPECT_EQ(receiver.sequence(), 0u) << c.name;
    }

    KeyExchangeCipher receiver(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone);
    EXPECT_EQ(receiver.open(largestFrame), largest);
    EXPECT_EQ(outcome([&] { receiver.open(empty); }), "invalidResponse");  // an empty message is refused
    EXPECT_EQ(receiver.sequence(), 1u);
}

class KeyExchangeDescriptions : public ::testing::Test, protected ExchangeFixture {
protected:
    KeyExchangeInvite invite = channelInvite();
    Uuid attempt = Uuid::random();
    ExchangeSide joining{invite, attempt, false};
    ExchangeSide inviting{invite, attempt, true};
    std::string offer =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";

    // The payload inside a sealed description frame.
    Bytes payloadOf(const std::string& frame, CipherRole role) const {
        KeyExchangeCipher cipher(invite.seed, invite.ticket.signature, attempt, role);
        return Gateway::decodeBase64URL(cipher.open(frame));
    }
    // A frame the joining side would send, around any payload.
    std::string frameAround(const Bytes& payload) const {
        KeyExchangeCipher cipher(invite.seed, invite.ticket.signature, attempt, CipherRole::bootstrapInitiator);
        return cipher.seal(Gateway::base64URL(payload));
    }
};

TEST_F(KeyExchangeDescriptions, OfferAndAnswerCrossInTheirRoles) {
    const Envelope reply{"grant-body", std::string(86, 'g')};
    const std::string sealedOffer = sealDescription(joining, offer, reply, std::nullopt);
    const auto received = openDescription(inviting, sealedOffer);
    EXPECT_EQ(received.sdp, offer);
    EXPECT_EQ(received.reply, reply);
    EXPECT_EQ(received.supportedProtocolVersions, ProtocolVersionList{1});
    EXPECT_EQ(received.protocolVersion, std::nullopt);

    const std::string sealedAnswer = sealDescription(inviting, "answer sdp", std::nullopt, 1);
    const auto answer = openDescription(joining, sealedAnswer);
    EXPECT_EQ(answer.sdp, "answer sdp");
    EXPECT_EQ(answer.reply, std::nullopt);
    EXPECT_EQ(answer.supportedProtocolVersions, std::nullopt);
    EXPECT_EQ(answer.protocolVersion, 1);

    // A side cannot open its own description, nor one of another attempt.
    EXPECT_EQ(outcome([&] { openDescription(joining, sealedOffer); }), "crypto.authenticationFailure");
    EXPECT_EQ(outcome([&] {
                  openDescription(ExchangeSide{invite, Uuid::random(), true}, sealedOffer);
              }),
              "crypto.authenticationFailure");
}

TEST_F(KeyExchangeDescriptions, CompressedOnlyWhenSmaller) {
    EXPECT_EQ(
        payloadOf(sealDescription(joining, offer, std::nullopt, std::nullopt), CipherRole::bootstrapInitiator).at(0),
        0x01);
    // A record this short does not shrink.
    EXPECT_EQ(payloadOf(sealDescription(inviting, "x", std::nullopt, std::nullopt), CipherRole::bootstrapHost).at(0),
              0x00);
    EXPECT_EQ(openDescription(joining, sealDescription(inviting, "x", std::nullopt, std::nullopt)).sdp, "x");
}

TEST_F(KeyExchangeDescriptions, PayloadsTheReceiverRefuses) {
    const auto withFlag = [](std::uint8_t flag, const Bytes& body) {
        Bytes payload{flag};
        payload.insert(payload.end(), body.begin(), body.end());
        return payload;
    };
    const Bytes json = bytesOf(R"({"sdp":"v=0","protocolVersion":1})");
    const Bytes huge = bytesOf(R"({"sdp":")" + std::string(70'000, 'a') + R"("})");
    const Bytes justFits = bytesOf(R"({"sdp":")" + std::string(65'536 - 10, 'a') + R"("})");
    ASSERT_EQ(justFits.size(), 65'536u);
    const struct {
        const char* name;
        std::string frame;
        std::string expected;
    } cases[] = {
        {"plain JSON", frameAround(withFlag(0x00, json)), "ok"},
        {"compressed JSON", frameAround(withFlag(0x01, *protocol::compressSignal(justFits))), "ok"},
        {"inflates past the limit", frameAround(withFlag(0x01, *protocol::compressSignal(huge))), "invalidResponse"},
        {"compressed garbage", frameAround(withFlag(0x01, Bytes{1, 2, 3})), "invalidResponse"},
        {"unknown flag", frameAround(withFlag(0x02, json)), "invalidResponse"},
        {"flag alone", frameAround(Bytes{0x00}), "decoding"},
        {"no sdp", frameAround(withFlag(0x00, bytesOf(R"({"protocolVersion":1})"))), "decoding"},
        {"sdp not text", frameAround(withFlag(0x00, bytesOf(R"({"sdp":5})"))), "decoding"},
        {"reply not an envelope", frameAround(withFlag(0x00, bytesOf(R"({"sdp":"x","reply":{"body":1}})"))),
         "decoding"},
        {"versions not integers",
         frameAround(withFlag(0x00, bytesOf(R"({"sdp":"x","supportedProtocolVersions":[1.5]})"))), "decoding"},
        {"text not base64url",
         KeyExchangeCipher(invite.seed, invite.ticket.signature, attempt, CipherRole::bootstrapInitiator).seal("AA=="),
         "invalidQR"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome([&] { openDescription(inviting, c.frame); }), c.expected) << c.name;
}

}  // namespace
}  // namespace vexa::keyexchange
