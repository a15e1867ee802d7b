/*
 * Turns what the router sends into checked values: a search answer into a URL, HTTP bytes into a
 * body, and a device description into the service to call. URLs taken from the router, whether a
 * location, a base or a control address, pass through UPnPURL::validated, which ties them to the
 * gateway's host. The response parser keeps no state: it gets everything received so far and
 * answers with a body, a request for more, or an error. Malformed or oversized input is refused as
 * a whole rather than repaired.
 */
#include "diagnostics/upnp_description.h"

#include <expat.h>
#include <glib.h>

#include <algorithm>
#include <memory>

#include "base/unicode.h"
#include "diagnostics/text_fields.h"

namespace vexa::diagnostics {

namespace {

// A GUri is reference-counted and has to be released with g_uri_unref, not g_free.
struct UriFree {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using Uri = std::unique_ptr<GUri, UriFree>;

// Leaves percent escapes undecoded, so the path and query go back to the router as it wrote them;
// a decoded "%20" would put a blank into the request line.
constexpr GUriFlags kFlags = G_URI_FLAGS_ENCODED;

std::string_view trimmed(std::string_view text, std::string_view blanks) {
    const auto start = text.find_first_not_of(blanks);
    // Text made up of blanks alone gives an empty view; going on would call substr with npos,
    // which throws.
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// Keeps empty pieces, so n separators give n + 1 pieces: "a,,b" split at "," gives "a", "" and
// "b". Even empty text gives one piece, which is why callers may use front() unchecked.
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (auto at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// The second blank-separated piece of a status line that begins "HTTP/1.".
std::optional<std::string_view> statusOf(std::string_view line) {
    if (!line.starts_with("HTTP/1.")) return std::nullopt;
    std::vector<std::string_view> pieces;
    // Dropping the empty pieces lets a status line with several blanks before the code still give
    // its code.
    for (const auto piece : splitAt(line, " "))
        if (!piece.empty()) pieces.push_back(piece);
    if (pieces.size() < 2) return std::nullopt;
    return pieces[1];
}

// No copy is made: the view lasts as long as the bytes stay in place, and `from` must not be past
// their end.
std::string_view viewOf(const Bytes& bytes, std::size_t from = 0, std::size_t size = std::string_view::npos) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()).substr(from, size);
}

// Accepts a sign, so "-4" parses as a number here and it is the caller's check for negative sizes
// that refuses it.
std::optional<long long> hexadecimal(std::string_view text) {
    bool minus = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        minus = text.front() == '-';
        text.remove_prefix(1);
    }
    // Fifteen hex digits are at most 60 bits, so the sum below cannot overflow a long long.
    // Leading zeros count towards the fifteen.
    if (text.empty() || text.size() > 15) return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        const int digit = g_ascii_xdigit_value(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + digit;
    }
    return minus ? -value : value;
}

using Parsed = std::expected<std::optional<Bytes>, UPnPError>;
// A successful result with an empty optional inside means "read on"; it differs from an error and
// from a body of zero bytes.
const Parsed kNeedMore = std::optional<Bytes>();

// Missing bytes are normal while the connection is open, but once it has closed they can no longer
// arrive.
Parsed needMoreOrInvalid(bool complete) {
    if (complete) return std::unexpected(UPnPError::invalid());
    return kNeedMore;
}

// Walks the chunks from the start at each call. For "4\r\nabcd\r\n" the size line ends at 1, the
// data starts at 3, and the next size line is looked for at 3 + 4 + 2 = 9.
Parsed dechunked(std::string_view body, bool complete) {
    std::string decoded;
    std::size_t at = 0;
    for (;;) {
        const auto end = body.find("\r\n", at);
        if (end == std::string_view::npos) return needMoreOrInvalid(complete);
        const auto line = body.substr(at, end - at);
        if (line.size() > 128 || !std::ranges::all_of(line, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            return std::unexpected(UPnPError::invalid());
        // Whatever follows a ';' on the size line is a chunk extension and is ignored: "5;x=y"
        // gives 5.
        const auto size = hexadecimal(line.substr(0, line.find(';')));
        // The total is checked before the data is awaited, so an oversized chunk is refused on its
        // size line alone.
        if (!size || *size < 0 || decoded.size() + static_cast<std::size_t>(*size) > HTTPExchange::largestBody)
            return std::unexpected(UPnPError::invalid());
        // The zero chunk completes the body at once; trailer lines after it are neither awaited
        // nor checked.
        if (*size == 0) return Bytes(decoded.begin(), decoded.end());
        const auto data = end + 2;
        // The subtraction cannot wrap, because the line end found above lies within the body and
        // `data` is just behind it. The extra 2 is the line end that must follow the data.
        if (body.size() - data < static_cast<std::size_t>(*size) + 2) return needMoreOrInvalid(complete);
        decoded.append(body.substr(data, static_cast<std::size_t>(*size)));
        if (body.substr(data + static_cast<std::size_t>(*size), 2) != "\r\n") return std::unexpected(UPnPError::invalid());
        at = data + static_cast<std::size_t>(*size) + 2;
    }
}

// The state of one parse, filled by expat's callbacks. Expat holds a plain pointer to it, so it
// must stay in place until the parse is over.
struct Reader {
    UPnPXML xml;
    std::optional<std::map<std::string, std::string>> service;
    std::string text;
    int depth = 0;
    XML_Parser parser = nullptr;

    static std::string localName(const XML_Char* name) {
        const std::string_view full(name);
        // Expat joins namespace and name with the separator given at creation, so "urn:x|service"
        // becomes "service". Elements are thus matched without regard to their namespace.
        const auto separator = full.rfind('|');
        return std::string(separator == std::string_view::npos ? full : full.substr(separator + 1));
    }
    static void start(void* self, const XML_Char* name, const XML_Char**) {
        auto& r = *static_cast<Reader*>(self);
        // Stopping makes XML_Parse report an error, so a document nested too deeply is refused
        // instead of cut off.
        if (++r.depth > UPnPXML::deepest) {
            XML_StopParser(r.parser, XML_FALSE);
            return;
        }
        const auto local = localName(name);
        r.xml.elements.insert(local);
        // Opens a new group of fields; until this element ends, values are also filed under it.
        if (local == "service") r.service.emplace();
        // Only the text since the last tag is kept: in "<a>x<b>y</b>z</a>", b gets "y" and a gets
        // "z".
        r.text.clear();
    }
    static void characters(void* self, const XML_Char* data, int length) {
        // Expat may deliver one run of text in several calls, so it has to be appended.
        static_cast<Reader*>(self)->text.append(data, static_cast<std::size_t>(length));
    }
    static void end(void* self, const XML_Char* name) {
        auto& r = *static_cast<Reader*>(self);
        const auto local = localName(name);
        const auto value = encodeUtf8(trimWhitespaceAndNewlines(decodeUtf8Lossy(r.text)));
        if (!value.empty()) {
            // In the document-wide map a repeated name keeps its last value. The group for each
            // service is what keeps the control URLs of several services apart.
            r.xml.fields[local] = value;
            if (r.service) (*r.service)[local] = value;
        }
        if (local == "service" && r.service) {
            r.xml.services.push_back(std::move(*r.service));
            r.service.reset();
        }
        --r.depth;
        r.text.clear();
    }
};

}  // namespace

// Resolves first and checks afterwards, on the result: an absolute URL replaces the base entirely,
// so checking the base alone would let another host through.
std::optional<UPnPURL> UPnPURL::validated(std::string_view text, const std::optional<UPnPURL>& base,
                                          const std::string& gateway) {
    if (text.size() > 2048) return std::nullopt;
    // GLib needs a terminating NUL, which a string view does not promise.
    const std::string owned(text);
    Uri uri;
    if (base) {
        Uri parent(g_uri_parse(base->text.c_str(), kFlags, nullptr));
        if (!parent) return std::nullopt;
        uri.reset(g_uri_parse_relative(parent.get(), owned.c_str(), kFlags, nullptr));
    } else {
        uri.reset(g_uri_parse(owned.c_str(), kFlags, nullptr));
    }
    if (!uri) return std::nullopt;
    const char* scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    const int port = g_uri_get_port(uri.get());
    // The host is compared as text, so a host name is refused even if it would resolve to the
    // gateway. GLib gives -1 for a URL without a port; that passes here and becomes 80 below,
    // while an explicit 0 is refused.
    if (!scheme || asciiLower(scheme) != "http" || !host || gateway != host || g_uri_get_userinfo(uri.get()) ||
        g_uri_get_fragment(uri.get()) || port == 0 || port > 65535)
        return std::nullopt;
    UPnPURL url;
    std::unique_ptr<char, decltype(&g_free)> absolute(g_uri_to_string(uri.get()), g_free);
    // Stores the resolved, absolute form, so the result can serve as a base or be validated again
    // without one.
    url.text = absolute.get();
    url.port = port < 0 ? 80 : static_cast<std::uint16_t>(port);
    const std::string path = g_uri_get_path(uri.get());
    url.target = path.empty() ? "/" : path;
    if (const char* query = g_uri_get_query(uri.get())) url.target += std::string("?") + query;
    return url;
}

std::string SSDP::search(const std::string& hostValue) {
    std::string text = "M-SEARCH * HTTP/1.1\r\nHOST: " + hostValue + ":1900\r\nMAN: \"ssdp:discover\"\r\n";
    // MX gives devices a span over which to spread their answers to a multicast search. It goes
    // with the HOST value, so the unicast search that names the group carries it too.
    if (hostValue == multicastGroup) text += "MX: 1\r\n";
    return text + "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
}

std::optional<UPnPURL> SSDP::location(const Bytes& datagram, const std::string& gateway) {
    const auto text = viewOf(datagram);
    if (datagram.empty() || !isValidUtf8(text)) return std::nullopt;
    const auto lines = splitAt(text, "\r\n");
    // A first line that is no HTTP/1 status line, such as that of a NOTIFY, gives an empty
    // optional, which also differs from "200".
    if (statusOf(lines.front()) != "200") return std::nullopt;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos || asciiLower(lines[i].substr(0, colon)) != "location") continue;
        // A location that fails validation does not end the scan; a later LOCATION line in the
        // same datagram may still be used.
        if (auto url = UPnPURL::validated(trimmed(lines[i].substr(colon + 1), " \t\r\n\v\f"), std::nullopt, gateway))
            return url;
    }
    return std::nullopt;
}

// The content headers are written only when an action and a body are both present, so a body has
// to come with its action. "Connection: close" asks the router to end the connection, which marks
// the end of a body sent without a length.
Bytes HTTPExchange::request(const UPnPURL& url, const std::optional<std::string>& soapAction,
                            const std::optional<Bytes>& body, const std::string& gateway) {
    std::string text = std::string(body ? "POST " : "GET ") + url.target + " HTTP/1.1\r\n";
    text += "Host: " + gateway + ":" + std::to_string(url.port) + "\r\nConnection: close\r\n";
    if (soapAction && body) {
        text += "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + *soapAction + "\"\r\n";
        text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    }
    text += "\r\n";
    Bytes out(text.begin(), text.end());
    if (body) out.insert(out.end(), body->begin(), body->end());
    return out;
}

std::expected<std::optional<Bytes>, UPnPError> HTTPExchange::parseResponse(const Bytes& received, bool complete) {
    const auto all = viewOf(received);
    const auto blank = all.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
        // Without the blank line the headers are unfinished; the limit stops a router that keeps
        // sending header bytes without end.
        if (complete || received.size() > largestHeader) return std::unexpected(UPnPError::invalid());
        return kNeedMore;
    }
    const auto header = all.substr(0, blank);
    if (header.size() > largestHeader || !isValidUtf8(header)) return std::unexpected(UPnPError::invalid());
    const auto lines = splitAt(header, "\r\n");
    const auto status = statusOf(lines.front());
    // SOAP faults arrive with status 500 and carry their details in the body, so that status is
    // let through. Redirects are refused and not followed.
    if (status != "200" && status != "500") return std::unexpected(UPnPError::invalid());
    std::map<std::string, std::string> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) return std::unexpected(UPnPError::invalid());
        const auto name = asciiLower(lines[i].substr(0, colon));
        // Two lengths or encodings would leave the end of the body ambiguous. Other repeated
        // headers simply keep the last value.
        if ((name == "content-length" || name == "transfer-encoding") && headers.contains(name))
            return std::unexpected(UPnPError::invalid());
        headers[name] = std::string(trimmed(lines[i].substr(colon + 1), " \t"));
    }
    const auto body = all.substr(blank + 4);
    if (const auto encoding = headers.find("transfer-encoding"); encoding != headers.end()) {
        // A chunked body that also states a length is refused for the same reason: the two could
        // disagree about where it ends.
        if (asciiLower(encoding->second) != "chunked" || headers.contains("content-length"))
            return std::unexpected(UPnPError::invalid());
        return dechunked(body, complete);
    }
    if (const auto length = headers.find("content-length"); length != headers.end()) {
        const auto size = parseDecimal(length->second, true);
        if (!size || *size < 0 || *size > static_cast<long long>(largestBody)) return std::unexpected(UPnPError::invalid());
        // With a length of 9 and 4 bytes received, this asks for more, or fails if the connection
        // has closed. Bytes beyond the stated length are dropped.
        if (body.size() < static_cast<std::size_t>(*size)) return needMoreOrInvalid(complete);
        return Bytes(body.begin(), body.begin() + *size);
    }
    // With neither a length nor chunks, only the close shows that the body is whole.
    if (!complete) return kNeedMore;
    if (body.size() > largestBody) return std::unexpected(UPnPError::invalid());
    return Bytes(body.begin(), body.end());
}

