#pragma once
// What the workspace needs of a session model: its phase and failure, the peer's tools, and its terminal
// sharing's own face (the family's shells on the local side; the peer's catalogue and attachments). The
// workspace keys peers by the identity of this object, which is one per session model (the composer's link,
// app/links/workspace_link.h).
#include <optional>
#include <string>

#include "base/signal.h"
#include "protocol/terminal_frame.h"
#include "session/session_types.h"
#include "session/shared_terminals.h"

namespace vexa::workspace {

// A window's view onto one shell of a peer.
using PeerAttachment = session::SharedTerminal;

class PeerSession {
public:
    virtual ~PeerSession() = default;

    virtual bool isGuestTerminal() const = 0;
    // The session's terminal sharing: the family's shells on the local side, the peer's shells as their viewer.
    virtual session::SharedTerminals& terminals() = 0;

    virtual Published<session::Phase>& phase() = 0;
    // Why the connection failed, shown as it is; none while all goes well.
    virtual Published<std::optional<std::string>>& error() = 0;
    virtual Published<bool>& isConnectingToPeer() = 0;
    virtual bool hasConnectionRejectionReason() const = 0;

    // --- tools: whether each of the peer's tools may be opened ---
    virtual Published<bool>& canRequestPeerScreen() = 0;
    virtual Published<bool>& browserAllowed() = 0;
    virtual Published<bool>& filesAvailable() = 0;

    bool isConnectedToPeer() { return phase().get() == session::Phase::connected && isConnectingToPeer().get(); }
};

}  // namespace vexa::workspace
