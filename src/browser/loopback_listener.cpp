/*
 * Listens on loopback addresses and hands each accepted connection, wrapped in TLS if configured,
 * to a callback together with the user id of its peer when that is known. create checks the host,
 * start binds the sockets and spawns acceptLoop, and stop or the destructor ends it. The loop
 * holds the listener object only weakly and locks it anew after every wait, so a pending accept
 * does not keep it alive. accepted_ records sockets weakly with their owner, which is how the
 * limit per user is counted. Bind errors are thrown from start, while later accept errors go to
 * onFailure.
 */
#include "browser/loopback_listener.h"

#include <gio/gio.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "browser/loopback_peer.h"
#include "browser/url_error.h"

namespace vexa::browser {
namespace {

// Releases one reference of any GObject type, so that every early return or throw below gives back
// what it holds.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// Consumes the error: it is converted first and then freed, so callers must not touch it
// afterwards.
std::exception_ptr bindFailure(GError* error) {
    auto failure = platform::net::failureOf(error);
    g_error_free(error);
    return failure;
}

// One socket on `address`, address reuse on, IPv6 sockets for IPv6 only.
void listenOn(GSocketListener* listener, GInetAddress* address, std::uint16_t& port) {
    const auto family = g_inet_address_get_family(address);
    GError* error = nullptr;
    // If a later step throws, this pointer drops the last reference, which also closes the socket.
    std::unique_ptr<GSocket, Unref> socket(g_socket_new(family, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error));
    if (!socket) std::rethrow_exception(bindFailure(error));
    // Has to come before the bind, since the option can no longer be changed on a bound socket.
    if (family == G_SOCKET_FAMILY_IPV6 && !g_socket_set_option(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1, &error))
        std::rethrow_exception(bindFailure(error));
    std::unique_ptr<GSocketAddress, Unref> where(g_inet_socket_address_new(address, port));
    // allow_reuse sets SO_REUSEADDR only: GLib sets SO_REUSEPORT for datagram sockets alone.
    if (!g_socket_bind(socket.get(), where.get(), TRUE, &error)) std::rethrow_exception(bindFailure(error));
    // GLib's backlog of 10 drops the SYNs of a burst beyond it, and those connections wait a second for
    // the retry: room for every connection one user may hold.
    g_socket_set_listen_backlog(socket.get(), gint(BrowserLoopbackListener::maximumConnections));
    if (!g_socket_listen(socket.get(), &error)) std::rethrow_exception(bindFailure(error));
    if (port == 0) {
        std::unique_ptr<GSocketAddress, Unref> local(g_socket_get_local_address(socket.get(), &error));
        if (!local) std::rethrow_exception(bindFailure(error));
        port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local.get()));
    }
    // The listener takes its own reference, so the local one may go when the function returns.
    if (!g_socket_listener_add_socket(listener, socket.get(), nullptr, &error))
        std::rethrow_exception(bindFailure(error));
}

// Every connection shares the binding's one certificate and has no trust database: no client certificate
// is asked for, and the default database costs each connection a copy of the system's whole trust store
// (megabytes, kept until the connection goes). The database goes in at construction: one given later
// comes after that copy was made.
GIOStream* serverConnection(GIOStream* connection, GTlsCertificate* identity) {
    // Looked up once, at the first TLS connection, and reused for later ones.
    static const GType type = g_tls_backend_get_server_connection_type(g_tls_backend_get_default());
    GError* error = nullptr;
    auto* tls = static_cast<GIOStream*>(g_initable_new(type, nullptr, &error, "base-io-stream", connection,
                                                        "certificate", identity, "database",
                                                        static_cast<GTlsDatabase*>(nullptr), "authentication-mode",
                                                        G_TLS_AUTHENTICATION_NONE, nullptr));
    // The reason for a failure is dropped; the caller sees only null and gives up that one
    // connection.
    g_clear_error(&error);
    return tls;
}

