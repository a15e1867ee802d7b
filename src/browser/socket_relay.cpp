#include "browser/socket_relay.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "browser/gio_socket.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

using Finish = std::function<gpointer(GObject*, GAsyncResult*, GError**)>;
using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

struct GioCall {
    Resolver<gpointer> resolver;
    Finish finish;
    GCancellable* cancellable;
};

// One asynchronous GIO call as an awaited step: the finish function's object, owned by the caller.
// Cancelling the task cancels the call; an object that arrives after that is released.
Task<gpointer> gioAsync(Start start, Finish finish) {
    GCancellable* cancellable = g_cancellable_new();
    auto wait = suspendWith<gpointer>([&](Resolver<gpointer> resolver) {
        resolver.setOnCancel([cancellable] { g_cancellable_cancel(cancellable); });
        auto* call = new GioCall{resolver, finish, G_CANCELLABLE(g_object_ref(cancellable))};
        start(
            cancellable,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<GioCall> call(static_cast<GioCall*>(data));
                GError* error = nullptr;
                gpointer value = call->finish(source, result, &error);
                if (!value) {
                    call->resolver.reject(error ? failureOf(error)
                                                : std::make_exception_ptr(URLError(URLErrorCode::cannotConnectToHost)));
                    if (error) g_error_free(error);
                } else if (!call->resolver.resolve(value)) {
                    g_object_unref(value);
                }
                g_object_unref(call->cancellable);
            },
            call);
    });
    gpointer value = nullptr;
    std::exception_ptr failure;
    try {
        value = co_await wait;
    } catch (...) {
        failure = std::current_exception();
    }
    g_object_unref(cancellable);
    if (failure) std::rethrow_exception(failure);
    co_return value;
}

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

Task<GIOStream*> openConnection(GSocketConnectable* target, std::string host, std::uint16_t port, bool secure,
                                BrowserDialOptions options) {
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, static_cast<guint>(options.connectTimeout.count()));
    // The address was checked: a proxy of the environment must not dial in its place.
    g_socket_client_set_enable_proxy(client, FALSE);
    auto connecting =
        gioAsync([client, target](GCancellable* c, GAsyncReadyCallback done,
                                  gpointer data) { g_socket_client_connect_async(client, target, c, done, data); },
                 [](GObject* source, GAsyncResult* result, GError** error) -> gpointer {
                     return g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, error);
                 });
    gpointer connected = nullptr;
    std::exception_ptr failure;
    try {
        connected = co_await std::move(connecting);
    } catch (...) {
        failure = std::current_exception();
    }
    g_object_unref(client);
    if (failure) std::rethrow_exception(failure);
    auto* connection = G_SOCKET_CONNECTION(connected);
    // The client's time-out bounds the connect only; an idle connection stays open.
    g_socket_set_timeout(g_socket_connection_get_socket(connection), 0);
    if (!secure) co_return G_IO_STREAM(connection);

    GSocketConnectable* identity = g_network_address_new(host.c_str(), port);
    GError* error = nullptr;
    // The trust is handed over at construction: a connection built without it reads the system's
    // whole authority bundle first, even when it is then given another database.
    GTlsBackend* backend = g_tls_backend_get_default();
    auto* tls = static_cast<GIOStream*>(
        options.trust
            ? g_initable_new(g_tls_backend_get_client_connection_type(backend), nullptr, &error, "base-io-stream",
                             connection, "server-identity", identity, "database", options.trust, nullptr)
            : g_initable_new(g_tls_backend_get_client_connection_type(backend), nullptr, &error, "base-io-stream",
                             connection, "server-identity", identity, nullptr));
    g_object_unref(identity);
    g_object_unref(connection);
    if (!tls) {
        if (error) g_error_free(error);
        throw URLError(URLErrorCode::secureConnectionFailed);
    }
    const gchar* protocols[] = {"http/1.1", nullptr};
    g_tls_connection_set_advertised_protocols(G_TLS_CONNECTION(tls), protocols);
    auto handshake = gioAsync(
        [tls](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
            g_tls_connection_handshake_async(G_TLS_CONNECTION(tls), G_PRIORITY_DEFAULT, c, done, data);
        },
        [](GObject* source, GAsyncResult* result, GError** error) -> gpointer {
            if (!g_tls_connection_handshake_finish(G_TLS_CONNECTION(source), result, error)) return nullptr;
            return g_object_ref(source);
        });
    try {
        gpointer done = co_await std::move(handshake);
        g_object_unref(done);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        g_io_stream_close_async(tls, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
        g_object_unref(tls);
        try {
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            throw URLError(URLErrorCode::secureConnectionFailed);
        }
    }
    co_return tls;
}

struct RelayState {
    int remaining = 2;
    std::optional<Resolver<void>> done;
};

void closeBoth(BrowserSocket& socket, BrowserTunnelStream& stream) {
    if (!socket.isStopped()) socket.close();
    stream.close(!stream.endedCleanly());
}

Task<bool> uploadDirection(std::shared_ptr<BrowserSocket> socket, std::shared_ptr<BrowserTunnelStream> stream,
                           bool halfClose, std::function<Task<void>()> upload) {
    try {
        if (upload) {
            co_await upload();
        } else {
            for (;;) {
                auto reading = socket->read(0x4000);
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
            auto sending = socket->send(std::move(*bytes));
            co_await std::move(sending);
        }
    } catch (...) {
        co_return false;
    }
}

Task<void> relayChild(Task<bool> child, std::shared_ptr<RelayState> state, std::shared_ptr<BrowserSocket> socket,
                      std::shared_ptr<BrowserTunnelStream> stream) {
    bool clean = false;
    try {
        clean = co_await std::move(child);
    } catch (...) {}
    if (!clean) closeBoth(*socket, *stream);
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
    GIOStream* io = nullptr;
    std::exception_ptr last;
    for (const auto& target : targets) {
        GSocketConnectable* connectable =
            isLoopbackName(host) ? g_network_address_new(target.c_str(), port)
                                 : G_SOCKET_CONNECTABLE(g_inet_socket_address_new_from_string(target.c_str(), port));
        if (!connectable) continue;
        auto opening = openConnection(connectable, host, port, secure, options);
        try {
            io = co_await std::move(opening);
        } catch (const CancellationError&) {
            g_object_unref(connectable);
            throw;
        } catch (...) {
            last = std::current_exception();
        }
        g_object_unref(connectable);
        if (io) break;
    }
    if (!io) {
        if (last) std::rethrow_exception(last);
        throw URLError(URLErrorCode::cannotConnectToHost);
    }
    auto socket = GioBrowserSocket::create(io);
    g_object_unref(io);
    std::weak_ptr<GioBrowserSocket> weakSocket = socket;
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
    if (!halfClose) {
        try {
            co_await stream->finish();
        } catch (...) {}
    }
    if (!socket->isStopped()) socket->close();
    stream->close(!stream->endedCleanly());
}

}  // namespace vexa::browser
