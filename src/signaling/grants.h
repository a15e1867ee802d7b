#pragma once
// Grants, the signed permission of a token's owner for one sender to push to it, and the stored push
// routes built on them, kept in the keychain per peer and direction.
#include <memory>
#include <optional>
#include <string>

#include "platform/keychain/keychain.h"
#include "signaling/gateway.h"

namespace vexa::signaling {

// The application a grant addresses.
enum class Role { phone, mac };
enum class ExpectedRole { phone, mac, any };

struct Grant {
    std::optional<std::string> owner;  // base64url of the owner's Ed25519 key
    std::string sender;                // base64url of the sender's Ed25519 key
    std::optional<std::string> token;
    std::string topic;
    std::string environment;
    std::optional<std::string> purpose;  // "answer", "bilateral-answer", "terminal-alert"
    std::optional<std::string> receiver;
    std::optional<bool> macAlerts;
    std::optional<std::string> deliveryTopic;
    std::optional<std::string> subscription;
    std::optional<std::string> previewKey;
    std::optional<bool> notificationActions;

    Json toJson() const;
    static Grant fromJson(const Json& json);         // DecodingError
    static Grant fromToken(std::string_view token);  // invalidQR for the base64url, DecodingError for the JSON
};

enum class RouteDirection { outgoing, incoming };
std::string_view directionText(RouteDirection direction);

struct APNSRoute {
    std::string peerFingerprint;
    std::string gatewayURL;
    Envelope grant;
    std::optional<std::string> localRegistration;
    std::optional<bool> bilateral;

    Json toJson() const;
    static APNSRoute fromJson(const Json& json);  // DecodingError
    bool operator==(const APNSRoute&) const = default;
};

namespace APNSGateway {

std::optional<Role> grantTarget(std::string_view topic, std::string_view environment,
                                const std::optional<std::string>& deliveryTopic);
RouteDirection grantDirection(std::string_view grantToken);
Grant routeGrant(const APNSRoute& route, const PairingIdentity& identity, ExpectedRole expected);  // unpaired
Grant verifyBilateralGrant(std::string_view body, std::string_view signature, std::string_view expectedSender,
                           const platform::crypto::Ed25519PublicKey& owner);
std::optional<Grant> verifyConnectionAlert(const APNSRoute& route, const PairingIdentity& identity);
// The base64url text of this device's signing key, as grants name senders.
std::string signingKeyText(const PairingIdentity& identity);

}  // namespace APNSGateway

// Where push routes are kept.
class PushRouteStorage {
public:
    virtual ~PushRouteStorage() = default;
    virtual std::optional<APNSRoute> route(const std::string& peerFingerprint, RouteDirection direction) = 0;
    virtual void save(const APNSRoute& route) = 0;
    virtual void removeRoute(const std::string& peerFingerprint, RouteDirection direction) = 0;
    virtual void removeRoutes(const std::string& peerFingerprint) = 0;
};

class APNSRouteStore final : public PushRouteStorage {
public:
    // The store of this application: service "<bundle identifier>.apnsRoutes.v1".
    APNSRouteStore();
    APNSRouteStore(std::string service, std::shared_ptr<platform::keychain::Keychain> keychain);

    const std::string& service() const { return service_; }

    std::optional<APNSRoute> route(const std::string& peerFingerprint, RouteDirection direction) override;
    void save(const APNSRoute& route) override;
    void removeRoute(const std::string& peerFingerprint, RouteDirection direction) override;
    void removeRoutes(const std::string& peerFingerprint) override;

private:
    std::optional<APNSRoute> load(const std::string& account, const std::string& expectedPeer);
    void remove(const std::string& account);

    std::string service_;
    std::shared_ptr<platform::keychain::Keychain> keychain_;
};

}  // namespace vexa::signaling
