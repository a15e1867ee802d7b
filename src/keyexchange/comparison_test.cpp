/*
 * Tests the registration comparison from derivation to signed confirmation. A fixed invite pins
 * the exact transcript, code and fingerprints, while the other tests use the fixture's owner and
 * joiner identities and check properties such as length, format and agreement between two
 * derivations. Refusals are table-driven, with each row naming the error expected from create or
 * verify.
 */
#include "keyexchange/comparison.h"

#include <gtest/gtest.h>

#include "keyexchange/testing/test_support.h"

namespace vexa::keyexchange {
namespace {

using namespace testing;
using signaling::SigningPurpose;

// GoogleTest builds a new fixture object for each test, so each one gets its own invite and random
// attempt.
class RegistrationComparison : public ::testing::Test, protected ExchangeFixture {
protected:
    KeyExchangeInvite invite = channelInvite();
    Uuid attempt = Uuid::random();
};

TEST_F(RegistrationComparison, KnownTranscriptAndCode) {
    // Digest computed apart from this code over the six fields joined by NUL; the key texts are
    // hashed as carried, white space included, and the last byte pair keeps its leading zero.
    KeyExchangeInvite fixed;
    // Only the fields that create reads are filled in.
    fixed.mode = KeyExchangeMode::registration;
    fixed.method = KeyRegistrationMethod::code;
    fixed.id = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    fixed.ownerCode = "GTK1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";
    fixed.ticket.signature = std::string(86, 'S');
    // The leading space and the trailing newline are deliberate: parsing accepts them, and they
    // still count in the hash.
    const std::string requester =
        " GTK1.QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+fw==\n";
    const auto check =
        RegistrationFingerprintCheck::create(fixed, *Uuid::parse("00000000-0000-4000-8000-000000000002"), requester);
    // Covers the first 12 bytes of the digest, while the transcript below carries all 32. The last
    // group, "4207", would lose its zero if bytes were printed without padding.
    EXPECT_EQ(check.comparisonCode, "A9D3 9CF0 1CBE E840 9643 4207");
    EXPECT_EQ(check.transcript, "qdOc8By-6ECWQ0IHJrQNhPsQhXN45IgMCYe7Vf-WZ0g");
    EXPECT_EQ(check.ownerFingerprint, "FDEAB9ACF3710362BD2658CDC9A29E8F");
    EXPECT_EQ(check.requesterFingerprint, "9AFAEEF005E286957EE9A18A2481A75C");
    EXPECT_FALSE(check.approved);
}

TEST_F(RegistrationComparison, BothSidesDeriveTheSameCode) {
    // Two separate calls with equal inputs stand for the two devices.
    const auto first = RegistrationFingerprintCheck::create(invite, attempt, joiner->publicKeyText());
    const auto second = RegistrationFingerprintCheck::create(invite, attempt, joiner->publicKeyText());
    EXPECT_EQ(first.comparisonCode, second.comparisonCode);
    EXPECT_EQ(first.transcript, second.transcript);
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.ownerFingerprint, owner->fingerprint());
    EXPECT_EQ(first.requesterFingerprint, joiner->fingerprint());
    // Six groups of four digits and five spaces: 24 + 5 = 29.
    ASSERT_EQ(first.comparisonCode.size(), 29u);
    for (std::size_t i = 0; i < 29; ++i) {
        // Spaces fall at 4, 9, 14, 19 and 24; every other position must be a digit or an
        // upper-case hex letter.
        if (i % 5 == 4) EXPECT_EQ(first.comparisonCode[i], ' ') << i;
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(first.comparisonCode[i])) &&
                        !std::islower(static_cast<unsigned char>(first.comparisonCode[i])))
                << i;
    }
    // 32 bytes take 43 characters in base64url without padding.
    EXPECT_EQ(first.transcript.size(), 43u);
    // Only the attempt differs here, so a code from one attempt does not match that of another.
    EXPECT_NE(RegistrationFingerprintCheck::create(invite, Uuid::random(), joiner->publicKeyText()).comparisonCode,
              first.comparisonCode);
}

