#pragma once
// One connection as status views read it: its phase, its peer, the exchange's progress and outcome.
// SessionModel implements it beside its data members, so no member here takes one of their names.
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "pairing/errors.h"
#include "protocol/connection_keys.h"
#include "session/session_types.h"
#include "settings/connection_routes.h"

namespace vexa::transport {
class Transport;
}

namespace vexa::session {

class LinkStatus {
public:
    virtual ~LinkStatus() = default;
    virtual const Published<Phase>& linkPhase() const = 0;
    virtual const Published<std::optional<std::string>>& peerDisplayName() const = 0;
    virtual const Published<std::optional<std::string>>& peerFingerprint() const = 0;
    virtual const Published<bool>& isConnectingToPeer() const = 0;
    virtual const std::optional<ConnectionProgress>& connectionProgress() const = 0;
    virtual const std::optional<std::string>& exchangeError() const = 0;
    virtual const std::optional<pairing::ConnectionRejectionReason>& connectionRejectionReason() const = 0;
    virtual const Published<std::optional<ProtocolIssue>>& incomingProtocolIssue() const = 0;
    virtual const std::optional<Date>& connectedAt() const = 0;
    virtual const std::string& connectedRoute() const = 0;
    virtual const std::optional<settings::ConnectionRoute>& registeredConnectionRoute() const = 0;
    virtual const std::optional<protocol::ConnectionSignaling>& signalingKeys() const = 0;
    virtual const std::string& signalingProtectionDescription() const = 0;
    virtual const std::optional<Uuid>& offerID() const = 0;
    virtual std::string statusTitle() const = 0;
    virtual bool isGuestSession() const = 0;
    virtual Role sessionRole() const = 0;
    virtual ChangeSignal& changed() = 0;
    // The peer connection behind the session, none before it has one (or when it is not the engine's).
    virtual std::shared_ptr<transport::Transport> connection() const = 0;
    // Ends the connection: cancels the exchange and disconnects on the next turn.
    virtual void endLink() = 0;

    // For the agent: the peer this session authenticated as its terminal's, none before.
    virtual std::optional<std::string> authenticatedPeer() const = 0;
};

}  // namespace vexa::session
