#pragma once
// The connection model of one guest session (hosted or joined). Only its phase exists so far.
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
};

}  // namespace vexa::guest
