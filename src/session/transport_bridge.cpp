#include "session/transport_bridge.h"

namespace vexa::session {

std::shared_ptr<TransportBridge> TransportBridge::create(std::shared_ptr<webrtc::TransportPage> page,
                                                         std::shared_ptr<Clock> clock) {
    auto bridge = std::make_shared<TransportBridge>(transport::Transport::create(std::move(page), std::move(clock)));
    bridge->forwardCallbacks();
    return bridge;
}

// The transport calls the handlers the model installed on this bridge; it holds the bridge weakly.
void TransportBridge::forwardCallbacks() {
    std::weak_ptr<TransportBridge> weak = shared_from_this();
    auto& t = *transport_;
    t.onEvent = [weak](const TransportEvent& event) {
        if (auto self = weak.lock(); self && self->onEvent) self->onEvent(event);
    };
    t.onPeerDisplayName = [weak](const std::string& name) {
        if (auto self = weak.lock(); self && self->onPeerDisplayName) self->onPeerDisplayName(name);
    };
    t.onFileTransferReady = [weak] {
        if (auto self = weak.lock(); self && self->onFileTransferReady) self->onFileTransferReady();
    };
    t.onFileTransferClosed = [weak] {
        if (auto self = weak.lock(); self && self->onFileTransferClosed) self->onFileTransferClosed();
    };
    t.onFileTransferFrame = [weak](const protocol::FileTransferFrame& frame) {
        if (auto self = weak.lock(); self && self->onFileTransferFrame) self->onFileTransferFrame(frame);
    };
    t.onBrowserReady = [weak] {
        if (auto self = weak.lock(); self && self->onBrowserReady) self->onBrowserReady();
    };
    t.onBrowserClosed = [weak] {
        if (auto self = weak.lock(); self && self->onBrowserClosed) self->onBrowserClosed();
    };
    t.onBrowserFrame = [weak](const protocol::BrowserTunnelFrame& frame) {
        if (auto self = weak.lock(); self && self->onBrowserFrame) self->onBrowserFrame(frame);
    };
}

Task<std::string> TransportBridge::createSessionDescription(std::optional<std::string> offer,
                                                            std::optional<std::string> stunURL,
                                                            std::optional<HotspotICEAddresses> addresses) {
    std::optional<transport::Transport::HotspotAddresses> hotspot;
    if (addresses) hotspot.emplace(addresses->local, addresses->peer);
    return transport_->createSessionDescription(std::move(offer), std::move(stunURL), std::move(hotspot));
}

Task<std::string> TransportBridge::callModule(std::string method, Options options) {
    transport::Transport::Options page(options.begin(), options.end());
    return transport_->callModule(std::move(method), std::move(page));
}

}  // namespace vexa::session
