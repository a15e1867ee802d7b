#pragma once
// A guest connection's terminal session, as the guest connection drives it: made connected on the
// connection's own transport, whose terminal channel it hears while it runs, and ended with the
// connection. The session is a SessionModel (session_model.h); its drivers hold it by pointer.
#include <memory>
#include <optional>

#include "base/clock.h"
#include "protocol/connection_keys.h"
#include "transport/transport_observer.h"

namespace vexa::terminal {
class TerminalProfileStore;
}
namespace vexa::transport {
class Transport;
}

namespace vexa::session {

class SessionHooks;
class SessionModel;
class SessionTransport;

// What a guest terminal is made with: connected from the start, never with an identity. `isConnecting`
// is true on the guest viewer's side.
struct GuestTerminal {
    std::shared_ptr<SessionTransport> transport;
    bool isConnecting = false;
    std::optional<Date> connectedAt;
    std::optional<protocol::ConnectionSignaling> signalingKeys;
    bool isManualGuest = false;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<SessionHooks> hooks;  // none: hooks that do nothing
    // The appearance the peer's terminals show here; none: a store of its own, in memory.
    std::shared_ptr<terminal::TerminalProfileStore> terminalProfiles;
};

// The guest terminal on the guest connection `connection`: `guest`'s transport is the bridge to it.
std::shared_ptr<SessionModel> startGuestTerminal(std::shared_ptr<transport::Transport> connection, GuestTerminal guest);
// The connection's terminal channel opened before `terminal` was made: a connected guest terminal takes
// it as opened now (what the channel does later it hears itself).
void takeOpenTerminalChannel(SessionModel& terminal);
// The guest connection ended: so does its terminal session.
void endGuestTerminal(SessionModel& terminal);

}  // namespace vexa::session
