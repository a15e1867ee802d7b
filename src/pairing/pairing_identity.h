#pragma once
// This device's pairing identity: an Ed25519 signing key and an X25519 agreement key kept in one
// keychain item, with the protected trust store that holds the registry of paired peers. The identity
// seals texts for peers and signs and verifies the offers and answers that start every connection.
//
// All operations but loading are synchronous and meant for the main thread. Nothing of the registry is cached:
// every query reads the record again, every change is a compare-and-swap update of it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "pairing/errors.h"
#include "pairing/peer_data_hooks.h"
#include "pairing/protected_trust_store.h"
#include "platform/crypto/keys.h"
#include "protocol/connection_keys.h"
#include "protocol/protocol_version.h"
#include "protocol/registered_signal_description.h"

namespace vexa::pairing {

using protocol::ProtocolVersion;
using protocol::ProtocolVersionList;
using protocol::RegisteredSignalDescription;
using protocol::VEXAProtocolVersion;

// One pairing as stored.
struct Registration {
    Bytes keys;  // Ed25519 verification key (0-31), X25519 agreement key (32-63)
    Uuid id;
    std::optional<Uuid> pairingRevision;
    bool operator==(const Registration&) const = default;
};

// A paired peer, derived from a registration whose keys are usable.
struct Peer {
    Registration registration;
    std::string fingerprint;
    platform::crypto::Ed25519PublicKey verifier;
    platform::crypto::X25519PublicKey encryptionKey;

    static std::optional<Peer> from(const Registration& registration);
};

// An offer already answered, kept until its deadline so that it cannot be played twice.
struct ConsumedOffer {
    double deadline = 0;  // seconds since 1970
    std::optional<Registration> registration;
    ProtocolVersion protocolVersion = 1;
    bool operator==(const ConsumedOffer&) const = default;
};

struct Registry {
    std::vector<Registration> registrations;
    std::optional<std::string> selection;
    std::map<std::string, Uuid> personalRevocations;
    std::map<std::string, Uuid> retiredRevisions;
    std::map<std::string, ConsumedOffer> offers;  // by canonical upper-case offer id

    static Registry emptyRegistry() { return {}; }
    // The peer named by `selection`, else the first peer, else none.
    std::optional<Peer> selectedPeer() const;
    Bytes encode() const;
    bool operator==(const Registry&) const = default;
};

struct PendingOffer {
    Uuid id;
    Date deadline;
    Peer peer;
    ProtocolVersionList offeredVersions;
};

using ConnectionPublicKeys = protocol::ConnectionPublicKeys;
using ConnectionSignaling = protocol::ConnectionSignaling;

struct VerifiedOffer {
    std::string sdp;  // without the supported-versions and replaced-session lines
    Uuid id;
    Date deadline;
    std::optional<Uuid> replacing;
};

// An offer with no common protocol version; `token` is the signed refusal to send back on its route.
class ProtocolRejection : public CaseError<VEXAProtocolVersion::Failure::Case> {
public:
    ProtocolRejection(Uuid id, std::string fingerprint, Date deadline, std::string token,
                      VEXAProtocolVersion::Failure reason)
        : CaseError(reason.which(), std::string(reason.key())),
          id(id),
          fingerprint(std::move(fingerprint)),
          deadline(deadline),
          token(std::move(token)),
          reason(reason) {}
    std::string errorDescription() const { return localizedDescription(); }

    Uuid id;
    std::string fingerprint;
    Date deadline;
    std::string token;
    VEXAProtocolVersion::Failure reason;
};

class PairingIdentity {
public:
    using Now = std::function<Date()>;

    static constexpr std::string_view protectedTrustMarker = "VEXA.protectedTrust.v1";
    static constexpr std::string_view signalingLabel = "Gantrove/signaling/v1";
    static constexpr std::string_view alertSealLabel = "vexa.terminal.alert.v1";
    static constexpr std::string_view registryAccount = "registeredPeers";
    static constexpr std::string_view identityAccount = "device";
    static constexpr std::size_t maximumPeers = 64;
    static constexpr double offerLifetime = 300;  // seconds after issue
    static const Uuid defaultPairingRevision;     // the all-zero UUID
    static const std::vector<std::string>& legacyDefaultsKeys();

    struct LoadOptions {
        std::shared_ptr<platform::keychain::Keychain> keychain;  // the system keychain when none
        std::string bundleIdentifier;                            // the application's when empty
        std::shared_ptr<UserDefaults> defaults;                  // a store of its own in memory when none
        Now now;                                                 // the system clock when none
        PeerDataHooks peerData = PeerDataHooks::keysOnly();
    };

    // Reads this device's identity item, creating the keys on first use. `load` calls the keychain on the
    // calling thread, where a locked keyring fails at once (PairingError::keychain, -25308);
    // `loadOnKeychainQueue` reads and creates the item on the keychain queue, where it waits for the user
    // to unlock the keyring, and makes the identity on the main thread.
    static std::shared_ptr<PairingIdentity> load();
    static std::shared_ptr<PairingIdentity> load(const LoadOptions& options);
    static Task<std::shared_ptr<PairingIdentity>> loadOnKeychainQueue(LoadOptions options);
    static std::string identityService(const std::string& bundleIdentifier);

