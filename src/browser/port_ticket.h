#pragma once
// A one-time permission for a page request to another allowed loopback port of the same host. The
// page marks its request with the ticket id as the last query item "__vexa_port_request=<id>"; the
// target origin's grant admits the marked request once (after at most one CORS preflight), within 30
// seconds of issue on the continuous clock, and forwards it with the ticket's path, so the marker
// never reaches the host's server.
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"

namespace vexa::browser {

struct BrowserPortTicket {
    Uuid id;
    Uuid holder;         // the tab's holder of the target port at the gateway
    std::string source;  // origin text of the page that asked
    std::string path;    // the request target it admits: path, and "?" and the query when there is one
    std::string method;  // as the page gave it
    Duration expires{};  // continuous clock
    bool usedPreflight = false;

    static constexpr Duration lifetime = std::chrono::seconds(30);
    static constexpr const char* markerName = "__vexa_port_request=";

    bool isLive(Duration now) const { return expires > now; }

    struct Marker {
        Uuid id;
        std::string target;  // the request target without the marker
    };
    // The ticket id of a request head whose target ends with the marker as its last query item.
    static std::optional<Marker> parseMarker(const Bytes& head);
};

}  // namespace vexa::browser
