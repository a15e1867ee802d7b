#pragma once
// The aggregate of this Mac's connections: its registered outgoing links and the guests it joins.
// It lists no active connections and disconnects nothing.
#include <memory>
#include <vector>

#include "base/signal.h"
#include "guest/outgoing_guests.h"
#include "routes/outgoing_connections.h"

namespace vexa::session {
class SessionModel;
}
namespace vexa::workspace {
class TerminalWorkspace;
}

namespace vexa::dashboard {

class MacConnections {
public:
    MacConnections(std::shared_ptr<session::SessionModel> model,
                   std::shared_ptr<workspace::TerminalWorkspace> workspace);
    MacConnections(const MacConnections&) = delete;
    MacConnections& operator=(const MacConnections&) = delete;

    const std::shared_ptr<routes::OutgoingConnections>& registered() const { return registered_; }
    const std::shared_ptr<guest::OutgoingGuests>& guests() const { return guests_; }

    // Announced on every change of the links, the joined guests or the phase of one of their models.
    ChangeSignal& objectWillChange() { return objectWillChange_; }

private:
    void observeModels();

    std::shared_ptr<workspace::TerminalWorkspace> workspace_;
    std::shared_ptr<routes::OutgoingConnections> registered_;
    std::shared_ptr<guest::OutgoingGuests> guests_;
    ChangeSignal objectWillChange_;
    std::vector<Subscription> listObservations_;
    std::vector<Subscription> modelObservations_;
};

}  // namespace vexa::dashboard
