/*
 * Checks how a pairing identity is constructed, written as public key text, loaded from a keychain
 * and copied for a session. The constructor tests hand keys, versions and an in-memory trust store
 * to makeIdentity, while the load tests go through PairingIdentity::load with a fixed clock and
 * the fixture's keychain, so two loads in one test see the same item. Wrapped or failing keychains
 * bring about the error and race paths. The copy test changes the stored selection and then
 * removes a peer, to set a copy that follows the store against one that holds its own choice.
 */
#include "pairing/pairing_identity.h"

#include <gtest/gtest.h>

#include "pairing/testing/test_support.h"
#include "pairing/text.h"

namespace vexa::pairing {
namespace {

using namespace testing;
using Failure = VEXAProtocolVersion::Failure;

TEST(PairingIdentityInit, RefusesBadKeysAndVersionLists) {
    auto time = std::make_shared<TestTime>();
    // One byte less and one byte more than the 64 that hold the two 32-byte private keys.
    for (std::size_t size : {63u, 65u}) {
        EXPECT_EQ(pairingErrorOf([&] {
                      makeIdentity(time, std::make_shared<ProtectedTrustStore::Memory>(), UserDefaults::inMemory(), {1},
                                   Bytes(size, 7));
                  }),
                  PairingError(PairingError::Case::invalidCode));
    }
    // A repeated version, a zero and an empty list each make the version list unusable. The keys
    // are left to the helper here, so only the versions can cause the refusal.
    for (const ProtocolVersionList& versions :
         {ProtocolVersionList{1, 1}, ProtocolVersionList{0}, ProtocolVersionList{}}) {
        try {
            makeIdentity(time, std::make_shared<ProtectedTrustStore::Memory>(), UserDefaults::inMemory(), versions);
            // ADD_FAILURE does not end the test, so the remaining lists are still tried after one
            // is wrongly accepted.
            ADD_FAILURE() << "accepted";
        } catch (const Failure& f) {
            EXPECT_EQ(f.which(), Failure::Case::invalidNegotiation);
        }
    }
}

TEST(PairingIdentityInit, BuildsItsStoreRemovesLegacyKeysAndCreatesTheRegistry) {
    auto time = std::make_shared<TestTime>();
    auto defaults = UserDefaults::inMemory();
    // The old keys are set first so that construction has something to remove; the unrelated key
    // shows that the defaults are not simply emptied.
    for (const auto& key : PairingIdentity::legacyDefaultsKeys()) defaults->set(key, true);
    defaults->set("unrelated", 1);
    auto memory = std::make_shared<ProtectedTrustStore::Memory>();
    auto identity = makeIdentity(time, memory, defaults);

    for (const auto& key : PairingIdentity::legacyDefaultsKeys()) EXPECT_FALSE(defaults->has(key)) << key;
    EXPECT_TRUE(defaults->has("unrelated"));
    EXPECT_EQ(identity->trustStore().service(),
              "dev.quenmor.vexa.test.deviceIdentity.v1.trust." + identity->fingerprint());
    // loadRegistry throws where registrySnapshot would turn a failure into an empty registry, so
    // this equality proves that a readable record exists.
    EXPECT_EQ(identity->loadRegistry(), Registry::emptyRegistry());

    // A stored registry that breaks its rules fails the constructor.
    memory->records[identity->trustStore().service()]["registeredPeers"].data = bytesOf("{}");
    // The store's name ends in the key fingerprint, so the second construction must use the same
    // keys, signing key first, to meet the damaged record. The text "{}" is valid JSON but has no
    // "registrations" member, which decodeRegistry reports as -26275.
    const auto keys = identity->signing().raw();
    Bytes privateKeys = keys;
    const Bytes agreement = identity->decryption().raw();
    privateKeys.insert(privateKeys.end(), agreement.begin(), agreement.end());
    EXPECT_EQ(pairingErrorOf([&] { makeIdentity(time, memory, defaults, {1}, privateKeys); }),
              PairingError::keychain(-26275));
}

TEST(PublicKeyText, FormAndReading) {
    // The url-alphabet case below only differs from the standard text when the key's text holds "+" or "/".
    auto identity = makeIdentity(std::make_shared<TestTime>());
    // Roughly one key in fifteen has neither character, so the loop seldom runs more than once.
    while (identity->publicKeyText().find_first_of("+/") == std::string::npos)
        identity = makeIdentity(std::make_shared<TestTime>());
    const std::string text = identity->publicKeyText();
    // 64 bytes are 21 groups of three and one byte over, so base64 gives 22 * 4 = 88 characters
    // ending in "=="; the five of the prefix make 93.
    EXPECT_EQ(text.size(), 93u);
    EXPECT_TRUE(text.starts_with("GTK1."));
    EXPECT_TRUE(text.ends_with("=="));
    EXPECT_EQ(parsePublicKeyText(text), identity->publicKeyData());
    // White space around the text is ignored on reading, including the no-break space, which is
    // the two bytes c2 a0 in UTF-8.
    EXPECT_EQ(parsePublicKeyText(" \n\t" + text + "\r\n \xc2\xa0"), identity->publicKeyData());
    EXPECT_EQ(identity->fingerprint().size(), 32u);
    EXPECT_EQ(identity->fingerprint(), keyFingerprint(identity->publicKeyData()));

    // Everything after the five-character prefix; the refused texts below are built from it so
    // that each breaks one rule of the form.
    const std::string body = text.substr(5);
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"other prefix", "GTK2." + body},
        {"no prefix", body},
        {"unpadded", "GTK1." + body.substr(0, body.size() - 2)},
        {"63 bytes", "GTK1." + base64Encode(Bytes(63, 1))},
        {"65 bytes", "GTK1." + base64Encode(Bytes(65, 1))},
        {"url alphabet", "GTK1." + base64Encode(identity->publicKeyData(), Base64Alphabet::url)},
    };
    for (const auto& c : refused)
        EXPECT_EQ(pairingErrorOf([&] { parsePublicKeyText(c.text); }), PairingError(PairingError::Case::invalidCode))
            << c.name;
}