// Holds either a connection, whose reference belongs to whoever receives the result, or an error.
struct AcceptResult {
    GSocketConnection* connection = nullptr;
    std::exception_ptr error;
};

}  // namespace

std::shared_ptr<BrowserLoopbackListener> BrowserLoopbackListener::create(std::optional<std::string> host,
                                                                         std::uint16_t port,
                                                                         std::shared_ptr<BrowserLoopbackTLS> tls) {
    if (host) {
        std::unique_ptr<GInetAddress, Unref> address(g_inet_address_new_from_string(host->c_str()));
        if (!address || !g_inet_address_get_is_loopback(address.get())) throw URLError(URLErrorCode::badURL);
    }
    return std::make_shared<BrowserLoopbackListener>(std::move(host), port, std::move(tls));
}

BrowserLoopbackListener::BrowserLoopbackListener(std::optional<std::string> host, std::uint16_t port,
                                                 std::shared_ptr<BrowserLoopbackTLS> tls)
    : host_(std::move(host)),
      port_(port),
      tls_(std::move(tls)),
      listener_(g_socket_listener_new()),
      cancellable_(g_cancellable_new()) {}

// May run while an accept is pending, because the loop has references of its own to the listener
// and the cancellable. Cancelling wakes the loop, which then finds the weak pointer empty and
// ends.
BrowserLoopbackListener::~BrowserLoopbackListener() {
    onFailure = nullptr;
    g_cancellable_cancel(cancellable_);
    g_socket_listener_close(listener_);
    g_object_unref(listener_);
    g_object_unref(cancellable_);
}

// Without a host both loopback families are bound, IPv4 first. The addresses need no null check
// here: they are literals or the host that create has already parsed.
void BrowserLoopbackListener::bind() {
    std::vector<std::string> addresses =
        host_ ? std::vector<std::string>{*host_} : std::vector<std::string>{"127.0.0.1", "::1"};
    for (const auto& text : addresses) {
        std::unique_ptr<GInetAddress, Unref> address(g_inet_address_new_from_string(text.c_str()));
        listenOn(listener_, address.get(), port_);
    }
}

Task<void> BrowserLoopbackListener::start(std::weak_ptr<BrowserLoopbackListener> weak, Accept accept) {
    auto self = weak.lock();
    if (!self || self->stopped_) throw CancellationError();
    try {
        self->bind();
    } catch (...) {
        g_socket_listener_close(self->listener_);
        throw;
    }
    self->accept_ = std::move(accept);
    self->ready_ = true;
    // The extra references are passed to acceptLoop, which adopts and releases them.
    self->acceptTask_ = spawn(acceptLoop(weak, G_SOCKET_LISTENER(g_object_ref(self->listener_)),
                                         G_CANCELLABLE(g_object_ref(self->cancellable_))));
    co_return;
}

// Adapts a callback that has no use for the peer's owner to the full Accept signature.
Task<void> BrowserLoopbackListener::start(std::weak_ptr<BrowserLoopbackListener> weak,
                                          std::function<void(std::shared_ptr<BrowserSocket>)> accept) {
    return start(std::move(weak), Accept([accept = std::move(accept)](std::shared_ptr<BrowserSocket> socket,
                                                                      std::optional<uid_t>) { accept(std::move(socket)); }));
}

