/*
 * Wraps a guest connection's transport in a bridge, makes a session model that runs on it, and
 * later hands that model the channel's opening and the connection's end.
 */
#include "session/guest_terminal.h"

#include "session/session_model.h"
#include "session/terminal_sharing.h"
#include "session/transport_bridge.h"

namespace vexa::session {

std::shared_ptr<SessionModel> startGuestTerminal(std::shared_ptr<transport::Transport> connection,
                                                 GuestTerminal guest) {
    guest.transport = std::make_shared<TransportBridge>(std::move(connection));
    return SessionModel::createGuestTerminal(std::move(guest));
}

void takeOpenTerminalChannel(SessionModel& terminal) {
    // Does nothing for an ordinary session or a guest terminal no longer connected.
    if (!terminal.isGuestTerminal || terminal.phase.get() != Phase::connected) return;
    if (auto* sharing = TerminalSharing::of(terminal)) sharing->terminalChannelOpened();
}

void endGuestTerminal(SessionModel& terminal) { terminal.endGuestTerminalSession(); }

}  // namespace vexa::session
