/*
 * Keeps engine values as optionals, so that a missing value stays distinct from zero or an empty
 * list. decode fills the reported fields, the session and the rates; the local source estimate,
 * the interface addresses and the subnet verdict are not set there and have to be supplied
 * afterwards. The address, route and display methods store nothing and work from the current
 * fields on each call, so they give fuller answers once those values are in place.
 */
#pragma once
// One sample of a peer connection's state as the engine reports it, completed with what only
// this machine knows, and the rules the status views draw from it. Pure values.

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::transport {

// The message is the key that failed, such as "port" or "scope", or "not an object" for the text
// as a whole.
class StatisticsDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Judges the text alone and looks nothing up. Host names, empty text and the unspecified addresses
// give false; one pair of enclosing brackets is allowed.
bool isAddressLiteral(std::string_view text);

struct ConnectionStatistics {
    struct Candidate {
        // May hold a host name instead of an address, so check it with isAddressLiteral or read it
        // through parsedAddress.
        std::optional<std::string> address;
        std::optional<std::uint16_t> port;
        std::optional<std::string> protocolName;
        std::optional<std::string> candidateType;
        std::optional<std::vector<std::string>> signaledAddresses;
        bool operator==(const Candidate&) const = default;

        static bool isDirectUDP(const std::optional<Candidate>& candidate);
        std::optional<std::string> parsedAddress() const;
        std::optional<std::string> endpointText() const;
        std::vector<std::string> signaledDisplayAddresses() const;
    };

    // A running byte total. Its id and scope tell whether two samples count the same thing and may
    // be subtracted.
    struct Counter {
        // The JSON names are "transport" and "data-channel"; another name fails decoding.
        enum class Scope { transport, applicationPayload };
        std::string id;
        Scope scope = Scope::transport;
        std::uint64_t bytes = 0;
        std::optional<double> timestampMilliseconds;
        bool operator==(const Counter&) const = default;

        static std::optional<double> bitsPerSecond(const std::optional<Counter>& previous, const Counter& current);
    };

    // `unknown` also stands for cases where the evidence is contradictory, not just for missing
    // data.
    enum class DiagramRoute { localNetwork, external, unknown };

    // Holds one alternative, whose type tells a view where the text came from and how firmly it is
    // known.
    struct EndpointDisplay {
        struct Endpoint {
            std::string text;
            bool operator==(const Endpoint&) const = default;
        };
        struct PeerSelected {
            std::string text;
            // The port of the remote candidate when it differs from the one in `text`; empty if
            // they are equal or it is not known.
            std::optional<std::uint16_t> port;
            bool operator==(const PeerSelected&) const = default;
        };
        struct PeerObserved {
            std::string text;
            // The port of the local candidate, under the same rule.
            std::optional<std::uint16_t> port;
            bool operator==(const PeerObserved&) const = default;
        };
        struct Estimated {
            std::string text;
            std::vector<std::string> addresses;
            bool operator==(const Estimated&) const = default;
        };
        struct Addresses {
            std::vector<std::string> list;
            bool operator==(const Addresses&) const = default;
        };
        struct Signaled {
            std::vector<std::string> list;
            bool operator==(const Signaled&) const = default;
        };
        struct Unavailable {
            bool operator==(const Unavailable&) const = default;
        };
        // A default-constructed display holds the first alternative, an Endpoint with empty text,
        // so a missing address has to be set as Unavailable explicitly.
        std::variant<Endpoint, PeerSelected, PeerObserved, Estimated, Addresses, Signaled, Unavailable> value;
        bool operator==(const EndpointDisplay&) const = default;
    };

    std::optional<Candidate> localCandidate;
    std::optional<Candidate> remoteCandidate;
    // The peer's report about its own end. decode clears it unless it agrees with the peer's LAN
    // list and the direct UDP path.
    std::optional<Candidate> peerSelectedLocalCandidate;
    // This end as the peer sees it; a difference from localCandidate points to address
    // translation.
    std::optional<Candidate> peerObservedLocalCandidate;
    std::optional<std::string> estimatedLocalSource;
    std::vector<std::string> localInterfaceAddresses;
    // nullopt means that the peer has sent no list, while an empty list means that it sent one
    // without usable entries.
    std::optional<std::vector<std::string>> remoteLANAddresses;
    // Written by updateSubnetRoute. Recompute it after changing a candidate, because diagramRoute
    // takes it as it stands.
    std::optional<DiagramRoute> subnetRoute;
    std::optional<std::string> connectionState, iceState, iceRole, sctpState, dtlsState, dtlsRole, tlsVersion,
        dtlsCipher, localFingerprint, remoteFingerprint;
    std::optional<double> roundTripTimeSeconds;
    std::optional<double> availableOutgoingBitsPerSecond;
    std::optional<Counter> sent;
    std::optional<Counter> received;
    std::optional<Uuid> sessionID;
    // Both rates are empty for the first sample of a session and whenever the counters cannot be
    // compared.
    std::optional<double> sendBitsPerSecond;
    std::optional<double> receiveBitsPerSecond;

    bool operator==(const ConnectionStatistics&) const = default;

    // Throws StatisticsDecodingError for text that is not an object of the engine's format.
    static ConnectionStatistics decode(std::string_view json, const Uuid& session,
                                       const std::optional<ConnectionStatistics>& previous);

    std::optional<std::string> localAddress() const;
    std::optional<std::string> remoteAddress() const;
    std::optional<std::string> observedPublicAddress() const;
    std::optional<std::string> remoteDisplayAddress() const;
    DiagramRoute diagramRoute() const;
    EndpointDisplay localEndpointDisplay() const;
    EndpointDisplay remoteEndpointDisplay() const;
    static EndpointDisplay fallbackDisplay(const std::optional<Candidate>& candidate,
                                           const std::vector<std::string>& addresses);
    bool needsPeerLANAddresses() const;
    void updateSubnetRoute(const std::set<std::string>& lanAddresses,
                           const std::vector<platform::net::LANInterfaceAddresses::Subnet>& subnets);

    // The gate for most of the rules above: one relayed or missing candidate is enough to make it
    // false.
    bool bothDirectUDP() const {
        return Candidate::isDirectUDP(localCandidate) && Candidate::isDirectUDP(remoteCandidate);
    }
};

}  // namespace vexa::transport
