/*
 * Decodes the engine's JSON report into a ConnectionStatistics value and derives addresses,
 * transfer rates, the route and the endpoint displays from it. decode reads the fields strictly,
 * then drops or normalises what the peer reported, and last computes rates against the previous
 * sample of the same session. updateSubnetRoute runs on a decoded sample and stores a verdict that
 * diagramRoute prefers to its own search, so it has to be called before the route is read. Literal
 * checks and parsing are shared by the methods, so addresses are compared in one spelling.
 */
#include "transport/connection_statistics.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace vexa::transport {

namespace {

using json = nlohmann::json;
using L = platform::net::LANInterfaceAddresses;
using Candidate = ConnectionStatistics::Candidate;
using Counter = ConnectionStatistics::Counter;
using Display = ConnectionStatistics::EndpointDisplay;

// Ends decoding with the offending key as the message. Being noreturn, it lets callers carry on
// below the check as if the value were valid.
[[noreturn]] void fail(const std::string& what) { throw StatisticsDecodingError(what); }

// Treats an explicit null like a missing key. contains has to come first, since operator[] on a
// const object must not be used with an absent key.
bool present(const json& object, const char* key) { return object.contains(key) && !object[key].is_null(); }

// Absent and null give nullopt, while a value of another type throws; the readers below follow the
// same rule.
std::optional<std::string> text(const json& object, const char* key) {
    if (!present(object, key)) return std::nullopt;
    if (!object[key].is_string()) fail(key);
    return object[key].get<std::string>();
}

std::optional<double> real(const json& object, const char* key) {
    if (!present(object, key)) return std::nullopt;
    if (!object[key].is_number()) fail(key);
    return object[key].get<double>();
}

// A single item that is not a string rejects the whole list. An empty array gives an empty list,
// not nullopt, and needsPeerLANAddresses relies on that difference.
std::optional<std::vector<std::string>> texts(const json& object, const char* key) {
    if (!present(object, key)) return std::nullopt;
    if (!object[key].is_array()) fail(key);
    std::vector<std::string> out;
    for (const auto& item : object[key]) {
        if (!item.is_string()) fail(key);
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::optional<Candidate> candidate(const json& object, const char* key) {
    if (!present(object, key)) return std::nullopt;
    const auto& c = object[key];
    if (!c.is_object()) fail(key);
    Candidate out;
    out.address = text(c, "address");
    if (present(c, "port")) {
        const auto& p = c["port"];
        // The range is checked on 64 bits before narrowing, so 65536 fails instead of turning into
        // 0. A fraction such as 80.0 fails as well, because it is not stored as an integer.
        if (!p.is_number_integer() || p.get<std::int64_t>() < 0 || p.get<std::int64_t>() > 65535) fail("port");
        out.port = static_cast<std::uint16_t>(p.get<std::int64_t>());
    }
    out.protocolName = text(c, "protocolName");
    out.candidateType = text(c, "candidateType");
    out.signaledAddresses = texts(c, "signaledAddresses");
    return out;
}

std::optional<Counter> counter(const json& object, const char* key) {
    if (!present(object, key)) return std::nullopt;
    const auto& c = object[key];
    if (!c.is_object()) fail(key);
    Counter out;
    auto id = text(c, "id");
    auto scope = text(c, "scope");
    // id, scope and bytes are mandatory once the counter exists. The timestamp may be missing; the
    // counter is then kept but yields no rate.
    if (!id || !scope || !present(c, "bytes")) fail(key);
    out.id = *id;
    if (*scope == "transport") {
        out.scope = Counter::Scope::transport;
    } else if (*scope == "data-channel") {
        out.scope = Counter::Scope::applicationPayload;
    } else {
        fail("scope");
    }
    const auto& b = c["bytes"];
    // Accepts a non-negative integer in either of the library's integer forms; -1 and 1.5 fail.
    // Reading it as unsigned afterwards keeps the full 64-bit range.
    if (!b.is_number_unsigned() && !(b.is_number_integer() && b.get<std::int64_t>() >= 0)) fail("bytes");
    out.bytes = b.get<std::uint64_t>();
    out.timestampMilliseconds = real(c, "timestampMilliseconds");
    return out;
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool isUDP(const Candidate& c) { return c.protocolName && lower(*c.protocolName) == "udp"; }

bool addressIsLiteral(const std::optional<Candidate>& c) { return c && c->address && isAddressLiteral(*c->address); }

// False for a missing or unparsable literal, so callers need no check of their own.
bool isGlobal(const std::optional<std::string>& literal) {
    if (!literal) return false;
    auto parsed = L::parseAddress(*literal);
    return parsed && (parsed->scope == L::Scope::globalIPv4 || parsed->scope == L::Scope::globalIPv6);
}

// Keeps the peer's report of its selected candidate just when it fits the rest of the sample: both
// ends direct UDP, a host candidate with a non-zero port, and an address found in the peer's own
// LAN list. The list is searched as received, which is why decode calls this before normalising
// it.
std::optional<Candidate> normalisedPeerSelected(const ConnectionStatistics& s) {
    const auto& c = s.peerSelectedLocalCandidate;
    if (!c || !s.bothDirectUDP() || !isUDP(*c) || c->candidateType != "host" || !c->port || *c->port == 0 ||
        !c->address || !s.remoteLANAddresses)
        return std::nullopt;
    const auto& lan = *s.remoteLANAddresses;
    if (std::find(lan.begin(), lan.end(), *c->address) == lan.end()) return std::nullopt;
    // Passes the address through the interface filter alone and demands it back unchanged, so an
    // address that the filter drops or rewrites is refused.
    if (L::interfaceAddresses({*c->address}) != std::vector<std::string>{*c->address}) return std::nullopt;
    return c;
}

// Checks how the peer sees this end. Unlike the selected candidate, it may also be srflx or prflx,
// needs no entry in a LAN list, and has its address replaced by the normalised form instead of
// being refused for its spelling.
std::optional<Candidate> normalisedPeerObserved(const ConnectionStatistics& s) {
    // A copy on purpose, since the address is rewritten below while the sample is const.
    auto c = s.peerObservedLocalCandidate;
    if (!c || !s.bothDirectUDP() || !isUDP(*c) || !c->port || *c->port == 0 || !c->address) return std::nullopt;
    if (c->candidateType != "host" && c->candidateType != "srflx" && c->candidateType != "prflx") return std::nullopt;
    const auto normal = L::interfaceAddresses({*c->address});
    if (normal.empty()) return std::nullopt;
    c->address = normal.front();
    return c;
}

std::optional<std::string> parsedOf(const std::optional<Candidate>& c) { return c ? c->parsedAddress() : std::nullopt; }

}  // namespace

bool isAddressLiteral(std::string_view text) {
    // The text is later handed to inet_pton as a C string, which ends at the first NUL. Without
    // this check, anything after an embedded NUL would be ignored and the text still accepted.
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return false;
    if (text.front() == '[' && text.back() == ']' && text.size() >= 2) text = text.substr(1, text.size() - 2);
    const std::string s(text);
    in_addr v4{};
    // An IPv4 match settles the answer here; the all-zero address names no endpoint and is
    // refused.
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return v4.s_addr != 0;
    const auto percent = s.find('%');
    if (percent != std::string::npos) {
        // inet_pton gets the address without its zone, so the zone is checked by hand:
        // "fe80::1%en0" is tested as "en0" here and as "fe80::1" below.
        const auto zone = std::string_view(s).substr(percent + 1);
        if (zone.size() > 15) return false;
        for (char c : zone)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
    }
    in6_addr v6{};
    // With no percent sign, `percent` is npos and substr passes the whole text.
    if (inet_pton(AF_INET6, s.substr(0, percent).c_str(), &v6) != 1) return false;
    return !IN6_IS_ADDR_UNSPECIFIED(&v6);
}

// A relay candidate, a missing type and a protocol other than UDP all give false. The protocol is
// compared without regard to case, the type exactly.
bool Candidate::isDirectUDP(const std::optional<Candidate>& c) {
    return c && isUDP(*c) && (c->candidateType == "host" || c->candidateType == "srflx" || c->candidateType == "prflx");
}

// Returns the literal in the parser's spelling, so that addresses from different sources can be
// compared as plain strings.
std::optional<std::string> Candidate::parsedAddress() const {
    if (!address || !isAddressLiteral(*address)) return std::nullopt;
    // parseAddress is given the address without brackets. The literal check above lets through at
    // most one pair, so the loops remove no more than that.
    std::string a = *address;
    while (!a.empty() && a.front() == '[') a.erase(a.begin());
    while (!a.empty() && a.back() == ']') a.pop_back();
    auto parsed = L::parseAddress(a);
    if (!parsed) return std::nullopt;
    return parsed->literal;
}

// Keeps the address as received and does not use the parser's spelling. A host name gives nullopt,
// which moves the display methods on to their next source.
std::optional<std::string> Candidate::endpointText() const {
    if (!address || !isAddressLiteral(*address)) return std::nullopt;
    if (!port) return *address;
    // A colon marks IPv6, which needs brackets to set the port apart. An existing pair is removed
    // first, so "fe80::1" and "[fe80::1]" with port 5000 both become "[fe80::1]:5000".
    if (address->find(':') != std::string::npos) {
        std::string bare = *address;
        if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
        return "[" + bare + "]:" + std::to_string(*port);
    }
    return *address + ":" + std::to_string(*port);
}

std::vector<std::string> Candidate::signaledDisplayAddresses() const {
    std::vector<std::string> out;
    for (const auto& a : signaledAddresses.value_or(std::vector<std::string>{})) {
        // Host names are skipped, and duplicates are found by exact text, so two spellings of one
        // address both stay. The order of arrival is kept and the list ends at eight entries.
        if (!isAddressLiteral(a) || std::find(out.begin(), out.end(), a) != out.end()) continue;
        out.push_back(a);
        if (out.size() == 8) break;
    }
    return out;
}

std::optional<double> Counter::bitsPerSecond(const std::optional<Counter>& previous, const Counter& current) {
    // A different id or scope means that another counter is being read, and a difference between
    // the two would be meaningless.
    if (!previous || previous->id != current.id || previous->scope != current.scope) return std::nullopt;
    // A falling byte count would wrap around in the unsigned subtraction below, and equal
    // timestamps would divide by zero; both give no rate.
    if (current.bytes < previous->bytes || !previous->timestampMilliseconds || !current.timestampMilliseconds ||
        !(*previous->timestampMilliseconds < *current.timestampMilliseconds))
        return std::nullopt;
    // 8000 is 8 bits per byte times 1000 milliseconds per second: 1000 bytes more after 500 ms
    // gives 1000 * 8000 / 500 = 16000 bit/s.
    return static_cast<double>(current.bytes - previous->bytes) * 8000.0 /
           (*current.timestampMilliseconds - *previous->timestampMilliseconds);
}

ConnectionStatistics ConnectionStatistics::decode(std::string_view jsonText, const Uuid& session,
                                                  const std::optional<ConnectionStatistics>& previous) {
    // With exceptions switched off, malformed text yields a discarded value, which is not an
    // object. It thus ends in the same StatisticsDecodingError as valid JSON of another kind.
    const auto j = json::parse(jsonText.begin(), jsonText.end(), nullptr, false);
    if (!j.is_object()) fail("not an object");
    ConnectionStatistics s;
    s.localCandidate = candidate(j, "localCandidate");
    s.remoteCandidate = candidate(j, "remoteCandidate");
    s.peerSelectedLocalCandidate = candidate(j, "peerSelectedLocalCandidate");
    s.peerObservedLocalCandidate = candidate(j, "peerObservedLocalCandidate");
    s.remoteLANAddresses = texts(j, "remoteLANAddresses");
    s.connectionState = text(j, "connectionState");
    s.iceState = text(j, "iceState");
    s.iceRole = text(j, "iceRole");
    s.sctpState = text(j, "sctpState");
    s.dtlsState = text(j, "dtlsState");
    s.dtlsRole = text(j, "dtlsRole");
    s.tlsVersion = text(j, "tlsVersion");
    s.dtlsCipher = text(j, "dtlsCipher");
    s.localFingerprint = text(j, "localFingerprint");
    s.remoteFingerprint = text(j, "remoteFingerprint");
    s.roundTripTimeSeconds = real(j, "roundTripTimeSeconds");
    s.availableOutgoingBitsPerSecond = real(j, "availableOutgoingBitsPerSecond");
    s.sent = counter(j, "sent");
    s.received = counter(j, "received");

    s.sessionID = session;
    // The order matters: both candidates must already be set for bothDirectUDP, and the LAN list
    // must still be in its received form.
    s.peerSelectedLocalCandidate = normalisedPeerSelected(s);
    if (s.remoteLANAddresses) s.remoteLANAddresses = L::interfaceAddresses(*s.remoteLANAddresses);
    s.peerObservedLocalCandidate = normalisedPeerObserved(s);
    // A sample from another session is no base for a rate, so the first sample of a session has
    // none.
    if (previous && previous->sessionID == session) {
        if (s.sent) s.sendBitsPerSecond = Counter::bitsPerSecond(previous->sent, *s.sent);
        if (s.received) s.receiveBitsPerSecond = Counter::bitsPerSecond(previous->received, *s.received);
    }
    return s;
}

// This end's own candidate comes first; the peer's observation stands in when the engine gives no
// parsable address.
std::optional<std::string> ConnectionStatistics::localAddress() const {
    if (auto a = parsedOf(localCandidate)) return a;
    if (addressIsLiteral(peerObservedLocalCandidate)) return parsedOf(peerObservedLocalCandidate);
    return std::nullopt;
}

std::optional<std::string> ConnectionStatistics::remoteAddress() const {
    if (auto a = parsedOf(remoteCandidate)) return a;
    if (addressIsLiteral(peerSelectedLocalCandidate)) return parsedOf(peerSelectedLocalCandidate);
    return std::nullopt;
}

std::optional<std::string> ConnectionStatistics::observedPublicAddress() const {
    // A peer observation, once present, is decisive: if its address is missing or not global, the
    // result is empty and the local candidate is not tried.
    std::optional<std::string> address = peerObservedLocalCandidate
                                             ? peerObservedLocalCandidate->address
                                             : (localCandidate ? localCandidate->address : std::nullopt);
    if (!address || !isAddressLiteral(*address)) return std::nullopt;
    // A candidate holding just the address gives access to parsedAddress and its bracket handling.
    Candidate c;
    c.address = address;
    auto parsed = c.parsedAddress();
    return isGlobal(parsed) ? parsed : std::nullopt;
}

std::optional<std::string> ConnectionStatistics::remoteDisplayAddress() const {
    if (!bothDirectUDP()) return std::nullopt;
    if (diagramRoute() == DiagramRoute::external) {
        auto parsed = parsedOf(remoteCandidate);
        return parsed ? L::globalAddress(*parsed) : std::nullopt;
    }
    return remoteAddress();
}

ConnectionStatistics::DiagramRoute ConnectionStatistics::diagramRoute() const {
    if (!bothDirectUDP()) return DiagramRoute::unknown;
    // A stored verdict wins even when it is `unknown`; the search below runs just when
    // updateSubnetRoute left none.
    if (subnetRoute) return *subnetRoute;
    // The first srflx or prflx candidate with a global address decides the answer, and the ones
    // after it are not looked at.
    for (const auto* c : {&localCandidate, &remoteCandidate, &peerObservedLocalCandidate}) {
        if (!*c || ((*c)->candidateType != "srflx" && (*c)->candidateType != "prflx") || !addressIsLiteral(*c))
            continue;
        if (!isGlobal(parsedOf(*c))) continue;
        const auto observed = observedPublicAddress();
        const auto remote = parsedOf(remoteCandidate);
        // Both ends showing the same public address does not prove a path across the internet, so
        // the route stays unknown. If either address is missing, the global candidate alone is
        // enough for `external`.
        return (observed && remote && *observed == *remote) ? DiagramRoute::unknown : DiagramRoute::external;
    }
    return DiagramRoute::unknown;
}

// Picks the most specific text at hand: the candidate's endpoint, then the given list, then the
// signalled addresses. Without a candidate the list alone is considered.
Display ConnectionStatistics::fallbackDisplay(const std::optional<Candidate>& c, const std::vector<std::string>& list) {
    if (!c) return list.empty() ? Display{Display::Unavailable{}} : Display{Display::Addresses{list}};
    if (auto endpoint = c->endpointText()) return Display{Display::Endpoint{*endpoint}};
    if (!list.empty()) return Display{Display::Addresses{list}};
    if (auto signaled = c->signaledDisplayAddresses(); !signaled.empty()) return Display{Display::Signaled{signaled}};
    return Display{Display::Unavailable{}};
}

// A literal from this end's own candidate wins. Otherwise, for direct UDP, the peer's observation
// goes before the local estimate, and the fallback comes last.
Display ConnectionStatistics::localEndpointDisplay() const {
    if (addressIsLiteral(localCandidate)) return fallbackDisplay(localCandidate, localInterfaceAddresses);
    if (bothDirectUDP()) {
        if (peerObservedLocalCandidate) {
            if (auto text = peerObservedLocalCandidate->endpointText()) {
                std::optional<std::uint16_t> port;
                // The own port is added just when it differs from the observed one: local 5000
                // seen as 61000 gives a text ending in 61000 and port 5000, while equal ports
                // leave it empty.
                if (localCandidate && localCandidate->port && localCandidate->port != peerObservedLocalCandidate->port)
                    port = localCandidate->port;
                return Display{Display::PeerObserved{*text, port}};
            }
        }
        if (estimatedLocalSource) return Display{Display::Estimated{*estimatedLocalSource, localInterfaceAddresses}};
    }
    return fallbackDisplay(localCandidate, localInterfaceAddresses);
}

Display ConnectionStatistics::remoteEndpointDisplay() const {
    // The peer's LAN addresses say nothing about the path unless both ends are direct UDP, so the
    // list is left empty otherwise.
    const auto list =
        bothDirectUDP() ? remoteLANAddresses.value_or(std::vector<std::string>{}) : std::vector<std::string>{};
    if (addressIsLiteral(remoteCandidate)) return fallbackDisplay(remoteCandidate, list);
    if (bothDirectUDP() && peerSelectedLocalCandidate) {
        if (auto text = peerSelectedLocalCandidate->endpointText()) {
            std::optional<std::uint16_t> port;
            if (remoteCandidate && remoteCandidate->port && remoteCandidate->port != peerSelectedLocalCandidate->port)
                port = remoteCandidate->port;
            return Display{Display::PeerSelected{*text, port}};
        }
    }
    return fallbackDisplay(remoteCandidate, list);
}

bool ConnectionStatistics::needsPeerLANAddresses() const {
    // A list that is present but empty counts as an answer, so the peer is not asked again.
    if (!bothDirectUDP() || remoteLANAddresses) return false;
    return !addressIsLiteral(localCandidate) || !addressIsLiteral(remoteCandidate);
}

void ConnectionStatistics::updateSubnetRoute(const std::set<std::string>& lan,
                                             const std::vector<platform::net::LANInterfaceAddresses::Subnet>& subnets) {
    // Cleared before the early returns, so that a verdict from earlier inputs cannot survive and
    // override diagramRoute.
    subnetRoute.reset();
    const auto local = localAddress();
    if (!bothDirectUDP() || !local || !remoteCandidate) return;
    // Equal ports tie the peer's selected candidate to the remote candidate seen here. When true,
    // this also guarantees that peerSelectedLocalCandidate is present.
    const bool portsMatch = remoteCandidate->port && peerSelectedLocalCandidate && peerSelectedLocalCandidate->port &&
                            *remoteCandidate->port == *peerSelectedLocalCandidate->port;
    auto remote = remoteCandidate->parsedAddress();
    // A host candidate may carry a name instead of an address; the peer's own report then supplies
    // it, provided the ports agree.
    if (!remote && remoteCandidate->candidateType == "host" && portsMatch)
        remote = parsedOf(peerSelectedLocalCandidate);
    if (!remote) return;
    // Leaves subnetRoute empty, which is not the same as storing `unknown`: diagramRoute may still
    // find an external route.
    if (!L::Snapshot::sharesSubnet(*local, *remote, lan, subnets)) return;
    // The remote end counts as untranslated if it is a host candidate, or if the peer reports the
    // same address and port for itself.
    const bool remoteTranslated =
        !(remoteCandidate->candidateType == "host" || (portsMatch && parsedOf(peerSelectedLocalCandidate) == remote));
    bool localTranslated = false;
    // Without an observation from the peer there is no sign of translation, and localTranslated
    // stays false.
    if (peerObservedLocalCandidate) {
        const auto observed = peerObservedLocalCandidate->parsedAddress();
        const bool localHasPort = localCandidate && localCandidate->port.has_value();
        const auto& observedPort = peerObservedLocalCandidate->port;
        // Ports agree when both are missing or both are equal. Comparing presence first keeps the
        // dereference of localCandidate->port valid.
        const bool samePort =
            observedPort.has_value() == localHasPort && (!observedPort || *observedPort == *localCandidate->port);
        localTranslated = !observed || *observed != *local || !samePort;
    }
    // A shared subnet with translation on either side is stored as `unknown`, which stops
    // diagramRoute from calling the route external.
    subnetRoute = (localCandidate && localCandidate->candidateType == "host" && !remoteTranslated && !localTranslated)
                      ? DiagramRoute::localNetwork
                      : DiagramRoute::unknown;
}

}  // namespace vexa::transport
