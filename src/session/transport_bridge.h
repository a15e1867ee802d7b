#pragma once
// The session transport of the application: the bridge to the WebRTC transport page.
#include <memory>

#include "session/session_transport.h"

namespace vexa::session {

class TransportBridge {
public:
    static std::shared_ptr<SessionTransport> create();
};

}  // namespace vexa::session
