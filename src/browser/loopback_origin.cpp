/*
 * Decides whether a URL or host names this machine and turns an accepted URL into an origin.
 * fromURL parses with GLib, lower-cases the host, has isLoopbackHost sort it into canonical,
 * remote or refused, and looks at scheme and port only after that. A remote host yields an empty
 * optional, while refusals travel as URLError. withDefaultPort goes through the same path to check
 * the address it has completed, and falls back to its input on a refusal. No state is kept between
 * calls.
 */
#include "browser/loopback_origin.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "browser/url_error.h"

namespace vexa::browser {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

[[noreturn]] void unsupported() { throw URLError(URLErrorCode::unsupportedURL); }

bool isThisMachineV4(std::uint32_t hostOrder) { return (hostOrder >> 24) == 127 || hostOrder == 0; }

struct UriDeleter {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

// Null when GLib cannot parse the text, so callers test the result before using it. The copy
// supplies the terminating NUL that a string_view does not promise.
UriPtr parse(std::string_view url) {
    std::string text(url);
    return UriPtr(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
}

}  // namespace

bool BrowserLoopbackOrigin::isLoopbackHost(std::string_view host) {
    std::string_view trimmed = host;
    while (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == ']')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == '[' || trimmed.back() == ']')) trimmed.remove_suffix(1);
    const std::string h = lower(trimmed);
    if (h == "localhost" || h == "127.0.0.1" || h == "::1") return true;

    std::string_view h2 = h;
    while (!h2.empty() && h2.front() == '.') h2.remove_prefix(1);
    while (!h2.empty() && h2.back() == '.') h2.remove_suffix(1);
    if (h2 == "localhost" || h2.ends_with(".localhost")) unsupported();

    const std::string text(h2);
    in_addr v4{};
    if (inet_aton(text.c_str(), &v4) != 0 && isThisMachineV4(ntohl(v4.s_addr))) unsupported();

    // inet_pton takes no zone suffix, so "::1%lo" is judged as "::1". Without a '%', find gives
    // npos and substr keeps the whole text.
    const std::string unzoned = text.substr(0, text.find('%'));
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, unzoned.c_str(), v6.data()) != 1) return false;
    const bool first15Zero = std::all_of(v6.begin(), v6.begin() + 15, [](auto b) { return b == 0; });
    // Catches :: and the long spellings of ::1, such as 0:0:0:0:0:0:0:1.
    if (first15Zero && v6[15] <= 1) unsupported();
    const bool compatible = std::all_of(v6.begin(), v6.begin() + 12, [](auto b) { return b == 0; });
    const bool mapped =
        std::all_of(v6.begin(), v6.begin() + 10, [](auto b) { return b == 0; }) && v6[10] == 0xFF && v6[11] == 0xFF;
    if (compatible || mapped) {
        const std::uint32_t embedded = std::uint32_t(v6[12]) << 24 | std::uint32_t(v6[13]) << 16 |
                                       std::uint32_t(v6[14]) << 8 | std::uint32_t(v6[15]);
        if (isThisMachineV4(embedded)) unsupported();
    }
    return false;
}

// The URL with a port that does not fit 16 bits written as 1, so that its host can still be judged.
std::optional<std::string> withPortInRange(std::string_view url) {
    const auto start = url.find("://");
    if (start == std::string_view::npos) return std::nullopt;
    const auto end = url.find_first_of("/?#", start + 3);
    const auto authority =
        url.substr(start + 3, end == std::string_view::npos ? std::string_view::npos : end - start - 3);
    const auto colon = authority.rfind(':');
    const auto bracket = authority.rfind(']');
    // A last colon before ']' belongs to an IPv6 address, as in "[::1]", and is not a port
    // separator.
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return std::nullopt;
    const auto port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto portStart = start + 3 + colon + 1;
    return std::string(url.substr(0, portStart)) + "1" + std::string(url.substr(portStart + port.size()));
}

std::optional<BrowserLoopbackOrigin> BrowserLoopbackOrigin::fromURL(std::string_view url) {
    auto uri = parse(url);
    if (!uri) {
        // A port out of range is refused like a missing one, once the host is known to be this machine.
        auto inRange = withPortInRange(url);
        if (!inRange || !parse(*inRange)) throw URLError(URLErrorCode::badURL);
        // The recursion goes one level deep, because inRange has just been parsed successfully. A
        // remote host comes back empty and stays "not this machine" despite its bad port.
        if (fromURL(*inRange)) unsupported();
        return std::nullopt;
    }
    const char* rawHost = g_uri_get_host(uri.get());
    if (!rawHost || !*rawHost) throw URLError(URLErrorCode::badURL);
    std::string host = lower(rawHost);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!isLoopbackHost(host)) return std::nullopt;
    const std::string scheme = lower(g_uri_get_scheme(uri.get()) ? g_uri_get_scheme(uri.get()) : "");
    const int port = g_uri_get_port(uri.get());
    // GLib reports a URL without a port as -1, so a missing port and port 0 are both refused here.
    if ((scheme != "http" && scheme != "https") || port < 1 || port > 65535) unsupported();
    return BrowserLoopbackOrigin{host, static_cast<std::uint16_t>(port), scheme == "https"};
}

std::string BrowserLoopbackOrigin::hostText() const { return host == "::1" ? "[::1]" : host; }

std::string BrowserLoopbackOrigin::originString() const {
    std::string text = std::string(secure ? "https" : "http") + "://" + hostText();
    if (port != defaultPort()) text += ":" + std::to_string(port);
    return text;
}

std::string withDefaultPort(std::string_view url) {
    auto uri = parse(url);
    // Any written port, even 0, leaves the URL as it was; -1 means that none was given.
    if (!uri || g_uri_get_port(uri.get()) != -1) return std::string(url);
    const std::string scheme = lower(g_uri_get_scheme(uri.get()) ? g_uri_get_scheme(uri.get()) : "");
    if (scheme != "http" && scheme != "https") return std::string(url);
    UriPtr completed(g_uri_build(g_uri_get_flags(uri.get()), g_uri_get_scheme(uri.get()), g_uri_get_userinfo(uri.get()),
                                 g_uri_get_host(uri.get()), scheme == "https" ? 443 : 80, g_uri_get_path(uri.get()),
                                 g_uri_get_query(uri.get()), g_uri_get_fragment(uri.get())));
    if (!completed) return std::string(url);
    char* text = g_uri_to_string(completed.get());
    std::string result = text ? text : "";
    g_free(text);
    try {
        if (result.empty() || !BrowserLoopbackOrigin::fromURL(result)) return std::string(url);
    } catch (const URLError&) {
        return std::string(url);
    }
    return result;
}

}  // namespace vexa::browser
