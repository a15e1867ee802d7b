#pragma once
// The connection model of one guest session (hosted or joined): its phase, which side hosts it and
// whether the host's screen can be watched.
#include "base/signal.h"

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
    Published<Phase> phase{Phase::idle};
    Published<bool> isHost{false};
    Published<bool> remoteScreenAvailable{false};
};

}  // namespace vexa::guest
