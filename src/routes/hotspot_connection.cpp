#include "routes/hotspot_connection.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>

#include "base/main_loop.h"
#include "base/unicode.h"

namespace vexa::routes::HotspotSignaling {

namespace {

using platform::net::BrowserSocket;

std::optional<std::string> endpointText(const sockaddr_storage& address) {
    std::array<char, 46> text{};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        if (!inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size())) return std::nullopt;
        return std::string(text.data());
    }
    if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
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
            const auto scope = reinterpret_cast<const sockaddr_in6*>(a)->sin6_scope_id;
            if (scope != 0 && scope != connection.interface.index) return std::nullopt;
        }
    const auto localText = endpointText(local);
    const auto peerText = endpointText(peer);
    if (!localText || !peerText) return std::nullopt;
    if (if_nametoindex(connection.interface.name.c_str()) != connection.interface.index) return std::nullopt;
    const auto table = platform::net::interfaceAddressTable();
    const auto held = table.find(connection.interface.name);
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

Bytes framed(const std::string& text) {
    if (text.empty() || text.size() > maximumFrameLength) throw URLError(URLError::dataLengthExceedsMaximum);
    Bytes frame;
    frame.reserve(4 + text.size());
    const auto length = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

std::uint32_t frameLength(const Bytes& header) {
    const std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                 (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    if (length == 0 || length > maximumFrameLength) throw URLError(URLError::dataLengthExceedsMaximum);
    return length;
}

std::string frameText(const Bytes& body) {
    std::string out(body.begin(), body.end());
    if (!isValidUtf8(out)) throw URLError(URLError::cannotDecodeContentData);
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

Task<Bytes> Connection::receiveExactly(std::size_t count) {
    Bytes held;
    std::optional<Bytes> piece;
    Task<std::optional<Bytes>> reading;
    while (held.size() < count) {
        if (socket->stopped()) throw CancellationError();
        if (socket->eof()) throw URLError(URLError::networkConnectionLost);
        if (auto error = socket->readError()) std::rethrow_exception(error);
        reading = socket->read(std::min<std::size_t>(count - held.size(), 16'384));
        piece = co_await std::move(reading);
        if (!piece || piece->empty()) throw URLError(URLError::networkConnectionLost);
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

Task<void> Connection::checkPermitted() {
    bool allowed = false;
    Task<bool> asking;
    if (permitted) {
        asking = permitted();
        allowed = co_await std::move(asking);
    }
    if (!allowed) throw URLError(URLError::notConnectedToInternet);
    if (co_await isCancelled()) throw CancellationError();
}

lan::HotspotICEAddresses Connection::addresses() const {
    auto found = addressSource ? addressSource(*this) : std::nullopt;
    if (!found) throw URLError(URLError::cannotConnectToHost);
    return *found;
}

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
    void end() {
        if (cancelTimer) std::exchange(cancelTimer, nullptr)();
        if (owner) owner->remove(cancelHandler);
        owner.reset();
    }
};

std::shared_ptr<Connection::ConnectionDeadline> Connection::startDeadline(Duration limit) {
    auto deadline = std::make_shared<ConnectionDeadline>();
    std::weak_ptr<Connection> weak = weak_from_this();
    std::weak_ptr<ConnectionDeadline> weakDeadline = deadline;
    deadline->cancelTimer = clock->schedule(limit, [weak, weakDeadline] {
        auto d = weakDeadline.lock();
        if (!d) return;
        d->expired = true;
        d->cancelTimer = nullptr;
        if (auto self = weak.lock()) self->close();
    });
    return deadline;
}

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
        if (co_await isCancelled()) throw CancellationError();
        running = operation();
        co_await std::move(running);
    } catch (...) {
        failure = deadline->expired ? std::make_exception_ptr(URLError(URLError::timedOut)) : std::current_exception();
    }
    deadline->end();
    if (failure) std::rethrow_exception(failure);
}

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
    if (reply == routeProbe) {
        step = checkPermitted();
        co_await std::move(step);
        step = sendText(routeToken(*outgoingRoute));
        co_await std::move(step);
        receiving = receiveText();
        answer = co_await std::move(receiving);
    } else {
        pair = addresses();
        route = routeForAddresses(pair.local, pair.peer);
        if (!route || *route != *outgoingRoute) throw URLError(URLError::badServerResponse);
        answer = std::move(reply);
    }
    step = checkPermitted();
    co_await std::move(step);
    step = socket->send(Bytes{acknowledgement});
    co_await std::move(step);
    co_return answer;
}

Task<std::string> Connection::exchange(std::string offer, std::function<void()> sent) {
    auto self = shared_from_this();  // the caller keeps the connection for the exchange
    if (!outgoingRoute) {
        close();
        throw URLError(URLError::badServerResponse);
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
        failure = deadline->expired ? std::make_exception_ptr(URLError(URLError::timedOut)) : std::current_exception();
    }
    deadline->end();
    close();
    if (failure) std::rethrow_exception(failure);
    co_return answer;
}

}  // namespace vexa::routes::HotspotSignaling
