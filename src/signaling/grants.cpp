/*
 * Turns grants and push routes into JSON and back, works out which application and direction a
 * grant serves, and keeps routes in the keychain. A grant travels as the body of a signed
 * envelope: Grant::fromToken decodes it, and grantTarget and grantDirection classify the result.
 * Decoding says nothing about who signed; verifyBilateralGrant and verifyConnectionAlert check
 * that. The store names an item after the peer and the grant's direction, and derives the
 * direction again on reading.
 */
#include "signaling/grants.h"

#include "base/app_identity.h"
#include "pairing/pairing_identity.h"

namespace vexa::signaling {

using Case = APNSGatewayError::Case;

namespace {

constexpr std::string_view macTopic = "dev.quenmor.vexa-mac";
constexpr std::string_view phoneTopic = "dev.quenmor.vexa-ios";

// An empty value leaves the key out instead of writing null. The readers below treat a missing key
// and a null alike.
template <typename T>
void put(Json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

std::optional<std::string> optionalText(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw DecodingError(std::string("not text ") + key);
    return it->get<std::string>();
}

std::optional<bool> optionalBool(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) throw DecodingError(std::string("not a Boolean ") + key);
    return it->get<bool>();
}

std::string text(const Json& j, const char* key) {
    auto value = optionalText(j, key);
    if (!value) throw DecodingError(std::string("missing ") + key);
    return *value;
}

std::string_view baseTopic(Role role) { return role == Role::mac ? macTopic : phoneTopic; }

}  // namespace

Json Grant::toJson() const {
    Json j{{"sender", sender}, {"topic", topic}, {"environment", environment}};
    put(j, "owner", owner);
    put(j, "token", token);
    put(j, "purpose", purpose);
    put(j, "receiver", receiver);
    put(j, "macAlerts", macAlerts);
    put(j, "deliveryTopic", deliveryTopic);
    put(j, "subscription", subscription);
    put(j, "previewKey", previewKey);
    put(j, "notificationActions", notificationActions);
    return j;
}

// The values fill the fields by position, so this order has to follow the struct. Several
// neighbours share a type, and swapping two of them would still compile.
Grant Grant::fromJson(const Json& j) {
    if (!j.is_object()) throw DecodingError("grant is not an object");
    return {optionalText(j, "owner"),         text(j, "sender"),
            optionalText(j, "token"),         text(j, "topic"),
            text(j, "environment"),           optionalText(j, "purpose"),
            optionalText(j, "receiver"),      optionalBool(j, "macAlerts"),
            optionalText(j, "deliveryTopic"), optionalText(j, "subscription"),
            optionalText(j, "previewKey"),    optionalBool(j, "notificationActions")};
}

Grant Grant::fromToken(std::string_view token) {
    const Bytes body = APNSGateway::decodeBase64URL(token);
    auto json = Json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded()) throw DecodingError("grant is not JSON");
    return fromJson(json);
}

// These words end the keychain account names, and removeRoutes spells them out itself. Changing
// them would strand items already stored.
std::string_view directionText(RouteDirection direction) {
    return direction == RouteDirection::outgoing ? "outgoing" : "incoming";
}

Json APNSRoute::toJson() const {
    Json j{{"peerFingerprint", peerFingerprint}, {"gatewayURL", gatewayURL}, {"grant", grant.toJson()}};
    put(j, "localRegistration", localRegistration);
    put(j, "bilateral", bilateral);
    return j;
}

APNSRoute APNSRoute::fromJson(const Json& j) {
    if (!j.is_object()) throw DecodingError("route is not an object");
    auto grant = j.find("grant");
    if (grant == j.end()) throw DecodingError("route without grant");
    auto envelope = Envelope::fromJson(*grant);
    if (!envelope) throw DecodingError("route grant is not an envelope");
    return {text(j, "peerFingerprint"), text(j, "gatewayURL"), *envelope, optionalText(j, "localRegistration"),
            optionalBool(j, "bilateral")};
}

