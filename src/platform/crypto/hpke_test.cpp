/*
 * Checks HPKE base mode first against a published JSON vector, stage by stage, and then by round
 * trips with generated keys. The vector test goes from key derivation through encapsulation and
 * the key schedule to the encrypted messages, so the earliest failing expectation locates the
 * stage that is wrong. The other tests cover what a fixed vector cannot: fresh encapsulation per
 * message, failure on each mismatched input, and the counter that ties both contexts to one
 * message order.
 */
#include "base/testing/build_tree.h"
#include "platform/crypto/hpke.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/testing/test_hex.h"

namespace vexa::platform::crypto::hpke {
namespace {

using platform::crypto::testing::hex;
using platform::crypto::testing::unhex;

// Reads the vector from the source tree, so the test needs the checkout at run time. A missing
// file is recorded by the expectation, and parse then throws on the unreadable stream, which ends
// the calling test.
nlohmann::json rfcVector() {
    std::ifstream in(::vexa::testing::sourceDir() + "/src/platform/crypto/testdata/hpke-x25519-sha256-chacha20poly1305.json");
    EXPECT_TRUE(in.good());
    return nlohmann::json::parse(in);
}

// Decodes one hex member to bytes; at() throws for a missing name, so a misspelled field fails the
// test instead of comparing empty data.
Bytes field(const nlohmann::json& v, const char* name) { return unhex(v.at(name).get<std::string>()); }

TEST(Hpke, Rfc9180BaseModeVector) {
    const auto v = rfcVector();
    // ASSERT and not EXPECT: with a vector for another mode or suite, the comparisons that follow
    // would all be meaningless.
    ASSERT_EQ(v.at("mode"), 0);
    ASSERT_EQ(v.at("kem_id"), kemID);
    ASSERT_EQ(v.at("kdf_id"), kdfID);
    ASSERT_EQ(v.at("aead_id"), aeadID);

    // Both key pairs come from the vector's seed material, which tests deriveKeyPair and also
    // supplies the fixed ephemeral key that makes the sender's output reproducible.
    const X25519PrivateKey ephemeral = deriveKeyPair(field(v, "ikmE"));
    const X25519PrivateKey recipient = deriveKeyPair(field(v, "ikmR"));
    EXPECT_EQ(ephemeral.raw(), field(v, "skEm"));
    EXPECT_EQ(ephemeral.publicKey().raw(), field(v, "pkEm"));
    EXPECT_EQ(recipient.raw(), field(v, "skRm"));
    EXPECT_EQ(recipient.publicKey().raw(), field(v, "pkRm"));

    const Encapsulation encapsulation = encapsulate(recipient.publicKey(), ephemeral);
    EXPECT_EQ(encapsulation.encapsulatedKey, field(v, "enc"));
    EXPECT_EQ(encapsulation.sharedSecret, field(v, "shared_secret"));
    EXPECT_EQ(decapsulate(field(v, "enc"), recipient), field(v, "shared_secret"));

    // Starts from the vector's shared secret and not from the one computed above, so an error in
    // the KEM does not also show up as a key schedule error.
    const KeySchedule schedule = keyScheduleBase(field(v, "shared_secret"), field(v, "info"));
    EXPECT_EQ(schedule.key, field(v, "key"));
    EXPECT_EQ(schedule.baseNonce, field(v, "base_nonce"));
    EXPECT_EQ(schedule.exporterSecret, field(v, "exporter_secret"));

    SenderContext sender = setupBaseS(recipient.publicKey(), field(v, "info"), ephemeral);
    RecipientContext receiver = setupBaseR(field(v, "enc"), recipient, field(v, "info"));
    EXPECT_EQ(sender.encapsulatedKey(), field(v, "enc"));
    for (const auto& e : v.at("encryptions")) {
        SCOPED_TRACE(e.at("sequence").get<int>());
        // The nonce follows from the number of messages sealed so far, so the entries must run
        // consecutively from 0. Once they are out of step, later comparisons could not succeed,
        // hence ASSERT.
        ASSERT_EQ(sender.sequence(), e.at("sequence").get<std::uint64_t>());
        EXPECT_EQ(hex(sender.seal(field(e, "plaintext"), field(e, "aad"))), e.at("ciphertext").get<std::string>());
        // Opens the vector's ciphertext and not the sender's output, so the receiver is checked
        // independently.
        EXPECT_EQ(receiver.open(field(e, "ciphertext"), field(e, "aad")), field(e, "plaintext"));
    }
    // Exports derive from the exporter secret alone and do not depend on the sequence number. 48
    // bytes need a second 32-byte HKDF block.
    EXPECT_EQ(sender.exportSecret(viewOf("ctx"), 48), receiver.exportSecret(viewOf("ctx"), 48));
    EXPECT_NE(sender.exportSecret(viewOf("ctx"), 32), sender.exportSecret({}, 32));
}

TEST(Hpke, SingleShotRoundTripWithFreshEncapsulation) {
    const auto recipient = X25519PrivateKey::generate();
    const Bytes info = Bytes{'i', 'n', 'f', 'o'};
    const Sealed a = seal(recipient.publicKey(), info, {}, viewOf("hello"));
    const Sealed b = seal(recipient.publicKey(), info, {}, viewOf("hello"));
    EXPECT_EQ(a.encapsulatedKey.size(), encapsulatedKeySize);
    EXPECT_EQ(a.ciphertext.size(), 5 + tagSize);
    // Same recipient, info and text, but each call generates its own ephemeral key, so the
    // encapsulated keys must differ.
    EXPECT_NE(a.encapsulatedKey, b.encapsulatedKey);
    EXPECT_EQ(open(a.encapsulatedKey, recipient, info, {}, a.ciphertext),
              Bytes(viewOf("hello").begin(), viewOf("hello").end()));
    EXPECT_EQ(open(b.encapsulatedKey, recipient, info, {}, b.ciphertext).size(), 5u);
}

TEST(Hpke, OpenFailsForWrongKeyInfoAadOrData) {
    const auto recipient = X25519PrivateKey::generate();
    const Bytes info{1, 2, 3};
    const Bytes aad{9};
    const Sealed sealed = seal(recipient.publicKey(), info, aad, viewOf("secret text"));
    // Takes a callable so that each case can vary one argument of open. The error code is checked
    // because a rejection for malformed input would not show that the binding works.
    auto expectAuthFailure = [](auto&& attempt) {
        try {
            attempt();
            ADD_FAILURE() << "opened";
        } catch (const CryptoError& e) {
            EXPECT_EQ(e.code(), CryptoError::Code::authenticationFailure);
        }
    };
    expectAuthFailure(
        [&] { open(sealed.encapsulatedKey, X25519PrivateKey::generate(), info, aad, sealed.ciphertext); });
    // The info string is hashed into the key schedule, so a shortened one leads to another key and
    // nonce; the mismatch becomes visible only when the tag is verified.
    expectAuthFailure([&] { open(sealed.encapsulatedKey, recipient, Bytes{1, 2}, aad, sealed.ciphertext); });
    expectAuthFailure([&] { open(sealed.encapsulatedKey, recipient, info, {}, sealed.ciphertext); });
    Bytes tampered = sealed.ciphertext;
    tampered[0] ^= 1;
    expectAuthFailure([&] { open(sealed.encapsulatedKey, recipient, info, aad, tampered); });
    Bytes otherEnc = sealed.encapsulatedKey;
    // Still 32 bytes and so accepted as a public key, but the agreement then yields a different
    // shared secret and the tag does not verify.
    otherEnc[5] ^= 1;
    expectAuthFailure([&] { open(otherEnc, recipient, info, aad, sealed.ciphertext); });
    // One byte short of an encapsulated key: decapsulate rejects the size before any key agreement
    // takes place.
    EXPECT_THROW(open(Bytes(31, 1), recipient, info, aad, sealed.ciphertext), CryptoError);
}

TEST(Hpke, RecipientOpensInOrderAndAFailedOpenKeepsItsPlace) {
    const auto recipient = X25519PrivateKey::generate();
    // The info is empty on both sides; it must be equal for the two contexts to derive the same
    // keys.
    SenderContext sender = setupBaseS(recipient.publicKey(), {});
    RecipientContext receiver = setupBaseR(sender.encapsulatedKey(), recipient, {});
    const Bytes first = sender.seal(viewOf("one"));
    const Bytes second = sender.seal(viewOf("two"));
    EXPECT_THROW(receiver.open(second), CryptoError);  // out of order: nonce of sequence 0
    EXPECT_EQ(receiver.sequence(), 0u);
    // Both messages still open after the failed attempt, which shows that it consumed no sequence
    // number. Two successes then leave the counter at 2.
    EXPECT_EQ(receiver.open(first).size(), 3u);
    EXPECT_EQ(receiver.open(second).size(), 3u);
    EXPECT_EQ(receiver.sequence(), 2u);
}

}  // namespace
}  // namespace vexa::platform::crypto::hpke
