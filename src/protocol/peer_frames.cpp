#include "protocol/peer_frames.h"

namespace vexa::protocol {

namespace {
std::optional<wire::Json> oneCase(std::string_view text) {
    auto json = wire::parse(text);
    if (!json || !wire::decodeCase(*json)) return std::nullopt;
    return json;
}
}  // namespace

std::optional<FileTransferFrame> FileTransferFrame::decode(std::string_view text) {
    if (auto json = oneCase(text)) return FileTransferFrame{std::move(*json)};
    return std::nullopt;
}

std::optional<BrowserTunnelFrame> BrowserTunnelFrame::decode(std::string_view text) {
    if (auto json = oneCase(text)) return BrowserTunnelFrame{std::move(*json)};
    return std::nullopt;
}

}  // namespace vexa::protocol
