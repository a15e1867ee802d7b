#pragma once
// One plan's mapping on the router: PCP or NAT-PMP first, each mapping on a queue of its own
// ("dev.quenmor.vexa.gateway-datagram"), then UPnP on the UPnP queue when the router offers neither.

#include <cstdint>
#include <functional>

#include "base/task.h"
#include "diagnostics/gateway_mapping_plan.h"

namespace vexa::diagnostics {

// `isCurrent` is asked on the main thread before falling back to UPnP. A cancelled task gives unavailable
// and cancels the router exchange before its next mapping request.
Task<GatewayMappingAttempt> defaultAllocate(GatewayLANRoute route, std::uint16_t internalPort,
                                            GatewayMappingPlan plan, std::function<bool()> isCurrent);

}  // namespace vexa::diagnostics
