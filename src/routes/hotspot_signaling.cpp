/*
 * Listens for direct-route peers on the wanted interfaces, registers a DNS-SD service for the
 * listening port and answers one offer on an accepted connection. Advertiser::start feeds network
 * changes into refreshBindings, which reconciles the bindings and starts listeners; a ready
 * listener leads to registration, and a failure of either leads to a timed retry that refreshes
 * again. An accepted descriptor passes through accept into answerIncoming, which reads the offer,
 * runs the answer handler and waits for the acknowledgement. Core holds the shared state and takes
 * no lock, so its methods and callbacks must not overlap across threads. Callbacks and coroutines
 * hold it weakly and look up their binding or client again after a wait.
 */
#include "routes/hotspot_signaling.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "lan/lan_connection_monitor.h"
#include "platform/mdns/direct_service.h"
#include "platform/net/network_facts.h"
#include "platform/net/tcp_listener.h"

namespace vexa::routes::HotspotSignaling {

using platform::net::BrowserSocket;
using platform::net::InterfaceKind;
using platform::net::TCPListener;

namespace {
// The limit is inclusive: an interface back after exactly 30 seconds still counts as a quiet
// return, and drain still reports it as stopped.
constexpr auto kQuietReturn = std::chrono::seconds(30);
constexpr const char* kHotspotRouter = "172.20.10.1";

std::string routeName(LocalDirectRoute route) { return std::string(session::rawValue(route)); }

// The peer's address as text, an IPv4-mapped one as IPv4; empty when it cannot be read.
std::string peerAddressOf(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
    // Zeroed, so a family other than the two below yields an empty string, as a failed getpeername
    // does. Such peers share one entry in admit's count per address.
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&address)) ::inet_ntop(AF_INET, address.s6_addr + 12, text, sizeof text);
        else ::inet_ntop(AF_INET6, &address, text, sizeof text);
    }
    return text;
}
}  // namespace

// --- advertisement log --------------------------------------------------------------------------------

std::string AdvertisementLog::readvertisedSuffix(unsigned index) const {
    auto it = advertised.find(index);
    if (it == advertised.end() || it->second.repeats <= 0) return "";
    return " readvertised=" + std::to_string(it->second.repeats);
}

// Returns the line to log, or nothing for a quiet return. Withdrawn at 100 s and back at 120 s is
// a gap of 20, so repeats goes up by one and nothing is written; back at 140 s is a gap of 40, so
// a new line is due. A changed route gives a new line whatever the gap.
std::optional<std::string> AdvertisementLog::advertise(unsigned index, LocalDirectRoute route, Date now) {
    auto it = advertised.find(index);
    if (it != advertised.end() && it->second.route == route &&
        (!it->second.withdrawn || now - *it->second.withdrawn <= kQuietReturn)) {
        it->second.withdrawn.reset();
        ++it->second.repeats;
        return std::nullopt;
    }
    // The suffix reports the repeats collected by the old entry, so the line must be built before
    // the assignment below resets them to 0.
    std::string line = "direct.advertisement.ready ifindex=" + std::to_string(index) + " route=" + routeName(route) +
                       readvertisedSuffix(index);
    advertised[index] = {route, std::nullopt, 0};
    return line;
}

// Keeps the first withdrawal time. Repeated failures withdraw again, and moving the time each time
// would stretch the quiet window without end.
void AdvertisementLog::withdraw(unsigned index, Date now) {
    auto it = advertised.find(index);
    if (it != advertised.end() && !it->second.withdrawn) it->second.withdrawn = now;
}

std::vector<std::string> AdvertisementLog::drain(Date now) {
    std::vector<std::string> lines;
    for (const auto& [index, entry] : advertised) {
        // An interface gone for longer than the quiet window gets no stopped line at shutdown; one
        // still advertised, or withdrawn just now by stopBinding, does.
        if (entry.withdrawn && now - *entry.withdrawn > kQuietReturn) continue;
        lines.push_back("direct.advertisement.stopped ifindex=" + std::to_string(index) + readvertisedSuffix(index));
    }
    advertised.clear();
    return lines;
}

std::string AdvertisementLog::remove(unsigned index) {
    auto suffix = readvertisedSuffix(index);
    advertised.erase(index);
    return suffix;
}

