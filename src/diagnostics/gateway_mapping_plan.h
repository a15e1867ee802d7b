#pragma once
// The records every router mapping passes around (the route to the router, one request's outcome, a
// granted lease) and the plans: external endpoints next to a server-reflexive candidate's port, asked of
// the router for the local ICE socket. Also the line splitter of session descriptions.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/task.h"

namespace vexa::diagnostics {

// Splits at every newline scalar (U+000A to U+000D, U+0085, U+2028, U+2029; CR LF is one separator).
// After `maximumSplits` splits the rest, separators included, is the last piece.
std::vector<std::string> splitLines(std::string_view text,
                                    std::size_t maximumSplits = std::numeric_limits<std::size_t>::max(),
                                    bool dropEmpty = true);

struct GatewayLANRoute {
    std::string gateway;       // the router's IPv4 address
    std::string localAddress;  // our address on the router's subnet
    bool operator==(const GatewayLANRoute&) const = default;
};

struct GatewayPortLease {
    std::string externalAddress;
    std::uint16_t externalPort = 0;
    std::uint32_t lifetime = 0;  // seconds, as granted
    std::string method;          // "PCP", "NAT-PMP" or "UPnP"
    // True when the same mapping was extended. Both own what the protocol needs to reach the router.
    std::function<Task<bool>()> renew;
    std::function<Task<void>()> remove;
};

struct GatewayMappingAttempt {
    struct Unavailable {};  // the router offers no usable mapping; the next plan may be tried
    struct Uncertain {};    // an answer that cannot be trusted, or a mapping made and removed again
    std::variant<Unavailable, Uncertain, GatewayPortLease> outcome;

    static GatewayMappingAttempt unavailable() { return {Unavailable{}}; }
    static GatewayMappingAttempt uncertain() { return {Uncertain{}}; }
    static GatewayMappingAttempt granted(GatewayPortLease lease) { return {std::move(lease)}; }
    bool isUnavailable() const { return std::holds_alternative<Unavailable>(outcome); }
    bool isUncertain() const { return std::holds_alternative<Uncertain>(outcome); }
    const GatewayPortLease* lease() const { return std::get_if<GatewayPortLease>(&outcome); }
};

struct GatewayMappingPlan {
    std::string address;  // a global IPv4 address in normalised dotted form
    std::uint16_t externalPort = 0;
    bool operator==(const GatewayMappingPlan&) const = default;

    struct Candidate {
        std::string address;
        std::uint16_t port = 0;
        std::string type;  // the word after "typ"
        bool operator==(const Candidate&) const = default;
    };

    // A UDP candidate line of component 1; fields after the type are ignored.
    static std::optional<Candidate> parseCandidate(std::string_view line);
    // At most three plans beside the first server-reflexive candidate that leaves its neighbour port free;
    // the description's candidates plus the plans never exceed 64.
    static std::vector<GatewayMappingPlan> plans(std::string_view description);

    static constexpr std::size_t maximumDescriptionBytes = 65536;
};

}  // namespace vexa::diagnostics
