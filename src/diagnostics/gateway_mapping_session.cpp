#include "diagnostics/gateway_mapping_session.h"

#include <algorithm>
#include <cctype>

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "base/debug_log.h"
#include "base/serial_queue.h"
#include "diagnostics/candidate_inspection.h"
#include "diagnostics/gateway_allocation.h"
#include "diagnostics/stun_port_observation.h"
#include "diagnostics/text_fields.h"
#include "platform/net/lan_interface_addresses.h"
#include "platform/net/network_facts.h"
#include "platform/net/neighbour_table.h"

namespace vexa::diagnostics {

// The worker's one answer to the waiting `open`, whichever comes first.
struct GatewayMappingSession::OpenReport {
    std::optional<bool> value;
    std::optional<Resolver<bool>> waiter;
    void set(bool opened) {
        if (value) return;
        value = opened;
        if (waiter) waiter->resolve(opened);
    }
    void attach(Resolver<bool> resolver) {
        if (value) {
            resolver.resolve(*value);
            return;
        }
        waiter = std::move(resolver);
    }
};

std::shared_ptr<GatewayMappingSession> GatewayMappingSession::create(Route route, Prove prove, Allocate allocate,
                                                                     std::shared_ptr<Clock> clock) {
    return std::shared_ptr<GatewayMappingSession>(
        new GatewayMappingSession(std::move(route), std::move(prove), std::move(allocate), std::move(clock)));
}

std::shared_ptr<GatewayMappingSession> GatewayMappingSession::createDefault(std::shared_ptr<Clock> clock) {
    return create(defaultRoute, defaultProve, defaultAllocate, std::move(clock));
}

std::optional<GatewayLANRoute> GatewayMappingSession::routeToward(const std::string& address) {
    using platform::net::LANInterfaceAddresses;
    const auto source = LANInterfaceAddresses::sourceAddress(address, 3478);
    if (!source) return std::nullopt;
    const auto index = STUNPortObservation::interfaceIndex(*source);
    const auto dump = platform::net::netlinkDump(RTM_GETROUTE, AF_INET, sizeof(rtmsg));
    if (!index || !dump) return std::nullopt;
    const auto routers = platform::net::parseDefaultRoutes(*dump);
    const auto found = routers.find(*index);
    if (found == routers.end() || found->second.empty()) return std::nullopt;
    const auto& router = found->second.front();
    if (router == *source || !LANInterfaceAddresses::current().sharesSubnet(*source, router)) return std::nullopt;
    return GatewayLANRoute{router, *source};
}

Task<std::optional<GatewayLANRoute>> GatewayMappingSession::defaultRoute(std::string address) {
    static SerialQueue queue("dev.quenmor.vexa.gateway-route");
    auto work = [address = std::move(address)] { return routeToward(address); };
    co_return co_await queue.run(std::move(work));
}

Task<std::optional<std::uint16_t>> GatewayMappingSession::defaultProve(std::string description, std::string local) {
    co_return co_await inspectSDPCandidates(std::move(description), std::move(local), true);
}

std::string GatewayMappingSession::defaultSTUNHost(const UserDefaults& defaults) {
    auto host = primarySTUNHost.get(defaults);
    if (host.ends_with('.')) host.pop_back();
    return host;
}

std::string GatewayMappingSession::defaultSTUNURL(const UserDefaults& defaults) {
    const auto host = defaultSTUNHost(defaults);
    if (host.empty()) return {};
    const bool literalV6 = host.find(':') != std::string::npos && !host.starts_with('[');
    return "stun:" + (literalV6 ? "[" + host + "]" : host) + ":" + std::to_string(primarySTUNPort.get(defaults));
}

std::optional<std::string> GatewayMappingSession::setSTUNServer(UserDefaults& defaults, std::string_view url) {
    if (url.empty()) {
        primarySTUNHost.remove(defaults);
        primarySTUNPort.remove(defaults);
        return std::nullopt;
    }
    const std::string refused = "\"" + std::string(url) + "\" is not a STUN server: give stun:HOST or stun:HOST:PORT";
    if (!url.starts_with("stun:")) return refused;
    std::string_view rest = url.substr(5);
    std::string host;
    std::string_view port;
    if (rest.starts_with('[')) {
        const auto end = rest.find(']');
        if (end == std::string_view::npos) return refused;
        host = std::string(rest.substr(1, end - 1));
        rest.remove_prefix(end + 1);
        if (!rest.empty() && !rest.starts_with(':')) return refused;
        if (!rest.empty()) port = rest.substr(1);
    } else {
        const auto colon = rest.find(':');
        host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
        if (port.find(':') != std::string_view::npos) return refused;
    }
    if (host.empty() || std::ranges::any_of(host, [](unsigned char c) { return c <= ' ' || c == '/' || c == '@'; }))
        return refused;
    std::int64_t number = 3478;
    if (!port.empty() || url.ends_with(':')) {
        if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); }))
            return refused;
        number = std::stoll(std::string(port));
        if (number < 1 || number > 65535) return refused;
    }
    primarySTUNHost.set(defaults, host);
    if (number == primarySTUNPort.defaultValue) primarySTUNPort.remove(defaults);
    else primarySTUNPort.set(defaults, number);
    return std::nullopt;
}

