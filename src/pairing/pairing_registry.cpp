// The registry of paired peers: its stored form, its checks, and the operations that read and change it.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "pairing/pairing_identity.h"
#include "pairing/peer_data_hooks.h"
#include "pairing/text.h"

namespace vexa::pairing {

using Json = nlohmann::json;

// Gives none for keys of the wrong length and for keys the crypto library refuses, so a caller can
// skip or count bad registrations without handling exceptions.
std::optional<Peer> Peer::from(const Registration& registration) {
    if (registration.keys.size() != 64) return std::nullopt;
    try {
        const platform::crypto::ByteView keys(registration.keys);
        return Peer{registration, keyFingerprint(registration.keys), platform::crypto::Ed25519PublicKey(keys.first(32)),
                    platform::crypto::X25519PublicKey(keys.subspan(32))};
    } catch (const platform::crypto::CryptoError&) {
        return std::nullopt;
    }
}

// Keeps the order of the registrations and leaves out unusable ones, so a result shorter than its
// input means that at least one had bad keys.
std::vector<Peer> PairingIdentity::validPeers(const std::vector<Registration>& registrations) {
    std::vector<Peer> peers;
    for (const auto& registration : registrations)
        if (auto peer = Peer::from(registration)) peers.push_back(std::move(*peer));
    return peers;
}

// The fallback to the first peer does not arise for a registry fresh from decodeRegistry, where
// the selection names a listed peer unless the list is empty. `peers` is a local copy, so moving
// out of it leaves the registry alone.
std::optional<Peer> Registry::selectedPeer() const {
    auto peers = PairingIdentity::validPeers(registrations);
    if (selection)
        for (auto& peer : peers)
            if (peer.fingerprint == *selection) return std::move(peer);
    if (!peers.empty()) return std::move(peers.front());
    return std::nullopt;
}

// --- stored form: a JSON object with the keys of the registry; bytes as standard base64, UUIDs as
// canonical upper-case text, deadlines as numbers of seconds since 1970 ---

namespace {

Json encodeRegistration(const Registration& r) {
    Json j{{"keys", base64Encode(r.keys)}, {"id", r.id.string()}};
    // A missing revision is left out, not written as null: decodeRegistration takes an absent
    // member as none but would refuse a null.
    if (r.pairingRevision) j["pairingRevision"] = r.pairingRevision->string();
    return j;
}

Json encodeUuidMap(const std::map<std::string, Uuid>& map) {
    // Starting from an object makes an empty map come out as {}. A default Json value would be
    // written as null, which decodeUuidMap refuses.
    Json j = Json::object();
    for (const auto& [key, id] : map) j[key] = id.string();
    return j;
}

// Thrown by the decoding helpers for a wrong type or a missing member; decodeRegistry turns it
// into a keychain error, so it does not leave this code.
struct Malformed {};

// The result refers into `object`, which must outlive its use.
const Json& member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw Malformed{};
    return *it;
}

Uuid decodeUuid(const Json& j) {
    if (!j.is_string()) throw Malformed{};
    auto id = Uuid::parse(j.get<std::string>());
    if (!id) throw Malformed{};
    return *id;
}

// The length of the keys is not checked here; decodeRegistry finds bad ones through validPeers.
Registration decodeRegistration(const Json& j) {
    if (!j.is_object()) throw Malformed{};
    const Json& keys = member(j, "keys");
    if (!keys.is_string()) throw Malformed{};
    auto keyBytes = base64Decode(keys.get<std::string>());
    if (!keyBytes) throw Malformed{};
    Registration r{std::move(*keyBytes), decodeUuid(member(j, "id")), std::nullopt};
    if (auto it = j.find("pairingRevision"); it != j.end()) r.pairingRevision = decodeUuid(*it);
    return r;
}

std::map<std::string, Uuid> decodeUuidMap(const Json& j) {
    if (!j.is_object()) throw Malformed{};
    std::map<std::string, Uuid> map;
    for (const auto& [key, value] : j.items()) map.emplace(key, decodeUuid(value));
    return map;
}

ConsumedOffer decodeOffer(const Json& j) {
    if (!j.is_object()) throw Malformed{};
    const Json& deadline = member(j, "deadline");
    const Json& version = member(j, "protocolVersion");
    // The deadline may be any JSON number, but the version must be written as an integer: 1 is
    // accepted and 1.0 is not.
    if (!deadline.is_number() || !version.is_number_integer()) throw Malformed{};
    ConsumedOffer offer{deadline.get<double>(), std::nullopt, version.get<ProtocolVersion>()};
    if (auto it = j.find("registration"); it != j.end()) offer.registration = decodeRegistration(*it);
    return offer;
}

[[noreturn]] void malformedRegistry() { throw PairingError::keychain(keychainStatus::decode); }

}  // namespace

