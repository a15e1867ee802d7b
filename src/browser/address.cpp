/*
 * Sorts typed text into a page address, a web search or nothing, and turns a page address into the
 * label shown for it. Both directions parse with GLib first and then apply their own rules to the
 * parts. For typed text the order of checks decides the outcome: explicit schemes are settled
 * before the text is tried as a host, and what fails as a host mostly becomes a search.
 * Lower-cased copies serve comparison and the label, while the address returned keeps the typed
 * spelling.
 */
#include "browser/address.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "base/unicode.h"
#include "protocol/text_rules.h"

namespace vexa::browser::BrowserAddress {
namespace {

struct UriDeleter {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

// The host is kept as written: a non-ASCII name is not turned into its ASCII form, so that the label
// rules still see its letters.
UriPtr parse(std::string_view text) {
    // GLib needs a terminated string, which a view does not promise. A failed parse gives an empty
    // pointer, and callers test for that.
    const std::string copy(text);
    return UriPtr(g_uri_parse(copy.c_str(), GUriFlags(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_NON_DNS), nullptr));
}

// The parser decodes percent escapes in the host, so they are looked for in the text itself.
bool hostIsPercentEncoded(std::string_view address) {
    const auto start = address.find("://");
    if (start == std::string_view::npos) return false;
    auto authority = address.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Drops a user part, so that a percent sign in a user name or password is not taken for one in
    // the host.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority.find('%') != std::string_view::npos;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because tolower is undefined for negative values, which bytes
    // of non-ASCII text can be.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// White space in the Unicode sense: a pasted no-break space counts.
bool hasWhitespace(std::string_view text) {
    // Works on decoded characters, since a no-break space is two bytes in UTF-8 (C2 A0) and no
    // single byte would reveal it.
    const auto scalars = decodeUtf8Lossy(text);
    return std::any_of(scalars.begin(), scalars.end(), isWhitespaceOrNewline);
}

// Takes the bare form only: "::1" passes, "[::1]" does not.
bool isIPv6(std::string_view text) {
    const std::string copy(text);
    unsigned char bytes[16];
    return inet_pton(AF_INET6, copy.c_str(), bytes) == 1;
}

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// "^[A-Za-z][A-Za-z0-9+.-]*://"
bool startsWithSchemeAndSlashes(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
    std::size_t i = 1;
    while (i < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '.' || text[i] == '-'))
        ++i;
    return text.substr(i).starts_with("://");
}

std::string search(std::string_view text) {
    // Everything but the unreserved characters is escaped, so a plus sign arrives as %2B and an
    // ampersand cannot start another query item.
    char* escaped = g_uri_escape_string(std::string(text).c_str(), nullptr, FALSE);
    std::string result = "https://" + std::string(searchHost) + "/search?q=" + escaped;
    // GLib allocated the escaped text; it can be freed now that `result` holds a copy.
    g_free(escaped);
    return result;
}

bool isLabelCharacter(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }

}  // namespace

bool isWebURL(std::string_view address) {
    auto uri = parse(address);
    if (!uri) return false;
    const std::string scheme = lower(g_uri_get_scheme(uri.get()));
    const char* host = g_uri_get_host(uri.get());
    return (scheme == "http" || scheme == "https") && host && *host && !g_uri_get_user(uri.get()) &&
           !g_uri_get_password(uri.get());
}

bool isAcceptableHost(std::string_view host, int port) {
    if (host == "localhost" || isIPv6(host)) return true;
    // One closing dot is the root of a full domain name: "a.b." is judged as "a.b". With "a.b.." a
    // dot remains, which leaves an empty last label and fails below.
    if (host.ends_with('.')) host.remove_suffix(1);
    std::vector<std::string_view> labels;
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A single word is taken for a host only with a port: "devbox" is refused, "devbox:8080" goes
    // on to the label check.
    if (labels.size() == 1 && port < 0) return false;
    return std::all_of(labels.begin(), labels.end(), [](std::string_view label) {
        return !label.empty() && label.front() != '-' && label.back() != '-' &&
               std::all_of(label.begin(), label.end(), [](char c) {
                   // The ASCII test comes first because isalnum depends on the locale and may
                   // accept bytes from 0x80 up.
                   return static_cast<unsigned char>(c) < 0x80 && isLabelCharacter(static_cast<unsigned char>(c));
               });
    });
}

std::optional<std::string> url(std::string_view typed) {
    const std::string kept = protocol::trimWhitespaceAndNewlines(typed);
    const std::string_view text = kept;
    if (text.empty()) return std::nullopt;
    const auto colon = text.find(':');
    // Without a colon `candidate` is the whole text, so the scheme checks need this flag: a typed
    // "about" is a word to search, "about:blank" a blocked scheme.
    const bool hasColon = colon != std::string_view::npos;
    const std::string candidate = lower(text.substr(0, colon));

    // An explicit http(s) is final: "http:example" has no host and gives nothing instead of
    // falling through to a search.
    if (hasColon && (candidate == "http" || candidate == "https")) {
        if (isWebURL(text)) return std::string(text);
        return std::nullopt;
    }
    if (startsWithSchemeAndSlashes(text)) return std::nullopt;
    if (hasColon && oneOf(blockedSchemes, candidate)) return std::nullopt;

    // A bare IPv6 address needs brackets, or its colons would be read as the start of a port.
    const std::string hostText = isIPv6(text) ? "[" + std::string(text) + "]" : std::string(text);
    auto uri = parse("https://" + hostText);
    if (!uri) return search(text);
    if (g_uri_get_password(uri.get())) return std::nullopt;
    // Ends at the first slash, question mark or hash, so blanks in a path or query do not count
    // here.
    const std::string_view authority = std::string_view(hostText).substr(0, hostText.find_first_of("/?#"));
    if (hasWhitespace(authority)) return search(text);
    const char* host = g_uri_get_host(uri.get());
    if (g_uri_get_user(uri.get()) || !host || !*host) return search(text);

    const std::string lowered = lower(host);
    if (!isAcceptableHost(lowered, g_uri_get_port(uri.get()))) return search(text);
    return std::string(oneOf(loopbackHosts, lowered) ? "http" : "https") + "://" + hostText;
}

bool hasNonDisplayHostCharacter(std::string_view host) {
    // Capitals, brackets and percent signs count as non-display too, so a caller lowers the host
    // and strips its brackets first.
    return std::any_of(host.begin(), host.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return !((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' || u == ':' || u == '_');
    });
}

std::optional<Display> display(std::string_view address, bool confirmed) {
    auto uri = parse(address);
    if (!uri || hostIsPercentEncoded(address)) return std::nullopt;
    const std::string scheme = lower(g_uri_get_scheme(uri.get()));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const char* rawHost = g_uri_get_host(uri.get());
    if (!rawHost) return std::nullopt;
    std::string host = lower(rawHost);
    // Brackets come off so that the character check and the loopback comparison see the bare
    // address; they are put back below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || hasNonDisplayHostCharacter(host)) return std::nullopt;

    const bool local = oneOf(loopbackHosts, host);
    // Restores the brackets before a port is added, so that "[::1]:3000" shows where the address
    // ends.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const int port = g_uri_get_port(uri.get());
    const int defaultPort = scheme == "https" ? 443 : 80;
    if (port >= 0 && (local || port != defaultPort)) host += ":" + std::to_string(port);

    using C = Display::Connection;
    // The order matters: loopback wins over the scheme, and plain http is not secure even when
    // `confirmed` is set. The flag decides only for https to other hosts.
    const C connection = local ? C::local : scheme == "http" ? C::notSecure : confirmed ? C::secure : C::unconfirmed;
    return Display{host, connection};
}

}  // namespace vexa::browser::BrowserAddress
