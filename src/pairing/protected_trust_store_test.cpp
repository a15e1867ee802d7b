/*
 * Checks the store's compare-and-swap rules on both backings. The memory tests look at single
 * writes and at when a revision changes. The keychain tests wrap an in-memory keychain so that a
 * second writer can slip in just before an update or add, which makes lost races repeatable on one
 * thread. The last test uses a keychain that fails, to see its status codes come through as
 * errors.
 */
#include "pairing/protected_trust_store.h"

#include <gtest/gtest.h>

#include "pairing/errors.h"
#include "pairing/testing/test_support.h"

namespace vexa::pairing {
namespace {

using testing::InterferingKeychain;
using testing::pairingErrorOf;
using Memory = ProtectedTrustStore::Memory;

TEST(ProtectedTrustStoreMemory, CompareAndSwapRules) {
    auto memory = std::make_shared<Memory>();
    ProtectedTrustStore store("svc", memory);
    // No record: a write that expects one creates nothing.
    EXPECT_FALSE(store.store(bytesOf("a"), bytesOf("r1"), "acct", bytesOf("r0")));
    // A refused write must not leave even an empty entry for the service behind.
    EXPECT_TRUE(memory->records.empty());
    // No record, no expectation: an add.
    EXPECT_TRUE(store.store(bytesOf("a"), bytesOf("r1"), "acct", std::nullopt));
    // A second add is refused; so is a stale expectation; the current one wins.
    EXPECT_FALSE(store.store(bytesOf("b"), bytesOf("r2"), "acct", std::nullopt));
    // The record holds r1, so r0 is out of date.
    EXPECT_FALSE(store.store(bytesOf("b"), bytesOf("r2"), "acct", bytesOf("r0")));
    EXPECT_TRUE(store.store(bytesOf("b"), bytesOf("r2"), "acct", bytesOf("r1")));
    EXPECT_EQ(store.loadRecord("acct"), (ProtectedTrustStore::Record{bytesOf("b"), bytesOf("r2")}));
    // Copies of the store share the table.
    ProtectedTrustStore copy = store;
    EXPECT_EQ(copy.load("acct"), bytesOf("b"));
    // Records are filed by service first, so the same account under another service is a different
    // record.
    EXPECT_FALSE(ProtectedTrustStore("other", memory).loadRecord("acct").has_value());
}

TEST(ProtectedTrustStoreMemory, UpdateWritesOnlyChangesAndFreshRevisions) {
    ProtectedTrustStore store("svc", std::make_shared<Memory>());
    // Loading never creates a record; only loadOrCreate does that.
    EXPECT_EQ(pairingErrorOf([&] { store.load("acct"); }), PairingError::keychain(-25300));
    EXPECT_EQ(pairingErrorOf([&] { store.update("acct", [](const Bytes& b) { return b; }); }),
              PairingError::keychain(-25300));

    EXPECT_EQ(store.loadOrCreate("acct", bytesOf("one")), bytesOf("one"));
    EXPECT_EQ(store.loadOrCreate("acct", bytesOf("ignored")), bytesOf("one"));
    const auto first = store.loadRecord("acct")->revision;
    // A UUID in text form has 32 hex digits and 4 hyphens.
    EXPECT_EQ(first.size(), 36u);
    EXPECT_TRUE(Uuid::parse(textOf(first)).has_value());
    EXPECT_EQ(textOf(first), Uuid::parse(textOf(first))->string());  // canonical upper case

    // Same bytes: no write, the revision stays.
    EXPECT_EQ(store.update("acct", [](const Bytes& b) { return b; }), bytesOf("one"));
    // An unchanged revision is the evidence that nothing was written, since each write made by
    // update brings a new one.
    EXPECT_EQ(store.loadRecord("acct")->revision, first);
    // New bytes: written with a new revision.
    EXPECT_EQ(store.update("acct", [](const Bytes&) { return bytesOf("two"); }), bytesOf("two"));
    EXPECT_NE(store.loadRecord("acct")->revision, first);
    // A throwing transform writes nothing and its error passes.
    EXPECT_EQ(pairingErrorOf([&] {
                  store.update("acct",
                               [](const Bytes&) -> Bytes { throw PairingError(PairingError::Case::peerLimit); });
              }),
              PairingError(PairingError::Case::peerLimit));
    // The record still holds what it had before the throw.
    EXPECT_EQ(store.load("acct"), bytesOf("two"));
}

class ProtectedTrustStoreKeychain : public ::testing::Test {
protected:
    std::shared_ptr<platform::keychain::MemoryKeychain> inner = std::make_shared<platform::keychain::MemoryKeychain>();
    // The store talks to this wrapper while the other writer uses the inner keychain directly.
    // Foreign writes therefore neither trigger the callbacks nor count in the totals.
    std::shared_ptr<InterferingKeychain> keychain = std::make_shared<InterferingKeychain>(inner);
    ProtectedTrustStore store{"svc", keychain};

