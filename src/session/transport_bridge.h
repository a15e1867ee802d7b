/*
 * Adapts one transport::Transport to the SessionTransport interface, so session code can drive a
 * peer connection without knowing how its work is divided. Calls pass straight through with their
 * by-value arguments moved on: connection, terminal and logging calls go to the transport itself,
 * while file, browser and screen tasks go to its files(), browser() and video() parts. The bridge
 * holds no state beyond the shared pointer to that transport and checks no phase of its own, so
 * the order of calls is up to the caller.
 */
#pragma once
// The session transport of the application: the bridge to the peer connection's transport.
#include <memory>

#include "base/clock.h"
#include "session/session_transport.h"
#include "transport/transport.h"

namespace vexa::session {

class TransportBridge final : public SessionTransport {
public:
    // Over the engine VEXA_WEBRTC_ENGINE names when no link is given.
    static std::shared_ptr<TransportBridge> create(std::shared_ptr<transport::PeerLink> link = nullptr,
                                                   std::shared_ptr<Clock> clock = Clock::system(),
                                                   std::shared_ptr<UserDefaults> defaults = nullptr);
    // The pointer must not be null, since the methods dereference it without a check.
    explicit TransportBridge(std::shared_ptr<transport::Transport> transport) : transport_(std::move(transport)) {}

    const std::shared_ptr<transport::Transport>& transport() const { return transport_; }

    // The weak pointer is handed on as it is, so the bridge does not keep the observer alive.
    void setObserver(std::weak_ptr<transport::TransportObserver> observer) override {
        transport_->setObserver(std::move(observer));
    }
    transport::ChannelRegistry& channels() override { return transport_->channels(); }
    // Gives shared ownership of the object that transport() exposes by reference; a caller that
    // keeps it can extend the transport's life beyond the bridge's.
    std::shared_ptr<transport::Transport> connection() const override { return transport_; }
    bool connectionWasInterrupted() const override { return transport_->connectionWasInterrupted(); }
    Task<std::string> createSessionDescription(std::optional<std::string> offer, std::optional<std::string> stunURL,
                                               std::optional<HotspotICEAddresses> addresses) override;
    Task<void> acceptAnswer(std::string answer) override { return transport_->acceptAnswer(std::move(answer)); }
    Task<void> close() override { return transport_->close(); }
    Task<void> enableFiles() override { return transport_->files().enable(); }
    Task<void> enableBrowser() override { return transport_->browser().enable(); }
    Task<void> openRegisteredScreen(transport::RegisteredScreenRequest request) override {
        return transport_->video().openRegisteredScreen(std::move(request));
    }
    // Unlike the other registered-screen calls this one is synchronous and goes to the transport,
    // not to video().
    void setRegisteredScreenID(std::optional<Uuid> id) override { transport_->setRegisteredScreenID(std::move(id)); }
    Task<void> setRegisteredScreenGrant(std::optional<Uuid> grant) override {
        return transport_->video().setRegisteredScreenGrant(std::move(grant));
    }
    Task<void> acceptRegisteredScreen(Uuid id, Uuid grant) override {
        return transport_->video().acceptRegisteredScreen(std::move(id), std::move(grant));
    }
    Task<void> closeRegisteredScreen(Uuid id) override { return transport_->video().closeRegisteredScreen(std::move(id)); }
    Task<bool> sendTerminal(TerminalFrame frame) override { return transport_->sendTerminal(std::move(frame)); }
    Task<void> closeTerminalChannel(bool allowRecovery) override {
        return transport_->closeTerminalChannel(allowRecovery);
    }
    Task<bool> reopenTerminalChannel() override { return transport_->reopenTerminalChannel(); }
    void log(const std::string& event, std::optional<std::string> detail) override {
        transport_->log(event, std::move(detail));
    }
    void startSharingDisplayName() override { transport_->startSharingDisplayName(); }
    Task<void> sendFileFrame(std::vector<protocol::FileFrameEnvelope> frames) override {
        return transport_->files().sendFileFrame(std::move(frames));
    }
    // Replaces the base version, whose task fails with ENOTCONN, by a send through the browser
    // part.
    Task<void> sendBrowserFrame(protocol::BrowserFrameEnvelope frame) override {
        return transport_->browser().sendBrowserFrame(std::move(frame));
    }

private:
    std::shared_ptr<transport::Transport> transport_;
};

}  // namespace vexa::session
