/*
 * Exercises sealing and opening between real identities, and pins which error each kind of bad
 * input gives. The order of checks in openSealed shows through the error types: size, alphabet and
 * minimum length give gateway errors before decryption, a wrong key or context gives a
 * CryptoError, and non-UTF-8 plaintext gives a gateway error afterwards.
 */
#include <gtest/gtest.h>

#include "pairing/pairing_identity.h"
#include "pairing/testing/test_support.h"
#include "pairing/text.h"

namespace vexa::pairing {
namespace {

using namespace testing;
using Case = APNSGatewayError::Case;

// Registration goes one way: the sender knows the recipient, but the recipient never registers the
// sender, since opening needs only its own private key and the context.
class SealedSignals : public ::testing::Test {
protected:
    std::shared_ptr<TestTime> time = std::make_shared<TestTime>();
    std::shared_ptr<PairingIdentity> sender = makeIdentity(time);
    std::shared_ptr<PairingIdentity> recipient = makeIdentity(time);
    const Bytes alertLabel = bytesOf("vexa.terminal.alert.v1");
    void SetUp() override { sender->registerPeer(recipient->publicKeyText()); }
};

TEST_F(SealedSignals, SealForAPairedPeerOpensOnlyThereAndWithTheSameContext) {
    const std::string sealed = sender->seal("hello there", recipient->fingerprint());
    EXPECT_EQ(sealed.find_first_of("+/="), std::string::npos);
    // 48 bytes of key and tag, then one ciphertext byte for each of the 11 text bytes.
    EXPECT_EQ(decodeBase64URL(sealed).size(), 48u + 11u);
    EXPECT_EQ(recipient->openSealed(sealed, alertLabel), "hello there");
    EXPECT_NE(sender->seal("hello there", recipient->fingerprint()), sealed);  // fresh encapsulation

    EXPECT_THROW(recipient->openSealed(sealed, bytesOf("another context")), platform::crypto::CryptoError);
    EXPECT_THROW(makeIdentity(time)->openSealed(sealed, alertLabel), platform::crypto::CryptoError);
}

TEST_F(SealedSignals, SealingForUnknownOrLowerCaseFingerprintIsUnpaired) {
    std::string lower = recipient->fingerprint();
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(gatewayErrorOf([&] { sender->seal("x", lower); }), APNSGatewayError(Case::unpaired));
    EXPECT_EQ(gatewayErrorOf([&] { sender->seal("x", makeIdentity(time)->fingerprint()); }),
              APNSGatewayError(Case::unpaired));
}

TEST_F(SealedSignals, SealForAKeyText) {
    const Bytes context = bytesOf("VEXA/registration-push/v1");
    const std::string sealed =
        makeIdentity(time)->sealForKey("enrol", "\n " + recipient->publicKeyText() + " \n", context);
    EXPECT_EQ(recipient->openSealed(sealed, context), "enrol");
    const std::string unpadded = recipient->publicKeyText().substr(0, 91);
    // The key text is parsed before anything is sealed, so the failure is a PairingError and not a
    // gateway error.
    EXPECT_EQ(pairingErrorOf([&] { sender->sealForKey("x", unpadded, context); }),
              PairingError(PairingError::Case::invalidCode));
}

TEST_F(SealedSignals, OpeningRefusesBeforeDecrypting) {
    // The empty text seals to exactly 48 bytes, which is too short to open.
    const std::string empty = sender->seal("", recipient->fingerprint());
    EXPECT_EQ(decodeBase64URL(empty).size(), 48u);
    EXPECT_EQ(gatewayErrorOf([&] { recipient->openSealed(empty, alertLabel); }),
              APNSGatewayError(Case::invalidResponse));

    const std::string sealed = sender->seal("abc", recipient->fingerprint());
    EXPECT_EQ(gatewayErrorOf([&] { recipient->openSealed(sealed + "=", alertLabel); }),
              APNSGatewayError(Case::invalidQR));
    // Replaces the first character instead of adding one, so the length stays valid and only the
    // alphabet can be at fault.
    EXPECT_EQ(gatewayErrorOf([&] { recipient->openSealed("+" + sealed.substr(1), alertLabel); }),
              APNSGatewayError(Case::invalidQR));
    EXPECT_EQ(gatewayErrorOf([&] { recipient->openSealed("/" + sealed.substr(1), alertLabel); }),
              APNSGatewayError(Case::invalidQR));

    // 4096 bytes are decoded (and fail later); 4097 bytes are refused before decoding.
    const std::string big(4096, 'A');
    EXPECT_THROW(recipient->openSealed(big, alertLabel), platform::crypto::CryptoError);
    EXPECT_EQ(gatewayErrorOf([&] { recipient->openSealed(big + "A", alertLabel); }), APNSGatewayError(Case::tooLarge));

    // A plaintext that is not UTF-8.
    const std::string notText = sender->sealText("\xff\xfe", recipient->decryption().publicKey(), alertLabel);
    EXPECT_EQ(gatewayErrorOf([&] { recipient->openSealed(notText, alertLabel); }),
              APNSGatewayError(Case::invalidResponse));
}

}  // namespace
}  // namespace vexa::pairing
