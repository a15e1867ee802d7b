#pragma once
// The push gateway client: gateway addresses (deployment settings), push topics, and the preparation
// of the requests that carry an offer, an answer or an enrolment reply over a stored route.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/user_defaults.h"
#include "signaling/grants.h"

namespace vexa::signaling {

// The gateway addresses. The production and development gateways are base addresses without a path;
// the hosted fallback is a full "/push" address that may stand in invitations and routes and is never
// posted to. Read from the user's defaults ("push.gateway.production", "push.gateway.development",
// "push.gateway.hostedFallback"). No gateway is built in: each person runs their own, so an address
// left unset stays empty and nothing is contacted for it.
struct GatewaySettings {
    std::string production;
    std::string development;
    std::string hostedFallback;
    // A PEM file whose certificates replace the system's trust for the gateway and the push broker.
    std::optional<std::string> trustedAuthorities;

    static GatewaySettings deployment();
    static GatewaySettings fromDefaults(const UserDefaults& defaults);

    // Points this device at a gateway: its base address as production and development gateway and, when
    // given, a private authority (PEM text) copied to `folder` (made 0700) as the trusted authorities; with
    // none, the system's trust. Refuses an address the client would not post to and text with no
    // certificate, changing nothing then. Returns the settings as stored.
    static std::expected<GatewaySettings, std::string> configure(UserDefaults& defaults, std::string_view address,
                                                                 const std::optional<std::string>& authorityPEM,
                                                                 const std::filesystem::path& folder);
    // Where the app keeps its copy of a gateway's authority: $XDG_DATA_HOME/vexa/push-gateway.
    static std::filesystem::path authorityFolder();

    // The base address of the gateway a push environment ("sandbox" or "production") posts to.
    const std::string& gateway(std::string_view environment) const {
        return environment == "sandbox" ? development : production;
    }
    bool hasGateway(std::string_view environment) const { return !gateway(environment).empty(); }

    std::string productionPush() const { return production.empty() ? "" : production + "/push"; }
    std::string developmentPush() const { return development.empty() ? "" : development + "/push"; }
};

namespace APNSGateway {

constexpr std::string_view macBaseTopic = "dev.quenmor.vexa-mac";
constexpr std::string_view phoneBaseTopic = "dev.quenmor.vexa-ios";

// The application's topic for a role, with ".dev" under a development bundle identifier.
std::string pushTopic(Role role);
std::string pushTopic(Role role, const std::string& bundleIdentifier);

bool isKnownGatewayURL(const GatewaySettings& settings, std::string_view url);
std::string normalizedGatewayURL(std::string_view address);  // invalidURL
// invalidURL, invalidToken
std::string resolvedGatewayURL(const GatewaySettings& settings, std::string_view url, std::string_view environment);
// The push address of the gateway a push environment posts to: invalidToken for an environment that is
// neither "sandbox" nor "production", invalidURL while that gateway is unset.
std::string environmentGatewayURL(const GatewaySettings& settings, std::string_view environment);

// An answer (no peer key text) or an enrolment reply (with the peer's "GTK1." key text).
PreparedRequest replyRequest(const GatewaySettings& settings, std::string_view signal, const Uuid& session, Date expiry,
                             const APNSRoute& route, const PairingIdentity& identity,
                             const std::optional<std::string>& peerKeyText, Date now);
// An offer; `deviceName` is this computer's name as the peer may show it (cleaned here, "Mac" when none).
PreparedRequest offerRequest(const GatewaySettings& settings, std::string_view signal, Date expiry,
                             const APNSRoute& route, const PairingIdentity& identity, Date now,
                             const std::optional<std::string>& deviceName);

}  // namespace APNSGateway

}  // namespace vexa::signaling