GatewayMappingSession::GatewayMappingSession(Route route, Prove prove, Allocate allocate, std::shared_ptr<Clock> clock)
    : route_(std::move(route)), prove_(std::move(prove)), allocate_(std::move(allocate)), clock_(std::move(clock)) {}

GatewayMappingSession::~GatewayMappingSession() {
    observation_.cancel();
    worker_.cancel();
}

std::map<GatewayMappingSession::SocketKey, Duration>& GatewayMappingSession::blockedSockets() {
    static std::map<SocketKey, Duration> table;
    return table;
}

std::set<GatewayMappingSession::SocketKey>& GatewayMappingSession::activeSockets() {
    static std::set<SocketKey> table;
    return table;
}

void GatewayMappingSession::begin(const std::optional<std::string>& stunURL, const std::string& defaultHost,
                                  Observe observe) {
    if (!stunURL || observation_) return;
    const auto url = asciiLower(*stunURL);
    const auto host = asciiLower(defaultHost);
    if (url != "stun:" + host + ":3478" && url != "stun:" + host) return;
    observation_ = spawn(observeInto(weak_from_this(), std::move(observe)));
}

Task<void> GatewayMappingSession::observeInto(std::weak_ptr<GatewayMappingSession> weak, Observe observe) {
    auto answer = co_await observe();
    if (co_await isCancelled()) co_return;
    if (auto self = weak.lock()) self->differingPortsAddress_ = std::move(answer);
}

std::vector<std::string> GatewayMappingSession::prepare(const std::string& description) {
    if (worker_ || !checking()) return {};
    auto plans = GatewayMappingPlan::plans(description);
    std::vector<std::string> endpoints;
    for (const auto& plan : plans) endpoints.push_back(plan.address + ":" + std::to_string(plan.externalPort));
    if (plans.empty()) prepared_.reset();
    else prepared_ = Prepared{std::move(plans), description};
    return endpoints;
}

std::optional<std::string> GatewayMappingSession::firstPreparedAddress() const {
    if (!prepared_ || prepared_->plans.empty()) return std::nullopt;
    return prepared_->plans.front().address;
}

void GatewayMappingSession::markICEConnected() {
    if (state_ == ConnectionState::checking) state_ = ConnectionState::iceConnected;
}

void GatewayMappingSession::stop() {
    stopped_ = true;
    prepared_.reset();
    observation_.cancel();
    observation_ = {};
    differingPortsAddress_.reset();
    worker_.cancel();
}

Task<bool> GatewayMappingSession::open(std::weak_ptr<GatewayMappingSession> weak, int count) {
    auto self = weak.lock();
    if (!self || !self->checking() || self->worker_ || !self->prepared_ || count < 1 ||
        self->prepared_->plans.size() < static_cast<std::size_t>(count))
        co_return false;
    std::vector<GatewayMappingPlan> plans(self->prepared_->plans.begin(), self->prepared_->plans.begin() + count);
    auto description = std::move(self->prepared_->description);
    self->prepared_.reset();
    auto report = std::make_shared<OpenReport>();
    self->worker_ = spawn(work(weak, std::move(plans), std::move(description), report));
    self.reset();
    std::function<void(Resolver<bool>)> wait = [report](Resolver<bool> resolver) { report->attach(std::move(resolver)); };
    co_return co_await suspendWith<bool>(std::move(wait));
}

Task<void> GatewayMappingSession::removeLease(GatewayPortLease lease) { co_await lease.remove(); }

