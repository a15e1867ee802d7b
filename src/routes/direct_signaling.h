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

#include "session/session_types.h"

namespace vexa::routes {

using session::LocalDirectRoute;

// A failure of the direct route, with the code of the URL error it stands for.
class URLError : public std::exception {
public:
    static constexpr int timedOut = -1001;
    static constexpr int cannotConnectToHost = -1004;
    static constexpr int networkConnectionLost = -1005;
    static constexpr int notConnectedToInternet = -1009;
    static constexpr int badServerResponse = -1011;
    static constexpr int cannotDecodeContentData = -1016;
    static constexpr int dataLengthExceedsMaximum = -1103;

    explicit URLError(int code) : code_(code), text_("url:" + std::to_string(code)) {}
    int code() const { return code_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    int code_;
    std::string text_;
};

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
