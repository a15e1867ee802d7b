#pragma once
// What a session model needs of its peer connection. The production one is the transport bridge to
// the WebRTC page (`TransportBridge`); a guest terminal shares the guest connection's. The observer
// hears the connection on the main thread; whoever sets one replaces the previous observer. The
// features' channels have observers of their own (`channels()`).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/wire.h"
#include "protocol/peer_frames.h"
#include "session/session_types.h"
#include "transport/transport.h"

namespace vexa::session {

using TerminalFrame = transport::TerminalFrame;
using TransportEvent = transport::TransportEvent;

class SessionTransport {
public:
    virtual ~SessionTransport() = default;

    // The connection's own events. Held weakly.
    virtual void setObserver(std::weak_ptr<transport::TransportObserver> observer) = 0;
    // Where features register the observers of their channels; a transport without those channels keeps
    // a registry that hears nothing.
    virtual transport::ChannelRegistry& channels() { return channels_; }
    // The peer connection itself, for its statistics and details; none for a stand-in.
    virtual std::shared_ptr<transport::Transport> connection() const { return nullptr; }

    // Read when a connected transport reports a failure.
    virtual bool connectionWasInterrupted() const = 0;
    // The page's offer (no offer given) or its answer to `offer`. With direct-route addresses the
    // description is made for that route and STUN is not used.
    virtual Task<std::string> createSessionDescription(std::optional<std::string> offer,
                                                       std::optional<std::string> stunURL,
                                                       std::optional<HotspotICEAddresses> addresses) = 0;
    virtual Task<void> acceptAnswer(std::string answer) = 0;
    // Ends the peer connection; no event of it is handled afterwards.
    virtual Task<void> close() = 0;
    // Offers the file and browser channels to the peer.
    virtual Task<void> enableFiles() = 0;
    virtual Task<void> enableBrowser() = 0;
    // The viewer opens the registered screen of a paired peer.
    virtual Task<void> openRegisteredScreen(transport::RegisteredScreenRequest request) = 0;
    // The screen session the connection serves now (none: none); a change resets the screen channels.
    virtual void setRegisteredScreenID(std::optional<Uuid> id) { (void)id; }
    // The host offers its screen under `grant` (none: nothing); may fail. A transport without a
    // registered screen takes every call as done.
    virtual Task<void> setRegisteredScreenGrant(std::optional<Uuid> grant) {
        (void)grant;
        co_return;
    }
    // The host accepts the viewer's request for the screen `id` under `grant`; may fail.
    virtual Task<void> acceptRegisteredScreen(Uuid id, Uuid grant) {
        (void)id;
        (void)grant;
        co_return;
    }
    // Either side ends the screen session `id`.
    virtual Task<void> closeRegisteredScreen(Uuid id) {
        (void)id;
        co_return;
    }
    // One frame on the terminal channel; false when the page dropped it.
    virtual Task<bool> sendTerminal(TerminalFrame frame) = 0;
    // Closes the terminal channel (the page may open it again when recovery is allowed).
    virtual Task<void> closeTerminalChannel(bool allowRecovery) {
        (void)allowRecovery;
        co_return;
    }
    // Opens the terminal channel again; false when it could not.
    virtual Task<bool> reopenTerminalChannel() { co_return false; }
    // "<event> connection=<statistics session id>" with the detail.
    virtual void log(const std::string& event, std::optional<std::string> detail = std::nullopt) = 0;
    virtual void startSharingDisplayName() = 0;

    // --- file channel ---
    // 1 to 256 frames, in order. A transport without a file channel refuses them as invalid.
    virtual Task<void> sendFileFrame(std::vector<protocol::FileFrameEnvelope> frames);

    // One frame on the browser channel. A connection without one fails every send.
    virtual Task<void> sendBrowserFrame(protocol::BrowserFrameEnvelope frame);

private:
    transport::ChannelRegistry channels_;
};

}  // namespace vexa::session
