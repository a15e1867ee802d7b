#pragma once
// The lower half of the UPnP client, as codecs: URLs pinned to the gateway's address, SSDP searches and
// their answers, HTTP/1.1 requests and responses (with chunked bodies), the XML reader and the choice
// of the WAN connection service. The sockets use these on the UPnP queue.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace vexa::diagnostics {

struct UPnPError {
    enum class Kind { fault, invalid, unconfirmedMapping };
    Kind kind = Kind::invalid;
    long long code = 0;  // the SOAP fault's errorCode
    static UPnPError fault(long long code) { return {Kind::fault, code}; }
    static UPnPError invalid() { return {Kind::invalid, 0}; }
    static UPnPError unconfirmedMapping() { return {Kind::unconfirmedMapping, 0}; }
    bool operator==(const UPnPError& other) const {
        return kind == other.kind && (kind != Kind::fault || code == other.code);
    }
};

// An absolute plain-HTTP URL on the gateway's own address.
struct UPnPURL {
    std::string text;  // absolute form
    std::uint16_t port = 80;
    std::string target;  // the request target: path ("/" when empty), then "?" and the query
    bool operator==(const UPnPURL&) const = default;

    // No user, password or fragment, and the host is the gateway text exactly.
    static std::optional<UPnPURL> validated(std::string_view text, const std::optional<UPnPURL>& base,
                                            const std::string& gateway);
};

struct UPnPService {
    std::string type;  // the serviceType as the description gives it
    UPnPURL url;       // the control URL
    bool operator==(const UPnPService&) const = default;
};

struct SSDP {
    static constexpr const char* multicastGroup = "239.255.255.250";
    static constexpr std::uint16_t port = 1900;
    // One M-SEARCH for an Internet Gateway Device; MX only when searching the multicast group.
    static std::string search(const std::string& hostValue);
    // The location of a "200" answer (the sender is checked by the caller).
    static std::optional<UPnPURL> location(const Bytes& datagram, const std::string& gateway);
};

struct HTTPExchange {
    static constexpr std::size_t largestBody = 131072;
    static constexpr std::size_t largestHeader = 8192;
    static constexpr std::size_t largestRead = 147456;

    // GET without a body, POST with one; the SOAP headers only with both an action and a body.
    static Bytes request(const UPnPURL& url, const std::optional<std::string>& soapAction,
                         const std::optional<Bytes>& body, const std::string& gateway);
    // The body once it is complete, nothing while more is needed; `complete` when the peer has closed.
    static std::expected<std::optional<Bytes>, UPnPError> parseResponse(const Bytes& received, bool complete);
};

struct UPnPXML {
    std::map<std::string, std::string> fields;                // element local name -> its trimmed text
    std::vector<std::map<std::string, std::string>> services;  // one per closed service element
    std::set<std::string> elements;                           // every local name opened

    static constexpr int deepest = 48;
    // Nothing for a document with a DOCTYPE, a NUL, invalid UTF-8, more than 128 KiB or deeper than 48.
    static std::optional<UPnPXML> parse(const Bytes& document);
};

// The first WANIPConnection:1, WANIPConnection:2 or WANPPPConnection:1 service whose control URL stays on
// the gateway; a URLBase that leaves it spoils every service.
std::optional<UPnPService> findService(const Bytes& description, const UPnPURL& location, const std::string& gateway);

}  // namespace vexa::diagnostics
