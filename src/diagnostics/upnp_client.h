#pragma once
// The UPnP client's sockets: SSDP discovery of the router's description, the HTTP exchange with the router
// and the SOAP calls over it, and one mapping attempt. Blocking; all mapping work runs one at a time on the
// UPnP queue, and the gateway's address is the only peer of every socket.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/serial_queue.h"
#include "diagnostics/gateway_mapping_plan.h"
#include "diagnostics/upnp_description.h"
#include "diagnostics/upnp_mapping.h"

namespace vexa::diagnostics {

struct UPnPClient {
    struct AddressPair {
        in_addr gateway{};
        in_addr local{};  // the source of every socket
    };

    // Both IPv4, the local one ours, the gateway in its subnet.
    static std::optional<AddressPair> gatewayAddresses(const std::string& gateway, const std::string& local);
    // Two unicast searches, then one multicast search after 0.35 s of silence; at most about 1.6 s.
    static std::optional<UPnPURL> discoverLocation(const std::string& gateway, const AddressPair& pair,
                                                   std::uint16_t ssdpPort = SSDP::port);
    // GET without a body, POST with one; 1.5 s for the whole exchange.
    static std::expected<Bytes, UPnPError> fetch(const UPnPURL& url, const std::optional<std::string>& soapAction,
                                                 const std::optional<Bytes>& body, const std::string& gateway,
                                                 const AddressPair& pair);
    static std::expected<SOAPFields, UPnPError> soapCall(const std::string& action, const SOAPArguments& arguments,
                                                         const UPnPService& service, const std::string& gateway,
                                                         const AddressPair& pair);

    // One UDP mapping, confirmed as ours; the lease renews and removes on the UPnP queue.
    static GatewayMappingAttempt map(const std::shared_ptr<std::atomic<bool>>& cancelled, const std::string& gateway,
                                     const std::string& local, std::uint16_t internalPort, std::uint16_t externalPort,
                                     std::uint32_t seconds, const std::optional<std::string>& expectedExternal);

    static SerialQueue& queue();  // "dev.quenmor.vexa.upnp"
};

}  // namespace vexa::diagnostics
