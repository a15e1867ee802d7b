/*
 * Checks the symmetric primitives against published vectors and against their own error contract.
 * Known answers pin the byte-exact output of hashing, HMAC-SHA1, HKDF and ChaCha20-Poly1305, while
 * the remaining tests cover random nonces, size limits, tampering and comparison. Expected values
 * are hex strings, so results pass through hex() before they are compared and a mismatch prints
 * readably. The AEAD tests share one fixture whose constants all belong to the same RFC example,
 * so changing one of them invalidates the expected ciphertext.
 */
#include "platform/crypto/crypto.h"
#include "platform/crypto/sha1.h"

#include <gtest/gtest.h>

#include "platform/crypto/testing/test_hex.h"

namespace vexa::platform::crypto {
namespace {

using testing::hex;
using testing::unhex;

TEST(Sha256, KnownDigestsOneShotAndIncremental) {
    // A default string_view has a null data pointer, so this covers hashing with null data and
    // size zero as well as the digest of the empty message.
    EXPECT_EQ(hex(sha256(std::string_view{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 hasher;
    // The split must not affect the digest: "a", nothing, then "bc" has to equal hashing "abc" at
    // once. The chaining works because update returns the hasher itself.
    hasher.update("a").update("").update("bc");
    EXPECT_EQ(hasher.finish(), sha256("abc"));
    // After finish the hasher starts over.
    EXPECT_EQ(hasher.update("abc").finish(), sha256("abc"));
}

TEST(HmacSha1, Rfc2202Vectors) {
    EXPECT_EQ(hex(hmacSha1(viewOf("Jefe"), viewOf("what do ya want for nothing?"))),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    EXPECT_EQ(hex(hmacSha1(Bytes(20, 0x0b), viewOf("Hi There"))), "b617318655057264e28bc0b6fb378c8ef146be00");
}

TEST(Hkdf, Rfc5869Vectors) {
    struct Case {
        const char* name;
        Bytes ikm, salt, info;
        std::size_t length;
        const char* prk;
        const char* okm;
    };
    // The same 22-byte input key is used twice, once with salt and info and once without, so the
    // second case pins what an empty salt means. Each okm is 42 bytes, more than one 32-byte
    // SHA-256 block, which makes the expansion run a second round and cut it short.
    const Case cases[] = {
        {"basic", Bytes(22, 0x0b), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"empty salt and info",
         Bytes(22, 0x0b),
         {},
         {},
         42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Extract is checked by itself before the combined call, so a wrong prk points at the
        // first stage and a wrong okm alone at the expansion.
        EXPECT_EQ(hex(hkdfExtractSha256(c.salt, c.ikm)), c.prk);
        EXPECT_EQ(hex(hkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm);
    }
    // An empty input key is allowed by the RFC (OpenSSL's own KDF refuses it).
    EXPECT_EQ(hex(hkdfSha256({}, viewOf("salt"), viewOf("info"), 32)),
              "7aac7b8120501c2c8e1ee50e6cde135361e99ceb9d8d406ac528b9e9175614c0");
    // HKDF numbers its blocks with a single byte, so the ceiling is 255 blocks of 32 bytes, 8160
    // in all. That length must succeed and 8161 must throw.
    EXPECT_EQ(hkdfSha256(Bytes(32, 1), {}, {}, 255 * 32).size(), 255u * 32);
    EXPECT_THROW(hkdfSha256(Bytes(32, 1), {}, {}, 255 * 32 + 1), CryptoError);
}

class ChaChaPolyTest : public ::testing::Test {
protected:
    // RFC 8439 section 2.8.2.
    const Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes nonce = unhex("070000004041424344454647");
    const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
        "be it.";
    // Ciphertext followed by the tag, as seal returns it; the last literal holds the 16 tag bytes
    // as 32 hex digits.
    const std::string sealed =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
        "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
        "86cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
};

TEST_F(ChaChaPolyTest, Rfc8439VectorDetachedAndCombined) {
    EXPECT_EQ(hex(ChaChaPoly::seal(key, nonce, viewOf(plaintext), aad)), sealed);
    const Bytes combined = ChaChaPoly::sealCombined(key, nonce, viewOf(plaintext), aad);
    // The combined form is the detached output with the 12-byte nonce in front, which is why
    // openCombined needs no separate nonce argument.
    EXPECT_EQ(hex(combined), hex(nonce) + sealed);
    const Bytes opened = ChaChaPoly::openCombined(key, combined, aad);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), plaintext);
}

TEST_F(ChaChaPolyTest, RandomNonceRoundTripIncludingEmptyPlaintext) {
    // Zero, one and 5000 bytes. With empty text the box is just nonce and tag, 28 bytes, and must
    // still open.
    for (const std::string& text : {std::string(), std::string("x"), std::string(5000, 'q')}) {
        const Bytes a = ChaChaPoly::sealCombined(key, viewOf(text));
        const Bytes b = ChaChaPoly::sealCombined(key, viewOf(text));
        EXPECT_EQ(a.size(), ChaChaPoly::nonceSize + text.size() + ChaChaPoly::tagSize);
        EXPECT_NE(a, b);  // fresh nonce each time
        const Bytes opened = ChaChaPoly::openCombined(key, a);
        EXPECT_EQ(std::string(opened.begin(), opened.end()), text);
    }
}

TEST_F(ChaChaPolyTest, RefusesTamperingAndBadArguments) {
    const Bytes combined = ChaChaPoly::sealCombined(key, nonce, viewOf(plaintext), aad);
    // Checks the error code and not just the exception type, so a failure reported as invalidInput
    // would not pass. Reaching the line after openCombined means the box opened, which is recorded
    // as a failure.
    auto expectAuthFailure = [&](const Bytes& box, ByteView withAad, ByteView withKey) {
        try {
            ChaChaPoly::openCombined(withKey, box, withAad);
            ADD_FAILURE() << "opened";
        } catch (const CryptoError& e) {
            EXPECT_EQ(e.code(), CryptoError::Code::authenticationFailure);
        }
    };
    // One flipped bit in each region of the box: index 0 is in the nonce, 12 is the first
    // ciphertext byte and the last index is in the tag.
    for (std::size_t i : {std::size_t{0}, std::size_t{12}, combined.size() - 1}) {
        Bytes flipped = combined;
        flipped[i] ^= 0x01;
        expectAuthFailure(flipped, aad, key);
    }
    // The box was sealed with associated data, so leaving it out on opening must fail although
    // key, nonce and ciphertext are right.
    expectAuthFailure(combined, {}, key);
    Bytes otherKey = key;
    otherKey[0] ^= 0x80;
    expectAuthFailure(combined, aad, otherKey);
    // The smallest possible box is 12 + 16 = 28 bytes, so 27 is one short; it is expected to be
    // reported as an authentication failure and not as bad input.
    expectAuthFailure(Bytes(27, 0), {}, key);  // shorter than nonce and tag

    EXPECT_THROW(ChaChaPoly::seal(Bytes(31, 0), nonce, {}, {}), CryptoError);
    EXPECT_THROW(ChaChaPoly::seal(key, Bytes(8, 0), {}, {}), CryptoError);
}

TEST(Random, FillsAndDiffers) {
    const Bytes a = secureRandomBytes(32);
    const Bytes b = secureRandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two independent 32-byte draws coincide with probability 2^-256, so equality here means the
    // generator repeats itself.
    EXPECT_NE(a, b);
    EXPECT_TRUE(secureRandomBytes(0).empty());
}

TEST(ConstantTimeEqual, ComparesContentAndSize) {
    EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
    EXPECT_TRUE(constantTimeEqual(Bytes{1, 2}, Bytes{1, 2}));
    EXPECT_FALSE(constantTimeEqual(Bytes{1, 2}, Bytes{1, 3}));
    // The shorter input is a prefix of the longer and the extra byte is zero, so only a check of
    // the sizes can tell them apart.
    EXPECT_FALSE(constantTimeEqual(Bytes{1, 2}, Bytes{1, 2, 0}));
}

}  // namespace
}  // namespace vexa::platform::crypto
