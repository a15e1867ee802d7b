/*
 * Exercises the registry of paired peers that an identity keeps as JSON in its trust store,
 * together with the browser state kept per peer in the user defaults. Tests register, renew,
 * select and forget peers through the identity, then read the outcome back with loadRegistry. The
 * fixture holds the same memory table and defaults that it hands to the identity, so a test can
 * plant raw JSON or browser keys without going through it. Time comes from a test clock, so offer
 * deadlines can be reached without waiting.
 */
#include <gtest/gtest.h>

#include "pairing/pairing_identity.h"
#include "pairing/peer_data_hooks.h"
#include "pairing/testing/test_support.h"
#include "pairing/text.h"

namespace vexa::pairing {
namespace {

using namespace testing;

class RegistryTest : public ::testing::Test {
protected:
    std::shared_ptr<TestTime> time = std::make_shared<TestTime>();
    std::shared_ptr<ProtectedTrustStore::Memory> memory = std::make_shared<ProtectedTrustStore::Memory>();
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    // Members are built in the order they are declared, so this one has to stay below the clock,
    // table and defaults it receives.
    std::shared_ptr<PairingIdentity> identity = makeIdentity(time, memory, defaults);

    std::vector<std::shared_ptr<PairingIdentity>> peers(int n) {
        std::vector<std::shared_ptr<PairingIdentity>> out;
        for (int i = 0; i < n; ++i) out.push_back(makeIdentity(time));
        return out;
    }
    // Raw bytes of the record, for checking that an operation left it untouched. Loading writes
    // nothing itself, but throws when the record is missing.
    Bytes storedBytes() { return identity->trustStore().load("registeredPeers"); }
    // Replaces the record's data directly in the table, skipping the registry's own checks and the
    // compare-and-swap. The record's revision is left as it was.
    void storeRaw(const std::string& json) {
        memory->records[identity->trustStore().service()]["registeredPeers"].data = bytesOf(json);
    }
    // Reads the stored selection, not a session's. The word "none" stands for no selection, so
    // tests can compare plain strings.
    std::string selection() { return identity->loadRegistry().selection.value_or("none"); }
};

TEST_F(RegistryTest, RegisteringTheSameKeyTwiceKeepsOneRegistration) {
    auto peer = makeIdentity(time);
    identity->registerPeer(peer->publicKeyText());
    const auto id = identity->registrationID(peer->fingerprint()).value();
    // Blanks and a line break around the key text must not make it a different key, and the second
    // registration must keep the first one's id.
    identity->registerPeer("  " + peer->publicKeyText() + "\n");
    EXPECT_EQ(identity->loadRegistry().registrations.size(), 1u);
    EXPECT_EQ(identity->registrationID(peer->fingerprint()), id);
    EXPECT_EQ(identity->registeredFingerprints(), std::vector<std::string>{peer->fingerprint()});
    const Bytes peerKeys = peer->publicKeyData();
    // The verifier key is the first 32 bytes of the public key data, written as base64url.
    EXPECT_EQ(identity->verifierKeyText(peer->fingerprint()),
              base64URL(Bytes(peerKeys.begin(), peerKeys.begin() + 32)));
    EXPECT_TRUE(identity->isRegistered(peer->fingerprint(), id));
    // The peer was registered without a revision, which has to count as the default revision.
    EXPECT_TRUE(identity->matchesPairingRevision(PairingIdentity::defaultPairingRevision, peer->fingerprint()));
    EXPECT_FALSE(identity->verifierKeyText("0123").has_value());
}

TEST_F(RegistryTest, ARenewedRevisionReplacesInPlaceAndDropsTheOldBrowserState) {
    // The lambda runs at once and turns the vector into a tuple, because a structured binding
    // can't take a vector apart.
    auto [first, second, third] = [&] {
        auto p = peers(3);
        return std::tuple{p[0], p[1], p[2]};
    }();
    const Uuid r1 = Uuid::random(), r2 = Uuid::random();
    identity->registerPeer(first->publicKeyText());
    identity->registerPeer(second->publicKeyText(), r1);
    identity->registerPeer(third->publicKeyText());
    const Uuid oldID = identity->registrationID(second->fingerprint()).value();
    // Tabs are filed under the registration id and bookmarks under the fingerprint. A renewal
    // changes the id but not the key, so the tabs entry would be orphaned while the bookmarks
    // entry still fits.
    defaults->set("browser.tabs.v1." + oldID.string(), 1);
    defaults->set("browser.bookmarks.v1." + second->fingerprint(), 1);

    identity->registerPeer(second->publicKeyText(), r1);  // same revision: nothing changes
    EXPECT_EQ(identity->registrationID(second->fingerprint()), oldID);
    identity->registerPeer(second->publicKeyText(), r2);
    const auto registry = identity->loadRegistry();
    // Stops the test here on a wrong size, since the next lines index element 1.
    ASSERT_EQ(registry.registrations.size(), 3u);
    EXPECT_EQ(keyFingerprint(registry.registrations[1].keys), second->fingerprint());  // same place
    EXPECT_NE(registry.registrations[1].id, oldID);
    EXPECT_EQ(registry.registrations[1].pairingRevision, r2);
    // The third peer was registered after the second one's first registration, so this shows that
    // a renewal selects the renewed peer.
    EXPECT_EQ(registry.selection, second->fingerprint());
    EXPECT_FALSE(defaults->has("browser.tabs.v1." + oldID.string()));
    EXPECT_TRUE(defaults->has("browser.bookmarks.v1." + second->fingerprint()));  // bookmarks survive a renewal
}

TEST_F(RegistryTest, RetiredRevisionsRefuseOnlyTheSameRevisionAgain) {
    auto peer = makeIdentity(time);
    const Uuid r = Uuid::random();
    identity->registerPeer(peer->publicKeyText(), r);
    // Passing true also records a personal revocation. Both maps are keyed by fingerprint and hold
    // the revision the forgotten registration had, here r.
    identity->forgetPeerData(peer->fingerprint(), true);
    auto registry = identity->loadRegistry();
    EXPECT_EQ(registry.retiredRevisions.at(peer->fingerprint()), r);
    EXPECT_EQ(registry.personalRevocations.at(peer->fingerprint()), r);
    EXPECT_EQ(pairingErrorOf([&] { identity->registerPeer(peer->publicKeyText(), r); }),
              PairingError(PairingError::Case::withdrawnPairing));
    // Any revision other than the retired one is accepted, and a successful registration lifts the
    // personal revocation.
    identity->registerPeer(peer->publicKeyText(), Uuid::random());
    EXPECT_FALSE(identity->loadRegistry().personalRevocations.contains(peer->fingerprint()));

    // Without a revision the all-zero UUID is retired, and registering without one still works.
    auto other = makeIdentity(time);
    identity->registerPeer(other->publicKeyText());
    identity->forgetPeerData(other->fingerprint(), false);
    EXPECT_EQ(identity->loadRegistry().retiredRevisions.at(other->fingerprint()), Uuid());
    EXPECT_FALSE(identity->loadRegistry().personalRevocations.contains(other->fingerprint()));
    // Needs no expectation: an exception thrown here would fail the test.
    identity->registerPeer(other->publicKeyText());
}

TEST_F(RegistryTest, ForgettingMovesTheSelectionToTheNextPeer) {
    auto p = peers(4);
    for (auto& peer : p) identity->registerPeer(peer->publicKeyText());
    // Replaces the selection left by the registrations. The list is now 0, 1, 2, 3 with 1
    // selected, so forgetting 1 leaves 0, 2, 3 and selects 2.
    identity->selectPeer(p[1]->fingerprint());
    identity->forgetPeerData(p[1]->fingerprint(), false);  // middle: the next one
    EXPECT_EQ(selection(), p[2]->fingerprint());
    identity->forgetPeerData(p[0]->fingerprint(), false);  // not selected: stays
    EXPECT_EQ(selection(), p[2]->fingerprint());
    // Only 2 and 3 are left at this point. Forgetting 3, the last in the list, has no next peer
    // and wraps round to the first, which is 2.
    identity->selectPeer(p[3]->fingerprint());
    identity->forgetPeerData(p[3]->fingerprint(), false);  // last: the first
    EXPECT_EQ(selection(), p[2]->fingerprint());
    identity->forgetPeerData(p[2]->fingerprint(), false);  // only one: none
    EXPECT_EQ(selection(), "none");
}

TEST_F(RegistryTest, ForgettingCleansUpOnlyForAPeerThatWasThere) {
    auto peer = makeIdentity(time);
    identity->registerPeer(peer->publicKeyText());
    const Uuid id = identity->registrationID(peer->fingerprint()).value();
    std::vector<std::string> published;
    // The signal is shared by the whole process, so this listener hears the identity's removal
    // without being handed to it.
    auto subscription = removedBookmarkPeers().connect([&](const std::string& fp) { published.push_back(fp); });
    defaults->set("browser.bookmarks.v1." + peer->fingerprint(), 1);
    defaults->set("browser.authorities.v1." + id.string(), 1);

    // Forgetting a fingerprint that isn't registered must be a complete no-op: same stored bytes,
    // no signal, and no browser keys removed.
    const Bytes before = storedBytes();
    identity->forgetPeerData(std::string(32, 'A'), false);
    EXPECT_EQ(storedBytes(), before);
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(defaults->has("browser.bookmarks.v1." + peer->fingerprint()));

    // The offer names the current peer, which is the only registered one, so forgetting that peer
    // must drop the pending offer too.
    identity->setPending(PendingOffer{Uuid::random(), time->now, identity->currentPeer().value(), {1}});
    identity->forgetPeerData(peer->fingerprint(), false);
    EXPECT_FALSE(identity->pending().has_value());
    EXPECT_EQ(published, std::vector<std::string>{peer->fingerprint()});
    // One key is filed under the fingerprint and the other under the registration id. Forgetting
    // has to clear both, unlike a renewal, which leaves the bookmarks.
    EXPECT_FALSE(defaults->has("browser.bookmarks.v1." + peer->fingerprint()));
    EXPECT_FALSE(defaults->has("browser.authorities.v1." + id.string()));
}

// An identity's own hooks, not another's: purged at its start, then told of a renewed registration and of
// a forgotten peer, also through a session's copy.
TEST_F(RegistryTest, AnIdentitysPeerDataHooksSeeItsStartRenewalsAndRemovals) {
    std::vector<std::string> calls;
    // The handlers only log their calls. A call with other defaults adds "elsewhere" to its entry,
    // so the comparisons below also check which defaults were passed.
    const PeerDataHooks hooks{
        [&](const Uuid& id, const std::shared_ptr<UserDefaults>& on) {
            calls.push_back("remove " + id.string() + (on == defaults ? "" : " elsewhere"));
        },
        [&](const std::shared_ptr<UserDefaults>& on) { calls.push_back(on == defaults ? "purge" : "purge elsewhere"); }};
    // Built directly so that the logging hooks can be passed in.
    auto own = std::make_shared<PairingIdentity>(
        freshPrivateKeys(), defaults, [this] { return time->now; }, ProtocolVersionList{1},
        "dev.quenmor.vexa.test.deviceIdentity.v1", ".trust.", memory, hooks);
    EXPECT_EQ(calls, std::vector<std::string>{"purge"});

    auto peer = makeIdentity(time);
    own->registerPeer(peer->publicKeyText(), Uuid::random());
    const Uuid first = own->registrationID(peer->fingerprint()).value();
    own->registerPeer(peer->publicKeyText(), Uuid::random());
    const Uuid renewed = own->registrationID(peer->fingerprint()).value();
    // The copy has to carry the hooks of the identity it came from, or the last removal would go
    // unlogged.
    own->sessionCopy(false)->forgetPeerData(peer->fingerprint(), false);
    // The exact list also shows what must not happen: a first registration removes nothing, and
    // neither the session copy nor the peer's own identity adds a second purge to this log.
    EXPECT_EQ(calls, (std::vector<std::string>{"purge", "remove " + first.string(), "remove " + renewed.string()}));
}

TEST_F(RegistryTest, BookmarksFollowTheRegistrationTheyWereMadeFor) {
    auto peer = makeIdentity(time);
    EXPECT_FALSE(identity->bookmarksRegistrationTest(peer->fingerprint()).has_value());
    identity->registerPeer(peer->publicKeyText());
    // The returned function is tied to the registration that exists now. Work begun for one
    // registration can call it later to learn whether that registration is still in place.
    const auto test = identity->bookmarksRegistrationTest(peer->fingerprint()).value();
    EXPECT_TRUE(test());
    identity->registerPeer(peer->publicKeyText(), Uuid::random());  // renewed: a new registration id
    // The fingerprint is unchanged, so the answer turns on the registration id. Asking again below
    // gives a function for the new registration.
    EXPECT_FALSE(test());
    EXPECT_TRUE(identity->bookmarksRegistrationTest(peer->fingerprint()).value()());
}

TEST_F(RegistryTest, LimitOf64PeersAndOwnKey) {
    // Exactly 64 registrations must pass; the 65th, made below, is refused.
    for (auto& peer : peers(64)) identity->registerPeer(peer->publicKeyText());
    EXPECT_EQ(identity->loadRegistry().registrations.size(), 64u);
    EXPECT_EQ(pairingErrorOf([&] { identity->registerPeer(makeIdentity(time)->publicKeyText()); }),
              PairingError(PairingError::Case::peerLimit));
    // The registry is still full here, yet the error is not peerLimit. The own key, and the
    // unreadable code below, must be reported as such before the limit is considered.
    EXPECT_EQ(pairingErrorOf([&] { identity->registerPeer(identity->publicKeyText()); }),
              PairingError(PairingError::Case::ownCode));
    EXPECT_EQ(pairingErrorOf([&] { identity->registerPeer("GTK1.AAAA"); }),
              PairingError(PairingError::Case::invalidCode));
}

TEST_F(RegistryTest, StoredRegistriesThatBreakTheRulesAreMalformed) {
    auto a = makeIdentity(time);
    auto b = makeIdentity(time);
    // Writes one registration as JSON, with the keys in plain base64. Using the same id or peer in
    // two calls produces the duplicates needed below.
    auto reg = [](const std::shared_ptr<PairingIdentity>& p, const Uuid& id) {
        return R"({"keys":")" + base64Encode(p->publicKeyData()) + R"(","id":")" + id.string() + R"("})";
    };
    const Uuid id1 = Uuid::random(), id2 = Uuid::random();
    // The selection argument is a piece of JSON with its own leading comma, so an empty string
    // leaves the field out altogether.
    auto registry = [](const std::string& registrations, const std::string& selection) {
        return R"({"registrations":[)" + registrations + "]" + selection +
               R"(,"personalRevocations":{},"retiredRevisions":{},"offers":{}})";
    };
    std::string tooMany;
    for (int i = 0; i < 65; ++i) tooMany += (i ? "," : "") + reg(makeIdentity(time), Uuid::random());
    const struct {
        const char* name;
        std::string json;
    } cases[] = {
        {"not JSON", "plist"},
        {"missing offers", R"({"registrations":[],"personalRevocations":{},"retiredRevisions":{}})"},
        {"selection without registrations", registry("", R"(,"selection":")" + a->fingerprint() + "\"")},
        {"registrations without selection", registry(reg(a, id1), "")},
        {"selection of no peer", registry(reg(a, id1), R"(,"selection":")" + b->fingerprint() + "\"")},
        {"own key", registry(reg(identity, id1), R"(,"selection":")" + identity->fingerprint() + "\"")},
        {"same fingerprint twice",
         registry(reg(a, id1) + "," + reg(a, id2), R"(,"selection":")" + a->fingerprint() + "\"")},
        {"same id twice", registry(reg(a, id1) + "," + reg(b, id1), R"(,"selection":")" + a->fingerprint() + "\"")},
        {"short keys", registry(R"({"keys":"AAAA","id":")" + id1.string() + R"("})", "")},
        {"65 peers", registry(tooMany, "")},
    };
    // Each round overwrites the record left by the one before. The name is printed on failure, as
    // the line number alone would not tell the cases apart.
    for (const auto& c : cases) {
        storeRaw(c.json);
        EXPECT_EQ(pairingErrorOf([&] { identity->loadRegistry(); }), PairingError::keychain(-26275)) << c.name;
        // The snapshot gives an empty registry where loadRegistry throws, so its callers can't
        // tell a malformed record from one without peers.
        EXPECT_EQ(identity->registrySnapshot(), Registry::emptyRegistry()) << c.name;
    }
    // The same helpers also produce a registry that loads, which shows that their JSON layout is
    // not what made the cases above fail.
    storeRaw(registry(reg(a, id1), R"(,"selection":")" + a->fingerprint() + "\""));
    EXPECT_EQ(identity->loadRegistry().registrations.size(), 1u);
}

