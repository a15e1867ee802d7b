#pragma once
// The direct-route advertiser: one TCP listener and one DNS-SD service named after this Mac's key
// fingerprint on every interface that may carry a direct route (the allowed networks, and the Wi-Fi
// interface while it is joined to a personal hotspot), and the answering side of the exchange on
// every accepted connection.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "lan/hotspot_ice_addresses.h"
#include "routes/hotspot_connection.h"

namespace vexa::lan {
class LANConnectionMonitor;
}
namespace vexa::platform::mdns {
class ServiceRegistrar;
}
namespace vexa::platform::net {
class NetworkFacts;
class TCPListener;
}  // namespace vexa::platform::net

namespace vexa::routes::HotspotSignaling {

// Keeps the debug log from flooding when an interface comes and goes: a return within 30 seconds
// writes no new line but is counted.
struct AdvertisementLog {
    struct Advertised {
        LocalDirectRoute route;
        std::optional<Date> withdrawn;
        int repeats = 0;
    };
    std::map<unsigned, Advertised> advertised;

    std::string readvertisedSuffix(unsigned index) const;
    std::optional<std::string> advertise(unsigned index, LocalDirectRoute route, Date now);
    void withdraw(unsigned index, Date now);
    std::vector<std::string> drain(Date now);
    // The suffix of a failing interface's entry, which is then forgotten.
    std::string remove(unsigned index);
};

class Advertiser {
public:
    using HotspotSwitch = std::function<bool()>;
    using Undelivered = std::function<void(const std::string& offer)>;
    using Answer =
        std::function<Task<std::string>(std::string offer, lan::HotspotICEAddresses addresses, LocalDirectRoute route)>;

    // What the advertiser works with; the system's own unless a test gives others.
    struct Environment {
        std::shared_ptr<lan::LANConnectionMonitor> monitor;
        std::shared_ptr<platform::net::NetworkFacts> facts;
        std::shared_ptr<platform::mdns::ServiceRegistrar> registrar;
        std::function<std::unique_ptr<platform::net::TCPListener>(const std::string& interface, std::uint16_t port)>
            listen;
        std::shared_ptr<Clock> clock;
        // Wraps each accepted descriptor; tests may replace the address check.
        std::function<void(Connection&)> prepareConnection;
    };
    static Environment systemEnvironment(std::shared_ptr<lan::LANConnectionMonitor> monitor);

    // The system's environment on `monitor`, made at the first start.
    explicit Advertiser(std::shared_ptr<lan::LANConnectionMonitor> monitor);
    explicit Advertiser(Environment environment);
    ~Advertiser();
    Advertiser(const Advertiser&) = delete;
    Advertiser& operator=(const Advertiser&) = delete;

    // Another fingerprint stops everything first; the same one only takes the new handlers and
    // re-evaluates the bindings.
    void start(std::string fingerprint, HotspotSwitch hotspotEnabled, Undelivered undelivered, Answer answer);
    // Withdraws every advertisement and ends every incoming exchange. Safe when not running.
    void stop();

    bool isRunning() const { return fingerprint_.has_value(); }
    const std::optional<std::string>& fingerprint() const { return fingerprint_; }
    // The fingerprint advertised now, none while stopped.
    Published<std::optional<std::string>> advertised;

    struct Core;
    // For tests: the interfaces with a binding, their routes and listener ports.
    struct BindingState {
        unsigned index;
        std::string name;
        LocalDirectRoute route;
        std::optional<std::uint16_t> port;
        bool registered;
        int retrySeconds;
    };
    std::vector<BindingState> bindings() const;
    std::size_t clientCount() const;

    static constexpr std::size_t maximumClients = 8;
    // Exchanges from one address that have not yet delivered a verified offer.
    static constexpr std::size_t maximumPendingPerAddress = 2;

private:
    std::optional<std::string> fingerprint_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<lan::LANConnectionMonitor> systemMonitor_;
    Environment environment_;
    bool hasEnvironment_ = false;
};

}  // namespace vexa::routes::HotspotSignaling
