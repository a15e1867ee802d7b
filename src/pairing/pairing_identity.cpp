/*
 * Loads or creates a device's private keys in the keychain and builds the identity object around
 * them. Loading finds the keychain service, reads or creates the key item, and then constructs the
 * identity, which opens a trust store named after the fingerprint of its own public keys. The key
 * bytes keep one order throughout, signing key first and agreement key second, and each split at
 * byte 32 relies on it.
 */
#include "pairing/pairing_identity.h"

#include "base/app_identity.h"
#include "base/strings.h"
#include "pairing/peer_data_hooks.h"
#include "pairing/text.h"

namespace vexa::pairing {

const Uuid PairingIdentity::defaultPairingRevision{};

const std::vector<std::string>& PairingIdentity::legacyDefaultsKeys() {
    static const std::vector<std::string> keys{"pairedPublicKeys.v1", "pairedPublicKeys.v2", "usedOffers.v1",
                                               "usedOffers.v2", "terminal.people.v1.mac"};
    return keys;
}

double unixSeconds(Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); }

// The cast cuts off whatever is finer than one tick of Date, so a time that went through
// unixSeconds may come back slightly different.
Date dateFromUnixSeconds(double seconds) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

std::string PairingIdentity::identityService(const std::string& bundleIdentifier) {
    return bundleIdentifier + ".deviceIdentity.v1";
}

namespace {

platform::crypto::Ed25519PrivateKey signingKeyOf(const Bytes& privateKeys, const ProtocolVersionList& supported) {
    // The length is checked before the bytes are split: 32 for the signing key and 32 for the
    // agreement key. The constructor takes the second half with subspan(32), which relies on this
    // check having run first.
    if (privateKeys.size() != 64) throw PairingError(PairingError::Case::invalidCode);
    if (!VEXAProtocolVersion::isValidList(supported))
        throw VEXAProtocolVersion::Failure(VEXAProtocolVersion::Failure::Case::invalidNegotiation);
    return platform::crypto::Ed25519PrivateKey(platform::crypto::ByteView(privateKeys).first(32));
}

std::string trustInfixFor(const std::optional<Bytes>& generic) {
    // An item with no generic attribute compares unequal to the marker and so gets ".trust.v2.".
    // The infix is part of the trust store's service name, so a different choice opens a different
    // store.
    return generic == bytesOf(PairingIdentity::protectedTrustMarker) ? ".trust." : ".trust.v2.";
}

// Derived once: every registry read compares the stored keys with these.
Bytes joinedPublicKeys(const platform::crypto::Ed25519PrivateKey& signing,
                       const platform::crypto::X25519PrivateKey& decryption) {
    // The fingerprint is computed over this order, and signalingKeys splits at the same place.
    // Swapping the halves would change the trust store's name and lose sight of the stored
    // registry.
    Bytes data = signing.publicKey().raw();
    const Bytes agreement = decryption.publicKey().raw();
    data.insert(data.end(), agreement.begin(), agreement.end());
    return data;
}

}  // namespace

// Members are initialised in the order of their declaration, which must keep signing_ and
// decryption_ before publicKeys_, and publicKeys_ before trustStore_, because each is built from
// the earlier ones.
PairingIdentity::PairingIdentity(const Bytes& privateKeys, std::shared_ptr<UserDefaults> defaults, Now now,
                                 ProtocolVersionList supportedVersions, const std::string& identityService,
                                 const std::string& trustInfix, ProtectedTrustStore::Backing backing,
                                 PeerDataHooks peerData)
    : signing_(signingKeyOf(privateKeys, supportedVersions)),
      decryption_(platform::crypto::ByteView(privateKeys).subspan(32)),
      publicKeys_(joinedPublicKeys(signing_, decryption_)),
      trustStore_(identityService + trustInfix + keyFingerprint(publicKeyData()), std::move(backing)),
      defaults_(std::move(defaults)),
      peerData_(std::move(peerData)),
      now_(std::move(now)),
      supportedProtocolVersions_(std::move(supportedVersions)) {
    for (const auto& key : legacyDefaultsKeys()) defaults_->remove(key);
    const Bytes stored = trustStore_.loadOrCreate(std::string(registryAccount), Registry::emptyRegistry().encode());
    decodeRegistry(stored);
    // The hook is optional and runs last, so an exception while reading or decoding the registry
    // leaves the retired stores untouched.
    if (peerData_.purgeRetiredStores) peerData_.purgeRetiredStores(defaults_);
}

// Copies the keys and shares the defaults object, without repeating the constructor's cleanup and
// registry read. The selection fields are not copied; sessionCopy sets them.
PairingIdentity::PairingIdentity(CopyTag, const PairingIdentity& source)
    : signing_(source.signing_),
      decryption_(source.decryption_),
      publicKeys_(source.publicKeys_),
      trustStore_(source.trustStore_),
      defaults_(source.defaults_),
      peerData_(source.peerData_),
      now_(source.now_),
      supportedProtocolVersions_(source.supportedProtocolVersions_) {}

std::shared_ptr<PairingIdentity> PairingIdentity::load() { return load(LoadOptions{}); }

