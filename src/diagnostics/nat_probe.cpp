/*
 * Runs one NAT diagnosis: STUN over IPv4, a short IPv6 check and, on request, questions to the
 * router. run puts the blocking work on serial queues and shares a Worker with it, which carries
 * the deadline and the cancel flag. probe tries the primary server, then the secondary, while a
 * Session hands pacing, hosts, source address and path from step to step. The path ties the rest
 * together: IPv6 must use its interface, the router check its local address, and routeHolds
 * compares it with the current route after the network work.
 */
#include "diagnostics/nat_probe.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/serial_queue.h"
#include "diagnostics/gateway_datagram_exchange.h"
#include "diagnostics/gateway_datagram_mapper.h"
#include "diagnostics/gateway_mapping_session.h"
#include "diagnostics/upnp_client.h"
#include "diagnostics/upnp_description.h"
#include "platform/crypto/crypto.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::diagnostics {

using platform::net::LANInterfaceAddresses;
using namespace std::chrono_literals;
using Slice = STUNPortObservation::Slice;
using Change = STUNBinding::Change;

namespace {

// Owns one descriptor and closes it on every way out of the scope; a negative fd means there is
// nothing to close. It must not be copied, since both copies would close the same descriptor.
struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

bool stopped(const NATProbe::Worker& worker) { return worker.stopped(); }

// inet_pton accepts only a dotted IPv4 literal, so a host name or an IPv6 address gives nullopt.
// The port is stored in network byte order, which lets exchange compare it directly with a
// received sender's port.
std::optional<sockaddr_in> ipv4Address(const STUNEndpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    if (inet_pton(AF_INET, endpoint.ip.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

// Lets a host name written with its root dot match the same name without it.
std::string withoutTrailingDot(std::string host) {
    if (host.ends_with('.')) host.pop_back();
    return host;
}

}  // namespace

NATProbe::Hosts NATProbe::Hosts::of(const UserDefaults& defaults) {
    return {primarySTUNHost.get(defaults), secondarySTUNHost.get(defaults), tertiarySTUNHost.get(defaults), {}};
}

// Sends one request, repeats it for each wait in the schedule and returns the first fitting
// answer. The request goes to destination, but the answer must come from responder; the two differ
// when change asks the server to reply from elsewhere. timedOut means that every wait ran its full
// length without an answer, while anything that spoils the test gives failed, so silence and
// trouble stay apart.
NATProbe::Reply NATProbe::exchange(int socket, const STUNEndpoint& destination, const STUNEndpoint& responder,
                                   Change change, std::span<const std::chrono::milliseconds> schedule,
                                   Session& session) {
    const auto& worker = session.worker;
    if (stopped(worker)) return Reply::failed();
    const auto target = ipv4Address(destination);
    const auto expected = ipv4Address(responder);
    if (!target || !expected) return Reply::failed();
    // All repeats carry the same id, so an answer to the first send still counts when it arrives
    // during the second wait.
    STUNBinding::TransactionID id;
    platform::crypto::fillSecureRandom(id);
    const auto request = STUNBinding::request(id, change);

    // One new request per session at most every 110 ms, so that a run never floods a server.
    const auto now = worker.now();
    // If the next send is due in 40 ms, this sleeps 40 ms; it never asks for more than one pacing
    // interval.
    if (session.nextSend > now) worker.sleep(std::min<Clock::duration>(session.nextSend - now, pacing));
    // Counted from after the sleep and kept in the session, so the gap also holds between the two
    // sockets and between servers. Repeats within one exchange follow the schedule instead.
    session.nextSend = worker.now() + pacing;

    // The extra byte lets an oversized datagram show up as longer than the limit instead of being
    // cut to fit it exactly.
    Bytes buffer(STUNBinding::maximumResponse + 1);
    std::vector<pollfd> fds{{socket, POLLIN, 0}};
    for (const auto timeout : schedule) {
        if (stopped(worker)) return Reply::failed();
        if (sendto(socket, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&*target), sizeof *target) != static_cast<ssize_t>(request.size()))
            return Reply::failed();
        const auto attemptEnd = worker.now() + timeout;
        // The wait ends at the run's deadline if that comes first, but attemptEnd is kept to tell
        // the two apart afterwards.
        const auto until = std::min(attemptEnd, worker.deadline());
        while (true) {
            const auto waited = STUNPortObservation::pollSlice(fds, until, worker);
            if (waited == Slice::empty) continue;
            if (waited == Slice::stop) {
                // Only a wait that ran its full length leads to the next attempt. With a 500 ms
                // wait and 200 ms left in the run, attemptEnd lies 300 ms past the deadline, so
                // the result is failed: silence that was cut short proves nothing about the NAT.
                if (!worker.isCancelled() && attemptEnd <= worker.deadline() && worker.now() >= attemptEnd) break;
                return Reply::failed();
            }
            if (!(fds[0].revents & POLLIN)) return Reply::failed();
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const auto got = recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) return Reply::failed();
            // Someone else's transaction (an earlier request's late answer) is no answer to this one.
            if (got < 20 || !std::equal(id.begin(), id.end(), buffer.begin() + 8)) continue;
            // The id has matched by now, so this is the answer to our request. Coming from the
            // wrong address or port, it ends the exchange as failed and is not skipped like a
            // stray datagram.
            if (from.sin_family != AF_INET || from.sin_port != expected->sin_port ||
                from.sin_addr.s_addr != expected->sin_addr.s_addr)
                return Reply::failed();
            const auto binding = STUNBinding::parse(Bytes(buffer.begin(), buffer.begin() + got), id, true);
            // The mapped address must be IPv4, and an origin, if the server names one, must agree
            // with the expected responder.
            if (!binding || binding->mapped.ip.find(':') != std::string::npos ||
                (binding->origin && *binding->origin != responder))
                return Reply::failed();
            return Reply::of(*binding);
        }
    }
    return Reply::timedOut();
}

// Adds a route check to exchange: the system must still choose the session's source address for
// this destination. Otherwise the answer would describe another network path. testServer has to
// set session.source first, or every call fails.
NATProbe::Reply NATProbe::transact(const STUNEndpoint& destination, const STUNEndpoint& responder, Change change,
                                   Session& session, int socket) {
    if (stopped(session.worker) || !session.source) return Reply::failed();
    if (LANInterfaceAddresses::sourceAddress(destination.ip, destination.port) != session.source)
        return Reply::failed();
    return exchange(socket, destination, responder, change, requestSchedule, session);
}

// Picks a server other than the one under test: normally the secondary, but the tertiary on its
// own port when the secondary is being tested.
std::optional<STUNEndpoint> NATProbe::alternateServer(const std::string& host, const Session& session) {
    const bool secondary = withoutTrailingDot(host) == withoutTrailingDot(session.hosts.secondary);
    const auto& name = secondary ? session.hosts.tertiary : session.hosts.secondary;
    return STUNPortObservation::resolve(name, secondary ? tertiaryPort : stunPort, AF_INET,
                                        session.worker.now() + 1400ms, session.worker, session.hosts.nameServers);
}

// Looks up the source address and interface towards the tested server again and compares both with
// the recorded ones. The same address on another interface therefore counts as a moved route, and
// so does a failed lookup.
bool NATProbe::routeHolds(const Path& path) {
    const auto source = LANInterfaceAddresses::sourceAddress(path.peer.ip, path.peer.port);
    if (!source || *source != path.source) return false;
    const auto index = STUNPortObservation::interfaceIndex(*source);
    return index && *index == path.interface;
}

// Runs the whole behaviour test against one server. Each failure to set it up gives nullopt, which
// lets probe go on to the next server. The session's path is written only when the test has a
// result.
std::optional<STUNBehaviorTest::Result> NATProbe::testServer(const std::string& host, const Progress& progress,
                                                             Session& session) {
    if (stopped(session.worker)) return std::nullopt;
    const auto server = STUNPortObservation::resolve(host, stunPort, AF_INET, session.worker.now() + 1600ms,
                                                     session.worker, session.hosts.nameServers);
    if (!server) return std::nullopt;
    const auto source = LANInterfaceAddresses::sourceAddress(server->ip, server->port);
    if (!source) return std::nullopt;
    const auto index = STUNPortObservation::interfaceIndex(*source);
    if (!index) return std::nullopt;
    // Both sockets are bound to the same source and interface. Requests through exchange use the
    // first and those through transact the second, so the two kinds of request do not share a
    // socket.
    Socket first{STUNPortObservation::boundSocket(*source, *index)};
    if (first.fd < 0) return std::nullopt;
    Socket second{STUNPortObservation::boundSocket(*source, *index)};
    if (second.fd < 0) return std::nullopt;
    // The guard and transact compare against this address, so it must be set before the test
    // starts.
    session.source = *source;

    STUNBehaviorTest::Requests requests;
    // These callbacks hold the session by reference and the sockets as bare descriptors, so they
    // must not be kept beyond this call.
    requests.guard = [&session](const STUNEndpoint& destination) {
        return !stopped(session.worker) && session.source &&
               LANInterfaceAddresses::sourceAddress(destination.ip, destination.port) == session.source;
    };
    requests.exchange = [&session, socket = first.fd](const STUNEndpoint& destination, const STUNEndpoint& responder,
                                                      Change change) {
        return exchange(socket, destination, responder, change, requestSchedule, session);
    };
    requests.transact = [&session, socket = second.fd](const STUNEndpoint& destination,
                                                       const STUNEndpoint& responder, Change change) {
        return transact(destination, responder, change, session, socket);
    };
    requests.alternateServer = [&session](const std::string& tested) { return alternateServer(tested, session); };
    requests.progress = progress;
    auto result = STUNBehaviorTest::run(*server, host, requests);
    // Records the tested server as the peer, because routeHolds later has to ask for the route to
    // the same destination. The external address is what measure compares the router's answer
    // with.
    if (result) session.path = Path{*source, *index, *server, result->external};
    return result;
}

// True only when a STUN answer came back over IPv6 and the source address is still the same
// afterwards. Every other outcome is a plain false, with no reason given.
bool NATProbe::testIPv6(Session& session) {
    const auto& worker = session.worker;
    if (stopped(worker)) return false;
    const auto addresses = LANInterfaceAddresses::current().onDevice;
    // Link-local addresses do not reach the internet. With nothing else on the device, this saves
    // the name lookup and the waits.
    const bool global = std::any_of(addresses.begin(), addresses.end(), [](const std::string& a) {
        return a.find(':') != std::string::npos && !a.starts_with("fe80:");
    });
    if (!global) return false;
    const auto server = STUNPortObservation::resolve(session.hosts.secondary, stunPort, AF_INET6,
                                                     worker.now() + 1500ms, worker, session.hosts.nameServers);
    if (!server) return false;
    const auto source = LANInterfaceAddresses::sourceAddress(server->ip, server->port);
    if (!source) return false;
    const auto index = STUNPortObservation::interfaceIndex(*source);
    // When the IPv4 test found a path, IPv6 must leave through the same interface, so that one
    // diagnosis does not mix two networks. Without a path, any interface will do.
    if (!index || (session.path && session.path->interface != *index)) return false;
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(server->port);
    if (inet_pton(AF_INET6, server->ip.c_str(), &target.sin6_addr) != 1) return false;
    Socket socket{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    char name[IF_NAMESIZE] = {};
    // The interface is fixed before connect, so the route is chosen on it. A connected UDP socket
    // receives only from its peer, which is why the loop below does not check the sender.
    if (socket.fd < 0 || !if_indextoname(*index, name) ||
        setsockopt(socket.fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0 ||
        connect(socket.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
        return false;
    STUNBinding::TransactionID id;
    platform::crypto::fillSecureRandom(id);
    const auto request = STUNBinding::request(id);
    Bytes buffer(STUNBinding::maximumResponse + 1);
    std::vector<pollfd> fds{{socket.fd, POLLIN, 0}};
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (stopped(worker)) return false;
        if (send(socket.fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            return false;
        const auto until = std::min(worker.now() + ipv6Wait, worker.deadline());
        bool attemptOver = false;
        while (!attemptOver) {
            const auto waited = STUNPortObservation::pollSlice(fds, until, worker);
            if (waited == Slice::empty) continue;
            // An error or the end of the wait closes only this attempt; the check at the top of
            // the loop decides whether a second one may start.
            if (waited == Slice::stop || !(fds[0].revents & POLLIN)) {
                attemptOver = true;
                continue;
            }
            const auto got = recv(socket.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got <= 0) return false;
            const auto binding = STUNBinding::parse(Bytes(buffer.begin(), buffer.begin() + got), id, true);
            // Unlike in exchange, a datagram that does not fit is skipped here and the wait goes
            // on until the attempt's end.
            if (!binding || binding->mapped.ip.find(':') == std::string::npos ||
                (binding->origin && *binding->origin != *server))
                continue;
            return LANInterfaceAddresses::sourceAddress(server->ip, server->port) == source;
        }
    }
    return false;
}

// Does all the STUN work of a run in order and returns the path only together with findings that
// still hold. The secondary server is tried only if the primary gave no result. If both fail,
// mapping and filtering stay unknown, but IPv6 is still tested.
std::pair<NATDiagnosis, std::optional<NATProbe::Path>> NATProbe::probe(const Progress& progress, Session& session) {
    progress(NATDiagnosis::Stage::ipv4);
    auto result = testServer(session.hosts.primary, progress, session);
    if (!result) result = testServer(session.hosts.secondary, progress, session);
    NATDiagnosis diagnosis;
    if (result) {
        diagnosis.ipv4 = true;
        diagnosis.mapping = result->mapping;
        diagnosis.filtering = result->filtering;
    } else {
        session.path.reset();
    }
    progress(NATDiagnosis::Stage::ipv6);
    diagnosis.ipv6 = testIPv6(session);
    // If the route moved during the tests, the findings may belong to two networks, so all of them
    // are dropped. The missing path also keeps run from asking the router.
    if (session.path && !routeHolds(*session.path)) return {NATDiagnosis::routeChangedResult(), std::nullopt};
    return {diagnosis, session.path};
}

// Does the STUN work on the calling thread and leaves the router out, so the resulting code ends
// in "X".
NATDiagnosis NATProbe::runBlocking(const Progress& progress, const Worker& worker, const Hosts& hosts) {
    Session session{worker, hosts, std::nullopt, std::nullopt, {}};
    return probe(progress, session).first;
}

// Asks the router about PCP and NAT-PMP first, then UPnP. nullopt comes back only if the run was
// cancelled before the start and reads as "X" in the code; a router that answered nothing gives an
// empty Gateway, "0". Any later stop returns what was found so far. Only cancelling is checked,
// not the run's deadline.
std::optional<NATDiagnosis::Gateway> NATProbe::measure(const GatewayLANRoute& route, const std::string& external,
                                                       const Worker& worker) {
    if (worker.isCancelled()) return std::nullopt;
    NATDiagnosis::Gateway gateway;
    const auto local = GatewayDatagramExchange::socketAddress(route.localAddress, 0);
    const auto router = GatewayDatagramExchange::socketAddress(route.gateway, GatewayDatagram::port);
    // If either address cannot be used for datagrams, UPnP is still tried.
    if (local && router) {
        const auto presence = GatewayDatagramMapper::probe(
            route.localAddress, external, [&worker] { return !worker.isCancelled(); },
            [&](const Bytes& request, const std::vector<std::uint32_t>& timeouts) {
                return GatewayDatagramExchange::exchange(request, timeouts, route.localAddress, route.gateway, *local,
                                                         *router);
            });
        gateway.pcp = presence.pcp;
        gateway.natPMP = presence.natPMP;
        gateway.differentWAN = presence.differentWAN;
    }
    if (worker.isCancelled()) return gateway;
    // UPnP: each step only once the one before it answered.
    const auto pair = UPnPClient::gatewayAddresses(route.gateway, route.localAddress);
    if (!pair) return gateway;
    const auto location = UPnPClient::discoverLocation(route.gateway, *pair);
    if (!location || worker.isCancelled()) return gateway;
    const auto description = UPnPClient::fetch(*location, std::nullopt, std::nullopt, route.gateway, *pair);
    if (!description || worker.isCancelled()) return gateway;
    const auto service = findService(*description, *location, route.gateway);
    if (!service) return gateway;
    const auto reply = UPnPClient::soapCall("GetExternalIPAddress", {}, *service, route.gateway, *pair);
    if (!reply) return gateway;
    const auto field = reply->find("NewExternalIPAddress");
    if (field == reply->end()) return gateway;
    const auto address = LANInterfaceAddresses::parseAddress(field->second);
    if (!address || address->literal.find(':') != std::string::npos) return gateway;
    // Set only after the router has returned a readable IPv4 address; being discovered or having a
    // description is not enough.
    gateway.upnp = true;
    const auto seen = LANInterfaceAddresses::parseAddress(external);
    // The flag is only ever raised here, so a difference seen through PCP or NAT-PMP stays. A
    // router that reports a private address while STUN saw a public one gets "W".
    if (!seen || seen->literal != address->literal) gateway.differentWAN = true;
    return gateway;
}

namespace {

// Runs `work` on `queue` and resumes with its result; cancelling the task cancels the run's worker.
template <typename R>
Task<R> onQueue(SerialQueue& queue, std::shared_ptr<NATProbe::Worker> worker, std::function<R()> work) {
    // The closure owns the work and a share of the worker, so both last as long as the queued job
    // needs them. The queue is held by reference and must outlive the job, as the two static
    // queues do.
    std::function<void(Resolver<R>)> start = [&queue, worker, work = std::move(work)](Resolver<R> resolver) {
        // Set before the job is queued, so a cancel also reaches a run that is still waiting its
        // turn. The job is not removed; it sees the flag on the worker and ends early.
        resolver.setOnCancel([worker] { worker->cancel(); });
        queue.async([work, resolver] { resolver.resolve(work()); });
    };
    auto waiting = suspendWith<R>(std::move(start));
    auto result = co_await std::move(waiting);
    co_return std::move(result);
}

SerialQueue& probeQueue() {
    // A cancelled run leaves the queue within one poll slice: every later step returns at once.
    static SerialQueue queue("dev.quenmor.vexa.nat-probe");
    return queue;
}

SerialQueue& routerQueue() {
    // The router's own time-outs bound its check, not the cancel: a new run's STUN work must not wait
    // behind a stopped run's router check.
    static SerialQueue queue("dev.quenmor.vexa.nat-router");
    return queue;
}

}  // namespace

// Runs the STUN part on one queue and then, if asked, the router check on another. A cancelled run
// ends with a normal value and no exception: either what was found so far or an empty diagnosis.
Task<NATDiagnosis> NATProbe::run(bool includeGateway, Progress progress, Hosts hosts,
                                 STUNPortObservation::Uptime uptime) {
    if (co_await isCancelled()) co_return NATDiagnosis{};
    auto worker = std::make_shared<Worker>(runBudget, std::move(uptime));
    using Outcome = std::pair<NATDiagnosis, std::optional<Path>>;
    try {
        auto stun = onQueue<Outcome>(probeQueue(), worker, [worker, progress, hosts] {
            Session session{*worker, hosts, std::nullopt, std::nullopt, {}};
            return probe(progress, session);
        });
        auto [diagnosis, path] = co_await std::move(stun);
        // A cancel after the STUN part keeps its findings and skips the router.
        if (diagnosis.routeChanged || worker->isCancelled()) co_return diagnosis;
        // Without a path there is no external address to compare the router's with.
        if (!includeGateway || !path) co_return diagnosis;
        // The earlier stages are reported from the probe queue and this one from the coroutine, so
        // progress must not rely on a single thread.
        progress(NATDiagnosis::Stage::gateway);
        auto routing = GatewayMappingSession::defaultRoute(path->peer.ip);
        const auto route = co_await std::move(routing);
        // The default route must start from the address STUN used. With a tunnel in between, the
        // local router could be a different NAT from the one measured; the gateway then stays
        // absent.
        if (route && route->localAddress == path->source && !worker->isCancelled()) {
            // Copies for the closure, which runs on the router queue and so does not refer to this
            // coroutine's locals.
            const auto chosen = *route;
            const auto external = path->external;
            auto measuring = onQueue<std::optional<NATDiagnosis::Gateway>>(
                routerQueue(), worker, [chosen, external, worker] { return measure(chosen, external, *worker); });
            diagnosis.gateway = co_await std::move(measuring);
        }
        // The router check can take a while, so the route is compared once more; a move replaces
        // even complete findings with the changed result.
        if (!routeHolds(*path)) co_return NATDiagnosis::routeChangedResult();
        co_return diagnosis;
    } catch (const CancellationError&) {
        // Thrown while waiting, so the diagnosis is out of reach here. The empty value reads
        // "V1-X-X-0-X", and its summary is none, not changed.
        co_return NATDiagnosis{};
    }
}

}  // namespace vexa::diagnostics
