/*
 * Builds the bridge over a newly created transport and turns the session's hotspot addresses into
 * the transport's own type before asking it for a session description. It also defines the base
 * behaviour for transports without a browser channel, where sending a frame fails with ENOTCONN.
 */
#include "session/transport_bridge.h"

#include <cerrno>

#include "base/error.h"

namespace vexa::session {

std::shared_ptr<TransportBridge> TransportBridge::create(std::shared_ptr<transport::PeerLink> link,
                                                         std::shared_ptr<Clock> clock,
                                                         std::shared_ptr<UserDefaults> defaults) {
    return std::make_shared<TransportBridge>(
        transport::Transport::create(std::move(link), std::move(clock), std::move(defaults)));
}

Task<std::string> TransportBridge::createSessionDescription(std::optional<std::string> offer,
                                                            std::optional<std::string> stunURL,
                                                            std::optional<HotspotICEAddresses> addresses) {
    std::optional<transport::Transport::HotspotAddresses> hotspot;
    // Without addresses hotspot stays empty, so the transport gets nullopt rather than a pair of
    // blank values.
    if (addresses) hotspot.emplace(addresses->local, addresses->peer);
    return transport_->createSessionDescription(std::move(offer), std::move(stunURL), std::move(hotspot));
}

}  // namespace vexa::session

namespace vexa::session {

Task<void> SessionTransport::sendBrowserFrame(protocol::BrowserFrameEnvelope frame) {
    (void)frame;
    throw SystemError(ENOTCONN, "no browser channel");
    // Never reached, yet it makes the function a coroutine, so the error surfaces through the
    // returned task and not at the call.
    co_return;
}

}  // namespace vexa::session
