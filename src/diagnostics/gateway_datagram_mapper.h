#pragma once
// One mapping of one local UDP port on the router, in PCP (version 2) or NAT-PMP (version 0), over an
// exchange function that sends one request to the router's port 5351 and returns the first answer. The
// messages and the rules for what answer is taken are here; the socket and the queue sit around it.
// Runs on one thread at a time (the mapping's serial queue); only the cancel flag crosses threads.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "diagnostics/gateway_mapping_plan.h"

namespace vexa::diagnostics {

struct GatewayDatagram {
    using IPv4 = std::array<std::uint8_t, 4>;
    using Nonce = std::array<std::uint8_t, 12>;

    static Bytes pcpAnnounce(const IPv4& local);
    // Nothing when the suggested address is not a dotted IPv4 literal. PREFER_FAILURE is never sent
    // with lifetime 0.
    static std::optional<Bytes> pcpMap(const IPv4& local, std::uint32_t lifetime, const Nonce& nonce,
                                       std::uint16_t internalPort, std::uint16_t suggestedPort,
                                       const std::string& suggestedAddress, bool preferFailure);
    static Bytes natpmpExternalAddressRequest() { return {0, 0}; }
    static Bytes natpmpMap(std::uint16_t internalPort, std::uint16_t suggestedPort, std::uint32_t lifetime);

    enum class Announce { pcp, refused, notPCP };
    static Announce readAnnounce(const std::optional<Bytes>& answer);
    // The external address of a 12-byte success answer, in dotted form, whatever its scope.
    static std::optional<std::string> natpmpExternalAddress(const std::optional<Bytes>& answer);

    struct Granted {
        std::string address;
        std::uint16_t port = 0;
        std::uint32_t lifetime = 0;
        bool operator==(const Granted&) const = default;
    };
    struct Refused {
        bool operator==(const Refused&) const = default;
    };
    struct Unconfirmed {
        bool operator==(const Unconfirmed&) const = default;
    };
    using MapAnswer = std::variant<Granted, Refused, Unconfirmed>;
    static MapAnswer readPCPMap(const std::optional<Bytes>& answer, const Nonce& nonce, std::uint16_t internalPort);
    static MapAnswer readNATPMPMap(const std::optional<Bytes>& answer, std::uint16_t internalPort,
                                   const std::string& externalAddress);
    static bool isUnsupportedOption(const std::optional<Bytes>& answer);

    // The diagnosis's presence tests.
    static bool isPCPServer(const std::optional<Bytes>& answer);

    static std::optional<IPv4> ipv4Bytes(const std::string& dotted);
    static constexpr std::uint16_t port = 5351;
    static constexpr std::size_t largestAnswer = 1100;
};

class GatewayDatagramMapper {
public:
    // Sends the request once per time-out (milliseconds), waiting that long for an answer each time.
    using Exchange = std::function<std::optional<Bytes>(const Bytes& request, const std::vector<std::uint32_t>& timeouts)>;

    GatewayDatagramMapper(const GatewayDatagram::IPv4& local, std::uint16_t internalPort, std::uint32_t lifetime,
                          Exchange exchange, const GatewayDatagram::Nonce& nonce);

    struct Mapped {
        GatewayDatagram::Granted granted;
        std::string method;  // "PCP" or "NAT-PMP"
    };
    enum class Failure { unavailable, uncertain };
    // The first mapping: decides PCP or NAT-PMP, then asks for the suggested endpoint.
    std::variant<Mapped, Failure> map(std::uint16_t suggestedPort, const std::optional<std::string>& suggestedAddress);
    // The same mapping again; false leaves it as it was, or removed when the router changed it.
    bool renew(const std::string& address, std::uint16_t port, std::uint32_t lifetime);
    // Removes the mapping once; later calls do nothing.
    void release();
    void cancel() { cancelled_.store(true); }

    // Whether the router answers PCP and NAT-PMP at all, for the NAT diagnosis; `differentWAN` when its
    // NAT-PMP external address is not the one `external` (seen by STUN) names. Each question is asked only
    // while `shouldContinue` holds, and only for an IPv4 `local`.
    struct Presence {
        bool pcp = false;
        bool natPMP = false;
        bool differentWAN = false;
        bool operator==(const Presence&) const = default;
    };
    static Presence probe(const std::string& local, const std::string& external,
                          const std::function<bool()>& shouldContinue, const Exchange& exchange);

    bool speaksPCP() const { return pcp_; }
    bool prefersFailure() const { return preferFailure_; }

private:
    struct Unconfirmed {};
    std::variant<GatewayDatagram::Granted, Unconfirmed, std::monostate> requestMapping(
        std::uint16_t suggestedPort, const std::optional<std::string>& suggestedAddress);
    std::optional<std::string> externalAddress();
    bool accept(const GatewayDatagram::Granted& granted, std::uint32_t minimumLifetime);

    GatewayDatagram::IPv4 local_;
    std::uint16_t internalPort_;
    std::uint32_t lifetime_;
    Exchange exchange_;
    GatewayDatagram::Nonce nonce_;
    bool pcp_ = true;
    bool preferFailure_ = true;
    bool retired_ = false;
    std::optional<std::string> originalNATPMPAddress_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace vexa::diagnostics
