#pragma once
// One connection as status views read it: its phase, its peer, the exchange's progress and outcome.
// SessionModel implements it beside its data members, so no member here takes one of their names.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "pairing/errors.h"
#include "protocol/connection_keys.h"
#include "session/session_types.h"
#include "settings/connection_routes.h"
#include "signaling/incoming_push_exchange.h"

namespace vexa::transport {
class Transport;
}

namespace vexa::session {

class PersonalDirectory;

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
    // The peer this connection has authenticated as; none before that.
    virtual std::optional<std::string> authenticatedPeer() const = 0;
    virtual ChangeSignal& changed() = 0;
    // The peer connection behind the session, none before it has one (or when it is not the engine's).
    virtual std::shared_ptr<transport::Transport> connection() const = 0;
    // Ends the connection: cancels the exchange and disconnects on the next turn.
    virtual void endLink() = 0;

    // This person's devices as the session knows them.
    virtual const PersonalDirectory& personalDirectory() const = 0;
    // Each later change of the phase, and of the peer's shown name.
    [[nodiscard]] virtual Subscription observePhase(std::function<void(const Phase&)> handler) = 0;
    [[nodiscard]] virtual Subscription observePeerDisplayName(
        std::function<void(const std::optional<std::string>&)> handler) = 0;
    // The connection request received by push that this session answers, and each later change of it.
    virtual const std::optional<signaling::IncomingPushExchange>& incomingPushOffer() const = 0;
    [[nodiscard]] virtual Subscription observeIncomingPushOffer(
        std::function<void(const std::optional<signaling::IncomingPushExchange>&)> handler) = 0;
    virtual bool isAnsweringPushOffer(std::string_view signal) const = 0;

    // The peer an incoming session was made for; none on other sessions.
    virtual const std::optional<std::string>& incomingPeer() const = 0;
};

}  // namespace vexa::session
