/*
 * Finds out whether two STUN servers see one local UDP socket under the same public IPv4 address
 * but on different ports, and returns that address if so. A coroutine claims a free slot and runs
 * the blocking observation on that slot's queue: resolve both names, check that both routes leave
 * from one local address, bind a socket there, compare the mappings, then check the routes again.
 * A worker carries the cancel flag and the deadline through all steps, and the waits for network
 * input go through one sliced poll. Whatever fails, the result is simply none, so none does not
 * prove that the ports are equal.
 */
#include "diagnostics/stun_port_observation.h"

#include <ares.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/serial_queue.h"
#include "platform/crypto/crypto.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::diagnostics {

using platform::net::LANInterfaceAddresses;
using Clock = std::chrono::steady_clock;

namespace {

// The resolution's one answer: the last address decides.
struct DNSAnswer {
    // The family asked for; nodes of another family are passed over.
    int family;
    std::optional<std::string> endpoint;
    bool finished = false;
};

// Called by c-ares on the thread that drives the channel: from within the lookup call itself, from
// processing its sockets, or from destroying the channel. The context must therefore outlive the
// channel. This function owns the result and frees it on each path.
void receiveAnswer(void* context, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto& answer = *static_cast<DNSAnswer*>(context);
    // Set before the status is looked at, so that a failed lookup also ends the waiting loop.
    answer.finished = true;
    if (status != ARES_SUCCESS || !result) {
        if (result) ares_freeaddrinfo(result);
        return;
    }
    char text[INET6_ADDRSTRLEN];
    for (const auto* node = result->nodes; node; node = node->ai_next) {
        if (node->ai_family != answer.family || !node->ai_addr) continue;
        const void* bytes =
            node->ai_family == AF_INET6
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr)
                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr);
        // Each matching node overwrites the one before: with addresses X and then Y, only the
        // outcome for Y remains.
        if (inet_ntop(node->ai_family, bytes, text, sizeof text))
            answer.endpoint = LANInterfaceAddresses::globalAddress(text);
    }
    ares_freeaddrinfo(result);
}

struct Channel {
    ares_channel channel = nullptr;
    ~Channel() {
        if (channel) ares_destroy(channel);
    }
};

// Compares address and port, since an unconnected UDP socket receives datagrams from other senders
// too.
bool sameSender(const sockaddr_in& from, const sockaddr_in& server) {
    return from.sin_family == AF_INET && from.sin_port == server.sin_port &&
           from.sin_addr.s_addr == server.sin_addr.s_addr;
}

// Owns its descriptor; -1 means there is nothing to close, which is also how ownership is given
// away.
struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Observations run one per queue; a slot is busy until its observation has ended, also when the task
// that asked for it was cancelled and resumed earlier.
struct ObservationSlot {
    SerialQueue queue{"dev.quenmor.vexa.stun-observation"};
    std::atomic<bool> busy{false};
};

std::array<ObservationSlot, STUNPortObservation::concurrentObservations>& slots() {
    // Built on first use and shared by all callers in the process, so the limit on parallel
    // observations is process-wide.
    static std::array<ObservationSlot, STUNPortObservation::concurrentObservations> all;
    return all;
}

}  // namespace

// Waits for one slice at most, so that a loop around it notices a cancel or the deadline soon
// after it happens. Ready means that some descriptor has events, empty that the caller should go
// round again, and stop that it must give up.
STUNPortObservation::Slice STUNPortObservation::pollSlice(std::vector<pollfd>& fds, Instant deadline,
                                                          const Worker& worker, std::chrono::milliseconds cap) {
    if (worker.isCancelled()) return Slice::stop;
    // Rounded up, because 0.4 ms left would otherwise become 0 and count as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - worker.now());
    if (left.count() <= 0 || fds.empty()) return Slice::stop;
    // The shortest limit wins. A cap of 0 is raised to 1 ms, so a timer that is already due does
    // not turn the caller's loop into a busy one.
    const auto wait = std::min({left, slice, std::max(cap, std::chrono::milliseconds(1))});
    const int got = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (got > 0) return Slice::ready;
    // An interrupted poll is no failure: it counts as an empty slice, and the next call works out
    // the time left anew.
    if (got < 0 && errno != EINTR) return Slice::stop;
    return worker.isCancelled() ? Slice::stop : Slice::empty;
}