std::optional<UPnPXML> UPnPXML::parse(const Bytes& document) {
    const auto text = viewOf(document);
    // Entities are declared in a document type, so refusing one rules out entity expansion. The
    // search covers the raw text, so the same characters inside a comment are refused as well.
    if (document.size() > HTTPExchange::largestBody || !isValidUtf8(text) ||
        text.find('\0') != std::string_view::npos || text.find("<!DOCTYPE") != std::string_view::npos)
        return std::nullopt;
    Reader reader;
    // The '|' has to match the separator that Reader::localName looks for.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS("UTF-8", '|'),
                                                                         XML_ParserFree);
    if (!parser) return std::nullopt;
    reader.parser = parser.get();
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), Reader::start, Reader::end);
    XML_SetCharacterDataHandler(parser.get(), Reader::characters);
    // XML_TRUE marks this as the final piece, so a document that breaks off with open elements is
    // an error and none of its fields are returned.
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK)
        return std::nullopt;
    return std::move(reader.xml);
}

// Gives the first wanted service, in document order, whose control URL is usable; one with a
// missing or foreign URL is passed over.
std::optional<UPnPService> findService(const Bytes& description, const UPnPURL& location, const std::string& gateway) {
    const auto xml = UPnPXML::parse(description);
    if (!xml) return std::nullopt;
    auto base = std::optional<UPnPURL>(location);
    if (const auto urlBase = xml->fields.find("URLBase"); urlBase != xml->fields.end()) {
        // A URLBase in the description takes the place of the location as base. If it is not valid
        // for this gateway, the whole description is refused instead of falling back on the
        // location.
        base = UPnPURL::validated(urlBase->second, std::nullopt, gateway);
        if (!base) return std::nullopt;
    }
    static const std::set<std::string> wanted = {"urn:schemas-upnp-org:service:WANIPConnection:1",
                                                 "urn:schemas-upnp-org:service:WANIPConnection:2",
                                                 "urn:schemas-upnp-org:service:WANPPPConnection:1"};
    for (const auto& service : xml->services) {
        const auto type = service.find("serviceType");
        const auto control = service.find("controlURL");
        if (type == service.end() || !wanted.contains(type->second) || control == service.end()) continue;
        // The control URL is often only a path, so it is resolved against the base and the result
        // must again point to the gateway.
        if (auto url = UPnPURL::validated(control->second, base, gateway)) return UPnPService{type->second, *url};
    }
    return std::nullopt;
}

}  // namespace vexa::diagnostics