namespace APNSGateway {

std::string signingKeyText(const PairingIdentity& identity) { return base64URL(identity.signing().publicKey().raw()); }

// Each application has a base topic and, in the sandbox, also that base with .dev added. A
// delivery topic is accepted in one combination: sandbox, the plain base as topic, and the same
// base with .dev as delivery. So dev.quenmor.vexa-ios delivered to dev.quenmor.vexa-ios.dev gives
// phone in the sandbox and nothing in production.
std::optional<Role> grantTarget(std::string_view topic, std::string_view environment,
                                const std::optional<std::string>& deliveryTopic) {
    if (environment != "sandbox" && environment != "production") return std::nullopt;
    const bool sandbox = environment == "sandbox";
    for (Role role : {Role::phone, Role::mac}) {
        const std::string base(baseTopic(role));
        const bool plain = topic == base;
        if (!plain && !(sandbox && topic == base + ".dev")) continue;
        if (!deliveryTopic) return role;
        if (sandbox && plain && *deliveryTopic == base + ".dev") return role;
        // The topic has already matched this role and the two bases differ, so trying the other
        // role couldn't succeed.
        return std::nullopt;
    }
    return std::nullopt;
}

// Without a purpose a token is required, and a mac target means outgoing, a phone target incoming.
// An answer is incoming when it addresses the phone and carries no token; a bilateral answer is
// incoming for either target if it has one. Other combinations reach the throw at the end.
RouteDirection grantDirection(std::string_view grantToken) {
    const Grant grant = Grant::fromToken(grantToken);
    const auto target = grantTarget(grant.topic, grant.environment, grant.deliveryTopic);
    if (!target) throw APNSGatewayError(Case::invalidQR);
    const bool token = grant.token.has_value();
    if (!grant.purpose) {
        if (token) return *target == Role::mac ? RouteDirection::outgoing : RouteDirection::incoming;
    } else if (*grant.purpose == "answer") {
        if (*target == Role::phone && !token) return RouteDirection::incoming;
    } else if (*grant.purpose == "bilateral-answer") {
        if (token) return RouteDirection::incoming;
    }
    throw APNSGatewayError(Case::invalidQR);
}

// Bad grants and unknown peers alike end as unpaired, decoding errors included. The signature
// isn't examined here; verifyConnectionAlert does that after this call.
Grant routeGrant(const APNSRoute& route, const PairingIdentity& identity, ExpectedRole expected) {
    const auto registered = identity.registeredFingerprints();
    if (std::find(registered.begin(), registered.end(), route.peerFingerprint) == registered.end())
        throw APNSGatewayError(Case::unpaired);
    Grant grant;
    try {
        grant = Grant::fromToken(route.grant.body);
    } catch (...) {
        throw APNSGatewayError(Case::unpaired);
    }
    const auto target = grantTarget(grant.topic, grant.environment, grant.deliveryTopic);
    if (!target) throw APNSGatewayError(Case::unpaired);
    if (grant.sender != signingKeyText(identity)) throw APNSGatewayError(Case::unpaired);
    if (expected != ExpectedRole::any && (expected == ExpectedRole::mac) != (*target == Role::mac))
        throw APNSGatewayError(Case::unpaired);
    // A grant without a purpose passes with or without a token, so a caller that needs one must
    // look for it.
    if (!grant.purpose) return grant;
    // An answer passes only when phone is asked for by name, so any refuses it. Its receiver must
    // be the peer's own key.
    if (*grant.purpose == "answer" && expected == ExpectedRole::phone && !grant.token) {
        const auto peerKey = identity.verifierKeyText(route.peerFingerprint);
        if (peerKey && grant.receiver && *grant.receiver == *peerKey) return grant;
    }
    throw APNSGatewayError(Case::unpaired);
}

// The signature is checked over the encoded text before anything in it is decoded. The token is
// validated last, so a malformed one gives invalidToken where the other content checks give
// invalidQR.
Grant verifyBilateralGrant(std::string_view body, std::string_view signature, std::string_view expectedSender,
                           const platform::crypto::Ed25519PublicKey& owner) {
    verifySignature(body, signature, SigningPurpose::pushGrant, owner);
    const Grant grant = Grant::fromToken(body);
    // The owner named inside must be the key that made the signature. An absent purpose compares
    // unequal to the text, so it needs no test of its own.
    const bool ok = grant.owner && *grant.owner == base64URL(owner.raw()) && grant.sender == expectedSender &&
                    grantTarget(grant.topic, grant.environment, grant.deliveryTopic).has_value() &&
                    grant.purpose == "bilateral-answer" && grant.token.has_value();
    if (!ok) throw APNSGatewayError(Case::invalidQR);
    validateRegistration(*grant.token, grant.environment);
    return grant;
}

// Failures come back as an empty result, exceptions included. Asking for mac also rules out grants
// with a purpose, since routeGrant lets answers through for phone alone.
std::optional<Grant> verifyConnectionAlert(const APNSRoute& route, const PairingIdentity& identity) {
    try {
        const auto peerKey = identity.verifierKeyText(route.peerFingerprint);
        if (!peerKey) return std::nullopt;
        Grant grant = routeGrant(route, identity, ExpectedRole::mac);
        // An owner may be absent, but one that is named must be the peer whose key checks the
        // signature.
        if (grant.owner && *grant.owner != *peerKey) return std::nullopt;
        verifySignature(route.grant.body, route.grant.signature, SigningPurpose::pushGrant,
                        platform::crypto::Ed25519PublicKey(decodeBase64URL(*peerKey)));
        if (!grant.token) return std::nullopt;
        validateRegistration(*grant.token, grant.environment);
        return grant;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace APNSGateway

// --- route store ---

APNSRouteStore::APNSRouteStore()
    : APNSRouteStore(
          (bundleIdentifier().empty() ? std::string("dev.quenmor.vexa") : bundleIdentifier()) + ".apnsRoutes.v1",
          platform::keychain::systemKeychain()) {}

APNSRouteStore::APNSRouteStore(std::string service, std::shared_ptr<platform::keychain::Keychain> keychain)
    : service_(std::move(service)), keychain_(std::move(keychain)) {}

std::optional<APNSRoute> APNSRouteStore::load(const std::string& account, const std::string& expectedPeer) {
    auto found = keychain_->find({service_, account, std::nullopt});
    if (!found) {
        // A missing item is an ordinary answer; other statuses throw so that they aren't taken for
        // having no route.
        if (found.error() == platform::keychain::Status::itemNotFound) return std::nullopt;
        throw APNSGatewayError::keychain(platform::keychain::statusCode(found.error()));
    }
    auto json = Json::parse(found->data.begin(), found->data.end(), nullptr, false);
    if (json.is_discarded()) throw DecodingError("stored route is not JSON");
    APNSRoute route = APNSRoute::fromJson(json);
    if (route.peerFingerprint != expectedPeer) throw APNSGatewayError(Case::invalidQR);
    return route;
}

// Looks under peer and direction first, then under the bare peer name of legacy items. A wrong
// direction under the first name contradicts that name and throws; a legacy name states none, so a
// mismatch there just means no route.
std::optional<APNSRoute> APNSRouteStore::route(const std::string& peer, RouteDirection direction) {
    const std::string account = peer + "." + std::string(directionText(direction));
    if (auto route = load(account, peer)) {
        if (APNSGateway::grantDirection(route->grant.body) != direction) throw APNSGatewayError(Case::invalidQR);
        return route;
    }
    auto legacy = load(peer, peer);
    if (!legacy || APNSGateway::grantDirection(legacy->grant.body) != direction) return std::nullopt;
    return legacy;
}

void APNSRouteStore::save(const APNSRoute& route) {
    const RouteDirection direction = APNSGateway::grantDirection(route.grant.body);
    const std::string account = route.peerFingerprint + "." + std::string(directionText(direction));
    const Bytes data = bytesOf(route.toJson().dump());
    // Add comes first and update follows on a duplicate, so saving twice leaves one item holding
    // the later route.
    auto status = keychain_->add(service_, account, platform::keychain::Item{data, std::nullopt});
    if (status == platform::keychain::Status::duplicateItem)
        status = keychain_->update({service_, account, std::nullopt}, data, std::nullopt);
    if (status != platform::keychain::Status::success)
        throw APNSGatewayError::keychain(platform::keychain::statusCode(status));
}

void APNSRouteStore::remove(const std::string& account) {
    const auto status = keychain_->remove({service_, account, std::nullopt});
    if (status != platform::keychain::Status::success && status != platform::keychain::Status::itemNotFound)
        throw APNSGatewayError::keychain(platform::keychain::statusCode(status));
}

// A legacy item for this direction has to go too, or route would fall back to it. Taking it first
// means that a failure partway doesn't leave it as the item route finds.
void APNSRouteStore::removeRoute(const std::string& peer, RouteDirection direction) {
    if (auto legacy = load(peer, peer); legacy && APNSGateway::grantDirection(legacy->grant.body) == direction)
        remove(peer);
    remove(peer + "." + std::string(directionText(direction)));
}

// Removes by name without reading, so items that don't decode can go too. An error other than a
// missing item stops the rest.
void APNSRouteStore::removeRoutes(const std::string& peer) {
    remove(peer);
    remove(peer + ".outgoing");
    remove(peer + ".incoming");
}

}  // namespace vexa::signaling