Task<void> BrowserLoopbackListener::acceptLoop(std::weak_ptr<BrowserLoopbackListener> weak, GSocketListener* listener,
                                               GCancellable* cancellable) {
    std::unique_ptr<GSocketListener, Unref> heldListener(listener);
    std::unique_ptr<GCancellable, Unref> heldCancellable(cancellable);
    for (;;) {
        auto wait = suspendWith<AcceptResult>([listener, cancellable](Resolver<AcceptResult> resolver) {
            // The C callback receives only a raw pointer, so a copy of the resolver goes on the
            // heap; the callback takes it back into a unique_ptr and frees it.
            auto* held = new Resolver<AcceptResult>(resolver);
            g_socket_listener_accept_async(
                listener, cancellable,
                +[](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Resolver<AcceptResult>> r(static_cast<Resolver<AcceptResult>*>(data));
                    GError* error = nullptr;
                    AcceptResult out;
                    out.connection =
                        g_socket_listener_accept_finish(G_SOCKET_LISTENER(source), result, nullptr, &error);
                    if (!out.connection) {
                        out.error = platform::net::failureOf(error);
                        g_error_free(error);
                    }
                    // If the resolver no longer takes the result, for example because the wait was
                    // cancelled, nobody else would release the connection.
                    if (!r->resolve(out) && out.connection) g_object_unref(out.connection);
                },
                held);
        });
        AcceptResult accepted = co_await wait;
        // Takes ownership before the first exit below, so each return and continue releases the
        // connection.
        std::unique_ptr<GSocketConnection, Unref> connection(accepted.connection);
        auto self = weak.lock();
        // Checked before the error, so the failed accept caused by stop ends the loop quietly and
        // is not reported.
        if (!self || self->stopped_) co_return;
        if (accepted.error) {
            // An accept error ends the loop for good; nothing here tries again.
            self->fail(accepted.error);
            co_return;
        }
        const auto owner = loopbackPeerOwner(g_socket_get_fd(g_socket_connection_get_socket(connection.get())));
        // The limit applies to each owner separately, so one user who uses up the allowance does
        // not shut out another. The new connection is not in the count yet.
        if (self->openConnections(owner) >= maximumConnections) {
            g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
            continue;
        }
        std::shared_ptr<BrowserSocket> socket;
        if (self->tls_) {
            GIOStream* tls = serverConnection(G_IO_STREAM(connection.get()), self->tls_->identity());
            // Costs only this connection; the loop goes on with the next one.
            if (!tls) continue;
            // Offers HTTP/1.1 alone in ALPN, so that a client does not negotiate HTTP/2.
            const char* protocols[] = {"http/1.1", nullptr};
            g_tls_connection_set_advertised_protocols(G_TLS_CONNECTION(tls), protocols);
            socket = BrowserSocket::accepted(tls);
            // Gives back the reference from serverConnection. The plain branch also loses its
            // reference at the end of the round, so the socket must hold the stream itself.
            g_object_unref(tls);
        } else {
            socket = BrowserSocket::accepted(G_IO_STREAM(connection.get()));
        }
        self->accepted_.push_back({socket, owner});
        // The callback may release the last outside reference to the listener. The copied function
        // and the socket are locals, so they stay valid even if the object is destroyed during the
        // call.
        auto accept = self->accept_;
        self.reset();
        if (accept) accept(std::move(socket), owner);
    }
}

// Removes entries whose socket is gone or closed and returns what remains, so the count is right
// only at the moment of the call.
std::size_t BrowserLoopbackListener::openConnections() {
    std::erase_if(accepted_, [](const Accepted& accepted) {
        auto socket = accepted.socket.lock();
        return !socket || !socket->isOpen();
    });
    return accepted_.size();
}

// The first call is made for its pruning alone. An unknown owner equals only another unknown one,
// so all such connections share a single allowance: with entries 1000, 1000 and none, the count is
// 2 for 1000 and 1 for none.
std::size_t BrowserLoopbackListener::openConnections(const std::optional<uid_t>& owner) {
    openConnections();
    return std::size_t(std::ranges::count(accepted_, owner, &Accepted::owner));
}

void BrowserLoopbackListener::fail(std::exception_ptr error) {
    if (ready_ && onFailure) onFailure(error);
}

void BrowserLoopbackListener::stop() {
    // Cleared before the check, so a handler set after an earlier stop is removed as well.
    onFailure = nullptr;
    if (stopped_) return;
    // Set before the cancel, so that the loop, once woken, sees a stop and not a failure. Sockets
    // already handed out are left open, since only weak references to them are kept here.
    stopped_ = true;
    g_cancellable_cancel(cancellable_);
    g_socket_listener_close(listener_);
    acceptTask_.cancel();
}

}  // namespace vexa::browser
