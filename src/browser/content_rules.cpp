/*
 * Writes the content blocker JSON that fences a tab in, and picks the list names and the address
 * spelling that go with it. The block rules come first and the exceptions after them, because
 * ignore-previous-rules lifts only rules that stand before it. The filters compare address text,
 * so ports and hosts have to be spelled out exactly.
 */
#include "browser/content_rules.h"

#include <nlohmann/json.hpp>

#include "browser/url_error.h"

namespace vexa::browser::ContentRules {
namespace {

using Json = nlohmann::json;

// Any scheme, any user information, then the host, then a port or a path.
const char* const blockedHosts[] = {
    R"(([^/?@:]+\.)?localhost\.?)",
    R"(localhost\.localdomain\.?)",
    R"(127\.[0-9.]+)",
    R"(0\.[0-9.]+)",
    R"(\[::1\])",
    R"(\[::\])",
    R"(\[::(ffff:)?7f[0-9a-f][0-9a-f]:[0-9a-f]+\])",
    R"(\[::ffff:[0-9a-f]?[0-9a-f]:[0-9a-f]+\])",
};

std::string hostPattern(const std::string& host) {
    if (host == "::1") return R"(\[::1\])";
    std::string out;
    for (char c : host) out += c == '.' ? std::string(R"(\.)") : std::string(1, c);
    return out;
}

}  // namespace

std::string originPattern(const BrowserLoopbackOrigin& origin, std::uint16_t port) {
    const std::string number = std::to_string(port);
    // The slash that follows ends the number, so a pattern for port 300 does not match port 3000.
    const std::string portPart = port == origin.defaultPort() ? "(:" + number + ")?" : ":" + number;
    return hostPattern(origin.host) + portPart + "/";
}

std::string ruleListJSON(const std::optional<BrowserLoopbackOrigin>& origin,
                         const std::vector<std::uint16_t>& additionalPorts) {
    Json rules = Json::array();
    for (const char* host : blockedHosts) {
        rules.push_back({{"trigger", {{"url-filter", std::string("^[a-z][a-z0-9+.-]*://([^/@]*@)?") + host + "[:/]"}}},
                         {"action", {{"type", "block"}}}});
    }
    if (origin) {
        // Uses the origin's own port even in the exceptions for other ports, so a top-level page
        // on an additional port gains no access.
        const std::string top =
            std::string("^") + (origin->secure ? "https" : "http") + "://" + originPattern(*origin, origin->port);
        std::vector<std::uint16_t> ports{origin->port};
        ports.insert(ports.end(), additionalPorts.begin(), additionalPorts.end());
        const char* schemes[2] = {origin->secure ? "https" : "http", origin->secure ? "wss" : "ws"};
        for (auto port : ports) {
            for (const char* scheme : schemes) {
                // Port 3000 with one additional port gives four exceptions: http and ws for each.
                rules.push_back({{"trigger",
                                  {{"url-filter", std::string("^") + scheme + "://" + originPattern(*origin, port)},
                                   {"if-top-url", Json::array({top})}}},
                                 {"action", {{"type", "ignore-previous-rules"}}}});
            }
        }
    }
    return rules.dump();
}

std::string defaultIdentifier(const std::string& ruleID) { return ruleID + "-default"; }

std::string localIdentifier(const std::string& ruleID, const std::optional<std::string>& currentLocal) {
    // With no current list the comparison is false, which gives the plain "-local" name.
    return currentLocal == ruleID + "-local" ? ruleID + "-local-extra" : ruleID + "-local";
}

std::string explicitPortURL(const std::string& address, const std::optional<BrowserLoopbackOrigin>& selected) {
    if (!selected || selected->port != selected->defaultPort()) return address;
    const std::string written = withDefaultPort(address);
    try {
        // The rewritten address is kept only if it parses back to the selected origin; a different
        // host or scheme, or a parse failure, returns the input untouched.
        if (BrowserLoopbackOrigin::fromURL(written) == selected) return written;
    } catch (const URLError&) {}
    return address;
}

}  // namespace vexa::browser::ContentRules