// The four containers are written even when empty because decodeRegistry requires them; only the
// selection may be absent. The registrations keep their order, on which the fallback peer and the
// choice after a removal depend.
Bytes Registry::encode() const {
    Json registrationsJson = Json::array();
    for (const auto& r : registrations) registrationsJson.push_back(encodeRegistration(r));
    Json offersJson = Json::object();
    for (const auto& [id, offer] : offers) {
        Json o{{"deadline", offer.deadline}, {"protocolVersion", offer.protocolVersion}};
        if (offer.registration) o["registration"] = encodeRegistration(*offer.registration);
        offersJson[id] = std::move(o);
    }
    Json root{{"registrations", std::move(registrationsJson)},
              {"personalRevocations", encodeUuidMap(personalRevocations)},
              {"retiredRevisions", encodeUuidMap(retiredRevisions)},
              {"offers", std::move(offersJson)}};
    if (selection) root["selection"] = *selection;
    return bytesOf(root.dump());
}

// Reads in three steps: parse the text, check the rules that tie the parts together, then drop
// expired offers. One broken entry fails the whole read, so callers do not get half a registry.
Registry PairingIdentity::decodeRegistry(const Bytes& stored) const {
    Registry registry;
    try {
        const Json root = Json::parse(stored.begin(), stored.end());
        if (!root.is_object()) throw Malformed{};
        const Json& registrations = member(root, "registrations");
        if (!registrations.is_array()) throw Malformed{};
        for (const auto& r : registrations) registry.registrations.push_back(decodeRegistration(r));
        if (auto it = root.find("selection"); it != root.end()) {
            if (!it->is_string()) throw Malformed{};
            registry.selection = it->get<std::string>();
        }
        registry.personalRevocations = decodeUuidMap(member(root, "personalRevocations"));
        registry.retiredRevisions = decodeUuidMap(member(root, "retiredRevisions"));
        const Json& offers = member(root, "offers");
        if (!offers.is_object()) throw Malformed{};
        for (const auto& [id, offer] : offers.items()) registry.offers.emplace(id, decodeOffer(offer));
    } catch (const Malformed&) {
        malformedRegistry();
    } catch (const Json::exception&) {
        malformedRegistry();
    }

    // validPeers leaves out unusable keys, so a difference in size reveals a bad registration.
    // Exactly 64 peers are still accepted.
    const auto peers = validPeers(registry.registrations);
    if (peers.size() != registry.registrations.size() || peers.size() > maximumPeers) malformedRegistry();
    // A device is not its own peer; registerPeer refuses its own code for the same reason.
    const Bytes own = publicKeyData();
    for (const auto& r : registry.registrations)
        if (r.keys == own) malformedRegistry();
    std::set<std::string> fingerprints;
    std::set<Uuid> ids;
    // Lookups take the first peer with a fingerprint, and browser state is removed by registration
    // id, so either one occurring twice would be ambiguous.
    for (const auto& peer : peers) {
        if (!fingerprints.insert(peer.fingerprint).second) malformedRegistry();
        if (!ids.insert(peer.registration.id).second) malformedRegistry();
    }
    // A selection must name a listed peer, and it may be missing only when the list is empty. One
    // peer without a selection is therefore malformed, and so is a selection beside an empty list.
    if (registry.selection ? !fingerprints.contains(*registry.selection) : !registry.registrations.empty())
        malformedRegistry();

    // An offer goes once its deadline is reached: with a deadline of 1000 it is kept at 999.5 and
    // dropped at 1000. The stored record loses it only when the next update writes the registry
    // back.
    const double nowSeconds = unixSeconds(now());
    std::erase_if(registry.offers, [nowSeconds](const auto& entry) { return !(entry.second.deadline > nowSeconds); });
    return registry;
}

Registry PairingIdentity::loadRegistry() const {
    return decodeRegistry(trustStore_.load(std::string(registryAccount)));
}

// A locked keychain or a damaged record looks like having no peers, so the queries built on this
// answer none or false. Code that must tell the two apart uses loadRegistry.
Registry PairingIdentity::registrySnapshot() const {
    try {
        return loadRegistry();
    } catch (...) {
        return Registry::emptyRegistry();
    }
}

// An exception from decoding or from `change` leaves before any new bytes are returned, which is
// how the operations below refuse a change. The result is not checked before it is encoded: a
// change that breaks a rule of decodeRegistry would make later reads fail.
void PairingIdentity::updateRegistry(const std::function<void(Registry&)>& change) const {
    trustStore_.update(std::string(registryAccount), [&](const Bytes& stored) {
        Registry registry = decodeRegistry(stored);
        change(registry);
        return registry.encode();
    });
}