STUNPortObservation::Uptime STUNPortObservation::Uptime::system() {
    return {[] { return Clock::now(); }, [](Clock::duration duration) { std::this_thread::sleep_for(duration); }};
}

STUNPortObservation::Servers STUNPortObservation::Servers::of(const UserDefaults& defaults) {
    return {secondarySTUNHost.get(defaults), tertiarySTUNHost.get(defaults), {}};
}

std::optional<STUNPortObservation::Endpoint> STUNPortObservation::resolve(const std::string& host, std::uint16_t port,
                                                                          int family, std::optional<Instant> ownDeadline,
                                                                          const Worker& worker,
                                                                          const std::string& nameServers) {
    // Slots can resolve in parallel, so the library is initialised under a once flag. Its status
    // is kept, and if it failed, later lookups fail as well.
    static std::once_flag started;
    static int library = ARES_ENOTINITIALIZED;
    std::call_once(started, [] { library = ares_library_init(ARES_LIB_INIT_ALL); });
    if (library != ARES_SUCCESS || worker.isCancelled() || (family != AF_INET && family != AF_INET6))
        return std::nullopt;
    DNSAnswer answer{family, std::nullopt};
    // The guard exists before the channel is initialised, so each early return below destroys
    // whatever was created.
    Channel channel;  // destroyed before the answer: destruction calls back pending queries
    ares_options options{};
    options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    // Milliseconds, because ARES_OPT_TIMEOUTMS is passed below.
    options.timeout = 500;
    options.tries = 3;
    if (ares_init_options(&channel.channel, &options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) !=
            ARES_SUCCESS ||
        (!nameServers.empty() && ares_set_servers_ports_csv(channel.channel, nameServers.c_str()) != ARES_SUCCESS))
        return std::nullopt;
    // The system's order, the hosts file before DNS, as the connection's own lookup of the same name has it.
    // The answer's order is kept: its last address decides. CARES_HOSTS may name another hosts file.
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = ARES_AI_NOSORT | ARES_AI_ENVHOSTS;
    // A fully qualified name is asked as it is (no search), and the hosts file has it without its dot.
    const auto name = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
    // A hosts file entry can be answered within this call; the loop below is then skipped.
    ares_getaddrinfo(channel.channel, name.c_str(), nullptr, &hints, receiveAnswer, &answer);
    // A caller's own deadline can shorten the worker's but not extend it.
    const auto deadline = ownDeadline ? std::min(*ownDeadline, worker.deadline()) : worker.deadline();
    // c-ares has no thread of its own here, so this loop drives it. The sockets are asked for anew
    // on each round, because processing may open or close some.
    while (!answer.finished) {
        std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets;
        const int bits = ares_getsock(channel.channel, sockets.data(), ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events) fds.push_back({sockets[i], events, 0});
        }
        timeval limit{0, 0};
        const timeval* next = ares_timeout(channel.channel, nullptr, &limit);
        // Rounded up to whole milliseconds: 1500 µs gives (1500 + 999) / 1000 = 2. Rounding down
        // would wake the loop before the c-ares timer is due. Without a pending timer the normal
        // slice applies.
        const auto cap = next ? std::chrono::milliseconds(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000) : slice;
        const auto waited = pollSlice(fds, deadline, worker, cap);
        if (waited == Slice::stop) return std::nullopt;
        if (waited == Slice::empty) {
            // No socket is ready, but c-ares must still run its timeouts; retries and the final
            // failure depend on this call.
            ares_process_fd(channel.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        for (const auto& fd : fds) {
            if (!fd.revents) continue;
            // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and
            // finds the failure itself.
            const bool readable = fd.revents & (POLLIN | POLLERR | POLLHUP);
            ares_process_fd(channel.channel, readable ? fd.fd : ARES_SOCKET_BAD,
                            fd.revents & POLLOUT ? fd.fd : ARES_SOCKET_BAD);
        }
    }
    // Finished does not mean found: the lookup may have failed or its last address may not have
    // qualified.
    if (!answer.endpoint) return std::nullopt;
    return Endpoint{*answer.endpoint, port};
}

// Looks the address up among the interfaces that are up and returns an index only when exactly one
// interface has it. The set merges repeated entries of one interface; the same address on two
// interfaces gives two indexes and therefore none.
std::optional<unsigned> STUNPortObservation::interfaceIndex(const std::string& local) {
    const int family = local.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    std::array<std::uint8_t, 16> wanted{};
    if (inet_pton(family, local.c_str(), wanted.data()) != 1) return std::nullopt;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::set<unsigned> indexes;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        // An entry without an address is legal in this list, so the pointer is tested before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != family || !(entry->ifa_flags & IFF_UP)) continue;
        const void* bytes = family == AF_INET6
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr)
                                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        if (std::memcmp(bytes, wanted.data(), family == AF_INET6 ? 16 : 4) != 0) continue;
        // Index 0 means that the name no longer belongs to an interface.
        if (const unsigned index = if_nametoindex(entry->ifa_name)) indexes.insert(index);
    }
    freeifaddrs(list);
    if (indexes.size() != 1) return std::nullopt;
    return *indexes.begin();
}