// GoogleTest builds a new fixture for each test, so the keychain starts empty every time.
// options() hands out that same keychain but new defaults on each call, so a second load can find
// the earlier keys only in the keychain.
class PairingIdentityLoad : public ::testing::Test {
protected:
    std::shared_ptr<platform::keychain::MemoryKeychain> keychain =
        std::make_shared<platform::keychain::MemoryKeychain>();
    PairingIdentity::LoadOptions options() {
        return {keychain, "dev.quenmor.vexa.test", UserDefaults::inMemory(),
                [] { return Date(std::chrono::seconds(1'800'000'000)); }};
    }
    const std::string service = "dev.quenmor.vexa.test.deviceIdentity.v1";
};

TEST_F(PairingIdentityLoad, CreatesOnceWithTheMarkerAndReloadsTheSameKeys) {
    auto first = PairingIdentity::load(options());
    auto item = keychain->find({service, "device", std::nullopt}).value();
    EXPECT_EQ(item.data.size(), 64u);
    // The marker stored beside the keys decides the name of the trust store: with it ".trust.",
    // without it ".trust.v2.", as the next test shows.
    EXPECT_EQ(item.generic, bytesOf("VEXA.protectedTrust.v1"));
    auto second = PairingIdentity::load(options());
    EXPECT_EQ(second->fingerprint(), first->fingerprint());
    EXPECT_EQ(second->trustStore().service(), service + ".trust." + first->fingerprint());
}

TEST_F(PairingIdentityLoad, AnItemWithoutTheMarkerKeepsTheOlderStore) {
    const Bytes keys = freshPrivateKeys();
    keychain->add(service, "device", platform::keychain::Item{keys, std::nullopt});
    auto identity = PairingIdentity::load(options());
    EXPECT_EQ(identity->trustStore().service(), service + ".trust.v2." + identity->fingerprint());
    // The keys stay and only the marker changes: a different marker counts as none, so the older
    // store name must still be chosen.
    keychain->update({service, "device", std::nullopt}, keys, bytesOf("something else"));
    EXPECT_TRUE(PairingIdentity::load(options())->trustStore().service().find(".trust.v2.") != std::string::npos);
}

TEST_F(PairingIdentityLoad, RefusesBadItemsAndPassesKeychainFailures) {
    // The marker is right and the data one byte short, so the length alone is the reason for
    // refusal.
    keychain->add(service, "device", platform::keychain::Item{Bytes(63, 1), bytesOf("VEXA.protectedTrust.v1")});
    EXPECT_EQ(pairingErrorOf([&] { PairingIdentity::load(options()); }), PairingError(PairingError::Case::invalidCode));

    auto locked = options();
    locked.keychain = std::make_shared<FailingKeychain>(platform::keychain::Status::interactionNotAllowed);
    EXPECT_EQ(pairingErrorOf([&] { PairingIdentity::load(locked); }), PairingError::keychain(-25308));
    auto missing = options();
    missing.keychain = std::make_shared<FailingKeychain>(platform::keychain::Status::notAvailable);
    EXPECT_EQ(pairingErrorOf([&] { PairingIdentity::load(missing); }), PairingError::keychain(-25291));
}

TEST_F(PairingIdentityLoad, ACreatorThatLosesTheRaceUsesTheOtherKeys) {
    auto interfering = std::make_shared<InterferingKeychain>(keychain);
    auto winner = makeIdentity(std::make_shared<TestTime>());
    Bytes winnerKeys = winner->signing().raw();
    const Bytes agreement = winner->decryption().raw();
    winnerKeys.insert(winnerKeys.end(), agreement.begin(), agreement.end());
    // The hook puts the winner's item into the inner keychain just ahead of the loader's own add.
    // The loader has already made keys by then and must drop them for the stored ones, or two
    // processes would go on with different identities.
    interfering->beforeAdd = [&] {
        keychain->add(service, "device", platform::keychain::Item{winnerKeys, bytesOf("VEXA.protectedTrust.v1")});
    };
    auto o = options();
    o.keychain = interfering;
    EXPECT_EQ(PairingIdentity::load(o)->fingerprint(), winner->fingerprint());
}

TEST(PairingIdentityCopies, SelectionFollowsTheStoreOrStaysWithTheSession) {
    auto time = std::make_shared<TestTime>();
    auto identity = makeIdentity(time);
    auto peerA = makeIdentity(time);
    auto peerB = makeIdentity(time);
    identity->registerPeer(peerA->publicKeyText());
    identity->registerPeer(peerB->publicKeyText());  // selects B

    // Both copies are taken while B is selected; only the isolating one records that fingerprint
    // for itself.
    auto follower = identity->sessionCopy(false);
    auto isolated = identity->sessionCopy(true);
    EXPECT_EQ(isolated->sessionSelection(), peerB->fingerprint());
    identity->selectPeer(peerA->fingerprint());
    EXPECT_EQ(follower->currentPeer()->fingerprint, peerA->fingerprint());  // sees the stored selection
    EXPECT_EQ(isolated->currentPeer()->fingerprint, peerB->fingerprint());  // keeps its own

    // select on an isolating copy never consults the registry.
    const auto peer = isolated->currentPeer().value();
    // This removes B from the shared registry, yet select below still succeeds, because on an
    // isolating copy it only sets the session's fingerprint.
    identity->forgetPeerData(peerB->fingerprint(), false);
    isolated->select(peer);
    EXPECT_EQ(isolated->sessionSelection(), peerB->fingerprint());
    // A copy of an isolating copy whose peer was removed has no session selection.
    EXPECT_FALSE(isolated->sessionCopy(true)->sessionSelection().has_value());
    // The session still names B, which the registry no longer lists. currentPeer gives none here
    // and does not fall back to A, which is still paired.
    EXPECT_FALSE(isolated->currentPeer().has_value());
}

}  // namespace
}  // namespace vexa::pairing