    PairingIdentity(const Bytes& privateKeys, std::shared_ptr<UserDefaults> defaults, Now now,
                    ProtocolVersionList supportedVersions, const std::string& identityService,
                    const std::string& trustInfix, ProtectedTrustStore::Backing backing,
                    PeerDataHooks peerData = PeerDataHooks::keysOnly());

    // A copy for one session: same keys and store, its own pending offer and verified keys.
    std::shared_ptr<PairingIdentity> sessionCopy(bool isolating) const;

    // Keys and derived values.
    const platform::crypto::Ed25519PrivateKey& signing() const { return signing_; }
    const platform::crypto::X25519PrivateKey& decryption() const { return decryption_; }
    Bytes publicKeyData() const;
    std::string fingerprint() const;
    std::string publicKeyText() const;

    const ProtectedTrustStore& trustStore() const { return trustStore_; }
    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    const PeerDataHooks& peerData() const { return peerData_; }
    Date now() const { return now_(); }
    const ProtocolVersionList& supportedProtocolVersions() const { return supportedProtocolVersions_; }
    const std::optional<PendingOffer>& pending() const { return pending_; }
    void setPending(std::optional<PendingOffer> pending) { pending_ = std::move(pending); }
    bool isolatesSelection() const { return isolatesSelection_; }
    const std::optional<std::string>& sessionSelection() const { return sessionSelection_; }
    const std::optional<ConnectionSignaling>& verifiedSignalingKeys() const { return verifiedSignalingKeys_; }

    // --- registry ---
    Registry decodeRegistry(const Bytes& stored) const;  // PairingError::keychain(-26275)
    static std::vector<Peer> validPeers(const std::vector<Registration>& registrations);
    Registry registrySnapshot() const;  // any failure reads as the empty registry
    Registry loadRegistry() const;      // failures thrown
    // Runs `change` on the freshly read registry inside the trust store's compare-and-swap; it may run
    // several times, so it must change nothing but the registry.
    void updateRegistry(const std::function<void(Registry&)>& change) const;

    std::optional<Peer> currentPeer() const;
    std::vector<std::string> registeredFingerprints() const;
    std::optional<std::string> verifierKeyText(const std::string& fingerprint) const;
    std::optional<Uuid> registrationID(const std::string& fingerprint) const;
    std::map<std::string, Uuid> registrationIDsByFingerprint() const;  // strict
    bool matchesPairingRevision(const Uuid& revision, const std::string& fingerprint) const;
    bool isRegistered(const std::string& fingerprint, const Uuid& registrationID) const;
    // What a peer's bookmark list is bound to: true while the peer stays paired under the registration it
    // has now, so the list stops loading once the pairing is replaced or removed. None for an unknown
    // peer, whose list is empty and bound to no peer.
    std::optional<std::function<bool()>> bookmarksRegistrationTest(const std::string& fingerprint) const;

    void selectPeer(const std::string& fingerprint);  // strict; PairingError::missingPeer
    void select(const Peer& peer);
    void registerPeer(std::string_view publicKeyText, std::optional<Uuid> pairingRevision = std::nullopt);
    void forgetPeerData(const std::string& fingerprint, bool personal);

    // --- sealed texts ---
    std::string sealText(std::string_view text, const platform::crypto::X25519PublicKey& recipient,
                         const Bytes& context) const;
    std::string seal(std::string_view text, const std::string& fingerprint) const;
    std::string sealForKey(std::string_view text, std::string_view keyText, const Bytes& context) const;
    std::string openSealed(std::string_view sealed, const Bytes& context) const;

    // --- signed offers and answers ---
    std::string sign(const RegisteredSignalDescription& description, const Peer& peer) const;
    VerifiedOffer verifyOffer(std::string_view token, std::optional<Uuid> expectedOfferID = std::nullopt,
                              std::optional<std::string> fingerprint = std::nullopt,
                              std::optional<std::set<std::string>> allowedFingerprints = std::nullopt);
    std::string signAnswer(std::string_view sdp, const Uuid& offerID) const;
    std::string signRejection(const Uuid& offerID, Date deadline, ConnectionRejectionReason reason) const;
    std::string verifyAnswer(std::string_view token, const Uuid& offerID, bool select);

    struct OpenedSignal {
        RegisteredSignalDescription description;
        Peer peer;
    };
    OpenedSignal openSignal(std::string_view token, RegisteredSignalDescription::Kind kind,
                            const std::vector<Peer>& candidates) const;
    void consumeOffer(const ConsumedOffer& offer, const std::string& offerID, const std::optional<Peer>& peer);

private:
    struct CopyTag {};
    PairingIdentity(CopyTag, const PairingIdentity& source);
    ConnectionSignaling signalingKeys(const Peer& peer) const;

    // The keys come first: the trust store is named after their fingerprint.
    platform::crypto::Ed25519PrivateKey signing_;
    platform::crypto::X25519PrivateKey decryption_;
    Bytes publicKeys_;
    ProtectedTrustStore trustStore_;
    std::shared_ptr<UserDefaults> defaults_;
    PeerDataHooks peerData_;
    Now now_;
    ProtocolVersionList supportedProtocolVersions_;
    std::optional<PendingOffer> pending_;
    bool isolatesSelection_ = false;
    std::optional<std::string> sessionSelection_;
    std::optional<ConnectionSignaling> verifiedSignalingKeys_;
};

// Seconds since 1970 of a date, and back.
double unixSeconds(Date date);
Date dateFromUnixSeconds(double seconds);

}  // namespace vexa::pairing