// Opens a UDP socket tied to both the local address and the interface, so that a route change
// cannot move its traffic to another interface midway. The port stays 0 and the kernel picks one.
// On success the caller owns the descriptor; on failure the result is -1.
int STUNPortObservation::boundSocket(const std::string& local, unsigned index) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    char name[IF_NAMESIZE];
    if (index == 0 || inet_pton(AF_INET, local.c_str(), &address.sin_addr) != 1 || !if_indextoname(index, name))
        return -1;
    Socket socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
    if (socket.fd < 0 || bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        setsockopt(socket.fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0)
        return -1;
    // Leaves -1 behind, so the destructor does not close the descriptor being returned.
    return std::exchange(socket.fd, -1);
}

// Asks one server for the socket's mapped address. The request is sent once and not repeated, so a
// lost datagram ends in nullopt when the binding budget or the worker's deadline runs out.
std::optional<STUNPortObservation::Endpoint> STUNPortObservation::mappedEndpoint(int socket, const std::string& server,
                                                                                 std::uint16_t port,
                                                                                 const Worker& worker) {
    if (worker.stopped()) return std::nullopt;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (inet_pton(AF_INET, server.c_str(), &target.sin_addr) != 1) return std::nullopt;
    // A fresh id per request keeps a late answer to an earlier request on the same socket from
    // being taken for this one.
    STUNBinding::TransactionID id;
    platform::crypto::fillSecureRandom(id);
    const auto request = STUNBinding::request(id);
    if (sendto(socket, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&target), sizeof target) != static_cast<ssize_t>(request.size()))
        return std::nullopt;
    if (worker.isCancelled()) return std::nullopt;
    const auto deadline = std::min(worker.now() + bindingBudget, worker.deadline());
    // One byte more than allowed: recvfrom silently cuts a longer datagram to the buffer, so an
    // oversized one shows up as 2049 bytes and is dropped instead of passing as 2048.
    Bytes buffer(STUNBinding::maximumResponse + 1);
    std::vector<pollfd> fds{{socket, POLLIN, 0}};
    while (true) {
        const auto waited = pollSlice(fds, deadline, worker);
        if (waited == Slice::stop) return std::nullopt;
        if (waited == Slice::empty) continue;
        if (!(fds[0].revents & POLLIN)) return std::nullopt;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const auto got = recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) return std::nullopt;
        // A datagram from elsewhere, with another id or with an IPv6 mapping does not end the
        // wait; the loop goes on until the deadline.
        if (static_cast<std::size_t>(got) <= STUNBinding::maximumResponse && sameSender(from, target)) {
            const auto binding = STUNBinding::parse(Bytes(buffer.begin(), buffer.begin() + got), id, false);
            if (binding && binding->mapped.ip.find(':') == std::string::npos) return binding->mapped;
        }
        if (worker.isCancelled()) return std::nullopt;
    }
}