// --- the advertiser's state ----------------------------------------------------------------------------

struct Advertiser::Core : std::enable_shared_from_this<Advertiser::Core> {
    // One interface's listener, service and retry. A change of route or name makes a new Binding
    // instead of altering this one, so work begun for the old one can tell by pointer identity
    // that it is out of date.
    struct Binding {
        NetworkInterface interface;
        LocalDirectRoute route;
        std::unique_ptr<TCPListener> listener;
        std::unique_ptr<platform::mdns::ServiceRegistration> service;
        ScopedTask retry;
        int retrySeconds = 2;
        bool registered = false;

        // Leaves retry and retrySeconds alone, so the growing delay survives a failed attempt. The
        // registration is released before the listener whose port it names.
        void cancel() {
            service.reset();
            registered = false;
            if (listener) listener->cancel();
            listener.reset();
        }
    };
    struct Client {
        std::shared_ptr<Connection> connection;
        TaskHandle task;
        std::string peer;
        // The map is keyed by this number as text, where "10" sorts before "9", so the age of an
        // exchange has to be compared here and not by map position.
        std::uint64_t order = 0;
        // Its offer was read and its route settled and permitted; until then it may make room for others.
        bool offered = false;
    };
    // Shared by an exchange and its answer deadline, so one offer is reported undelivered at most once.
    struct ExchangeState {
        // Empty until receiveOffer settles it; until then the permission check falls back to the
        // binding's own route.
        std::optional<LocalDirectRoute> route;
        bool undeliveredReported = false;
        std::string offer;
    };

    Environment env;
    std::map<unsigned, std::shared_ptr<Binding>> bindings;
    std::vector<NetworkInterface> allowedLAN;
    Subscription lanObservation;
    Subscription factsObservation;
    // True from the end of the first start until stop. While false, hotspotInterface finds nothing
    // and fact changes are ignored; start also reads it to tell a first start from a repeated one.
    bool watchingPaths = false;
    HotspotSwitch hotspotEnabled = [] { return false; };
    std::optional<std::string> fingerprint;
    Answer answer;
    Undelivered undelivered;
    std::map<std::string, Client> clients;
    AdvertisementLog log;
    std::uint64_t nextClient = 0;

    Date now() const { return env.clock->now(); }

    // Finds the interface joined to a personal hotspot: the single Wi-Fi interface that is up,
    // metered and has the hotspot router among its IPv4 routers. Failing one condition gives none.
    std::optional<NetworkInterface> hotspotInterface() const {
        if (!watchingPaths || !env.facts) return std::nullopt;
        std::vector<platform::net::InterfaceFacts> wifi;
        for (auto& f : env.facts->interfaces())
            if (f.interface.kind == InterfaceKind::wifi && f.up) wifi.push_back(f);
        if (wifi.empty()) return std::nullopt;
        // Two different Wi-Fi interfaces up at once are ambiguous and give none; several entries
        // with the same index pass, and the first one is judged.
        for (const auto& f : wifi)
            if (f.interface.index != wifi.front().interface.index) return std::nullopt;
        const auto& candidate = wifi.front();
        if (!candidate.metered) return std::nullopt;
        const auto& routers = candidate.ipv4Routers;
        if (std::find(routers.begin(), routers.end(), kHotspotRouter) == routers.end()) return std::nullopt;
        return candidate.interface;
    }

    bool isOnHotspotInterface(const Binding& binding) const {
        auto hotspot = hotspotInterface();
        return hotspot && hotspot->index == binding.interface.index;
    }

    // Compares the pointer, not just the index, so a binding replaced by another on the same
    // interface is no longer current.
    bool isCurrent(const std::shared_ptr<Binding>& binding) const {
        auto it = bindings.find(binding->interface.index);
        return it != bindings.end() && it->second == binding;
    }

