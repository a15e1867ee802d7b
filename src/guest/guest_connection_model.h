#pragma once
// The connection model of one guest session (hosted or joined): its phase, which side hosts it, whether
// the host's screen can be watched, and what the connection status views read of it. Its transport is
// given at construction and is the key of the shared connection figures.
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/signal.h"
#include "keyexchange/invite.h"
#include "protocol/connection_keys.h"
#include "transport/transport.h"

namespace vexa::guest {

class GuestConnectionModel {
public:
    enum class Phase {
        idle,
        hostInvitation,
        preparing,
        viewerOffer,
        hostApproval,
        hostAnswer,
        viewerApproval,
        connecting,
        connected,
        ended
    };
    explicit GuestConnectionModel(std::shared_ptr<transport::Transport> transport) : transport(std::move(transport)) {}

    Published<std::shared_ptr<transport::Transport>> transport;
    Published<Phase> phase{Phase::idle};
    Published<std::optional<std::string>> peerDisplayName;
    std::optional<Date> connectedAt;
    std::optional<protocol::ConnectionSignaling> signalingKeys;
    // This Mac hosts the connection and shares its screen.
    Published<bool> isHost{false};
    // The connection was set up with codes exchanged by hand.
    Published<bool> isManualGuest{false};
    keyexchange::KeyRegistrationMethod guestKeyMethod = keyexchange::KeyRegistrationMethod::qr;
    Published<bool> remoteScreenAvailable{false};
};

}  // namespace vexa::guest