// Asks a, b, a, b on the same socket. Ports 40000, 40007, 40000, 40007 under one address give that
// address. If the third answer is 40014, the NAT renumbers by itself and the difference says
// nothing about the destination, so the result is none.
std::optional<std::string> STUNPortObservation::compareMappings(const Endpoint& a, const Endpoint& b,
                                                                const Worker& worker, int socket) {
    const auto first = mappedEndpoint(socket, a.ip, a.port, worker);
    if (!first) return std::nullopt;
    const auto second = mappedEndpoint(socket, b.ip, b.port, worker);
    if (!second || first->ip != second->ip || first->port == second->port) return std::nullopt;
    // A missing repeat is nullopt and differs from the first answer too, so it also ends the
    // comparison.
    if (mappedEndpoint(socket, a.ip, a.port, worker) != first) return std::nullopt;
    if (mappedEndpoint(socket, b.ip, b.port, worker) != second) return std::nullopt;
    return first->ip;
}

std::optional<std::string> STUNPortObservation::observe(const Worker& worker, const Servers& servers) {
    if (worker.isCancelled()) return std::nullopt;
    const auto a = resolve(servers.secondary, secondaryPort, AF_INET, std::nullopt, worker, servers.nameServers);
    if (!a) return std::nullopt;
    const auto b = resolve(servers.tertiary, tertiaryPort, AF_INET, std::nullopt, worker, servers.nameServers);
    // Two names that lead to one address would not make two destination addresses to compare.
    if (!b || a->ip == b->ip) return std::nullopt;
    // One bound socket serves both servers, so the route to each must start from the same local
    // address.
    const auto source = LANInterfaceAddresses::sourceAddress(a->ip, a->port);
    if (!source || LANInterfaceAddresses::sourceAddress(b->ip, b->port) != source) return std::nullopt;
    const auto index = interfaceIndex(*source);
    if (!index) return std::nullopt;
    std::optional<std::string> result;
    {
        // The inner scope closes the socket before the routes are checked again.
        Socket socket{boundSocket(*source, *index)};
        if (socket.fd < 0) return std::nullopt;
        result = compareMappings(*a, *b, worker, socket.fd);
    }
    if (!result || worker.isCancelled()) return std::nullopt;
    // The route must not have moved while the bindings ran.
    if (interfaceIndex(*source) != index || LANInterfaceAddresses::sourceAddress(a->ip, a->port) != source ||
        LANInterfaceAddresses::sourceAddress(b->ip, b->port) != source)
        return std::nullopt;
    return result;
}

// Takes a free slot or gives up at once; nothing waits for a slot. Once the work has been handed
// to the queue, the queue's task frees the slot, even if this coroutine was cancelled and has
// returned long before.
Task<std::optional<std::string>> STUNPortObservation::differingPortsAddress(Servers servers) {
    if (co_await isCancelled()) co_return std::nullopt;
    auto& all = slots();
    ObservationSlot* slot = nullptr;
    for (auto& candidate : all) {
        bool idle = false;
        // The exchange tests and claims in one step, so two callers cannot get the same slot.
        if (candidate.busy.compare_exchange_strong(idle, true)) {
            slot = &candidate;
            break;
        }
    }
    if (!slot) co_return std::nullopt;
    // Shared between the coroutine, the cancel handler and the queued task, because the task may
    // outlive the coroutine.
    struct Run {
        Worker worker{observationBudget};
        std::atomic<bool> started{false};
    };
    auto run = std::make_shared<Run>();
    using Answer = std::optional<std::string>;
    std::function<void(Resolver<Answer>)> start = [run, slot, servers = std::move(servers)](Resolver<Answer> resolver) {
        // Set before the work is queued; it tells the code after the wait who has to free the
        // slot.
        run->started = true;
        // Cancelling only marks the worker. The observation ends by itself when it next looks at
        // that mark.
        resolver.setOnCancel([run] { run->worker.cancel(); });
        slot->queue.async([run, slot, servers, resolver] {
            auto result = observe(run->worker, servers);
            // Freed before the caller is resumed, so that a caller who asks again at once can find
            // this slot idle.
            slot->busy = false;
            resolver.resolve(std::move(result));
        });
    };
    Answer result;
    try {
        result = co_await suspendWith<Answer>(std::move(start));
    } catch (const CancellationError&) {
        result.reset();
    }
    // If the start function never ran, no task will free the slot. If it did run, clearing the
    // flag here could hand out a slot whose observation is still going on.
    if (!run->started) slot->busy = false;
    co_return result;
}

}  // namespace vexa::diagnostics