// --- queries ---

namespace {
std::optional<Peer> findPeer(const Registry& registry, const std::string& fingerprint) {
    for (auto& peer : PairingIdentity::validPeers(registry.registrations))
        if (peer.fingerprint == fingerprint) return std::move(peer);
    return std::nullopt;
}
}  // namespace

std::optional<Peer> PairingIdentity::currentPeer() const {
    const Registry registry = registrySnapshot();
    // An isolating session gets only the peer it chose. If that peer is gone the answer is none,
    // so the session does not slip over to another peer.
    if (isolatesSelection_) return sessionSelection_ ? findPeer(registry, *sessionSelection_) : std::nullopt;
    return registry.selectedPeer();
}

std::vector<std::string> PairingIdentity::registeredFingerprints() const {
    std::vector<std::string> out;
    // validPeers returns copies of its own, so the temporary snapshot may end before the loop body
    // runs.
    for (const auto& peer : validPeers(registrySnapshot().registrations)) out.push_back(peer.fingerprint);
    return out;
}

std::optional<std::string> PairingIdentity::verifierKeyText(const std::string& fingerprint) const {
    auto peer = findPeer(registrySnapshot(), fingerprint);
    if (!peer) return std::nullopt;
    // Only the first 32 bytes, the Ed25519 key; the agreement key is not part of this text.
    return base64URL(Bytes(peer->registration.keys.begin(), peer->registration.keys.begin() + 32));
}

std::optional<Uuid> PairingIdentity::registrationID(const std::string& fingerprint) const {
    auto peer = findPeer(registrySnapshot(), fingerprint);
    if (!peer) return std::nullopt;
    return peer->registration.id;
}

std::map<std::string, Uuid> PairingIdentity::registrationIDsByFingerprint() const {
    std::map<std::string, Uuid> out;
    // Uses the throwing read, so an empty map means that no peer is paired and not that the
    // registry could not be read.
    for (const auto& peer : validPeers(loadRegistry().registrations))
        out.emplace(peer.fingerprint, peer.registration.id);
    return out;
}

bool PairingIdentity::matchesPairingRevision(const Uuid& revision, const std::string& fingerprint) const {
    auto peer = findPeer(registrySnapshot(), fingerprint);
    // A registration stored without a revision counts as having defaultPairingRevision, the same
    // value forgetPeerData records when it retires one.
    return peer && peer->registration.pairingRevision.value_or(defaultPairingRevision) == revision;
}

// The fingerprint alone would not notice a new pairing with the same keys; registerPeer gives a
// replaced registration a new id, which makes this false for the old one.
bool PairingIdentity::isRegistered(const std::string& fingerprint, const Uuid& registrationID) const {
    auto peer = findPeer(registrySnapshot(), fingerprint);
    return peer && peer->registration.id == registrationID;
}

std::optional<std::function<bool()>> PairingIdentity::bookmarksRegistrationTest(const std::string& fingerprint) const {
    auto peer = findPeer(registrySnapshot(), fingerprint);
    if (!peer) return std::nullopt;
    // The test holds a copy of its own instead of `this`, so it may outlive the identity. It reads
    // the registry at each call, and a failed read counts as no longer registered.
    return [reader = sessionCopy(false), fingerprint, id = peer->registration.id] {
        return reader->isRegistered(fingerprint, id);
    };
}

// --- changes ---

void PairingIdentity::selectPeer(const std::string& fingerprint) {
    // The throwing read keeps a keychain failure from being reported as a missing peer.
    auto peer = findPeer(loadRegistry(), fingerprint);
    if (!peer) throw PairingError(PairingError::Case::missingPeer);
    select(*peer);
}

void PairingIdentity::select(const Peer& peer) {
    if (isolatesSelection_) {
        sessionSelection_ = peer.fingerprint;
        return;
    }
    // Compares the whole registration, not just the fingerprint. If the peer was paired anew after
    // the caller obtained it, the old registration is no longer listed and the selection is
    // refused.
    updateRegistry([&](Registry& registry) {
        if (std::find(registry.registrations.begin(), registry.registrations.end(), peer.registration) ==
            registry.registrations.end())
            throw PairingError(PairingError::Case::missingPeer);
        registry.selection = peer.fingerprint;
    });
}

