#pragma once
// The browser channel of one peer connection. On the host (the side that accepted an authenticated
// paired device) it tells the viewer whether it may browse and which authorities the host offers, and
// admits and dials the viewer's stream requests; on the viewer (the side that connected out) it keeps
// the host's permission and opens streams for the loopback gateway.
//
// A grant is minted on the host while the peer may browse and kept until permission is withdrawn or
// the channel resets, so streams opened under an older grant are never admitted again. While no
// channel is active every frame is dropped. Nothing is persisted; no log events are written.
//
// Main thread only. The tunnel holds its connection's facts through `BrowserTunnelConnection`, which
// answers as gone once the connection model is; tasks hold the tunnel weakly and re-check the channel
// and grant when they run.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/frame_reader.h"
#include "base/notification_center.h"
#include "base/serial_queue.h"
#include "base/signal.h"
#include "base/task.h"
#include "browser/authorities.h"
#include "browser/bookmarks.h"
#include "browser/stream_table.h"
#include "browser/tab_store.h"
#include "browser/tunnel_frame.h"
#include "session/feature_host.h"

namespace vexa::browser {

// Posted on the centre of the store the permissions belong to when a device's browser level or the
// distributed roots change: user info a std::string with the device id, or empty for a change that
// concerns every peer.
inline constexpr const char* browserPermissionChanged = "VEXABrowserPermissionChanged";

// What the tunnel reads of the connection it belongs to, at the moment it asks.
class BrowserTunnelConnection {
public:
    virtual ~BrowserTunnelConnection() = default;
    // False once the connection model is gone; every other answer is then empty or false.
    virtual bool exists() const = 0;
    virtual bool isConnected() const = 0;
    virtual bool isGuestTerminal() const = 0;
    // This side connected out to the peer.
    virtual bool isConnectingToPeer() const = 0;
    // The registration the pairing identity holds for the peer of the connection's signalling keys.
    virtual std::optional<Uuid> peerRegistration() const = 0;
    // The fingerprint of the authenticated incoming peer.
    virtual std::optional<std::string> authenticatedPeer() const = 0;
    virtual bool browserLevel(const std::string& device) const = 0;
    // The DER of each distributed root, in list order, read afresh.
    virtual std::vector<Bytes> distributedRoots() const = 0;
    virtual std::optional<std::string> peerName() const = 0;
    // The pairing identity's settings, where the peer's browser state lives; none without an identity.
    virtual std::shared_ptr<UserDefaults> defaults() const { return nullptr; }
    // The connected paired peer's bookmarks; none when the peer is unknown.
    virtual std::shared_ptr<BrowserBookmarks> bookmarks() const { return nullptr; }
    virtual Task<void> sendFrame(BrowserTunnelFrame frame) = 0;
};

class BrowserTunnelSession : public session::ConnectionFeature,
                             public transport::BrowserChannelObserver,
                             public std::enable_shared_from_this<BrowserTunnelSession> {
public:
    using Dial = BrowserStreamTable::Dial;

    static std::shared_ptr<BrowserTunnelSession> create(std::shared_ptr<BrowserTunnelConnection> connection, Dial dial,
                                                        std::shared_ptr<Clock> clock);
    BrowserTunnelSession(std::shared_ptr<BrowserTunnelConnection> connection, Dial dial);
    ~BrowserTunnelSession() override;
    BrowserTunnelSession(const BrowserTunnelSession&) = delete;
    BrowserTunnelSession& operator=(const BrowserTunnelSession&) = delete;

    // Viewer side: the authorities offered with the current grant, and whether the host grants browsing.
    Published<std::vector<BrowserAuthority>> offeredAuthorities;
    Published<bool> allowed{false};

    // The channel opened ("browserReady"); a repeated ready event on a live channel changes nothing.
    void start();
    void handle(const BrowserTunnelFrame& frame);
    // The channel or the connection ended: everything goes, streams close without a reset.
    void reset() override;
    // Host side: tells the viewer the current permission, when it changed.
    void announcePermission();

    // The viewer may open the peer's loopback web servers.
    Published<bool> toolAvailable{false};

    static const session::FeatureKey featureKey;
    const session::FeatureKey* key() const override { return &featureKey; }
    void attach(session::SessionCore& core) override { core.observeChannels(shared_from_this()); }
    std::vector<std::string> channelLabels() const override { return {"browser"}; }
    void browserChannelReady() override { start(); }
    void browserChannelClosed() override { reset(); }
    // Read on the tunnel's frame queue, handled here in the order the texts came.
    void browserFrameTextReceived(std::string_view text) override { reader_.take(std::string(text)); }
    void permissionsChanged() override { announcePermission(); }
    Published<bool>* viewerTool() override { return &toolAvailable; }

    bool isViewer() const;
    std::optional<std::string> peerName() const;
    // The peer's bookmark list, or one that stores nothing.
    std::shared_ptr<BrowserBookmarks> bookmarks() const;
    // The pinned tabs of the viewer registration, while this side is its viewer and the connection's
    // peer is still that registration.
    std::optional<BrowserTabStore> tabStore() const;

    // Viewer: a stream to host:port on the host, once the host reported it open. cannotConnectToHost
    // (not the viewer, no channel or grant, 24 streams), badURL, unsupportedURL (secure without the
    // host's support) before anything is sent; networkConnectionLost when the host resets it or
    // answers nothing for 20 seconds.
    static Task<std::shared_ptr<BrowserTunnelStream>> open(std::weak_ptr<BrowserTunnelSession> weak, std::string host,
                                                           std::uint16_t port, bool secure);

    const std::optional<Uuid>& channelID() const { return table_->channelID(); }
    const std::optional<Uuid>& viewerRegistration() const { return viewerRegistration_; }
    const std::optional<Uuid>& grant() const { return grant_; }
    bool supportsSecureLoopback() const { return supportsSecureLoopback_; }
    const std::vector<Bytes>& lastOfferedRoots() const { return lastOfferedRoots_; }
    std::size_t streamCount() const { return table_->count(); }
    std::shared_ptr<BrowserTunnelStream> stream(const Uuid& id) const { return table_->stream(id); }

private:
    static Task<void> sendAnnouncement(std::weak_ptr<BrowserTunnelSession> weak, Uuid channel,
                                       std::optional<Uuid> grant, std::vector<Bytes> roots);
    static Task<void> sendOrFail(std::weak_ptr<BrowserTunnelSession> weak, BrowserTunnelFrame frame);
    void permissionDidChange(const std::string& peer, const Notification& notification);
    void admit(const Uuid& id, const Uuid& grant, const std::string& host, std::uint16_t port, bool secure);
    void receivePermission(const BrowserTunnelFrame::Permission& permission);

    std::shared_ptr<BrowserTunnelConnection> connection_;
    Dial dial_;
    std::shared_ptr<BrowserStreamTable> table_;
    std::optional<Uuid> viewerRegistration_;
    std::optional<Uuid> grant_;
    bool supportsSecureLoopback_ = false;
    std::vector<Bytes> lastOfferedRoots_;
    Subscription permissionObserver_;
    FrameReader<BrowserTunnelFrame> reader_;
};

// The tunnel's own queue, where every browser frame is read off the main thread (one for every
// connection).
SerialQueue& tunnelFrameQueue();

// The tunnel of a session: a feature for the session's configured features. The connection reads the
// session (held weakly), its identity's people records for the browser level and the distributed roots
// in its preferences. `dial` none: `defaultDial`.
session::FeatureFactory browserTunnelChannel(BrowserTunnelSession::Dial dial = {});

}  // namespace vexa::browser

namespace vexa::browser {
// The session's tunnel when its browser channel is one (made by `browserTunnelChannel`), else none.
std::shared_ptr<BrowserTunnelSession> tunnelOf(session::FeatureHost& session);
}  // namespace vexa::browser
