#pragma once
// The same-network route as the outgoing connections find it: offered while the allowed-network
// monitor lists an interface, connected by looking the peer's service up and running the link's
// direct exchange over it.
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "routes/hotspot_connection.h"
#include "routes/outgoing_connections.h"

namespace vexa::session {
class OwnDevice;
}

namespace vexa::routes {

class LocalDiscovery {
public:
    // The system's resolver and interfaces, on `monitor`.
    explicit LocalDiscovery(std::shared_ptr<lan::LANConnectionMonitor> monitor);
    explicit LocalDiscovery(HotspotSignaling::Connection::LookupEnvironment environment);

    // Only the same-network route, and only while some interface is on an allowed network; a viewer
    // never looks a peer up over a hotspot.
    std::vector<LocalDirectRoute> availableRoutes() const;
    // Looks the peer (its key fingerprint is the link's id) up and runs the model's direct exchange;
    // the connection is closed on every way out. The model's answer: true ends the route search.
    Task<bool> connect(std::string linkID, std::weak_ptr<session::OwnDevice> model, LocalDirectRoute route);
    bool shouldRecheckLAN() const;
    Task<void> refreshLAN();

    // The four operations the outgoing connections call, on this discovery.
    static OutgoingConnections::LocalDiscovery operations(std::shared_ptr<LocalDiscovery> discovery);

private:
    HotspotSignaling::Connection::LookupEnvironment environment_;
};

}  // namespace vexa::routes
