#pragma once
// The address rules of the remote browser: what typed text opens (a web address, a host with an optional
// port, or a web search), which addresses are web addresses at all, and how the address label describes
// a page. Pure functions of their arguments.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::browser::BrowserAddress {

struct Display {
    enum class Connection { secure, unconfirmed, notSecure, local };

    std::string host;
    Connection connection = Connection::secure;

    bool operator==(const Display&) const = default;
};

inline constexpr std::array<std::string_view, 3> loopbackHosts{"localhost", "127.0.0.1", "::1"};
inline constexpr std::array<std::string_view, 7> blockedSchemes{"about",      "blob",   "data", "file",
                                                                "javascript", "mailto", "tel"};
inline constexpr std::string_view searchHost = "duckduckgo.com";

// The page address for text typed into the address field; none for text that names no page (empty,
// another scheme, a user with a password, a malformed http(s) address).
std::optional<std::string> url(std::string_view typed);
// http or https in any letter case, a non-empty host, no user and no password.
bool isWebURL(std::string_view address);
// `host` already lower case; port -1 when none was typed.
bool isAcceptableHost(std::string_view host, int port);
std::optional<Display> display(std::string_view address, bool confirmed);
bool hasNonDisplayHostCharacter(std::string_view host);

}  // namespace vexa::browser::BrowserAddress
