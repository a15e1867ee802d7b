#include "session/guest_terminal.h"

#include "session/session_model.h"
#include "session/transport_bridge.h"

namespace vexa::session {

std::shared_ptr<SessionModel> startGuestTerminal(std::shared_ptr<transport::Transport> connection,
                                                 GuestTerminal guest) {
    guest.transport = std::make_shared<TransportBridge>(std::move(connection));
    return SessionModel::createGuestTerminal(std::move(guest));
}

void forwardToGuestTerminal(SessionModel& terminal, const transport::TransportEvent& event) {
    if (!terminal.isGuestTerminal || terminal.phase.get() != Phase::connected) return;
    // Through the session's observer entry: the terminal channel's events are its features'.
    static_cast<transport::TransportObserver&>(terminal).transportEvent(event);
}

void endGuestTerminal(SessionModel& terminal) { terminal.endGuestTerminalSession(); }

}  // namespace vexa::session
