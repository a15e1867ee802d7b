/*
 * Checks the frame cipher against fixed frames and against itself, always with a pair of objects
 * where one plays the sender and the other the receiver of a direction. Both start at sequence 0,
 * so a test controls which number a frame carries by the order in which it seals. Failures are
 * compared by the name that outcome gives the error, which tells a refusal by size or decoding
 * from a failed authentication. Many checks also read the sequence afterwards, since a failed call
 * must leave it unchanged.
 */
#include "keyexchange/cipher.h"

#include <gtest/gtest.h>

#include "keyexchange/testing/test_support.h"

namespace vexa::keyexchange {
namespace {

using namespace testing;

const Uuid fixedAttempt = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
// 86 characters is the length of a 64-byte signature in unpadded base64url.
const std::string fixedSalt(86, 'S');
Bytes fixedSeed() {
    Bytes seed(32);
    for (std::size_t i = 0; i < 32; ++i) seed[i] = std::uint8_t(i);
    return seed;
}

TEST(KeyExchangeCipher, OpensFramesSealedElsewhere) {
    // Frames sealed apart from this code: HKDF-SHA256 key, zero nonce, the sequence as additional data.
    KeyExchangeCipher cipher(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone);
    // The 12-byte zero nonce accounts for the sixteen leading A's. The two frames were sealed as
    // numbers 0 and 1, so they open only in this order.
    EXPECT_EQ(cipher.open("AAAAAAAAAAAAAAAAhXkKebFO_oVbYFPhDWbi0suST4-bMqfmGg17Hy1AX0zP_rLkIIVbY8zdTA"),
              "hello from the joining side");
    EXPECT_EQ(cipher.open("AAAAAAAAAAAAAAAAnnkFerAKT01YeTQs5CePyKHBi_Hjtg"), "second");
    EXPECT_EQ(cipher.sequence(), 2u);

    // A new object is needed because this frame carries number 0. It must authenticate to reach
    // the UTF-8 check; otherwise the error would be crypto.authenticationFailure.
    KeyExchangeCipher fresh(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone);
    EXPECT_EQ(outcome([&] { fresh.open("AAAAAAAAAAAAAAAAEuLLF7QETRIdRFawJn_0Jaov"); }),
              "invalidResponse");  // not UTF-8
    EXPECT_EQ(fresh.sequence(), 0u);
}

// Two objects with the same role stand for the two ends of one direction.
TEST(KeyExchangeCipher, EachDirectionInOrderOnce) {
    KeyExchangeCipher sender(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::mac);
    KeyExchangeCipher receiver(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::mac);
    const std::string first = sender.seal("one");
    const std::string second = sender.seal("two");
    EXPECT_EQ(sender.sequence(), 2u);
    EXPECT_NE(first,
              KeyExchangeCipher(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::mac).seal("one"));  // fresh nonce

    // Sealed as 1 while the receiver expects 0. The failure does not move the counter, so the
    // first frame still opens afterwards.
    EXPECT_EQ(outcome([&] { receiver.open(second); }), "crypto.authenticationFailure");
    EXPECT_EQ(receiver.sequence(), 0u);
    EXPECT_EQ(receiver.open(first), "one");
    // The receiver now expects 1, and this frame is bound to 0.
    EXPECT_EQ(outcome([&] { receiver.open(first); }), "crypto.authenticationFailure");  // replayed
    EXPECT_EQ(receiver.open(second), "two");
    EXPECT_EQ(receiver.sequence(), 2u);
}

TEST(KeyExchangeCipher, KeysDifferByRoleAttemptSeedAndSalt) {
    Bytes otherSeed = fixedSeed();
    otherSeed[0] ^= 1;
    // Each row after the first changes just one of the four key inputs. The "same" row shows that
    // the frame does open when nothing differs.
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
    // A new pair for each row keeps both counters at 0, so a failure comes from the key and not
    // from the sequence.
    for (const auto& c : cases) {
        KeyExchangeCipher sender(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone);
        KeyExchangeCipher receiver(c.seed, c.salt, c.attempt, c.role);
        const std::string frame = sender.seal("message");
        EXPECT_EQ(outcome([&] { receiver.open(frame); }), c.opens ? "ok" : "crypto.authenticationFailure") << c.name;
    }
}

TEST(KeyExchangeCipher, LimitsAndMalformedFrames) {
    KeyExchangeCipher sender(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone);
    // Exactly the limit, 196,608 bytes; one byte more is refused below.
    const std::string largest(0x30000, 'x');
    const std::string largestFrame = sender.seal(largest);
    EXPECT_EQ(outcome([&] { sender.seal(largest + "x"); }), "invalidSignal");
    // The refused text used up no number, so the empty text that follows is sealed as 1.
    EXPECT_EQ(sender.sequence(), 1u);
    const std::string empty = sender.seal("");
    const std::string next = sender.seal("after");

    std::string altered = KeyExchangeCipher(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone).seal("message");
    // Characters 0 to 15 hold the nonce, so index 20 falls in the ciphertext. The replacement is a
    // different letter of the same alphabet, so the frame still decodes and fails only at
    // authentication.
    altered[20] = altered[20] == 'A' ? 'B' : 'A';
    // The rows follow the order of the checks in open: length, decoding, box size, authentication.
    // 276,480 characters pass the length check and decode to 207,360 bytes, so that row fails only
    // at the last step; 27 and 28 bytes lie on either side of the smallest box.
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

    // One receiver takes both frames in order, because the empty one is bound to number 1 and
    // would otherwise fail authentication before its text is looked at.
    KeyExchangeCipher receiver(fixedSeed(), fixedSalt, fixedAttempt, CipherRole::phone);
    EXPECT_EQ(receiver.open(largestFrame), largest);
    EXPECT_EQ(outcome([&] { receiver.open(empty); }), "invalidResponse");  // an empty message is refused
    // Only the large frame was counted. The refused one leaves the counter where it was, although
    // its box authenticated.
    EXPECT_EQ(receiver.sequence(), 1u);
}

}  // namespace
}  // namespace vexa::keyexchange
