#pragma once
// The push gateway client: gateway addresses (deployment settings), push topics, and the preparation
// of the requests that carry an offer, an answer or an enrolment reply over a stored route.
#include <optional>
#include <string>

#include "base/user_defaults.h"
#include "signaling/grants.h"

namespace vexa::signaling {

// The gateway addresses. The production and development gateways are base addresses without a path;
// the hosted fallback is a full "/push" address that may stand in invitations and routes and is never
// posted to. Read from the user's defaults ("push.gateway.production", "push.gateway.development",
// "push.gateway.hostedFallback") with the deployment's values as defaults.
struct GatewaySettings {
    std::string production;
    std::string development;
    std::string hostedFallback;
    // A PEM file whose certificates replace the system's trust for the gateway and the push broker.
    std::optional<std::string> trustedAuthorities;

    static GatewaySettings deployment();
    static GatewaySettings fromDefaults(const UserDefaults& defaults);
    // The settings the client uses; tests and the app may replace them.
    static GatewaySettings& current();

    std::string productionPush() const { return production + "/push"; }
    std::string developmentPush() const { return development + "/push"; }
};

namespace APNSGateway {

constexpr std::string_view macBaseTopic = "dev.quenmor.vexa-mac";
constexpr std::string_view phoneBaseTopic = "dev.quenmor.vexa-ios";

// The application's topic for a role, with ".dev" under a development bundle identifier.
std::string pushTopic(Role role);
std::string pushTopic(Role role, const std::string& bundleIdentifier);

bool isKnownGatewayURL(std::string_view url);
std::string normalizedGatewayURL(std::string_view address);                          // invalidURL
std::string resolvedGatewayURL(std::string_view url, std::string_view environment);  // invalidURL, invalidToken

// An answer (no peer key text) or an enrolment reply (with the peer's "GTK1." key text).
PreparedRequest replyRequest(std::string_view signal, const Uuid& session, Date expiry, const APNSRoute& route,
                             const PairingIdentity& identity, const std::optional<std::string>& peerKeyText, Date now);
// An offer; `deviceName` is this computer's name as the peer may show it (cleaned here, "Mac" when none).
PreparedRequest offerRequest(std::string_view signal, Date expiry, const APNSRoute& route,
                             const PairingIdentity& identity, Date now, const std::optional<std::string>& deviceName);

}  // namespace APNSGateway

}  // namespace vexa::signaling
