#pragma once
// The registered screen of a connected peer as the agent's screen tools use it: asking for it, the
// screen shown now, its latest picture, its control grant and the connection its input goes over.
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/task.h"
#include "screen/guest_video_session.h"

namespace vexa::transport {
class Transport;
}

namespace vexa::agent {

// One screen of the peer while it is shown; a new screen is a new object.
class ShownScreen {
public:
    virtual ~ShownScreen() = default;
    virtual const std::optional<Uuid>& screenID() const = 0;
    virtual screen::GuestVideoSession::Picture receivedImage() const = 0;
    virtual bool isRemoteDisplayAsleep() const = 0;
    virtual std::optional<Uuid> activeControlGrant() const = 0;
    // The connection its input goes over, none once it has none.
    virtual std::shared_ptr<transport::Transport> connection() const = 0;
};

class PeerScreen {
public:
    virtual ~PeerScreen() = default;
    // Asks the peer for its screen; done once the request is answered or refused.
    virtual Task<void> open() = 0;
    // The screen shown now, none while none is. It shares the screen's ownership.
    virtual std::shared_ptr<ShownScreen> shown() const = 0;
};

}  // namespace vexa::agent
