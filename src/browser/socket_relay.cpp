#include "browser/socket_relay.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/settled.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

using platform::net::gioAsync;

struct AddressList {
    GList* list = nullptr;
    ~AddressList() {
        if (list) g_resolver_free_addresses(list);
    }
};

// The address a mapped IPv6 address stands for, else the address itself (a new reference).
GInetAddress* unmapped(GInetAddress* address) {
    if (g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6) {
        const auto* bytes = g_inet_address_to_bytes(address);
        static constexpr std::array<guint8, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(bytes, prefix.data(), prefix.size()) == 0)
            return g_inet_address_new_from_bytes(bytes + 12, G_SOCKET_FAMILY_IPV4);
    }
    return G_INET_ADDRESS(g_object_ref(address));
}

std::string textOf(GInetAddress* address) {
    gchar* text = g_inet_address_to_string(address);
    std::string out = text;
    g_free(text);
    return out;
}

// Dials one target through the socket's own opener; the open socket, else the dial's failure as the
// tunnel reports it (a TLS failure as secureConnectionFailed, one without a number as
// cannotConnectToHost, a POSIX one as it is).
Task<std::shared_ptr<BrowserSocket>> openSocket(GSocketConnectable* target, std::string host, std::uint16_t port,
                                                bool secure, BrowserDialOptions options) {
    platform::net::DialOptions dial;
    dial.connectTimeout = options.connectTimeout;
    dial.tls = secure;
    dial.serverName = host;
    dial.serverPort = port;
    dial.trust = options.trust;
    auto socket = BrowserSocket::outgoing(std::make_shared<platform::net::ClientOpener>(target, std::move(dial)));
    auto starting = socket->start();
    const auto started = co_await settled(std::move(starting));
    if (started) co_return socket;
    socket->close();
    try {
        std::rethrow_exception(started.error);
    } catch (const platform::net::NetworkError& e) {
        if (e.domain() == platform::net::NetworkError::Domain::tls)
            throw URLError(URLErrorCode::secureConnectionFailed);
        if (e.domain() != platform::net::NetworkError::Domain::posix) throw URLError(URLErrorCode::cannotConnectToHost);
        throw;
    }
}

struct RelayState {
    int remaining = 2;
    std::optional<Resolver<void>> done;
};

void closeBoth(BrowserSocket& socket, BrowserTunnelStream& stream) {
    if (!socket.stopped()) socket.close();
    stream.close(!stream.endedCleanly());
}

Task<bool> uploadDirection(std::shared_ptr<BrowserSocket> socket, std::shared_ptr<BrowserTunnelStream> stream,
                           bool halfClose, std::function<Task<void>()> upload) {
    try {
        if (upload) {
            co_await upload();
        } else {
            for (;;) {
                // A window of whole frames: the writer counts frames, so a 16 KiB read's 4 KiB tail
                // frame took a full frame's place in the window.
                auto reading = socket->read(6 * BrowserTunnelStream::maximumChunkBytes);
                auto bytes = co_await std::move(reading);
                if (!bytes) break;
                auto writing = stream->write(std::move(*bytes));
                co_await std::move(writing);
            }
        }
        if (halfClose) co_await stream->finish();
    } catch (...) {
        co_return false;
    }
    co_return true;
}

Task<bool> downloadDirection(std::shared_ptr<BrowserSocket> socket, std::shared_ptr<BrowserTunnelStream> stream) {
    try {
        for (;;) {
            auto reading = stream->read();
            auto bytes = co_await std::move(reading);
            if (!bytes) {
                co_await socket->finishSending();
                co_return true;
            }
            // Chunks that arrived meanwhile are taken now and written with this one: each is acknowledged
            // when taken, and the peer's writer waits on those acknowledgements, not on this socket.
            while (stream->bufferedChunks() > 0) {
                auto next = stream->read();
                auto more = co_await std::move(next);
                if (!more) break;
                bytes->insert(bytes->end(), more->begin(), more->end());
            }
            auto sending = socket->send(std::move(*bytes));
            co_await std::move(sending);
        }
    } catch (...) {
        co_return false;
    }
}

Task<void> relayChild(Task<bool> child, std::shared_ptr<RelayState> state, std::shared_ptr<BrowserSocket> socket,
                      std::shared_ptr<BrowserTunnelStream> stream) {
    const auto ended = co_await settled(std::move(child));
    if (!ended || !*ended) closeBoth(*socket, *stream);
    if (--state->remaining == 0 && state->done) state->done->resolve();
}

}  // namespace

bool isLoopbackName(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::vector<std::string> ownInterfaceAddresses() {
    std::vector<std::string> out;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return out;
    for (auto* entry = all; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        std::array<char, INET6_ADDRSTRLEN> text{};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size())) out.emplace_back(text.data());
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size())) out.emplace_back(text.data());
        }
    }
    freeifaddrs(all);
    return out;
}

