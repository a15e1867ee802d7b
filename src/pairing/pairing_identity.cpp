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

Date dateFromUnixSeconds(double seconds) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

std::string PairingIdentity::identityService(const std::string& bundleIdentifier) {
    return bundleIdentifier + ".deviceIdentity.v1";
}

namespace {

platform::crypto::Ed25519PrivateKey signingKeyOf(const Bytes& privateKeys, const ProtocolVersionList& supported) {
    if (privateKeys.size() != 64) throw PairingError(PairingError::Case::invalidCode);
    if (!VEXAProtocolVersion::isValidList(supported))
        throw VEXAProtocolVersion::Failure(VEXAProtocolVersion::Failure::Case::invalidNegotiation);
    return platform::crypto::Ed25519PrivateKey(platform::crypto::ByteView(privateKeys).first(32));
}

std::string trustInfixFor(const std::optional<Bytes>& generic) {
    return generic == bytesOf(PairingIdentity::protectedTrustMarker) ? ".trust." : ".trust.v2.";
}

// Derived once: every registry read compares the stored keys with these.
Bytes joinedPublicKeys(const platform::crypto::Ed25519PrivateKey& signing,
                       const platform::crypto::X25519PrivateKey& decryption) {
    Bytes data = signing.publicKey().raw();
    const Bytes agreement = decryption.publicKey().raw();
    data.insert(data.end(), agreement.begin(), agreement.end());
    return data;
}

}  // namespace

PairingIdentity::PairingIdentity(const Bytes& privateKeys, std::shared_ptr<UserDefaults> defaults, Now now,
                                 ProtocolVersionList supportedVersions, const std::string& identityService,
                                 const std::string& trustInfix, ProtectedTrustStore::Backing backing)
    : signing_(signingKeyOf(privateKeys, supportedVersions)),
      decryption_(platform::crypto::ByteView(privateKeys).subspan(32)),
      publicKeys_(joinedPublicKeys(signing_, decryption_)),
      trustStore_(identityService + trustInfix + keyFingerprint(publicKeyData()), std::move(backing)),
      defaults_(std::move(defaults)),
      now_(std::move(now)),
      supportedProtocolVersions_(std::move(supportedVersions)) {
    for (const auto& key : legacyDefaultsKeys()) defaults_->remove(key);
    const Bytes stored = trustStore_.loadOrCreate(std::string(registryAccount), Registry::emptyRegistry().encode());
    decodeRegistry(stored);
    if (auto& purge = PeerDataHooks::shared().purgeRetiredStores) purge(*defaults_);
}

PairingIdentity::PairingIdentity(CopyTag, const PairingIdentity& source)
    : signing_(source.signing_),
      decryption_(source.decryption_),
      publicKeys_(source.publicKeys_),
      trustStore_(source.trustStore_),
      defaults_(source.defaults_),
      now_(source.now_),
      supportedProtocolVersions_(source.supportedProtocolVersions_) {}

std::shared_ptr<PairingIdentity> PairingIdentity::load() { return load(LoadOptions{}); }

std::shared_ptr<PairingIdentity> PairingIdentity::load(const LoadOptions& options) {
    const std::string bundle = options.bundleIdentifier.empty() ? bundleIdentifier() : options.bundleIdentifier;
    if (bundle.empty()) throw PairingError::keychain(keychainStatus::param);
    auto keychain = options.keychain ? options.keychain : platform::keychain::systemKeychain();
    const std::string service = identityService(bundle);
    const std::string account(identityAccount);

    auto read = [&]() -> std::optional<platform::keychain::Item> {
        auto found = keychain->find({service, account, std::nullopt});
        if (found) return std::move(*found);
        if (found.error() == platform::keychain::Status::itemNotFound) return std::nullopt;
        throw PairingError::keychain(platform::keychain::statusCode(found.error()));
    };

    std::optional<platform::keychain::Item> item = read();
    std::string infix;
    if (item) {
        infix = trustInfixFor(item->generic);
    } else {
        const auto signing = platform::crypto::Ed25519PrivateKey::generate();
        const auto agreement = platform::crypto::X25519PrivateKey::generate();
        platform::keychain::Item created{signing.raw(), bytesOf(protectedTrustMarker)};
        const Bytes agreementRaw = agreement.raw();
        created.data.insert(created.data.end(), agreementRaw.begin(), agreementRaw.end());
        const auto status = keychain->add(service, account, created);
        if (status == platform::keychain::Status::success) {
            item = std::move(created);
            infix = ".trust.";
        } else if (status == platform::keychain::Status::duplicateItem) {
            item = read();  // another process created it first
            if (!item) throw PairingError::keychain(keychainStatus::duplicateItem);
            infix = trustInfixFor(item->generic);
        } else {
            platform::crypto::wipe(created.data);
            throw PairingError::keychain(platform::keychain::statusCode(status));
        }
    }
    auto identity = std::make_shared<PairingIdentity>(
        item->data, options.defaults ? options.defaults : UserDefaults::standard(),
        options.now ? options.now : [] { return std::chrono::system_clock::now(); }, ProtocolVersionList{1}, service,
        infix, keychain);
    platform::crypto::wipe(item->data);
    return identity;
}

std::shared_ptr<PairingIdentity> PairingIdentity::sessionCopy(bool isolating) const {
    auto copy = std::shared_ptr<PairingIdentity>(new PairingIdentity(CopyTag{}, *this));
    if (!isolating) return copy;
    copy->isolatesSelection_ = true;
    const Registry snapshot = registrySnapshot();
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

ConnectionSignaling PairingIdentity::signalingKeys(const Peer& peer) const {
    const Bytes own = publicKeyData();
    auto keysOf = [](const Bytes& keys) {
        return ConnectionPublicKeys{keyFingerprint(keys), base64Encode(Bytes(keys.begin(), keys.begin() + 32)),
                                    base64Encode(Bytes(keys.begin() + 32, keys.end()))};
    };
    return {keysOf(own), keysOf(peer.registration.keys)};
}

}  // namespace vexa::pairing