Task<void> GatewayMappingSession::work(std::weak_ptr<GatewayMappingSession> weak, std::vector<GatewayMappingPlan> plans,
                                       std::string description, std::shared_ptr<OpenReport> report) {
    const auto cancel = co_await currentCancellation();
    const auto cancelled = [cancel] { return cancel && cancel->isCancelled(); };
    auto self = weak.lock();
    if (!self) co_return report->set(false);
    const auto route = self->route_;
    const auto prove = self->prove_;
    const auto allocate = self->allocate_;
    const auto clock = self->clock_;
    self.reset();
    const auto live = [weak, cancelled] {
        auto s = weak.lock();
        return s && s->checking() && !cancelled();
    };
    const auto noSocket = [&report] {
        DebugLogStore::log("gateway.mapping.no-verified-socket");
        report->set(false);
    };

    // Steps 1 to 3: the route and the proved ICE port.
    std::optional<GatewayLANRoute> first;
    std::optional<std::uint16_t> port;
    try {
        if (cancelled()) co_return noSocket();
        first = co_await route(plans.front().address);
        if (!first || cancelled()) co_return noSocket();
        port = co_await prove(description, first->localAddress);
    } catch (const CancellationError&) {
        first.reset();
    }
    if (!first || !port) co_return noSocket();

    const SocketKey key{first->gateway, first->localAddress, *port};
    auto& blocked = blockedSockets();
    auto& active = activeSockets();
    const auto now = clock->continuousNow();
    std::erase_if(blocked, [now](const auto& entry) { return entry.second <= now; });
    if (!live() || blocked.contains(key) || !active.insert(key).second) co_return report->set(false);

    enum class End { unavailable, uncertain, opened } end = End::unavailable;
    std::optional<GatewayPortLease> lease;
    std::function<bool()> isCurrent = live;
    try {
        for (std::size_t i = 0; i < plans.size(); ++i) {
            if (i > 0) {
                if (!live()) break;
                const auto again = co_await route(plans[i].address);
                if (again != first) break;
            }
            if (!live()) break;
            auto attempt = co_await allocate(*first, *port, plans[i], isCurrent);
            if (attempt.isUnavailable()) continue;
            if (attempt.isUncertain()) {
                end = End::uncertain;
                break;
            }
            lease = *attempt.lease();
            const bool planned = std::ranges::any_of(plans, [&](const GatewayMappingPlan& p) {
                return p.address == lease->externalAddress && p.externalPort == lease->externalPort;
            });
            if (planned && lease->lifetime >= 1 && lease->lifetime <= longestLease && !cancelled()) {
                end = End::opened;
            } else {
                spawn(removeLease(std::move(*lease)));
                lease.reset();
                end = End::uncertain;
            }
            break;
        }
    } catch (const CancellationError&) {
        end = End::unavailable;
    }
    if (end == End::unavailable) {
        DebugLogStore::log("gateway.mapping.unavailable");
        report->set(false);
        active.erase(key);
        co_return;
    }
    if (end == End::uncertain) {
        blocked[key] = clock->continuousNow() + std::chrono::seconds(120);
        DebugLogStore::log("gateway.mapping.uncertain");
        report->set(false);
        active.erase(key);
        co_return;
    }
    if (cancelled()) {
        spawn(removeLease(*lease));
        report->set(false);
        active.erase(key);
        co_return;
    }
    report->set(true);
    const auto k = std::ranges::find_if(plans, [&](const GatewayMappingPlan& p) {
                       return p.externalPort == lease->externalPort;
                   }) - plans.begin() + 1;
    DebugLogStore::log("gateway.mapping.open " + lease->method + " candidate=" + std::to_string(k) + "/" +
                       std::to_string(plans.size()));

    // Keeping alive at half the first grant's lifetime, while the connection is verified.
    try {
        while (!cancelled()) {
            co_await sleepFor(*clock, std::chrono::milliseconds(lease->lifetime * 500));
            auto s = weak.lock();
            if (!s || s->state_ != ConnectionState::verified) break;
            s.reset();
            const auto again = co_await route(plans.front().address);
            if (again != first || cancelled()) break;
            const bool renewed = co_await lease->renew();
            if (!renewed || cancelled()) break;
        }
    } catch (const CancellationError&) {
    }
    spawn(removeLease(*lease));
    DebugLogStore::log("gateway.mapping.release " + lease->method);
    active.erase(key);
}

}  // namespace vexa::diagnostics
