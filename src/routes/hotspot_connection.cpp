/*
 * Opens a direct signaling connection to a peer over a local interface and trades one offer for
 * one answer on it. lookup builds a candidate for each allowed interface that holds an address,
 * races them through connectCandidate, and returns the first to open and pass its permission and
 * address checks. The caller then uses exchange once: it sends the offer, answers a route probe if
 * one comes, acknowledges the answer and closes. Text travels as frames, a four-byte length
 * followed by UTF-8 bytes. Timers, cancellation hooks and the interface watch reach a connection
 * through weak references and act by closing it.
 */
#include "routes/hotspot_connection.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/unicode.h"
#include "lan/lan_connection_monitor.h"
#include "platform/mdns/direct_service.h"

namespace vexa::routes::HotspotSignaling {

namespace {

using platform::net::BrowserSocket;

// Gives the numeric text of an IPv4 or IPv6 endpoint, without port or scope, and nothing for
// another address family. The text is compared as a string with the interface table, so its form
// matters.
std::optional<std::string> endpointText(const sockaddr_storage& address) {
    std::array<char, 46> text{};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        if (!inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size())) return std::nullopt;
        return std::string(text.data());
    }
    if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        // A dual-stack socket reports an IPv4 peer as a mapped IPv6 address. The IPv4 part is the
        // last four of the sixteen bytes, at offset 12, and is written as plain IPv4 so that it
        // can match an IPv4 entry in the table.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            if (!inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, text.data(), text.size())) return std::nullopt;
        } else if (!inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size())) {
            return std::nullopt;
        }
        return std::string(text.data());
    }
    return std::nullopt;
}

}  // namespace

// Reads both endpoints from the open socket and gives a pair only if they still belong to the
// connection's interface. A failed system call or a mismatch gives an empty result, which
// addresses() turns into an error.
std::optional<lan::HotspotICEAddresses> connectedAddresses(const Connection& connection) {
    const int fd = connection.socket->descriptor();
    if (fd < 0) return std::nullopt;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return std::nullopt;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return std::nullopt;
    // A link-local endpoint must carry the connection's own interface as its scope.
    for (const auto* a : {&local, &peer})
        if (a->ss_family == AF_INET6) {
            // Scope 0 means that the endpoint names no interface, so it passes here and is left to
            // the checks below.
            const auto scope = reinterpret_cast<const sockaddr_in6*>(a)->sin6_scope_id;
            if (scope != 0 && scope != connection.interface.index) return std::nullopt;
        }
    const auto localText = endpointText(local);
    const auto peerText = endpointText(peer);
    if (!localText || !peerText) return std::nullopt;
    // An interface that was removed and came back can have the same name with a new index, so the
    // name must still lead to the stored index.
    if (if_nametoindex(connection.interface.name.c_str()) != connection.interface.index) return std::nullopt;
    const auto table = platform::net::interfaceAddressTable();
    const auto held = table.find(connection.interface.name);
    // The interface may have lost the address since the socket was opened. The table is therefore
    // read afresh on each call.
    if (held == table.end() || !held->second.contains(*localText)) return std::nullopt;
    return lan::HotspotICEAddresses::make(*localText, *peerText);
}

Connection::Connection(std::shared_ptr<BrowserSocket> s, std::optional<LocalDirectRoute> route, NetworkInterface i,
                       Permission p, std::shared_ptr<Clock> c)
    : socket(std::move(s)),
      outgoingRoute(route),
      interface(std::move(i)),
      permitted(std::move(p)),
      clock(std::move(c)),
      addressSource(connectedAddresses) {}