Task<std::vector<std::string>> checkedDialAddresses(std::string host, std::vector<std::string> ownAddresses) {
    if (isLoopbackName(host)) co_return std::vector<std::string>{host};
    GResolver* resolver = g_resolver_get_default();
    auto lookup = gioAsync(
        [resolver, &host](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
            g_resolver_lookup_by_name_async(resolver, host.c_str(), c, done, data);
        },
        [](GObject* source, GAsyncResult* result, GError** error) -> gpointer {
            return g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, error);
        });
    AddressList addresses;
    std::exception_ptr failure;
    try {
        addresses.list = static_cast<GList*>(co_await std::move(lookup));
    } catch (...) {
        failure = std::current_exception();
    }
    g_object_unref(resolver);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            throw URLError(URLErrorCode::cannotConnectToHost);
        }
    }
    std::vector<std::string> checked;
    for (GList* item = addresses.list; item; item = item->next) {
        auto* resolved = G_INET_ADDRESS(item->data);
        GInetAddress* address = unmapped(resolved);
        const bool refused = g_inet_address_get_is_loopback(address) || g_inet_address_get_is_any(address) ||
                             std::find(ownAddresses.begin(), ownAddresses.end(), textOf(address)) != ownAddresses.end();
        g_object_unref(address);
        if (refused) throw URLError(URLErrorCode::cannotConnectToHost);
        checked.push_back(textOf(resolved));
    }
    if (checked.empty()) throw URLError(URLErrorCode::cannotConnectToHost);
    co_return std::move(checked);
}

Task<void> connectStream(std::string host, std::uint16_t port, std::shared_ptr<BrowserTunnelStream> stream, bool secure,
                         BrowserDialOptions options) {
    if (host.empty() || port == 0) throw URLError(URLErrorCode::badURL);
    std::vector<std::string> targets;
    if (secure || isLoopbackName(host)) {
        targets.push_back(host);
    } else {
        auto checking = checkedDialAddresses(host, ownInterfaceAddresses());
        targets = co_await std::move(checking);
    }
    std::shared_ptr<BrowserSocket> socket;
    std::exception_ptr last;
    for (const auto& target : targets) {
        GSocketConnectable* connectable =
            isLoopbackName(host) ? g_network_address_new(target.c_str(), port)
                                 : G_SOCKET_CONNECTABLE(g_inet_socket_address_new_from_string(target.c_str(), port));
        if (!connectable) continue;
        auto opening = openSocket(connectable, host, port, secure, options);
        try {
            socket = co_await std::move(opening);
        } catch (const CancellationError&) {
            g_object_unref(connectable);
            throw;
        } catch (...) {
            last = std::current_exception();
        }
        g_object_unref(connectable);
        if (socket) break;
    }
    if (!socket) {
        if (last) std::rethrow_exception(last);
        throw URLError(URLErrorCode::cannotConnectToHost);
    }
    std::weak_ptr<BrowserSocket> weakSocket = socket;
    stream->onClose = [weakSocket] {
        if (auto s = weakSocket.lock()) s->close();
    };
    bool cancelled = false;
    try {
        co_await checkCancellation();
    } catch (...) {
        cancelled = true;
    }
    if (cancelled) {
        socket->close();
        throw CancellationError();
    }
    spawn(relay(socket, stream, true));
}

BrowserTunnelSession::Dial makeDefaultDial(BrowserDialOptions options) {
    if (options.trust) g_object_ref(options.trust);
    std::shared_ptr<GTlsDatabase> trust(options.trust, [](GTlsDatabase* d) {
        if (d) g_object_unref(d);
    });
    return [trust, timeout = options.connectTimeout](std::string host, std::uint16_t port,
                                                     std::shared_ptr<BrowserTunnelStream> stream,
                                                     bool secure) -> Task<void> {
        return connectStream(std::move(host), port, std::move(stream), secure, {timeout, trust.get()});
    };
}

Task<void> relay(std::shared_ptr<BrowserSocket> socket, std::shared_ptr<BrowserTunnelStream> stream, bool halfClose,
                 std::function<Task<void>()> upload) {
    std::weak_ptr<BrowserSocket> weakSocket = socket;
    stream->onClose = [weakSocket] {
        if (auto s = weakSocket.lock()) s->close();
    };
    auto state = std::make_shared<RelayState>();
    spawn(relayChild(uploadDirection(socket, stream, halfClose, std::move(upload)), state, socket, stream));
    spawn(relayChild(downloadDirection(socket, stream), state, socket, stream));
    if (state->remaining > 0) {
        auto both = suspendWith<void>([state](Resolver<void> resolver) { state->done = resolver; });
        co_await std::move(both);
    }
    if (!halfClose) co_await settled(stream->finish());
    if (!socket->stopped()) socket->close();
    stream->close(!stream->endedCleanly());
}

}  // namespace vexa::browser