    // Another writer appends "!" to the record, with its own fresh revision.
    void foreignAppend() {
        // Reads the current revision and expects it in the update, so this writer plays by the
        // same rules and wins against a store that read earlier.
        auto item = inner->find({"svc", "acct", std::nullopt}).value();
        Bytes data = item.data;
        data.push_back('!');
        inner->update({"svc", "acct", item.generic}, data, ProtectedTrustStore::freshRevision());
    }
};

TEST_F(ProtectedTrustStoreKeychain, ALostRaceRereadsAndReappliesTheChange) {
    store.loadOrCreate("acct", bytesOf("x"));
    int interfere = 1;
    // Interferes once. The store reads "x", the other writer makes it "x!", and the first update
    // is refused. The second attempt reads "x!" and writes "x!+".
    keychain->beforeUpdate = [&] {
        if (interfere-- > 0) foreignAppend();
    };
    const Bytes result = store.update("acct", [](const Bytes& b) {
        Bytes out = b;
        out.push_back('+');
        return out;
    });
    EXPECT_EQ(result, bytesOf("x!+"));  // the change applied to the other writer's data
    EXPECT_EQ(store.load("acct"), bytesOf("x!+"));
    EXPECT_EQ(keychain->updates, 2);
}

TEST_F(ProtectedTrustStoreKeychain, EightLostRacesGiveNotAvailable) {
    store.loadOrCreate("acct", bytesOf("x"));
    // Interferes before every update, so each attempt holds an outdated revision by the time it
    // writes.
    keychain->beforeUpdate = [&] { foreignAppend(); };
    EXPECT_EQ(pairingErrorOf([&] { store.update("acct", [](const Bytes&) { return bytesOf("mine"); }); }),
              PairingError::keychain(-25291));
    EXPECT_EQ(keychain->updates, 8);
    // One "!" for each of the 8 attempts, and no trace of "mine".
    EXPECT_EQ(store.load("acct"), bytesOf("x!!!!!!!!"));  // only the other writer's changes
}

TEST_F(ProtectedTrustStoreKeychain, RacingCreatorsAddOnce) {
    // The other writer adds its item after the store has found none but before the store's own
    // add, which is then refused as a duplicate.
    keychain->beforeAdd = [&] {
        keychain->beforeAdd = nullptr;
        inner->add("svc", "acct", platform::keychain::Item{bytesOf("theirs"), bytesOf("rev")});
    };
    EXPECT_EQ(store.loadOrCreate("acct", bytesOf("mine")), bytesOf("theirs"));
    // The second attempt finds the other writer's record and returns it without trying to add
    // again.
    EXPECT_EQ(keychain->adds, 1);
}

TEST_F(ProtectedTrustStoreKeychain, ItemWithoutOrWithEmptyRevisionIsMalformed) {
    // Placed straight into the inner keychain, because the store's own writes come with a
    // revision.
    inner->add("svc", "none", platform::keychain::Item{bytesOf("d"), std::nullopt});
    inner->add("svc", "empty", platform::keychain::Item{bytesOf("d"), Bytes{}});
    EXPECT_EQ(pairingErrorOf([&] { store.loadRecord("none"); }), PairingError::keychain(-26275));
    EXPECT_EQ(pairingErrorOf([&] { store.loadRecord("empty"); }), PairingError::keychain(-26275));
    // A missing item is an ordinary result, unlike a malformed one.
    EXPECT_FALSE(store.loadRecord("missing").has_value());
}

TEST(ProtectedTrustStoreFailures, KeychainStatusesPassThrough) {
    ProtectedTrustStore store(
        "svc", std::make_shared<testing::FailingKeychain>(platform::keychain::Status::interactionNotAllowed));
    EXPECT_EQ(pairingErrorOf([&] { store.loadRecord("acct"); }), PairingError::keychain(-25308));
    // Without an expectation this takes the add path, and the next call, with one, takes the
    // update path. Neither may report such a failure as false, which would look like a lost race
    // and be retried.
    EXPECT_EQ(pairingErrorOf([&] { store.store(bytesOf("a"), bytesOf("r"), "acct", std::nullopt); }),
              PairingError::keychain(-25308));
    EXPECT_EQ(pairingErrorOf([&] { store.store(bytesOf("a"), bytesOf("r"), "acct", bytesOf("q")); }),
              PairingError::keychain(-25308));
}

}  // namespace
}  // namespace vexa::pairing
