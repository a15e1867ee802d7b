#pragma once
// The upper half of the UPnP client: SOAP calls to the WAN connection service and one UDP mapping that
// is added, confirmed as ours (by its "VEXA-" description), renewed and removed. The logic runs over a
// call function bound to the router, so the socket side stays on the UPnP queue.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/gateway_mapping_plan.h"
#include "diagnostics/upnp_description.h"

namespace vexa::diagnostics {

using SOAPArguments = std::vector<std::pair<std::string, std::string>>;
using SOAPFields = std::map<std::string, std::string>;

struct SOAP {
    static std::string envelope(const std::string& action, const SOAPArguments& arguments,
                                const std::string& serviceType);
    static std::string actionHeader(const std::string& serviceType, const std::string& action) {
        return serviceType + "#" + action;
    }
    // The response's fields; a numeric errorCode is a fault, a body without the action's response invalid.
    static std::expected<SOAPFields, UPnPError> result(const Bytes& body, const std::string& action);
};

struct UPnPMapping {
    using Call = std::function<std::expected<SOAPFields, UPnPError>(const std::string& action, const SOAPArguments&)>;

    std::string local;  // sent as NewInternalClient
    std::uint16_t internalPort = 0;
    std::uint16_t externalPort = 0;
    std::uint32_t seconds = 0;
    std::string marker;  // "VEXA-" and ten characters of a fresh UUID
    Call call;

    static std::string makeMarker();
    SOAPArguments entryArguments() const;
    SOAPArguments addArguments() const;

    std::expected<std::optional<SOAPFields>, UPnPError> lookup() const;
    bool isOurs(const SOAPFields& entry) const;
    // The granted seconds; nothing when the router refused; unconfirmedMapping after removing it again.
    std::expected<std::optional<std::uint32_t>, UPnPError> add() const;
    void remove() const;
    bool renew(std::uint32_t previous) const;

    // Steps after discovery: the external address, the port free, then the add. `external` receives the
    // router's external address.
    enum class Outcome { granted, unavailable, uncertain };
    Outcome attempt(const std::optional<std::string>& expectedExternal, const std::atomic<bool>& cancelled,
                    std::string& external, std::uint32_t& granted) const;
};

}  // namespace vexa::diagnostics