TEST_F(RegistrationComparison, OnlyForRegistrationsByCodeFromAnotherDevice) {
    const auto qrInvite = pushInvite();
    // The method is code, as in a valid invite, so the refusal can come only from the guest mode.
    const auto guestInvite = ExchangeFixture::invite(KeyExchangeMode::guest, KeyRegistrationMethod::code);
    // A copy of the valid invite with just the owner code replaced, which gets past the mode check
    // and fails in key parsing.
    KeyExchangeInvite unreadableOwner = invite;
    unreadableOwner.ownerCode = "GTK1.AAAA";
    // The invites are held by reference, so they are declared above and outlive the table. The two
    // owner rows reach different checks: the plain text is caught by comparing strings, the one
    // with white space only by comparing fingerprints.
    const struct {
        const char* name;
        const KeyExchangeInvite& invite;
        std::string requester;
        std::string expected;
    } cases[] = {
        {"registration by code", invite, joiner->publicKeyText(), "ok"},
        {"registration by QR code", qrInvite, joiner->publicKeyText(), "invalidQR"},
        {"guest exchange", guestInvite, joiner->publicKeyText(), "invalidQR"},
        {"requester is the owner", invite, owner->publicKeyText(), "invalidQR"},
        {"requester is the owner, written with white space", invite, " " + owner->publicKeyText() + "\n", "invalidQR"},
        {"requester key unreadable", invite, "GTK1.AAAA", "invalidCode"},
        {"owner code unreadable", unreadableOwner, joiner->publicKeyText(), "invalidCode"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { RegistrationFingerprintCheck::create(c.invite, attempt, c.requester); }), c.expected)
            << c.name;
}

TEST_F(RegistrationComparison, ConfirmationSignatures) {
    const auto check = RegistrationFingerprintCheck::create(invite, attempt, joiner->publicKeyText());
    // Same invite and requester under another attempt, so its signature is well formed but covers
    // a different transcript.
    const auto other = RegistrationFingerprintCheck::create(invite, Uuid::random(), joiner->publicKeyText());
    const std::string byOwner = check.confirmationSignature(owner->signing());
    const std::string byJoiner = check.confirmationSignature(joiner->signing());
    // Signs the right transcript with the right key and varies only the purpose, to show that the
    // purpose is part of what is signed.
    const auto forPurpose = [&](SigningPurpose purpose) {
        return Gateway::base64URL(owner->signing().sign(Gateway::signingMessage(check.transcript, purpose)));
    };
    // 85 and 88 characters fail on length alone. The 86-character text passes that check and fails
    // in the decoder, whose invalidQR must come out as invalidResponse. The last row shows that a
    // bad signer key is reported as such even with a good signature.
    const struct {
        const char* name;
        std::string signature;
        std::string signer;
        std::string expected;
    } cases[] = {
        {"owner's", byOwner, owner->publicKeyText(), "ok"},
        {"joiner's", byJoiner, joiner->publicKeyText(), "ok"},
        {"owner's, checked under the joiner's key", byOwner, joiner->publicKeyText(), "invalidResponse"},
        {"over another attempt", other.confirmationSignature(owner->signing()), owner->publicKeyText(),
         "invalidResponse"},
        {"for a push purpose", forPurpose(SigningPurpose::exchangeMac), owner->publicKeyText(), "invalidResponse"},
        {"padded to 88 characters", byOwner + "==", owner->publicKeyText(), "invalidResponse"},
        {"85 characters", byOwner.substr(0, 85), owner->publicKeyText(), "invalidResponse"},
        {"86 characters, not base64url", std::string(85, 'A') + "+", owner->publicKeyText(), "invalidResponse"},
        {"signer key unreadable", byOwner, "GTK1.AAAA", "invalidCode"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome([&] { check.verify(c.signature, c.signer); }), c.expected) << c.name;
    // 64 signature bytes make 86 characters without padding, the only length that verify lets
    // through.
    EXPECT_EQ(byOwner.size(), 86u);
}

}  // namespace
}  // namespace vexa::keyexchange