TEST_F(RegistryTest, OffersAreDroppedWhenTheirDeadlineIsReached) {
    // Deadlines are compared in Unix seconds. A ends exactly at the current time and B half a
    // second later.
    const double now = unixSeconds(time->now);
    identity->updateRegistry([&](Registry& r) {
        r.offers["A"] = ConsumedOffer{now, std::nullopt, 1};
        r.offers["B"] = ConsumedOffer{now + 0.5, std::nullopt, 1};
    });
    // An offer whose deadline is now is dropped when read.
    auto offers = identity->loadRegistry().offers;
    EXPECT_FALSE(offers.contains("A"));
    EXPECT_TRUE(offers.contains("B"));
    // Now B's deadline equals the clock. The limit itself counts as expired, so an offer lives
    // only while its deadline is still ahead.
    time->advance(0.5);
    EXPECT_TRUE(identity->loadRegistry().offers.empty());
}

TEST_F(RegistryTest, IsolatingCopiesAndTheStoredSelection) {
    auto known = makeIdentity(time);
    auto other = makeIdentity(time);
    identity->registerPeer(known->publicKeyText());
    identity->registerPeer(other->publicKeyText());  // stored selection: other
    // An isolating copy shares the registrations but has a selection of its own, which lets a
    // session switch between known peers without changing the stored choice.
    auto isolated = identity->sessionCopy(true);
    isolated->registerPeer(known->publicKeyText());  // known peer: only the session selection moves
    EXPECT_EQ(isolated->sessionSelection(), known->fingerprint());
    EXPECT_EQ(selection(), other->fingerprint());
    auto fresh = makeIdentity(time);
    isolated->registerPeer(fresh->publicKeyText());  // a new peer also becomes the stored selection
    EXPECT_EQ(isolated->sessionSelection(), fresh->fingerprint());
    EXPECT_EQ(selection(), fresh->fingerprint());

    // Selecting does not register: a fingerprint without a registration is an error.
    EXPECT_EQ(pairingErrorOf([&] { identity->selectPeer(std::string(32, 'F')); }),
              PairingError(PairingError::Case::missingPeer));
}

}  // namespace
}  // namespace vexa::pairing
