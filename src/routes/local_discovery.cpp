#include "routes/local_discovery.h"

#include "lan/lan_connection_monitor.h"
#include "session/own_device.h"

namespace vexa::routes {

using HotspotSignaling::Connection;

LocalDiscovery::LocalDiscovery(std::shared_ptr<lan::LANConnectionMonitor> monitor)
    : environment_(Connection::systemLookup(std::move(monitor))) {}
LocalDiscovery::LocalDiscovery(Connection::LookupEnvironment environment) : environment_(std::move(environment)) {}

std::vector<LocalDirectRoute> LocalDiscovery::availableRoutes() const {
    if (environment_.monitor->allowedInterfaces->empty()) return {};
    return {LocalDirectRoute::sameNetwork};
}

bool LocalDiscovery::shouldRecheckLAN() const {
    const auto& rules = environment_.monitor->rules.get();
    return rules.isEnabled && ((rules.gatewayAccessGranted && !rules.gateways.empty()) || !rules.ssids.empty());
}

Task<void> LocalDiscovery::refreshLAN() {
    auto monitor = environment_.monitor;
    Task<void> refreshing = monitor->refresh();
    co_await std::move(refreshing);
}

OutgoingConnections::LocalDiscovery LocalDiscovery::operations(std::shared_ptr<LocalDiscovery> discovery) {
    OutgoingConnections::LocalDiscovery ops;
    ops.availableRoutes = [discovery] { return discovery->availableRoutes(); };
    ops.connect = [discovery](OutgoingConnections::Link link, LocalDirectRoute route) {
        // The link's model, held as its face: the same owner, so it goes when the model goes.
        std::shared_ptr<session::OwnDevice> model(link.model, OutgoingConnections::deviceOf(link));
        return discovery->connect(link.id, std::move(model), route);
    };
    ops.shouldRecheckLAN = [discovery] { return discovery->shouldRecheckLAN(); };
    ops.refreshLAN = [discovery] { return discovery->refreshLAN(); };
    return ops;
}

Task<bool> LocalDiscovery::connect(std::string linkID, std::weak_ptr<session::OwnDevice> model,
                                   LocalDirectRoute route) {
    std::shared_ptr<Connection> connection;
    lan::HotspotICEAddresses addresses;
    bool result = false;
    std::exception_ptr failure;
    Task<std::shared_ptr<Connection>> looking = Connection::lookup(linkID, route, environment_);
    Task<bool> exchanging;
    connection = co_await std::move(looking);
    try {
        if (co_await isCancelled()) throw CancellationError();
        addresses = connection->addresses();
        // A model gone meanwhile ends the search, as its exchange would.
        result = true;
        if (auto m = model.lock()) {
            exchanging = m->exchangeDirectly(linkID, session::HotspotICEAddresses{addresses.local, addresses.peer},
                                             route, connection);
            m.reset();
            result = co_await std::move(exchanging);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    connection->close();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace vexa::routes
