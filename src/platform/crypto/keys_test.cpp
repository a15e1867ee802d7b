#include "platform/crypto/keys.h"

#include <gtest/gtest.h>

#include "platform/crypto/testing/test_hex.h"

namespace vexa::platform::crypto {
namespace {

using testing::hex;
using testing::unhex;

TEST(Ed25519, Rfc8032Vector) {
    const Ed25519PrivateKey key(unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
    EXPECT_EQ(hex(key.publicKey().raw()), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const Bytes message{0x72};
    const Bytes signature = key.sign(message);
    EXPECT_EQ(hex(signature),
              "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
              "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    EXPECT_TRUE(key.publicKey().isValidSignature(signature, message));
}

TEST(Ed25519, GeneratedKeysRoundTripAndRefuseWrongInput) {
    const auto key = Ed25519PrivateKey::generate();
    const Ed25519PrivateKey again(key.raw());
    EXPECT_EQ(again.publicKey(), key.publicKey());
    const Ed25519PublicKey publicKey(key.publicKey().raw());

    const Bytes message = secureRandomBytes(100);
    Bytes signature = key.sign(message);
    EXPECT_TRUE(publicKey.isValidSignature(signature, message));
    EXPECT_TRUE(key.publicKey().isValidSignature(key.sign({}), {}));

    Bytes otherMessage = message;
    otherMessage[3] ^= 1;
    EXPECT_FALSE(publicKey.isValidSignature(signature, otherMessage));
    EXPECT_FALSE(Ed25519PrivateKey::generate().publicKey().isValidSignature(signature, message));
    EXPECT_FALSE(publicKey.isValidSignature(Bytes(signature.begin(), signature.end() - 1), message));
    signature[63] ^= 0x40;
    EXPECT_FALSE(publicKey.isValidSignature(signature, message));

    EXPECT_THROW(Ed25519PrivateKey(Bytes(31, 1)), CryptoError);
    EXPECT_THROW(Ed25519PublicKey(Bytes(33, 1)), CryptoError);
}

TEST(X25519, Rfc7748AgreementBothWays) {
    const X25519PrivateKey alice(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const X25519PrivateKey bob(unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(hex(alice.publicKey().raw()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex(bob.publicKey().raw()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(hex(alice.sharedSecret(bob.publicKey())), shared);
    EXPECT_EQ(hex(bob.sharedSecret(X25519PublicKey(alice.publicKey().raw()))), shared);
}

TEST(X25519, RefusesSmallOrderPeerAndWrongLengths) {
    const auto key = X25519PrivateKey::generate();
    try {
        key.sharedSecret(X25519PublicKey(Bytes(32, 0)));
        ADD_FAILURE() << "agreed with the zero point";
    } catch (const CryptoError& e) {
        EXPECT_EQ(e.code(), CryptoError::Code::invalidKey);
    }
    EXPECT_THROW(X25519PrivateKey(Bytes(64, 1)), CryptoError);
    EXPECT_THROW(X25519PublicKey(Bytes{}), CryptoError);
}

TEST(P256, KnownPublicPointAndRepresentations) {
    // RFC 6979 appendix A.2.5.
    const Bytes scalar = unhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
    const auto key = P256PrivateKey::fromRaw(scalar);
    const std::string point =
        "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
        "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
    EXPECT_EQ(hex(key.publicKey().x963()), point);
    EXPECT_EQ(hex(key.publicKey().raw()), point.substr(2));
    EXPECT_EQ(key.raw(), scalar);
    EXPECT_EQ(hex(key.x963()), point + hex(scalar));

    const auto fromX963 = P256PrivateKey::fromX963(key.x963());
    EXPECT_EQ(fromX963.raw(), scalar);
    EXPECT_EQ(P256PublicKey::fromDER(key.publicKey().der()), key.publicKey());
    EXPECT_EQ(P256PublicKey::fromRaw(key.publicKey().raw()), key.publicKey());
    EXPECT_EQ(key.pkcs8PEM().rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_FALSE(key.pkcs8DER().empty());
}

TEST(P256, SignsAndVerifiesDerSignatures) {
    const auto key = P256PrivateKey::generate();
    const auto publicKey = P256PublicKey::fromX963(key.publicKey().x963());
    const Bytes message = secureRandomBytes(300);
    Bytes signature = key.sign(message);
    EXPECT_EQ(signature[0], 0x30);  // DER SEQUENCE
    EXPECT_TRUE(publicKey.isValidSignature(signature, message));
    EXPECT_FALSE(P256PrivateKey::generate().publicKey().isValidSignature(signature, message));
    Bytes otherMessage = message;
    otherMessage[0] ^= 1;
    EXPECT_FALSE(publicKey.isValidSignature(signature, otherMessage));
    signature[signature.size() - 1] ^= 1;
    EXPECT_FALSE(publicKey.isValidSignature(signature, message));
    EXPECT_FALSE(publicKey.isValidSignature({}, message));
}

TEST(P256, RefusesInvalidKeys) {
    const Bytes order = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    EXPECT_THROW(P256PrivateKey::fromRaw(Bytes(32, 0)), CryptoError);
    EXPECT_THROW(P256PrivateKey::fromRaw(order), CryptoError);
    EXPECT_THROW(P256PrivateKey::fromRaw(Bytes(31, 1)), CryptoError);

    Bytes point = P256PrivateKey::generate().publicKey().x963();
    point[64] ^= 1;  // off the curve
    EXPECT_THROW(P256PublicKey::fromX963(point), CryptoError);
    point[0] = 0x02;
    EXPECT_THROW(P256PublicKey::fromX963(point), CryptoError);

    Bytes mismatched = P256PrivateKey::generate().x963();
    const Bytes otherPoint = P256PrivateKey::generate().publicKey().x963();
    std::copy(otherPoint.begin(), otherPoint.end(), mismatched.begin());
    EXPECT_THROW(P256PrivateKey::fromX963(mismatched), CryptoError);

    Bytes der = P256PrivateKey::generate().publicKey().der();
    der.push_back(0);  // trailing garbage
    EXPECT_THROW(P256PublicKey::fromDER(der), CryptoError);
}

}  // namespace
}  // namespace vexa::platform::crypto
