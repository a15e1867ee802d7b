// Signed and sealed offers and answers ("GTS1." texts) between paired devices, with freshness, replay
// records and protocol-version negotiation.
//
//   GTS1. + base64( signature(64) ‖ encapsulated key(32) ‖ ciphertext ‖ tag(16) )
//   context = "Gantrove/signaling/v1" ‖ sender keys(64) ‖ recipient keys(64)
//   signature = Ed25519(context ‖ encapsulated key ‖ ciphertext)
#include <algorithm>

#include "pairing/pairing_identity.h"
#include "pairing/text.h"
#include "platform/crypto/hpke.h"
#include "protocol/text_rules.h"

namespace vexa::pairing {

namespace {

constexpr std::string_view signalPrefix = "GTS1.";
// Applies to the text before blanks are trimmed. It is 16 above maximumTokenBytes, so a token of
// full length may still carry up to 16 blanks around it.
constexpr std::size_t maximumRawTokenBytes = 196624;
constexpr std::size_t maximumTokenBytes = 196608;
// One more than the fixed parts: 64 + 32 + 16 = 112, so an accepted signal holds at least one byte
// of ciphertext. openSignal needs this check before it cuts the bytes at fixed offsets.
constexpr std::size_t minimumSignalBytes = 113;
constexpr std::size_t maximumConsumedOffers = 256;
// Two peers at 128 records each fill the 256 places, after which a third peer is refused even
// without a record of its own.
constexpr std::size_t maximumOffersPerPeer = 128;
constexpr std::size_t maximumRefusedOffers = 64;
constexpr double referenceDateOffset = 978307200;  // 2001-01-01 in seconds since 1970

// The order follows the role, not the device: an offer from A to B starts with A's keys, the
// answer with B's. A signal therefore does not verify for another recipient or when sent back to
// its sender. sign and openSignal must build identical bytes here.
Bytes signingContext(const Bytes& senderKeys, const Bytes& recipientKeys) {
    Bytes context = bytesOf(PairingIdentity::signalingLabel);
    context.insert(context.end(), senderKeys.begin(), senderKeys.end());
    context.insert(context.end(), recipientKeys.begin(), recipientKeys.end());
    return context;
}

double issuedNow(const PairingIdentity& identity) { return unixSeconds(identity.now()) - referenceDateOffset; }

// Counts from the sender's issue time, not from arrival: an offer that is 20 seconds old on
// arrival has 20 seconds less left.
Date deadlineOf(const RegisteredSignalDescription& description) {
    return dateFromUnixSeconds(description.issuedAt + referenceDateOffset + PairingIdentity::offerLifetime);
}

Uuid uuidOf(const protocol::SessionID& id) { return Uuid(id); }

// Compares the whole registration, so a record taken from an earlier registry only finds its peer
// while that same registration is still stored and valid.
std::optional<Peer> peerWithRegistration(const Registry& registry, const Registration& registration) {
    for (auto& peer : PairingIdentity::validPeers(registry.registrations))
        if (peer.registration == registration) return std::move(peer);
    return std::nullopt;
}

bool isRegistrationStored(const Registry& registry, const Registration& registration) {
    return std::find(registry.registrations.begin(), registry.registrations.end(), registration) !=
           registry.registrations.end();
}

}  // namespace

// Seals first and signs the result, so the receiver can check who sent a signal before it decrypts
// anything. The context goes into both the seal and the signature, which ties each to this pair of
// devices.
std::string PairingIdentity::sign(const RegisteredSignalDescription& description, const Peer& peer) const {
    auto encoded = RegisteredSignalDescription::encode(description);
    if (!encoded) throw PairingError(PairingError::Case::invalidToken);
    const Bytes context = signingContext(publicKeyData(), peer.registration.keys);
    auto sealed = platform::crypto::hpke::seal(peer.encryptionKey, context, {}, *encoded);
    Bytes rest = std::move(sealed.encapsulatedKey);
    rest.insert(rest.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    Bytes message = context;
    message.insert(message.end(), rest.begin(), rest.end());
    Bytes signal = signing_.sign(message);
    // The context is signed but not sent; the receiver rebuilds it from the keys it has stored.
    signal.insert(signal.end(), rest.begin(), rest.end());
    return std::string(signalPrefix) + base64Encode(signal);
}

// Checks run from cheap to costly: length, prefix, base64, signature, decryption, then kind and
// age. Nothing is recorded here, so refusing replays is left to the caller.
PairingIdentity::OpenedSignal PairingIdentity::openSignal(std::string_view token,
                                                          RegisteredSignalDescription::Kind kind,
                                                          const std::vector<Peer>& candidates) const {
    // No candidate at all is reported as missingPeer, while candidates that did not sign the token
    // give invalidToken further down.
    if (candidates.empty()) throw PairingError(PairingError::Case::missingPeer);
    if (token.size() > maximumRawTokenBytes) throw PairingError(PairingError::Case::invalidToken);
    const std::string trimmed = protocol::trimWhitespaceAndNewlines(token);
    if (trimmed.size() > maximumTokenBytes || !trimmed.starts_with(signalPrefix))
        throw PairingError(PairingError::Case::invalidToken);
    auto decoded = base64Decode(trimmed.substr(signalPrefix.size()));
    if (!decoded || decoded->size() < minimumSignalBytes) throw PairingError(PairingError::Case::invalidToken);

    const platform::crypto::ByteView bytes(*decoded);
    const auto signature = bytes.first(64);
    const auto rest = bytes.subspan(64);
    const Bytes own = publicKeyData();

    const Peer* signer = nullptr;
    Bytes message;
    // The token does not name its sender, so each candidate's keys are tried until one verifies
    // the signature. The match decides which peer the caller gets back.
    for (const auto& candidate : candidates) {
        message = signingContext(candidate.registration.keys, own);
        message.insert(message.end(), rest.begin(), rest.end());
        if (candidate.verifier.isValidSignature(signature, message)) {
            signer = &candidate;
            break;
        }
    }
    if (signer == nullptr) throw PairingError(PairingError::Case::invalidToken);

    const Bytes context = signingContext(signer->registration.keys, own);
    Bytes plaintext =
        platform::crypto::hpke::open(rest.first(platform::crypto::hpke::encapsulatedKeySize), decryption_, context, {},
                                     rest.subspan(platform::crypto::hpke::encapsulatedKeySize));
    auto description = RegisteredSignalDescription::decode(plaintext);
    if (!description || description->kind != kind) throw PairingError(PairingError::Case::invalidToken);

    const double age = issuedNow(*this) - description->issuedAt;
    // Allows 30 seconds of clock difference into the future; the upper end is exclusive, so an age
    // equal to offerLifetime is expired. Written as a negated range so that a NaN age is refused
    // as well.
    if (!(age >= -30 && age < offerLifetime)) throw PairingError(PairingError::Case::expired);
    return {std::move(*description), *signer};
}

// Narrows the stored peers to the permitted ones, opens the token, negotiates a version and
// records the offer. Selection and signaling keys change only after the record is stored, so a
// replay or a full table leaves them as they were.
VerifiedOffer PairingIdentity::verifyOffer(std::string_view token, std::optional<Uuid> expectedOfferID,
                                           std::optional<std::string> fingerprint,
                                           std::optional<std::set<std::string>> allowedFingerprints) {
    std::vector<Peer> candidates;
    for (auto& peer : validPeers(loadRegistry().registrations)) {
        if (fingerprint && peer.fingerprint != *fingerprint) continue;
        // An absent set means no restriction, whereas an empty set excludes every peer and ends in
        // missingPeer.
        if (allowedFingerprints && !allowedFingerprints->contains(peer.fingerprint)) continue;
        candidates.push_back(std::move(peer));
    }
    auto [description, peer] = openSignal(token, RegisteredSignalDescription::Kind::offer, candidates);
    const Uuid offerID = uuidOf(description.id);
    // Checked before anything is recorded, so an offer refused for its ID can still be presented
    // again.
    if (expectedOfferID && *expectedOfferID != offerID) throw PairingError(PairingError::Case::invalidToken);

    const Date deadline = deadlineOf(description);
    auto attributes = VEXAProtocolVersion::offerAttributes(description.sdp);
    ProtocolVersion version;
    try {
        version = VEXAProtocolVersion::negotiate(attributes.versions, supportedProtocolVersions_);
    } catch (const VEXAProtocolVersion::Failure& failure) {
        // A malformed version list is passed on without a signed reply or a record. Other failures
        // mean the two sides share no version, and the peer gets a signed rejection that lists the
        // versions supported here.
        if (failure.which() == VEXAProtocolVersion::Failure::Case::invalidNegotiation) throw;
        RegisteredSignalDescription rejection;
        rejection.kind = RegisteredSignalDescription::Kind::answer;
        rejection.id = description.id;
        rejection.issuedAt = issuedNow(*this);
        rejection.rejectionVersions = supportedProtocolVersions_;
        std::string signedRejection = sign(rejection, peer);
        // Recorded without a registration, so signAnswer and signRejection refuse this ID later.
        // If the record cannot be made, for example on a replay, that error leaves instead and the
        // rejection is not handed out.
        consumeOffer(ConsumedOffer{unixSeconds(deadline), std::nullopt, 1}, offerID.string(), std::nullopt);
        throw ProtocolRejection(offerID, peer.fingerprint, deadline, std::move(signedRejection), failure);
    }

    consumeOffer(ConsumedOffer{unixSeconds(deadline), peer.registration, version}, offerID.string(), peer);
    if (isolatesSelection_) sessionSelection_ = peer.fingerprint;
    verifiedSignalingKeys_ = signalingKeys(peer);
    std::optional<Uuid> replacing;
    if (attributes.replaces) replacing = uuidOf(*attributes.replaces);
    return {std::move(attributes.description), offerID, deadline, replacing};
}

// All checks and the insertion happen inside one registry update, so they judge the same state
// that is written. The flag is cleared at the start of the callback, so only its latest run
// counts.
void PairingIdentity::consumeOffer(const ConsumedOffer& offer, const std::string& offerID,
                                   const std::optional<Peer>& peer) {
    bool applied = false;
    updateRegistry([&](Registry& registry) {
        applied = false;
        // The peer was read from an earlier load and may have been forgotten since, so its
        // registration is looked up again here.
        if (peer && !isRegistrationStored(registry, peer->registration))
            throw PairingError(PairingError::Case::missingPeer);
        // Comes before the limits, so a repeated offer is reported as a replay even when the table
        // is full.
        if (registry.offers.contains(offerID)) throw PairingError(PairingError::Case::replay);
        if (registry.offers.size() >= maximumConsumedOffers) throw PairingError(PairingError::Case::offerLimit);
        // Records are grouped by the peer's keys. Refused offers have no keys and so form one
        // group across all peers: with 64 of them stored, the next refusal fails whoever sent it.
        const std::optional<Bytes> keys =
            offer.registration ? std::optional<Bytes>(offer.registration->keys) : std::nullopt;
        const auto sameSource = std::count_if(registry.offers.begin(), registry.offers.end(), [&](const auto& entry) {
            const auto& r = entry.second.registration;
            return (r ? std::optional<Bytes>(r->keys) : std::nullopt) == keys;
        });
        const std::size_t limit = offer.registration ? maximumOffersPerPeer : maximumRefusedOffers;
        if (static_cast<std::size_t>(sameSource) >= limit) throw PairingError(PairingError::Case::offerLimit);
        registry.offers[offerID] = offer;
        if (offer.registration && peer && !isolatesSelection_) registry.selection = peer->fingerprint;
        applied = true;
    });
    if (!applied) throw PairingError::keychain(keychainStatus::invalidRecord);
}

// Works from the stored record, so it needs a preceding successful verifyOffer for this ID. The
// version comes from that record too, not from the caller.
std::string PairingIdentity::signAnswer(std::string_view sdp, const Uuid& offerID) const {
    const Registry registry = loadRegistry();
    auto offer = registry.offers.find(offerID.string());
    if (offer == registry.offers.end() || !offer->second.registration) throw PairingError(PairingError::Case::expired);
    auto peer = peerWithRegistration(registry, *offer->second.registration);
    if (!peer) throw PairingError(PairingError::Case::expired);
    const ProtocolVersion version = VEXAProtocolVersion::verifyNegotiated(
        offer->second.protocolVersion, supportedProtocolVersions_, supportedProtocolVersions_);
    RegisteredSignalDescription answer;
    answer.kind = RegisteredSignalDescription::Kind::answer;
    answer.id = offerID.bytes();
    answer.issuedAt = issuedNow(*this);
    answer.sdp = VEXAProtocolVersion::insertVersionAttribute(sdp, version);
    return sign(answer, *peer);
}

// The deadline must equal the recorded one exactly, so callers have to pass on the value from
// VerifiedOffer unchanged. Signing does not remove the record.
std::string PairingIdentity::signRejection(const Uuid& offerID, Date deadline, ConnectionRejectionReason reason) const {
    const Registry registry = loadRegistry();
    auto offer = registry.offers.find(offerID.string());
    if (offer == registry.offers.end() || offer->second.deadline != unixSeconds(deadline))
        throw PairingError(PairingError::Case::expired);
    if (!offer->second.registration) throw PairingError(PairingError::Case::expired);
    auto peer = peerWithRegistration(registry, *offer->second.registration);
    if (!peer) throw PairingError(PairingError::Case::expired);
    RegisteredSignalDescription rejection;
    rejection.kind = RegisteredSignalDescription::Kind::answer;
    rejection.id = offerID.bytes();
    rejection.issuedAt = issuedNow(*this);
    rejection.connectionRejection = reason;
    return sign(rejection, *peer);
}

// Takes the one pending offer as its reference and accepts an answer only from the peer that offer
// was made to. Errors up to the ID comparison keep the offer pending; after that it is used up,
// whatever the outcome.
std::string PairingIdentity::verifyAnswer(std::string_view token, const Uuid& offerID, bool select) {
    if (!pending_ || pending_->id != offerID) throw PairingError(PairingError::Case::wrongSession);
    if (!(pending_->deadline > now())) throw PairingError(PairingError::Case::expired);
    const Registry registry = loadRegistry();
    // The pending offer holds its own copy of the peer, which may have been forgotten in the
    // meantime.
    if (!isRegistrationStored(registry, pending_->peer.registration))
        throw PairingError(PairingError::Case::missingPeer);

    auto [description, peer] = openSignal(token, RegisteredSignalDescription::Kind::answer, {pending_->peer});
    if (uuidOf(description.id) != offerID) throw PairingError(PairingError::Case::wrongSession);

    // Copied first, because the reset destroys the list that the version checks below still need.
    const ProtocolVersionList offered = pending_->offeredVersions;
    pending_.reset();
    if (description.connectionRejection) throw ConnectionRejection(*description.connectionRejection);
    if (description.rejectionVersions) {
        // Expected to throw, with the reason the versions do not meet: offered {2} against a
        // rejection listing {1} fails here. If a common version does exist, the rejection
        // contradicts itself and the next line reports it.
        VEXAProtocolVersion::negotiate(description.rejectionVersions, offered);
        throw VEXAProtocolVersion::Failure(VEXAProtocolVersion::Failure::Case::invalidNegotiation);
    }
    auto stripped = VEXAProtocolVersion::integerList(description.sdp, VEXAProtocolVersion::versionName);
    // An answer without a version line leaves claimed empty, and verifyNegotiated decides what
    // that stands for.
    std::optional<ProtocolVersion> claimed;
    if (stripped.versions) claimed = stripped.versions->front();
    VEXAProtocolVersion::verifyNegotiated(claimed, offered, supportedProtocolVersions_);
    // Needs the explicit this, since the parameter hides the method of the same name.
    if (select) this->select(peer);
    verifiedSignalingKeys_ = signalingKeys(peer);
    return std::move(stripped.description);
}

}  // namespace vexa::pairing
