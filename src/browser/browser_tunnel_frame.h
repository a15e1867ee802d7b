#pragma once
// The browser tunnel's message as the transport carries it: one wire case (a JSON object with one key).
// The cases themselves and their checks come with the browser tunnel.

#include <optional>
#include <string>
#include <string_view>

#include "base/wire.h"

namespace vexa::browser {

struct BrowserTunnelFrame {
    wire::Json message;

    std::string encoded() const { return wire::dump(message); }
    static std::optional<BrowserTunnelFrame> decode(std::string_view text);
    bool operator==(const BrowserTunnelFrame&) const = default;
};

}  // namespace vexa::browser