namespace {

// Puts the byte count in front of the text, highest byte first. A text of 300 bytes gets the
// header 0, 0, 1, 44, since 256 + 44 = 300. Empty text is refused because frameLength on the
// reading side rejects a zero length.
Bytes framed(const std::string& text) {
    if (text.empty() || text.size() > maximumFrameLength) throw URLError(URLErrorCode::dataLengthExceedsMaximum);
    Bytes frame;
    frame.reserve(4 + text.size());
    const auto length = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

// Reverses the header written by framed; the argument must hold at least four bytes. Each byte is
// widened before the shift, since a byte of 128 or more shifted by 24 would not fit a signed int.
// The range check comes before receiveText asks for the body, so a bad length never starts a long
// read.
std::uint32_t frameLength(const Bytes& header) {
    const std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                 (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    if (length == 0 || length > maximumFrameLength) throw URLError(URLErrorCode::dataLengthExceedsMaximum);
    return length;
}

// Validity is checked on the whole body, because a multi-byte character may be split between two
// reads.
std::string frameText(const Bytes& body) {
    std::string out(body.begin(), body.end());
    if (!isValidUtf8(out)) throw URLError(URLErrorCode::cannotDecodeContentData);
    return out;
}

}  // namespace

// Every local of these coroutines exists before the first suspension: g++ 12 mishandles locals that
// are declared after a co_await when an exception unwinds the frame.
Task<void> Connection::sendText(std::string text) {
    Bytes frame = framed(text);
    Task<void> sending = socket->send(std::move(frame));
    co_await std::move(sending);
}

// Collects pieces until exactly count bytes are held. It never asks for more than is missing, so
// bytes of a following frame are not taken. For 40,000 bytes with full reads the requests are
// 16,384, 16,384 and 7,232. A count of zero returns at once with no read.
Task<Bytes> Connection::receiveExactly(std::size_t count) {
    Bytes held;
    std::optional<Bytes> piece;
    Task<std::optional<Bytes>> reading;
    while (held.size() < count) {
        // The order decides which error the caller sees: a stopped socket counts as cancellation,
        // even if it has also reached its end or holds a read error.
        if (socket->stopped()) throw CancellationError();
        if (socket->eof()) throw URLError(URLErrorCode::networkConnectionLost);
        if (auto error = socket->readError()) std::rethrow_exception(error);
        reading = socket->read(std::min<std::size_t>(count - held.size(), 16'384));
        piece = co_await std::move(reading);
        // The stream ended before count was reached. The partial bytes are dropped, so callers
        // never see a short frame.
        if (!piece || piece->empty()) throw URLError(URLErrorCode::networkConnectionLost);
        held.insert(held.end(), piece->begin(), piece->end());
    }
    co_return held;
}

Task<std::string> Connection::receiveText() {
    Bytes bytes;
    Task<Bytes> receiving = receiveExactly(4);
    bytes = co_await std::move(receiving);
    receiving = receiveExactly(frameLength(bytes));
    bytes = co_await std::move(receiving);
    co_return frameText(bytes);
}

// A connection without a permission function is refused, not allowed. The refusal is tested before
// cancellation, so a task that is both refused and cancelled reports notConnectedToInternet.
Task<void> Connection::checkPermitted() {
    bool allowed = false;
    Task<bool> asking;
    if (permitted) {
        asking = permitted();
        allowed = co_await std::move(asking);
    }
    if (!allowed) throw URLError(URLErrorCode::notConnectedToInternet);
    if (co_await isCancelled()) throw CancellationError();
}

lan::HotspotICEAddresses Connection::addresses() const {
    auto found = addressSource ? addressSource(*this) : std::nullopt;
    if (!found) throw URLError(URLErrorCode::cannotConnectToHost);
    return *found;
}

// Runs at once on the main thread and is posted from any other, so a caller elsewhere must not
// expect the socket to be closed on return. The weak reference makes a posted close do nothing if
// the connection is gone by then. The connection must be owned by a shared_ptr, or weak_from_this
// is empty and nothing is closed.
void Connection::close() {
    std::weak_ptr<Connection> weak = weak_from_this();
    auto closeNow = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->eligibilityObservation.cancel();
        self->socket->close();
    };
    if (MainLoop::isMainThread()) closeNow();
    else MainLoop::post(closeNow);
}

// The timer of one deadline and its flag; cancelling the owning task closes the connection too.
struct Connection::ConnectionDeadline {
    bool expired = false;
    std::function<void()> cancelTimer;
    std::shared_ptr<CancelState> owner;
    std::uint64_t cancelHandler = 0;
    // Stops the timer and removes the cancellation hook. Both members are cleared on the way, so a
    // second call does nothing.
    void end() {
        if (cancelTimer) std::exchange(cancelTimer, nullptr)();
        if (owner) owner->remove(cancelHandler);
        owner.reset();
    }
};

// The caller holds the sole strong reference to the deadline and must keep it while the limit
// applies. Once it is dropped, a timer that still fires finds nothing and leaves the connection
// open.
std::shared_ptr<Connection::ConnectionDeadline> Connection::startDeadline(Duration limit) {
    auto deadline = std::make_shared<ConnectionDeadline>();
    std::weak_ptr<Connection> weak = weak_from_this();
    std::weak_ptr<ConnectionDeadline> weakDeadline = deadline;
    deadline->cancelTimer = clock->schedule(limit, [weak, weakDeadline] {
        auto d = weakDeadline.lock();
        if (!d) return;
        // The flag is set before the close, so an operation that fails because of the close is
        // already known to have timed out.
        d->expired = true;
        d->cancelTimer = nullptr;
        if (auto self = weak.lock()) self->close();
    });
    return deadline;
}

// Unlike exchange, this leaves the connection open when the operation ends by itself, so several
// operations can follow each other on one connection.
Task<void> Connection::withDeadline(Duration limit, std::function<Task<void>()> operation) {
    auto deadline = startDeadline(limit);
    deadline->owner = co_await currentCancellation();
    std::weak_ptr<Connection> weak = weak_from_this();
    deadline->cancelHandler = deadline->owner->onCancel([weak] {
        if (auto self = weak.lock()) self->close();
    });
    std::exception_ptr failure;
    Task<void> running;
    try {
        // Checked after the hook is in place, so a cancellation that arrived earlier still
        // prevents the operation from starting.
        if (co_await isCancelled()) throw CancellationError();
        running = operation();
        co_await std::move(running);
    } catch (...) {
        // Closing the connection can surface as a cancellation or a network error. The flag
        // replaces whatever was caught with timedOut. The exception is kept and rethrown later so
        // that success and failure share the same cleanup.
        failure =
            deadline->expired ? std::make_exception_ptr(URLError(URLErrorCode::timedOut)) : std::current_exception();
    }
    deadline->end();
    if (failure) std::rethrow_exception(failure);
}

// Carries the conversation from offer to acknowledgement, asking for permission again before the
// offer, before the route token and before the acknowledgement. It reads outgoingRoute without a
// test, so exchange must have made sure that it is set.
Task<std::string> Connection::exchangeSteps(std::string offer, std::function<void()> sent) {
    std::string reply;
    std::string answer;
    lan::HotspotICEAddresses pair;
    std::optional<LocalDirectRoute> route;
    Task<void> step = checkPermitted();
    Task<std::string> receiving;
    co_await std::move(step);
    step = sendText(offer);
    co_await std::move(step);
    if (sent) sent();
    receiving = receiveText();
    reply = co_await std::move(receiving);
    // The first reply is either the probe or already the answer. After a probe the peer is sent
    // the route token and the next frame is the answer.
    if (reply == routeProbe) {
        step = checkPermitted();
        co_await std::move(step);
        step = sendText(routeToken(*outgoingRoute));
        co_await std::move(step);
        receiving = receiveText();
        answer = co_await std::move(receiving);
    } else {
        // No token was exchanged on this path, so the route is worked out from the connected
        // addresses and must equal the expected one before the answer is accepted.
        pair = addresses();
        route = routeForAddresses(pair.local, pair.peer);
        if (!route || *route != *outgoingRoute) throw URLError(URLErrorCode::badServerResponse);
        answer = std::move(reply);
    }
    step = checkPermitted();
    co_await std::move(step);
    // The acknowledgement goes out raw, without a length header. It comes last, so a failed check
    // above means that the peer never receives it.
    step = socket->send(Bytes{acknowledgement});
    co_await std::move(step);
    co_return answer;
}

Task<std::string> Connection::exchange(std::string offer, std::function<void()> sent) {
    auto self = shared_from_this();  // the caller keeps the connection for the exchange
    // Even this early refusal closes the connection, keeping the rule that a connection is
    // finished after one exchange.
    if (!outgoingRoute) {
        close();
        throw URLError(URLErrorCode::badServerResponse);
    }
    auto deadline = startDeadline(exchangeLimit);
    deadline->owner = co_await currentCancellation();
    std::weak_ptr<Connection> weak = self;
    deadline->cancelHandler = deadline->owner->onCancel([weak] {
        if (auto c = weak.lock()) c->close();
    });
    std::exception_ptr failure;
    std::string answer;
    Task<std::string> steps;
    try {
        if (co_await isCancelled()) throw CancellationError();
        steps = exchangeSteps(std::move(offer), std::move(sent));
        answer = co_await std::move(steps);
    } catch (...) {
        failure =
            deadline->expired ? std::make_exception_ptr(URLError(URLErrorCode::timedOut)) : std::current_exception();
    }
    // The timer and the hook are dropped before the final close, and the failure is rethrown only
    // after both steps, so every outcome leaves the connection closed.
    deadline->end();
    close();
    if (failure) std::rethrow_exception(failure);
    co_return answer;
}

}  // namespace vexa::routes::HotspotSignaling

// --- the connecting side's lookup ------------------------------------------------------------------------

namespace vexa::routes::HotspotSignaling {

// Finds the type by rethrowing. The result is 0 both for no error and for an exception of a type
// not listed here.
int Connection::errorCode(std::exception_ptr error) const {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const URLError& e) {
        return e.number();
    } catch (const platform::net::NetworkError& e) {
        return e.code();
    } catch (const CancellationError&) {
        return -999;
    } catch (...) {}
    return 0;
}

Connection::LookupEnvironment Connection::systemLookup(std::shared_ptr<lan::LANConnectionMonitor> monitor) {
    LookupEnvironment e;
    e.monitor = std::move(monitor);
    e.clock = Clock::system();
    // Resolves the peer's service on one interface and builds a socket address from the result.
    // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
    // frame across the wait.
    e.resolve = [](NetworkInterface interface, int ipVersion,
                   std::string name) -> Task<std::optional<platform::net::SocketEndpoint>> {
        Task<platform::mdns::ResolvedService> resolving =
            platform::mdns::resolveService(interface.index, ipVersion, name, serviceType, serviceDomain);
        platform::mdns::ResolvedService found;
        try {
            found = co_await std::move(resolving);
        } catch (const platform::mdns::ResolveError& error) {
            // Converted to a NetworkError so that errorCode can report its number; a ResolveError
            // would come out as 0.
            throw platform::net::NetworkError::dns(error.code());
        }
        platform::net::SocketEndpoint endpoint;
        if (ipVersion == 6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(found.port);
            // A link-local IPv6 address is only meaningful together with its interface, so the
            // index is set as the scope. connectedAddresses later compares that scope with the
            // same index.
            in6->sin6_scope_id = interface.index;
            if (inet_pton(AF_INET6, found.address.c_str(), &in6->sin6_addr) != 1) co_return std::nullopt;
            endpoint.length = sizeof(sockaddr_in6);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&endpoint.address);
            in->sin_family = AF_INET;
            in->sin_port = htons(found.port);
            if (inet_pton(AF_INET, found.address.c_str(), &in->sin_addr) != 1) co_return std::nullopt;
            endpoint.length = sizeof(sockaddr_in);
        }
        co_return endpoint;
    };
    e.addressTable = platform::net::interfaceAddressTable;
    return e;
}

namespace {

std::int64_t elapsedMilliseconds(const Clock& clock, Duration start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.uptimeNow() - start).count();
}

// State shared by one lookup and its candidate tasks. No lock guards it, so they must all run on
// one thread. Each task must call childEnded exactly once, or the lookup waits forever or wakes
// too early.
struct LookupRace {
    std::size_t remaining = 0;
    std::shared_ptr<Connection> winner;
    std::exception_ptr lastError;
    std::vector<TaskHandle> children;
    std::coroutine_handle<> waiter;
    void childEnded() {
        // The lookup is resumed through the main loop, not from inside the ending child's frame.
        // Taking the handle out first means it is resumed only once.
        if (--remaining == 0 && waiter) MainLoop::post([h = std::exchange(waiter, nullptr)] { h.resume(); });
    }
};

struct RaceEnded {
    std::shared_ptr<LookupRace> race;
    // If the children have all ended before the lookup waits, no handle was there to resume, so
    // the wait must be skipped.
    bool await_ready() const noexcept { return race->remaining == 0; }
    void await_suspend(std::coroutine_handle<> h) noexcept { race->waiter = h; }
    void await_resume() const noexcept {}
};

// Takes one candidate through permission, opening, a second permission check and the address
// check, then claims the win if nobody has. Failures are stored and not thrown, so childEnded is
// reached on either path.
Task<void> connectCandidate(std::shared_ptr<Connection> candidate, std::shared_ptr<Clock> clock, Duration started,
                            std::shared_ptr<LookupRace> race) {
    std::string stage = "permission";
    std::exception_ptr failure;
    auto expired = std::make_shared<bool>(false);
    std::function<void()> cancelTimer;
    std::shared_ptr<CancelState> cancel;
    std::uint64_t handler = 0;
    Task<void> step;
    const auto index = candidate->interface.index;
    std::weak_ptr<Connection> weak = candidate;
    try {
        step = candidate->checkPermitted();
        co_await std::move(step);
        stage = "resolve-and-connect";
        // The limit starts after the first permission check and covers resolving and connecting
        // only, so a slow permission answer does not use it up.
        cancelTimer = clock->schedule(Connection::candidateLimit, [weak, expired] {
            *expired = true;
            if (auto c = weak.lock()) c->close();
        });
        cancel = co_await currentCancellation();
        handler = cancel->onCancel([weak] {
            if (auto c = weak.lock()) c->close();
        });
        if (cancel->isCancelled()) throw CancellationError();
        step = candidate->socket->start([index](const platform::net::NetworkError& error) {
            DebugLogStore::log("direct.lookup.waiting ifindex=" + std::to_string(index) +
                               " error=" + errorText(std::make_exception_ptr(error)));
        });
        try {
            co_await std::move(step);
        } catch (...) {
            if (*expired) throw URLError(URLErrorCode::timedOut);
            throw;
        }
        // Both must go before the win is claimed. The winner cancels all children, itself
        // included, and a hook still in place would close the connection just won. A timer left
        // running would close it 1500 ms after it was set.
        cancel->remove(handler);
        if (cancelTimer) std::exchange(cancelTimer, nullptr)();
        stage = "recheck-permission";
        // Permission may have been withdrawn while the socket was opening.
        step = candidate->checkPermitted();
        co_await std::move(step);
        // The call below matters only for its exception: a connection whose endpoints do not fit
        // the interface must not win.
        stage = "endpoints";
        (void)candidate->addresses();
        if (!race->winner) {
            race->winner = candidate;
            for (auto& child : race->children) child.cancel();
        }
    } catch (...) {
        // Only stored here, because C++ does not allow co_await inside a catch handler and the
        // code below has to ask whether the task was cancelled.
        failure = std::current_exception();
    }
    if (cancel) cancel->remove(handler);
    if (cancelTimer) cancelTimer();
    if (failure) {
        race->lastError = failure;
        const bool cancelled = co_await isCancelled();
        // Candidates cancelled because another one won are not logged as failures.
        if (!cancelled)
            DebugLogStore::log("direct.lookup.failed stage=" + stage +
                               " route=sameNetwork ifindex=" + std::to_string(index) + " error=" + errorText(failure) +
                               " elapsed_ms=" + std::to_string(elapsedMilliseconds(*clock, started)));
    }
    race->childEnded();
}

}  // namespace