    // Decides whether a binding may carry the route, taking the binding's own when none is given.
    // The hotspot route is judged at once from the switch and the interface facts; the other route
    // asks the monitor and has to wait.
    static Task<bool> isPermitted(std::weak_ptr<Core> weakCore, std::weak_ptr<Binding> weakBinding,
                                  std::optional<LocalDirectRoute> route) {
        auto core = weakCore.lock();
        auto binding = weakBinding.lock();
        if (!core || !binding || !core->isCurrent(binding)) co_return false;
        const auto chosen = route.value_or(binding->route);
        if (chosen == LocalDirectRoute::hotspot)
            co_return core->hotspotEnabled() && core->isOnHotspotInterface(*binding);
        auto monitor = core->env.monitor;
        const auto interface = binding->interface;
        // The strong references are dropped so that a waiting question does not keep the Core or
        // the binding alive. The monitor and interface were copied above because they are needed
        // past this point.
        core.reset();
        binding.reset();
        Task<bool> asking = monitor->isAllowed(interface);
        bool allowed = false;
        allowed = co_await std::move(asking);
        core = weakCore.lock();
        binding = weakBinding.lock();
        // stop or refreshBindings may have run during the wait, so a yes for a binding that has
        // since been replaced counts as no.
        if (!core || !binding || !core->isCurrent(binding)) co_return false;
        co_return allowed;
    }

    // Works out the wanted interfaces, stops the bindings that no longer match and creates the new
    // ones. Bindings that still match keep their listener, service and pending retry, so calling
    // this repeatedly does not disturb them.
    void refreshBindings() {
        std::map<unsigned, std::pair<NetworkInterface, LocalDirectRoute>> wanted;
        for (const auto& i : allowedLAN) wanted[i.index] = {i, LocalDirectRoute::sameNetwork};
        // Written after the allowed networks so that the hotspot wins on a shared index: if index
        // 12 is in both, its binding gets the hotspot route.
        if (hotspotEnabled())
            if (auto hotspot = hotspotInterface()) wanted[hotspot->index] = {*hotspot, LocalDirectRoute::hotspot};
        for (auto it = bindings.begin(); it != bindings.end();) {
            auto w = wanted.find(it->first);
            // Index alone is not enough: the same index with another route or name is stopped here
            // and built again below.
            if (w != wanted.end() && w->second.second == it->second->route &&
                w->second.first.name == it->second->interface.name) {
                ++it;
                continue;
            }
            stopBinding(it->second);
            it = bindings.erase(it);
        }
        for (const auto& [index, want] : wanted)
            if (!bindings.contains(index)) {
                auto binding = std::make_shared<Binding>();
                binding->interface = want.first;
                binding->route = want.second;
                bindings[index] = binding;
            }
        startPendingListeners();
    }

    // Gives the listeners one common port. With interfaces 4 and 7 pending and no port known, only
    // 4 starts, with port 0; once it is ready on, say, 50123, listenerReady calls this again and 7
    // starts with 50123. Does nothing without a fingerprint.
    void startPendingListeners() {
        if (!fingerprint) return;
        std::vector<std::shared_ptr<Binding>> pending;
        std::optional<std::uint16_t> knownPort;
        bool portless = false;
        for (const auto& [index, b] : bindings) {
            // A binding with a running retry is left to that retry, or a failed listener would be
            // started again before its delay is over.
            if (!b->listener && !b->retry.isRunning()) pending.push_back(b);
            if (b->listener && b->listener->port() && !knownPort) knownPort = b->listener->port();
            if (b->listener && !b->listener->port()) portless = true;
        }
        if (knownPort) {
            for (auto& b : pending) startListener(b, *knownPort);
            return;
        }
        // A listener exists but has no port yet. Starting another with port 0 now could give the
        // two different ports, so the rest wait.
        if (portless) return;
        if (!pending.empty()) startListener(pending.front(), 0);
    }

