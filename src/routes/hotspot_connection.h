#pragma once
// One single-use direct signaling connection over one interface: the frame operations both sides use,
// the permission check asked before each step, a deadline that closes the connection, and the
// connecting side of the exchange.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "lan/hotspot_ice_addresses.h"
#include "platform/net/browser_socket.h"
#include "platform/net/lan_interface_addresses.h"
#include "routes/direct_signaling.h"
#include "session/direct_connection.h"

namespace vexa::lan {
class LANConnectionMonitor;
}

namespace vexa::routes::HotspotSignaling {

using platform::net::NetworkInterface;

class Connection : public session::DirectConnection, public std::enable_shared_from_this<Connection> {
public:
    using Permission = std::function<Task<bool>()>;
    // The local and peer addresses of the open connection, checked against its interface; none when
    // they do not fit.
    using AddressSource = std::function<std::optional<lan::HotspotICEAddresses>(const Connection&)>;

    Connection(std::shared_ptr<platform::net::BrowserSocket> socket, std::optional<LocalDirectRoute> outgoingRoute,
               NetworkInterface interface, Permission permitted, std::shared_ptr<Clock> clock = Clock::system());

    const std::shared_ptr<platform::net::BrowserSocket> socket;
    const std::optional<LocalDirectRoute> outgoingRoute;
    const NetworkInterface interface;
    const Permission permitted;
    const std::shared_ptr<Clock> clock;
    // While set, the connection watches whether its interface may still carry the route.
    Subscription eligibilityObservation;
    AddressSource addressSource;

    Task<void> sendText(std::string text);
    Task<std::string> receiveText();
    Task<Bytes> receiveExactly(std::size_t count);

    // notConnectedToInternet when not permitted; the cancellation error when the task was cancelled.
    Task<void> checkPermitted();
    // cannotConnectToHost when the addresses do not fit the interface.
    lan::HotspotICEAddresses addresses() const;
    // Runs the operation; when `limit` passes first the connection is closed and the failure is timedOut.
    Task<void> withDeadline(Duration limit, std::function<Task<void>()> operation);
    // The connecting side: sends the offer (then calls `sent`), answers a route probe, checks the route
    // of an unprobed answer, acknowledges and returns the answer. Closes the connection in every case.
    Task<std::string> exchange(std::string offer, std::function<void()> sent) override;
    // Ends the eligibility watch and closes the socket. Safe from any thread.
    void close() override;
    int errorCode(std::exception_ptr error) const override;

    // What a lookup works with; the system's own unless a test gives others.
    struct LookupEnvironment {
        std::shared_ptr<lan::LANConnectionMonitor> monitor;
        std::shared_ptr<Clock> clock;
        // The peer's service on one interface and IP version (4 or 6).
        std::function<Task<std::optional<platform::net::SocketEndpoint>>(NetworkInterface, int ipVersion,
                                                                         std::string name)>
            resolve;
        std::function<std::map<std::string, std::set<std::string>>()> addressTable;
        std::function<void(Connection&)> prepareConnection;
    };
    static LookupEnvironment systemLookup(std::shared_ptr<lan::LANConnectionMonitor> monitor);
    // Finds the peer's service on every allowed interface at once and returns the first connection that
    // opens and passes its checks; the others are closed.
    static Task<std::shared_ptr<Connection>> lookup(std::string fingerprint, LocalDirectRoute route,
                                                    LookupEnvironment environment);
    static constexpr Duration candidateLimit = std::chrono::milliseconds(1500);

    static constexpr Duration exchangeLimit = std::chrono::seconds(20);

private:
    struct ConnectionDeadline;
    std::shared_ptr<ConnectionDeadline> startDeadline(Duration limit);
    Task<std::string> exchangeSteps(std::string offer, std::function<void()> sent);
};

// The real address check: the connected endpoints, the interface's index still naming it, and the
// local address still held by that interface.
std::optional<lan::HotspotICEAddresses> connectedAddresses(const Connection& connection);

}  // namespace vexa::routes::HotspotSignaling
