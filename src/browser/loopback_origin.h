#pragma once
// The origin (host, port, security) of a loopback web server: the key of every forward, binding and
// grant. Only "localhost", "127.0.0.1" and "::1" are ever origins; every other way of writing this
// machine (127.1, 0.0.0.0, localhost., app.localhost, [::ffff:127.0.0.1] ...) is refused outright
// rather than treated as a remote host, so that it can neither pass as another origin nor leak out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::browser {

struct BrowserLoopbackOrigin {
    std::string host;  // lower case, IPv6 without brackets
    std::uint16_t port = 0;
    bool secure = false;

    bool operator==(const BrowserLoopbackOrigin&) const = default;

    // true for the three canonical names, false for a host that is not this machine; URLError
    // unsupportedURL for any other way of writing this machine.
    static bool isLoopbackHost(std::string_view host);
    // No origin when the URL's host is not this machine. URLError badURL without a host,
    // unsupportedURL for a non-canonical loopback host, a scheme other than http(s), or no valid port.
    static std::optional<BrowserLoopbackOrigin> fromURL(std::string_view url);

    // The host as a URL or Host header writes it: [::1] in brackets.
    std::string hostText() const;
    // http://localhost:3000, https://localhost, http://[::1]:8080: the port only when not the default.
    std::string originString() const;
    std::uint16_t defaultPort() const { return secure ? 443 : 80; }
};

// The URL with its scheme's default port made explicit, when it is an http or https loopback address
// without a port; any other URL comes back unchanged.
std::string withDefaultPort(std::string_view url);

}  // namespace vexa::browser

template <>
struct std::hash<vexa::browser::BrowserLoopbackOrigin> {
    std::size_t operator()(const vexa::browser::BrowserLoopbackOrigin& o) const noexcept {
        return std::hash<std::string>()(o.host) * 31 + o.port * 2 + (o.secure ? 1 : 0);
    }
};