    void startListener(const std::shared_ptr<Binding>& binding, std::uint16_t port) {
        std::unique_ptr<TCPListener> listener;
        try {
            listener = env.listen(binding->interface.name, port);
        } catch (...) {
            const auto index = binding->interface.index;
            DebugLogStore::log("direct.listener.failed ifindex=" + std::to_string(index) +
                               " error=" + errorText(std::current_exception()) + log.remove(index));
            scheduleRetry(binding);
            return;
        }
        // Serves as an identity mark for the callbacks: an event whose listener is no longer the
        // one in the binding is ignored.
        auto* raw = listener.get();
        // Stored before start, because the callbacks drop events unless the binding already holds
        // this listener.
        binding->listener = std::move(listener);
        std::weak_ptr<Core> weakCore = weak_from_this();
        std::weak_ptr<Binding> weakBinding = binding;
        raw->start(
            [weakCore, weakBinding, raw](TCPListener::State state, std::optional<platform::net::NetworkError> error) {
                auto core = weakCore.lock();
                auto b = weakBinding.lock();
                if (!core || !b || b->listener.get() != raw) return;
                if (state == TCPListener::State::failed) {
                    const auto index = b->interface.index;
                    DebugLogStore::log(
                        "direct.listener.failed ifindex=" + std::to_string(index) + " error=" +
                        errorText(std::make_exception_ptr(error.value_or(platform::net::NetworkError::posix(0)))) +
                        core->log.remove(index));
                    core->scheduleRetry(b);
                    return;
                }
                spawn(listenerReady(weakCore, weakBinding, raw));
            },
            [weakCore, weakBinding, raw](int fd) {
                // The descriptor arrives owned by this callback, so it must be closed when there
                // is no binding left to hand it to; otherwise accept takes it over.
                auto core = weakCore.lock();
                auto b = weakBinding.lock();
                if (!core || !b || b->listener.get() != raw) {
                    ::close(fd);
                    return;
                }
                core->accept(fd, b);
            });
    }

    // Checks permission, then registers the service on the port the listener got. A refusal, a
    // missing port or a failed registration goes to scheduleRetry.
    static Task<void> listenerReady(std::weak_ptr<Core> weakCore, std::weak_ptr<Binding> weakBinding,
                                    TCPListener* raw) {
        Task<bool> asking = isPermitted(weakCore, weakBinding, std::nullopt);
        bool permitted = false;
        permitted = co_await std::move(asking);
        auto core = weakCore.lock();
        auto b = weakBinding.lock();
        // The listener may have been destroyed during the wait. Comparing the address first keeps
        // raw->port() from being called on a dead object.
        if (!core || !b || b->listener.get() != raw) co_return;
        const auto port = raw->port();
        if (!permitted || !port) {
            core->scheduleRetry(b);
            co_return;
        }
        // The port is known now, so bindings that were waiting for it can start.
        if (core->registerService(b, *port)) core->startPendingListeners();
        else core->scheduleRetry(b);
    }

    // True only means that the request was accepted; the result comes through
    // registrationFinished, which does the rest. On false the caller schedules the retry.
    bool registerService(const std::shared_ptr<Binding>& binding, std::uint16_t port) {
        if (!fingerprint) return false;
        const auto index = binding->interface.index;
        // Interface indices start at 1; the system uses 0 for no particular interface.
        if (index < 1) return false;
        std::weak_ptr<Core> weakCore = weak_from_this();
        std::weak_ptr<Binding> weakBinding = binding;
        auto outcome = env.registrar->registerService(index, serviceName(*fingerprint), serviceType, serviceDomain,
                                                      port, [weakCore, weakBinding](int code) {
                                                          auto core = weakCore.lock();
                                                          auto b = weakBinding.lock();
                                                          if (core && b) core->registrationFinished(b, code);
                                                      });
        if (!outcome.registration) {
            DebugLogStore::log("direct.advertisement.failed ifindex=" + std::to_string(index) +
                               " error=dns:" + std::to_string(outcome.error) + log.remove(index));
            return false;
        }
        binding->service = std::move(outcome.registration);
        return true;
    }

    void registrationFinished(const std::shared_ptr<Binding>& binding, int code) {
        const auto index = binding->interface.index;
        if (code == 0) {
            // Only a completed registration resets the delay. A listener that starts but cannot be
            // advertised keeps backing off.
            binding->retrySeconds = 2;
            binding->registered = true;
            if (auto line = log.advertise(index, binding->route, now())) DebugLogStore::log(*line);
            return;
        }
        DebugLogStore::log("direct.advertisement.failed ifindex=" + std::to_string(index) +
                           " error=dns:" + std::to_string(code) + log.remove(index));
        scheduleRetry(binding);
    }

