/*
 * Builds what a pairing test needs to drive a PairingIdentity without the system keychain or real
 * time. makeIdentity() joins a key pair, in-memory defaults and a trust store to a clock closure
 * over a TestTime, so a later advance() is seen by the identity already made. InterferingKeychain
 * runs a hook just before a write and then forwards it, while FailingKeychain answers with one
 * fixed status. The two error helpers run a callable and hand back the exception it threw, so a
 * test can compare its contents.
 */
#pragma once
// Fixtures of the pairing tests: identities over an in-memory trust store with a clock the test moves,
// and keychains that interfere with a writer the way a second process would.
#include <functional>
#include <memory>

#include "base/user_defaults.h"
#include "pairing/pairing_identity.h"
#include "platform/keychain/keychain.h"

namespace vexa::pairing::testing {

struct TestTime {
    Date now = Date(std::chrono::seconds(1'800'000'000));
    void advance(double seconds) {
        // The cast cuts to whole ticks of Date, so fractions of a second pass through as far as
        // the clock resolves them. A negative value moves the time back.
        now += std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
    }
};

inline Bytes freshPrivateKeys() {
    Bytes keys = platform::crypto::Ed25519PrivateKey::generate().raw();
    const Bytes agreement = platform::crypto::X25519PrivateKey::generate().raw();
    // The order is fixed: the signing key first, then the agreement key, the same order as the
    // public keys in a public-key text.
    keys.insert(keys.end(), agreement.begin(), agreement.end());
    return keys;
}

// Default arguments are evaluated at each call, so two plain calls give two identities with
// separate stores and different keys. To reopen the same identity, pass the same backing and the
// same private keys.
inline std::shared_ptr<PairingIdentity> makeIdentity(
    std::shared_ptr<TestTime> time,
    ProtectedTrustStore::Backing backing = std::make_shared<ProtectedTrustStore::Memory>(),
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory(), ProtocolVersionList versions = {1},
    Bytes privateKeys = freshPrivateKeys()) {
    return std::make_shared<PairingIdentity>(
        privateKeys, std::move(defaults), [time] { return time->now; }, std::move(versions),
        "dev.quenmor.vexa.test.deviceIdentity.v1", ".trust.", std::move(backing));
}

// Passes every call to an inner keychain; `beforeUpdate` and `beforeAdd` run first, as another writer would.
class InterferingKeychain : public platform::keychain::Keychain {
public:
    explicit InterferingKeychain(std::shared_ptr<platform::keychain::Keychain> inner) : inner(std::move(inner)) {}
    platform::keychain::Result<platform::keychain::Item> find(const platform::keychain::Query& q) override {
        return inner->find(q);
    }
    platform::keychain::Status add(const std::string& s, const std::string& a,
                                   const platform::keychain::Item& item) override {
        // The hook can write to `inner` directly, which changes the store between the caller's
        // read and its write. The count goes up before the inner call, so a refused add is counted
        // too.
        if (beforeAdd) beforeAdd();
        ++adds;
        return inner->add(s, a, item);
    }
    platform::keychain::Status update(const platform::keychain::Query& q, const Bytes& d,
                                      const std::optional<Bytes>& g) override {
        if (beforeUpdate) beforeUpdate();
        ++updates;
        return inner->update(q, d, g);
    }
    platform::keychain::Status remove(const platform::keychain::Query& q) override { return inner->remove(q); }

    std::shared_ptr<platform::keychain::Keychain> inner;
    std::function<void()> beforeUpdate;
    std::function<void()> beforeAdd;
    int updates = 0;
    int adds = 0;
};

// A keychain whose every operation fails with one status.
class FailingKeychain : public platform::keychain::Keychain {
public:
    explicit FailingKeychain(platform::keychain::Status status) : status(status) {}
    platform::keychain::Result<platform::keychain::Item> find(const platform::keychain::Query&) override {
        return std::unexpected(status);
    }
    platform::keychain::Status add(const std::string&, const std::string&, const platform::keychain::Item&) override {
        return status;
    }
    platform::keychain::Status update(const platform::keychain::Query&, const Bytes&,
                                      const std::optional<Bytes>&) override {
        return status;
    }
    platform::keychain::Status remove(const platform::keychain::Query&) override { return status; }
    platform::keychain::Status status;
};

template <typename F>
PairingError pairingErrorOf(F&& f) {
    // An exception of another type passes through unchanged.
    try {
        f();
    } catch (const PairingError& e) {
        return e;
    }
    // Reached when `f` returned normally, so a missing error fails the test.
    throw std::runtime_error("no PairingError");
}

template <typename F>
APNSGatewayError gatewayErrorOf(F&& f) {
    try {
        f();
    } catch (const APNSGatewayError& e) {
        return e;
    }
    throw std::runtime_error("no APNSGatewayError");
}

}  // namespace vexa::pairing::testing
