#pragma once
// What the connections aggregate reads of a connection beyond its status: the terminal sharing on it, the
// screen this side shares over it, and a guest connection's own facts. The composer implements it over the
// session's features and the guest model, so the dashboard names none of their types.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"

namespace vexa::guest {
class GuestConnectionModel;
}
namespace vexa::session {
class LinkStatus;
}
namespace vexa::workspace {
class PeerSession;
}

namespace vexa::dashboard {

// The screen this side shares with a peer: none, watched, or controlled by the peer under a grant.
enum class SharedScreen { none, watched, controlled };

class PeerUses {
public:
    virtual ~PeerUses() = default;

    // --- a registered session: this Mac's own, a concurrent incoming one, a link's or a guest's terminal
    // Whether the peer has one of this side's terminals attached.
    virtual bool terminalAttached(const session::LinkStatus& session) const = 0;
    // Each later change of what the device pages and the connection lists show of the session: what the
    // peer allows this side's terminals, its terminal channel's readiness, the folders it shares, and the
    // screen this side shares on it (watched or controlled).
    [[nodiscard]] virtual std::vector<Subscription> observe(session::LinkStatus& session,
                                                            std::function<void()> handler) const = 0;
    // The registered screen this side shares on the session.
    virtual SharedScreen sharedScreen(const session::LinkStatus& session) const = 0;
    // The session as the workspace keys the peer's tabs; none for a session the workspace cannot show.
    virtual std::shared_ptr<workspace::PeerSession> workspacePeer(session::LinkStatus& session) const = 0;

    // --- a guest connection
    virtual bool isConnected(const guest::GuestConnectionModel& guest) const = 0;
    // True on the side that shares its screen and terminals.
    virtual bool isHost(const guest::GuestConnectionModel& guest) const = 0;
    virtual std::optional<std::string> peerDisplayName(const guest::GuestConnectionModel& guest) const = 0;
    // The session its terminals run on; none before it has one.
    virtual std::shared_ptr<session::LinkStatus> terminalSession(const guest::GuestConnectionModel& guest) const = 0;
    virtual SharedScreen sharedScreen(const guest::GuestConnectionModel& guest) const = 0;
    // Ends the connection; nothing while idle or ended.
    virtual void stop(guest::GuestConnectionModel& guest) const = 0;
    // Each later change of its phase, its terminal session, its peer's name and the folders that session's
    // peer shares.
    [[nodiscard]] virtual std::vector<Subscription> observe(guest::GuestConnectionModel& guest,
                                                            std::function<void()> handler) const = 0;
};

}  // namespace vexa::dashboard