    // Tears the binding down and tries again after 2, 4, 8, 16, 32 and then 60 seconds for each
    // later attempt. A binding that is no longer current is torn down but not retried.
    void scheduleRetry(const std::shared_ptr<Binding>& binding) {
        binding->cancel();
        if (!isCurrent(binding)) return;
        log.withdraw(binding->interface.index, now());
        // A second failure while a retry waits neither doubles the delay again nor starts another
        // timer.
        if (binding->retry.isRunning()) return;
        const int delay = binding->retrySeconds;
        binding->retrySeconds = std::min(delay * 2, 60);
        std::weak_ptr<Core> weakCore = weak_from_this();
        std::weak_ptr<Binding> weakBinding = binding;
        auto wait = [](std::weak_ptr<Core> weakCore, std::weak_ptr<Binding> weakBinding, std::shared_ptr<Clock> clock,
                       int seconds) -> Task<void> {
            auto sleeping = sleepFor(*clock, std::chrono::seconds(seconds));
            co_await sleeping;
            auto core = weakCore.lock();
            auto b = weakBinding.lock();
            if (!core || !b) co_return;
            // The binding's retry ends here; let the handle go before the refresh looks at it.
            auto finished = std::move(b->retry);
            (void)finished;
            // Refreshes everything instead of restarting this listener alone, since the networks
            // may have changed during the wait and the binding may no longer be wanted.
            core->refreshBindings();
        };
        // Must be set before the call below, which would otherwise see this binding as pending and
        // start it again at once. That call lets another interface take over choosing the port if
        // this one was the first.
        binding->retry = spawn(wait(weakCore, weakBinding, env.clock, delay));
        startPendingListeners();
    }