Task<std::shared_ptr<Connection>> Connection::lookup(std::string fingerprint, LocalDirectRoute route,
                                                     LookupEnvironment env) {
    std::vector<std::shared_ptr<Connection>> candidates;
    auto race = std::make_shared<LookupRace>();
    Task<void> refreshing;
    Duration started{};
    std::shared_ptr<CancelState> cancel;
    std::uint64_t handler = 0;
    std::weak_ptr<LookupRace> weakRace = race;
    RaceEnded ended{race};
    std::map<std::string, std::set<std::string>> table;
    if (route != LocalDirectRoute::sameNetwork) throw URLError(URLErrorCode::notConnectedToInternet);
    refreshing = env.monitor->refresh();
    co_await std::move(refreshing);
    table = env.addressTable();
    for (const auto& interface : env.monitor->allowedInterfaces.get()) {
        auto held = table.find(interface.name);
        if (held == table.end() || held->second.empty()) continue;
        // Text without a colon is taken as IPv4, and one such address is enough to choose it. An
        // interface with one IPv4 and two IPv6 addresses is tried with version 4 only; one with
        // just IPv6 addresses uses 6.
        const bool v4 = std::any_of(held->second.begin(), held->second.end(),
                                    [](const std::string& a) { return a.find(':') == std::string::npos; });
        const int version = v4 ? 4 : 6;
        auto resolve = env.resolve;
        const std::string name = serviceName(fingerprint);
        auto opener = std::make_shared<platform::net::TCPOpener>(
            interface.name, [resolve, interface, version, name]() { return resolve(interface, version, name); });
        std::weak_ptr<lan::LANConnectionMonitor> monitor = env.monitor;
        Permission permitted = [monitor, interface]() -> Task<bool> {
            auto m = monitor.lock();
            if (!m) co_return false;
            Task<bool> asking = m->isAllowed(interface);
            // Drops this frame's own hold on the monitor, so that a slow answer does not keep it
            // alive through this reference.
            m.reset();
            bool allowed = false;
            allowed = co_await std::move(asking);
            co_return allowed;
        };
        auto candidate = std::make_shared<Connection>(platform::net::BrowserSocket::outgoing(opener),
                                                      LocalDirectRoute::sameNetwork, interface, permitted, env.clock);
        // Runs before the candidate is watched or started, so a change to it, such as another
        // addressSource, applies from the first step.
        if (env.prepareConnection) env.prepareConnection(*candidate);
        // Leaving the allowed list closes the connection, whatever it is doing.
        std::weak_ptr<Connection> weak = candidate;
        const auto index = interface.index;
        // The connection owns this subscription, so the callback holds it weakly to avoid a cycle.
        // Interfaces are matched by index, not by name.
        candidate->eligibilityObservation =
            env.monitor->allowedInterfaces.observeInitial([weak, index](const std::vector<NetworkInterface>& allowed) {
                for (const auto& i : allowed)
                    if (i.index == index) return;
                if (auto c = weak.lock()) c->close();
            });
        candidates.push_back(std::move(candidate));
    }
    DebugLogStore::log("direct.lookup.started route=sameNetwork interfaces=" + std::to_string(candidates.size()));
    if (candidates.empty()) throw URLError(URLErrorCode::notConnectedToInternet);
    started = env.clock->uptimeNow();
    // Set to the full number before any task is spawned. Counting up while spawning could let an
    // early failure bring it to zero while others are still to start.
    race->remaining = candidates.size();
    for (const auto& c : candidates) race->children.push_back(spawn(connectCandidate(c, env.clock, started, race)));
    cancel = co_await currentCancellation();
    // Cancelling the lookup only cancels the children. The wait below still lasts until they have
    // all ended, and the same holds after a win, so no candidate task outlives the lookup's normal
    // return.
    handler = cancel->onCancel([weakRace] {
        if (auto r = weakRace.lock())
            for (auto& child : r->children) child.cancel();
    });
    co_await ended;
    cancel->remove(handler);
    // Cancellation takes precedence over a win: the caller is no longer waiting for the result, so
    // the winner is closed too.
    if (co_await isCancelled()) {
        for (auto& c : candidates) c->close();
        throw CancellationError();
    }
    if (race->winner) {
        DebugLogStore::log(
            "direct.lookup.ready route=sameNetwork ifindex=" + std::to_string(race->winner->interface.index) +
            " elapsed_ms=" + std::to_string(elapsedMilliseconds(*env.clock, started)));
        for (auto& c : candidates)
            if (c != race->winner) c->close();
        co_return race->winner;
    }
    // Without a winner the caller gets the failure stored last, which need not belong to the first
    // interface tried.
    for (auto& c : candidates) c->close();
    std::rethrow_exception(race->lastError ? race->lastError
                                           : std::make_exception_ptr(URLError(URLErrorCode::notConnectedToInternet)));
}

}  // namespace vexa::routes::HotspotSignaling
