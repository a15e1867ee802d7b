#pragma once
// The sessions with paired computers that the agent's device tools act on, as faces of the session: its
// status, the peer's shells and screen and its file channel. Every face shares the session's ownership, so
// one held weakly expires with the session, and two faces of one session compare equal.
#include <memory>
#include <string>

namespace vexa::session {
class LinkStatus;
class SessionModel;
}  // namespace vexa::session
namespace vexa::files {
class FileConnection;
}

namespace vexa::agent {

class PeerScreen;
class PeerShells;

struct PeerConnection {
    std::shared_ptr<session::LinkStatus> link;
    std::shared_ptr<PeerShells> shells;    // none without terminal sharing
    std::shared_ptr<PeerScreen> screen;    // none without the registered screen
    std::shared_ptr<files::FileConnection> files;  // none without a file channel
    // The session itself, only for the files and browser calls that still take one; never read here.
    std::weak_ptr<session::SessionModel> session;
    explicit operator bool() const { return link != nullptr; }
};

class AgentPeers {
public:
    virtual ~AgentPeers() = default;
    // The connected incoming session on which the peer views this computer.
    virtual PeerConnection incoming(const std::string& peer) const = 0;
    // This computer's connected outgoing session to the peer.
    virtual PeerConnection outgoing(const std::string& peer) const = 0;
};

}  // namespace vexa::agent