    // Ends a binding for good: no retry, no listener, and the exchanges on its interface are
    // closed. The caller removes it from the map.
    void stopBinding(const std::shared_ptr<Binding>& binding) {
        binding->retry.cancel();
        binding->cancel();
        log.withdraw(binding->interface.index, now());
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->second.connection->interface.index != binding->interface.index) {
                ++it;
                continue;
            }
            // Moved out and erased before cancel and close, so that if either leads to finish, its
            // erase finds no entry and the loop's iterator stays valid.
            auto client = std::move(it->second);
            it = clients.erase(it);
            client.task.cancel();
            client.connection->close();
        }
    }

    // --- one incoming exchange ---------------------------------------------------------------------

    // Ends the oldest exchange that has not delivered a verified offer; false when every one has.
    bool dropOldestPending() {
        auto oldest = clients.end();
        for (auto it = clients.begin(); it != clients.end(); ++it)
            if (!it->second.offered && (oldest == clients.end() || it->second.order < oldest->second.order))
                oldest = it;
        if (oldest == clients.end()) return false;
        auto client = std::move(oldest->second);
        clients.erase(oldest);
        client.task.cancel();
        client.connection->close();
        return true;
    }

    // Idle or slow connections must not keep a paired peer out: one address holds at most two exchanges
    // without a verified offer, and a full table gives up its oldest such exchange for a newcomer.
    bool admit(const std::string& peer) {
        // After stop there is no answer handler, so newcomers are refused.
        if (!answer) return false;
        const auto pending = std::count_if(clients.begin(), clients.end(), [&](const auto& entry) {
            return !entry.second.offered && entry.second.peer == peer;
        });
        // A third connection from an address with two unfinished offers is refused. Exchanges
        // whose offer has been accepted do not count here.
        if (std::size_t(pending) >= maximumPendingPerAddress) return false;
        // The table is only thinned when it is full: with 8 clients of which 3 have delivered
        // offers, the oldest of the other 5 is ended. With all 8 delivered, the newcomer is
        // refused.
        return clients.size() < maximumClients || dropOldestPending();
    }

    void accept(int fd, const std::shared_ptr<Binding>& binding) {
        const std::string peer = peerAddressOf(fd);
        if (!admit(peer)) {
            ::close(fd);
            return;
        }
        const auto order = ++nextClient;
        const std::string id = std::to_string(order);
        auto state = std::make_shared<ExchangeState>();
        std::weak_ptr<Core> weakCore = weak_from_this();
        std::weak_ptr<Binding> weakBinding = binding;
        // Evaluated afresh at each check, so the route settled from the offer replaces the
        // binding's route from then on, and a network withdrawn halfway stops the exchange.
        Connection::Permission permitted = [weakCore, weakBinding, state]() -> Task<bool> {
            auto b = weakBinding.lock();
            if (!b) co_return false;
            const auto route = state->route.value_or(b->route);
            b.reset();
            Task<bool> asking = isPermitted(weakCore, weakBinding, route);
            bool allowed = false;
            allowed = co_await std::move(asking);
            co_return allowed;
        };
        auto connection = std::make_shared<Connection>(BrowserSocket::accepted(fd), std::nullopt, binding->interface,
                                                       std::move(permitted), env.clock);
        if (env.prepareConnection) env.prepareConnection(*connection);
        // The entry must exist before the task is spawned, since answerIncoming looks it up by id
        // to mark the offer.
        clients[id] = Client{connection, {}, peer, order};
        auto task = spawn(answerIncoming(weakCore, id, connection, weakBinding, state, answer, undelivered));
        // Looked up again because the exchange may already have finished and erased its entry
        // while being spawned.
        if (auto it = clients.find(id); it != clients.end()) it->second.task = task;
    }

    static void reportUndelivered(const std::shared_ptr<ExchangeState>& state, const Undelivered& undelivered) {
        if (state->undeliveredReported) return;
        state->undeliveredReported = true;
        if (undelivered) undelivered(state->offer);
    }

    // Reads the offer and settles the route. On return state holds both, and permission has been
    // checked again for that route; each failure is thrown.
    static Task<void> receiveOffer(std::weak_ptr<Core> weakCore, std::shared_ptr<Connection> connection,
                                   std::weak_ptr<Binding> weakBinding, std::shared_ptr<ExchangeState> state) {
        lan::HotspotICEAddresses pair;
        std::optional<LocalDirectRoute> route;
        std::optional<LocalDirectRoute> claimed;
        std::string reply;
        bool onHotspot = false;
        Task<void> step = connection->checkPermitted();
        Task<std::string> receiving;
        co_await std::move(step);
        step = connection->socket->start();
        co_await std::move(step);
        receiving = connection->receiveText();
        state->offer = co_await std::move(receiving);
        pair = connection->addresses();
        route = routeForAddresses(pair.peer, pair.local);
        if (auto core = weakCore.lock())
            if (auto b = weakBinding.lock()) onHotspot = core->isOnHotspotInterface(*b);
        // The addresses are not enough when they settle no route, or when they point elsewhere
        // although the binding is on the hotspot interface. The peer is then asked for its route,
        // and its claim is checked against the addresses before it is used.
        if (route != LocalDirectRoute::hotspot && (onHotspot || !route)) {
            step = connection->sendText(std::string(routeProbe));
            co_await std::move(step);
            receiving = connection->receiveText();
            reply = co_await std::move(receiving);
            claimed = routeForToken(reply);
            if (!claimed) throw URLError(URLErrorCode::badServerResponse);
            route = checkClaimedRoute(*claimed, pair.local, pair.peer, onHotspot);
        }
        if (!route) throw URLError(URLErrorCode::badServerResponse);
        // Stored before the check below, which reads it through the permission callback; otherwise
        // the binding's route would be judged instead.
        state->route = route;
        step = connection->checkPermitted();
        co_await std::move(step);
    }

    // Sends the answer and waits for the peer's one-byte acknowledgement; anything else counts as
    // failure. The shared stage moves on after the send, so the caller can log which half failed.
    static Task<void> sendAnswer(std::shared_ptr<Connection> connection, std::string text, unsigned index,
                                 std::shared_ptr<std::string> stage) {
        Bytes byte;
        Task<Bytes> reading;
        Task<void> step = connection->checkPermitted();
        co_await std::move(step);
        step = connection->sendText(std::move(text));
        co_await std::move(step);
        DebugLogStore::log("direct.incoming.answer ifindex=" + std::to_string(index));
        *stage = "acknowledge-answer";
        reading = connection->receiveExactly(1);
        byte = co_await std::move(reading);
        if (byte.size() != 1 || byte[0] != acknowledgement) throw URLError(URLErrorCode::badServerResponse);
    }

    // Runs one exchange from offer to acknowledgement, with separate limits: 20 seconds to receive
    // the offer, 20 to prepare the answer and 3 to send it and have it acknowledged. The handlers
    // are copies, so a later start with new ones does not change an exchange under way.
    static Task<void> answerIncoming(std::weak_ptr<Core> weakCore, std::string id,
                                     std::shared_ptr<Connection> connection, std::weak_ptr<Binding> weakBinding,
                                     std::shared_ptr<ExchangeState> state, Answer answerHandler,
                                     Undelivered undeliveredHandler) {
        const unsigned index = connection->interface.index;
        auto stage = std::make_shared<std::string>("receive-offer");
        std::exception_ptr failure;
        std::function<void()> cancelDeadline;
        std::string answerText;
        std::function<Task<void>()> receiving = [weakCore, connection, weakBinding, state]() {
            return receiveOffer(weakCore, connection, weakBinding, state);
        };
        Task<void> step;
        Task<std::string> preparing;
        lan::HotspotICEAddresses addresses;
        std::function<Task<void>()> sending;
        try {
            step = connection->withDeadline(std::chrono::seconds(20), receiving);
            co_await std::move(step);
            // Thrown with the stage still at receive-offer, so a cancelled exchange ends without
            // reporting an answer that was never prepared.
            if (co_await isCancelled()) throw CancellationError();
            DebugLogStore::log("direct.incoming.offer ifindex=" + std::to_string(index));
            // From here on the exchange no longer counts against its address and cannot be dropped
            // to make room.
            if (auto core = weakCore.lock())
                if (auto it = core->clients.find(id); it != core->clients.end()) it->second.offered = true;
            // The answer deadline: past it the exchange is dropped and its answer reported undelivered.
            cancelDeadline =
                connection->clock->schedule(std::chrono::seconds(20), [weakCore, id, state, undeliveredHandler] {
                    auto core = weakCore.lock();
                    if (!core) return;
                    auto it = core->clients.find(id);
                    // No entry means the exchange has already ended or been dropped, so there is
                    // nothing left to close or report.
                    if (it == core->clients.end()) return;
                    auto client = std::move(it->second);
                    core->clients.erase(it);
                    client.task.cancel();
                    client.connection->close();
                    reportUndelivered(state, undeliveredHandler);
                });
            step = connection->checkPermitted();
            co_await std::move(step);
            *stage = "prepare-answer";
            addresses = connection->addresses();
            // The route is set by now, because receiveOffer throws when it cannot settle one.
            preparing = answerHandler(state->offer, addresses, *state->route);
            answerText = co_await std::move(preparing);
            // The handler did produce an answer, but the exchange was cancelled meanwhile, for
            // instance by the deadline. The state's flag keeps this from reporting the same offer
            // twice.
            if (co_await isCancelled()) {
                reportUndelivered(state, undeliveredHandler);
                if (cancelDeadline) cancelDeadline();
                finish(weakCore, id, connection);
                co_return;
            }
            // Preparation is over and sending has its own limit. The handle is emptied as it is
            // called, so the cleanup after the catch does not call it again.
            if (cancelDeadline) std::exchange(cancelDeadline, nullptr)();
            *stage = "send-answer";
            sending = [connection, answerText, index, stage]() {
                return sendAnswer(connection, answerText, index, stage);
            };
            step = connection->withDeadline(std::chrono::seconds(3), sending);
            co_await std::move(step);
        } catch (...) {
            failure = std::current_exception();
        }
        if (cancelDeadline) cancelDeadline();
        // A model that threw prepared nothing, cancelled or not: there is no answer to report undelivered.
        if (failure) {
            // Only in these two stages does an answer exist that the peer may not have received.
            if (*stage == "send-answer" || *stage == "acknowledge-answer") reportUndelivered(state, undeliveredHandler);
            DebugLogStore::log("direct.incoming.failed stage=" + *stage + " error=" + errorText(failure));
        }
        finish(weakCore, id, connection);
    }

    // Common end of an exchange. Erasing an id that has already been removed does nothing, and ids
    // come from a growing counter, so a late call does not hit a newer client.
    static void finish(const std::weak_ptr<Core>& weakCore, const std::string& id,
                       const std::shared_ptr<Connection>& connection) {
        connection->eligibilityObservation.cancel();
        connection->socket->close();
        if (auto core = weakCore.lock()) core->clients.erase(id);
    }
};

