/*
 * Turns text into a frame, giving nothing unless it parses and decodes as a wire case.
 */
#include "browser/browser_tunnel_frame.h"

namespace vexa::browser {

std::optional<BrowserTunnelFrame> BrowserTunnelFrame::decode(std::string_view text) {
    auto json = wire::parse(text);
    if (!json || !wire::decodeCase(*json)) return std::nullopt;
    return BrowserTunnelFrame{std::move(*json)};
}

}  // namespace vexa::browser
