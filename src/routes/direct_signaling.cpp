/*
 * Holds the naming, route and logging rules of direct signaling as functions without shared state.
 * routeToken and routeForToken are inverses, so a route can be written as text and read back.
 * routeForAddresses derives a route from a pair of addresses, while checkClaimedRoute tests a
 * claimed one against the peer's address.
 */
#include "routes/direct_signaling.h"

#include <system_error>

#include "base/task.h"
#include "platform/net/browser_socket.h"

namespace vexa::routes::HotspotSignaling {

std::string serviceName(std::string_view fingerprint) {
    std::string name = "vexa-";
    // "ABCD" gives "vexa-abcd". The cast matters because tolower is undefined for negative char
    // values.
    for (char c : fingerprint) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return name;
}

std::string routeToken(LocalDirectRoute route) { return "VEXA-LOCAL/1 " + std::string(session::rawValue(route)); }

std::optional<LocalDirectRoute> routeForAddresses(std::string_view first, std::string_view second) {
    if (first == "172.20.10.1") return LocalDirectRoute::hotspot;
    // A colon marks an IPv6 address, from which no route is derived.
    if (first.find(':') != std::string_view::npos) return std::nullopt;
    if (first.starts_with("172.20.10.")) return std::nullopt;
    if (second.starts_with("172.20.10.")) return std::nullopt;
    return LocalDirectRoute::sameNetwork;
}

std::optional<LocalDirectRoute> routeForToken(std::string_view text) {
    for (auto route : {LocalDirectRoute::hotspot, LocalDirectRoute::sameNetwork})
        if (text == routeToken(route)) return route;
    return std::nullopt;
}

std::optional<LocalDirectRoute> checkClaimedRoute(LocalDirectRoute claimed, std::string_view, std::string_view peer,
                                                  bool onHotspotInterface) {
    if (!onHotspotInterface) return claimed;
    if (peer.find(':') != std::string_view::npos) return claimed;
    if ((peer == "172.20.10.1") != (claimed == LocalDirectRoute::hotspot)) return std::nullopt;
    return claimed;
}

std::string errorText(std::exception_ptr error) {
    using platform::net::NetworkError;
    // Throwing the error again lets the handlers sort it by type. A null pointer gives "code:0",
    // the same text as an unknown exception.
    try {
        if (error) std::rethrow_exception(error);
        return "code:0";
    } catch (const NetworkError& e) {
        switch (e.domain()) {
            case NetworkError::Domain::posix:
                return "posix:" + std::to_string(e.code());
            case NetworkError::Domain::dns:
                return "dns:" + std::to_string(e.code());
            case NetworkError::Domain::tls:
                return "tls:" + std::to_string(e.code());
            case NetworkError::Domain::other:
                return "network";
        }
        return "network";
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const URLError& e) {
        return "url:" + std::to_string(e.number());
    } catch (const std::system_error& e) {
        return "code:" + std::to_string(e.code().value());
    } catch (...) {
        return "code:0";
    }
}

}  // namespace vexa::routes::HotspotSignaling