// --- the advertiser ------------------------------------------------------------------------------------

Advertiser::Environment Advertiser::systemEnvironment(std::shared_ptr<lan::LANConnectionMonitor> monitor) {
    Environment e;
    // Read before the next line moves the monitor away.
    e.facts = monitor->facts();
    e.monitor = std::move(monitor);
    e.registrar = platform::mdns::ServiceRegistrar::avahi();
    e.listen = [](const std::string& interface, std::uint16_t port) { return TCPListener::create(interface, port); };
    e.clock = Clock::system();
    return e;
}

Advertiser::Advertiser(std::shared_ptr<lan::LANConnectionMonitor> monitor) : systemMonitor_(std::move(monitor)) {}
Advertiser::Advertiser(Environment environment) : environment_(std::move(environment)), hasEnvironment_(true) {}
Advertiser::~Advertiser() {
    if (core_) stop();
}

// The first start creates the Core and subscribes to network changes. A repeated start with the
// same fingerprint swaps the handlers and refreshes, without touching bindings that still match.
void Advertiser::start(std::string fingerprint, HotspotSwitch hotspotEnabled, Undelivered undelivered, Answer answer) {
    // Must come before the handlers are set below, because stop clears them. The Core itself stays
    // and is used again.
    if (!fingerprint_ || *fingerprint_ != fingerprint) stop();
    if (!hasEnvironment_) {
        environment_ = systemEnvironment(systemMonitor_);
        hasEnvironment_ = true;
    }
    if (!core_) {
        core_ = std::make_shared<Core>();
        core_->env = environment_;
    }
    auto& core = *core_;
    core.hotspotEnabled = hotspotEnabled ? std::move(hotspotEnabled) : HotspotSwitch([] { return false; });
    core.undelivered = std::move(undelivered);
    core.answer = std::move(answer);
    if (core.watchingPaths) {
        core.refreshBindings();
        return;
    }
    fingerprint_ = fingerprint;
    // Set before the subscription: a list delivered during that call refreshes the bindings, and
    // startPendingListeners does nothing without a fingerprint.
    core.fingerprint = fingerprint;
    std::weak_ptr<Core> weak = core_;
    core.lanObservation = core.env.monitor->allowedInterfaces.observeInitial([weak](const auto& list) {
        if (auto c = weak.lock()) {
            c->allowedLAN = list;
            c->refreshBindings();
        }
    });
    if (core.env.facts)
        core.factsObservation = core.env.facts->changed.connect([weak] {
            if (auto c = weak.lock(); c && c->watchingPaths) c->refreshBindings();
        });
    // The Wi-Fi path's first report: a hotspot binding joins the same-network ones.
    core.watchingPaths = true;
    core.refreshBindings();
    advertised.set(fingerprint_);
}

