#pragma once
// The sessions with paired computers that the agent's device tools act on, as faces of the session: its
// status, the peer's shells and screen and its file channel. Every face shares the session's ownership, so
// one held weakly expires with the session, and two faces of one session compare equal.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "protocol/terminal_frame.h"

namespace vexa::session {
class DeviceTrust;
class FeatureHost;
class LinkStatus;
class OwnDevice;
class SharedTerminals;
}  // namespace vexa::session
namespace vexa::files {
class FileConnection;
}

namespace vexa::agent {

class PeerScreen;

struct PeerConnection {
    std::shared_ptr<session::LinkStatus> link;
    std::shared_ptr<session::SharedTerminals> shells;  // none without terminal sharing
    std::shared_ptr<PeerScreen> screen;    // none without the registered screen
    std::shared_ptr<files::FileConnection> files;  // none without a file channel
    // The session as the files calls send on it, and as the browser's authorities read its people.
    std::weak_ptr<session::FeatureHost> host;
    std::weak_ptr<session::DeviceTrust> trust;
    explicit operator bool() const { return link != nullptr; }
};

class AgentPeers {
public:
    virtual ~AgentPeers() = default;
    // The connected incoming session on which the peer views this computer.
    virtual PeerConnection incoming(const std::string& peer) const = 0;
    // This computer's connected outgoing session to the peer.
    virtual PeerConnection outgoing(const std::string& peer) const = 0;
    // The registered link to the peer in whatever phase it is; none without one.
    virtual std::shared_ptr<session::LinkStatus> link(const std::string& peer) const = 0;
    // The link a connection to the peer runs on, made when there is none; none without a route.
    virtual std::shared_ptr<session::LinkStatus> activeLink(const std::string& peer) = 0;

    // This computer's own model as its pages read it (its pairing identity too); none before it exists.
    virtual std::shared_ptr<session::OwnDevice> own() const = 0;
    // A notice to every device it may reach, or to `device`, over the own model held by `own` (own(),
    // taken when the request came);
    // `check` runs before each delivery. How many it queued; TerminalNotificationFailure otherwise.
    virtual Task<std::size_t> sendNotification(std::weak_ptr<session::OwnDevice> own,
                                               protocol::TerminalNotice notice, std::optional<std::string> device,
                                               std::function<void()> check) const = 0;
};

}  // namespace vexa::agent