void PairingIdentity::registerPeer(std::string_view keyText, std::optional<Uuid> revision) {
    const Bytes keys = parsePublicKeyText(keyText);
    if (keys == publicKeyData()) throw PairingError(PairingError::Case::ownCode);
    // The id is drawn once, outside the update, so that a repeated attempt stores the same
    // registration.
    const Registration registration{keys, Uuid::random(), revision};
    const auto peer = Peer::from(registration);
    if (!peer) throw PairingError(PairingError::Case::invalidCode);
    const std::string& fingerprint = peer->fingerprint;

    std::optional<Uuid> replaced;
    updateRegistry([&](Registry& registry) {
        // The update may run again after a lost race, so a value left by the earlier attempt must
        // be cleared; otherwise browser state could be removed for a registration this call did
        // not replace.
        replaced.reset();
        // A revision retired by forgetPeerData cannot be brought back with the same code. One
        // retired revision is kept per fingerprint, and a code without a revision skips this
        // check.
        if (revision) {
            auto retired = registry.retiredRevisions.find(fingerprint);
            if (retired != registry.retiredRevisions.end() && retired->second == *revision)
                throw PairingError(PairingError::Case::withdrawnPairing);
        }
        auto existing = std::find_if(registry.registrations.begin(), registry.registrations.end(),
                                     [&](const Registration& r) { return keyFingerprint(r.keys) == fingerprint; });
        if (existing != registry.registrations.end()) {
            // Different keys with an equal fingerprint are refused, since fingerprints are what
            // tells peers apart in the registry.
            if (existing->keys != keys) throw PairingError(PairingError::Case::invalidCode);
            // A code with no revision, or with the stored one, is the same pairing: its id stays,
            // and so does the data bound to it. For a peer stored with revision R, a code with R
            // or none ends here, while one with S replaces the entry in place.
            if (!revision || revision == existing->pairingRevision) {
                if (!isolatesSelection_) registry.selection = fingerprint;
                return;
            }
            // The old id must be saved before the next line overwrites the entry.
            replaced = existing->id;
            *existing = registration;
        } else {
            // The limit applies only to an added peer; at 64 peers an existing one can still be
            // replaced.
            if (registry.registrations.size() >= maximumPeers) throw PairingError(PairingError::Case::peerLimit);
            registry.registrations.push_back(registration);
        }
        if (revision) registry.personalRevocations.erase(fingerprint);
        // A first peer needs this, because decodeRegistry refuses a non-empty list without a
        // selection.
        registry.selection = fingerprint;
    });
    // Session state and browser state change only after the update has succeeded, so a refused or
    // failed registration leaves both as they were.
    if (isolatesSelection_) sessionSelection_ = fingerprint;
    if (replaced)
        if (peerData_.removeBrowserState) peerData_.removeBrowserState(*replaced, defaults_);
}

void PairingIdentity::forgetPeerData(const std::string& fingerprint, bool personal) {
    std::optional<Registration> removed;
    updateRegistry([&](Registry& registry) {
        // Cleared on each attempt, because another process may have removed the peer since the
        // last one.
        removed.reset();
        auto& list = registry.registrations;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const Registration& r) { return keyFingerprint(r.keys) == fingerprint; });
        if (it == list.end()) return;
        // Must be worked out before the erase, while the peer can still be found in the list.
        const auto selected = registry.selectedPeer();
        const bool wasSelected = selected && selected->fingerprint == fingerprint;
        const auto position = static_cast<std::size_t>(it - list.begin());
        // A copy, because erasing invalidates the iterator and the fields are needed afterwards.
        const Registration registration = *it;
        list.erase(it);
        // The offer entries stay, so the removed peer's offers still cannot be played twice; only
        // their link to the registration goes, and the version returns to its default of 1.
        for (auto& [id, offer] : registry.offers) {
            if (offer.registration == registration) {
                offer.registration.reset();
                offer.protocolVersion = 1;
            }
        }
        const Uuid retired = registration.pairingRevision.value_or(defaultPairingRevision);
        registry.retiredRevisions[fingerprint] = retired;
        if (personal) registry.personalRevocations[fingerprint] = retired;
        // After the erase, `position` is the index of the peer that followed, and the remainder
        // wraps at the end. From A, B, C, removing B gives 1 % 2 = 1, which is C; removing C gives
        // 2 % 2 = 0, which is A.
        if (wasSelected) {
            if (list.empty()) registry.selection.reset();
            else registry.selection = keyFingerprint(list[position % list.size()].keys);
        }
        removed = registration;
    });
    // An unknown fingerprint ends here, so no bookmarks are removed and no one is notified.
    if (!removed) return;
    // The whole registration is compared, so a pending offer from a different pairing of the same
    // peer is kept.
    if (pending_ && pending_->peer.registration == *removed) pending_.reset();
    // Bookmarks are stored by fingerprint and browser state by registration id. The stored list
    // goes before the signal, so a receiver that reads it again finds nothing.
    defaults_->remove("browser.bookmarks.v1." + fingerprint);
    removedBookmarkPeers().emit(fingerprint);
    if (peerData_.removeBrowserState) peerData_.removeBrowserState(removed->id, defaults_);
}

}  // namespace vexa::pairing