// The subscriptions go first so that no network change rebuilds a binding while the others are
// being stopped. The Core is kept, emptied, for a later start.
void Advertiser::stop() {
    if (core_) {
        auto& core = *core_;
        core.watchingPaths = false;
        core.factsObservation.cancel();
        core.lanObservation.cancel();
        // With the map emptied first, none of these bindings is current any more, so a late
        // failure reaching scheduleRetry does not set a new timer.
        auto bindings = std::move(core.bindings);
        core.bindings.clear();
        for (auto& [index, b] : bindings) core.stopBinding(b);
        // Runs after the bindings are stopped: those still advertised were withdrawn just now,
        // within the quiet window, and so get their stopped line.
        for (const auto& line : core.log.drain(core.now())) DebugLogStore::log(line);
        core.allowedLAN.clear();
        core.fingerprint.reset();
        core.answer = nullptr;
        core.undelivered = nullptr;
    }
    // When nothing was running, the published value is left alone and observers get no needless
    // update.
    if (!fingerprint_) return;
    fingerprint_.reset();
    advertised.set(std::nullopt);
}

std::vector<Advertiser::BindingState> Advertiser::bindings() const {
    std::vector<BindingState> out;
    if (!core_) return out;
    for (const auto& [index, b] : core_->bindings)
        out.push_back({index, b->interface.name, b->route, b->listener ? b->listener->port() : std::nullopt,
                       b->registered, b->retrySeconds});
    return out;
}

// Counts exchanges still waiting for an offer as well as those being answered; 0 before the first
// start.
std::size_t Advertiser::clientCount() const { return core_ ? core_->clients.size() : 0; }

}  // namespace vexa::routes::HotspotSignaling