namespace {

struct IdentityPlace {
    std::shared_ptr<platform::keychain::Keychain> keychain;
    std::string service;
};

IdentityPlace identityPlace(const PairingIdentity::LoadOptions& options) {
    const std::string bundle = options.bundleIdentifier.empty() ? bundleIdentifier() : options.bundleIdentifier;
    // An empty identifier would give a service name consisting of the suffix alone, so loading
    // stops here.
    if (bundle.empty()) throw PairingError::keychain(keychainStatus::param);
    return {options.keychain ? options.keychain : platform::keychain::systemKeychain(),
            PairingIdentity::identityService(bundle)};
}

// The identity item as read, or as this call created it; with the infix of its trust store. Only keychain
// calls and key generation: it runs on any thread.
struct StoredIdentity {
    // The item's data holds raw private keys; makeIdentity wipes it once the identity is built.
    platform::keychain::Item item;
    std::string infix;
};

StoredIdentity readOrCreateIdentity(platform::keychain::Keychain& keychain, const std::string& service) {
    const std::string account(PairingIdentity::identityAccount);
    // Only itemNotFound counts as absence. Any other status throws, since treating it as absence
    // would lead on to generating new keys.
    auto read = [&]() -> std::optional<platform::keychain::Item> {
        auto found = keychain.find({service, account, std::nullopt});
        if (found) return std::move(*found);
        if (found.error() == platform::keychain::Status::itemNotFound) return std::nullopt;
        throw PairingError::keychain(platform::keychain::statusCode(found.error()));
    };

    if (auto item = read()) {
        std::string infix = trustInfixFor(item->generic);
        return {std::move(*item), std::move(infix)};
    }
    const auto signing = platform::crypto::Ed25519PrivateKey::generate();
    const auto agreement = platform::crypto::X25519PrivateKey::generate();
    platform::keychain::Item created{signing.raw(), bytesOf(PairingIdentity::protectedTrustMarker)};
    const Bytes agreementRaw = agreement.raw();
    created.data.insert(created.data.end(), agreementRaw.begin(), agreementRaw.end());
    // The add decides between processes that both found nothing. One succeeds; the other gets
    // duplicateItem, wipes its own keys and adopts the stored ones, so both end up with the same
    // identity.
    const auto status = keychain.add(service, account, created);
    if (status == platform::keychain::Status::success) return {std::move(created), ".trust."};
    platform::crypto::wipe(created.data);
    if (status != platform::keychain::Status::duplicateItem)
        throw PairingError::keychain(platform::keychain::statusCode(status));
    auto item = read();  // another process created it first
    // The item vanished between the add and the second read; the call reports this instead of
    // trying again.
    if (!item) throw PairingError::keychain(keychainStatus::duplicateItem);
    // The infix comes from the item that was read, whose marker may differ from the one this call
    // tried to store.
    std::string infix = trustInfixFor(item->generic);
    return {std::move(*item), std::move(infix)};
}

std::shared_ptr<PairingIdentity> makeIdentity(StoredIdentity stored, const IdentityPlace& place,
                                              const PairingIdentity::LoadOptions& options) {
    // Unset options are filled in here: defaults that live in memory only, and the system clock.
    auto identity = std::make_shared<PairingIdentity>(
        stored.item.data, options.defaults ? options.defaults : UserDefaults::inMemory(),
        options.now ? options.now : [] { return std::chrono::system_clock::now(); }, ProtocolVersionList{1},
        place.service, stored.infix, place.keychain, options.peerData);
    platform::crypto::wipe(stored.item.data);
    return identity;
}

}  // namespace

std::shared_ptr<PairingIdentity> PairingIdentity::load(const LoadOptions& options) {
    const IdentityPlace place = identityPlace(options);
    return makeIdentity(readOrCreateIdentity(*place.keychain, place.service), place, options);
}

// The options are taken by value because the coroutine uses them after suspending, when a caller's
// object might be gone. Only the key item's read or creation runs on the queue; the identity is
// constructed after the wait.
Task<std::shared_ptr<PairingIdentity>> PairingIdentity::loadOnKeychainQueue(LoadOptions options) {
    const IdentityPlace place = identityPlace(options);
    auto keychain = place.keychain;
    auto service = place.service;
    // The lambda holds its own copies, which keep the keychain object alive while the work is
    // queued.
    auto work = [keychain, service] { return readOrCreateIdentity(*keychain, service); };
    StoredIdentity stored = co_await platform::keychain::keychainQueue().run(std::move(work));
    co_return makeIdentity(std::move(stored), place, options);
}

// A copy that is not isolating starts without a session selection, even when its source has one.
// An isolating copy takes over the current selection as its starting point.
std::shared_ptr<PairingIdentity> PairingIdentity::sessionCopy(bool isolating) const {
    auto copy = std::shared_ptr<PairingIdentity>(new PairingIdentity(CopyTag{}, *this));
    if (!isolating) return copy;
    copy->isolatesSelection_ = true;
    const Registry snapshot = registrySnapshot();
    // A source that is itself isolated passes on its own selection, not the registry's, and only
    // if that peer is still among the valid ones. Otherwise the copy starts with nothing selected.
    if (isolatesSelection_) {
        if (sessionSelection_)
            for (const auto& peer : validPeers(snapshot.registrations))
                if (peer.fingerprint == *sessionSelection_) copy->sessionSelection_ = peer.fingerprint;
    } else if (auto selected = snapshot.selectedPeer()) {
        copy->sessionSelection_ = selected->fingerprint;
    }
    return copy;
}

Bytes PairingIdentity::publicKeyData() const { return publicKeys_; }

std::string PairingIdentity::fingerprint() const { return keyFingerprint(publicKeyData()); }

std::string PairingIdentity::publicKeyText() const { return pairing::publicKeyText(publicKeyData()); }

// The own keys come first and the peer's second. The peer's key data must hold at least 32 bytes,
// or the iterators would run past its end.
ConnectionSignaling PairingIdentity::signalingKeys(const Peer& peer) const {
    const Bytes own = publicKeyData();
    auto keysOf = [](const Bytes& keys) {
        return ConnectionPublicKeys{keyFingerprint(keys), base64Encode(Bytes(keys.begin(), keys.begin() + 32)),
                                    base64Encode(Bytes(keys.begin() + 32, keys.end()))};
    };
    return {keysOf(own), keysOf(peer.registration.keys)};
}

}  // namespace vexa::pairing
