#pragma once
// The direct route's wire: one TCP connection per exchange carrying length-prefixed UTF-8 frames (the
// offer, an optional route probe and token, the answer) and a one-byte acknowledgement; the rules that
// settle which direct route a connection runs over; and the short error texts of the direct-route log
// lines.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/url_error.h"
#include "session/session_types.h"

namespace vexa::routes {

using session::LocalDirectRoute;

// The direct route fails with the protocol's URL error; its logs write the code's number.
using protocol::URLError;
using protocol::URLErrorCode;

namespace HotspotSignaling {

inline constexpr const char* serviceType = "_vexa._tcp";
inline constexpr const char* serviceDomain = "local.";
inline constexpr std::uint32_t maximumFrameLength = 196'608;
inline constexpr std::uint8_t acknowledgement = 0x01;
inline constexpr std::string_view routeProbe = "VEXA-LOCAL/1?";

// "vexa-" and the lower-cased key fingerprint.
std::string serviceName(std::string_view fingerprint);
std::string routeToken(LocalDirectRoute route);

// The connecting side's address comes first.
std::optional<LocalDirectRoute> routeForAddresses(std::string_view first, std::string_view second);
std::optional<LocalDirectRoute> routeForToken(std::string_view text);
std::optional<LocalDirectRoute> checkClaimedRoute(LocalDirectRoute claimed, std::string_view local,
                                                  std::string_view peer, bool onHotspotInterface);

// "posix:61", "dns:-65537", "url:-1001", "cancelled", "network" or "code:<n>".
std::string errorText(std::exception_ptr error);

}  // namespace HotspotSignaling

}  // namespace vexa::routes
