/*
 * Takes a connection from the "incoming" signal through accept, a peek at its first bytes, and a
 * stepwise handshake to the subclass's serve, driven by GLib sources and timers. The table owns
 * the Connection objects, while sources, timers and the weak reference carry bare pointers to
 * them, so whatever ends a connection must also cancel those. While held is set the listener owns
 * the socket reference and ends the connection with close; afterwards the subclass does so with
 * end. An entry leaves the table in onGone, when the last reference to its socket goes, which can
 * happen inside release.
 */
#include "listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace vexa::pushgateway {

namespace {

std::string textOf(GInetAddress* address) {
    gchar* text = g_inet_address_to_string(address);
    std::string result(text);
    g_free(text);
    return result;
}

// An empty result means the address is missing or not an internet one. accept refuses such a
// connection, so an empty key is never stored and find returns null for it.
std::string keyOf(GSocketAddress* address) {
    if (!address || !G_IS_INET_SOCKET_ADDRESS(address)) return {};
    auto* inet = G_INET_SOCKET_ADDRESS(address);
    return textOf(g_inet_socket_address_get_address(inet)) + " " + std::to_string(g_inet_socket_address_get_port(inet));
}

int fdOf(Listener::Connection* connection) {
    return g_socket_get_fd(g_socket_connection_get_socket(connection->socket));
}

// True only when length bytes can be read in one go. They are peeked, so the TLS session later
// reads the same record from its first byte.
bool arrived(int fd, std::size_t length) {
    std::vector<std::uint8_t> record(length);
    return ::recv(fd, record.data(), record.size(), MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(length);
}

}  // namespace

std::string addressGroup(GInetAddress* address) {
    if (g_inet_address_get_family(address) != G_SOCKET_FAMILY_IPV6) return textOf(address);
    const guint8* bytes = g_inet_address_to_bytes(address);
    static constexpr guint8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, mapped, sizeof mapped) == 0) {
        // The last 4 of the 16 bytes are the IPv4 address. Clients reaching an IPv6 socket over
        // IPv4 thus count together with those on a plain IPv4 one.
        GInetAddress* v4 = g_inet_address_new_from_bytes(bytes + sizeof mapped, G_SOCKET_FAMILY_IPV4);
        std::string text = textOf(v4);
        g_object_unref(v4);
        return text;
    }
    guint8 prefix[16] = {};
    // Copies 8 bytes, which is 64 bits, and leaves the rest zero, so two addresses that differ
    // only in their last 8 bytes give the same text.
    std::memcpy(prefix, bytes, 8);
    GInetAddress* network = g_inet_address_new_from_bytes(prefix, G_SOCKET_FAMILY_IPV6);
    std::string text = textOf(network) + "/64";
    g_object_unref(network);
    return text;
}

std::string addressGroup(GSocketAddress* address) {
    if (!address || !G_IS_INET_SOCKET_ADDRESS(address)) return {};
    return addressGroup(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
}

Listener::Listener(std::shared_ptr<TlsContext> tls, ListenerLimits limits) : tls_(std::move(tls)), limits_(limits) {}

Listener::~Listener() {
    if (service_) {
        g_socket_service_stop(service_);
        g_object_unref(service_);
    }
    for (auto& [key, connection] : open_) {
        if (connection->deadline) g_source_remove(connection->deadline);
        if (connection->handshakeDeadline) g_source_remove(connection->handshakeDeadline);
        stopWatching(connection.get());
        connection->session.reset();
        // Without this, the release below could run onGone, which erases from open_ while this
        // loop walks it. A socket already handed over may also outlive the listener and would call
        // back into it.
        g_object_weak_unref(G_OBJECT(connection->socket), onGone, connection.get());
        release(connection.get());
    }
}

bool Listener::listen(GSocketAddress* address, GError** error) {
    service_ = g_socket_service_new();
    g_socket_listener_set_backlog(G_SOCKET_LISTENER(service_), SOMAXCONN);
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, error))
        return false;
    g_signal_connect(service_, "incoming", G_CALLBACK(onIncoming), this);
    g_socket_service_start(service_);
    return true;
}

Listener::Connection* Listener::find(GSocketAddress* remote) {
    auto it = open_.find(keyOf(remote));
    return it == open_.end() ? nullptr : it->second.get();
}

void Listener::keep(Connection& connection) {
    if (connection.deadline) g_source_remove(connection.deadline);
    // The id is cleared because onGone and the destructor remove any timer that is not zero.
    connection.deadline = 0;
}

gboolean Listener::onIncoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer self) {
    static_cast<Listener*>(self)->accept(socket);
    return TRUE;
}

// Taken, and held here until the client's first TLS record is all there: only then does a session exist,
// so a client that sends nothing costs no TLS state.
void Listener::accept(GSocketConnection* socket) {
    GSocketAddress* remote = g_socket_connection_get_remote_address(socket, nullptr);
    GSocketAddress* local = g_socket_connection_get_local_address(socket, nullptr);
    const std::string key = keyOf(remote);
    // A remote address and port still in the table means the earlier connection's socket has not
    // been let go yet; the new one is closed rather than replacing that entry.
    if (!key.empty() && local && !open_.contains(key)) {
        auto connection = std::make_unique<Connection>();
        connection->owner = this;
        connection->key = key;
        connection->group = addressGroup(remote);
        connection->order = accepted_++;
        // Only held carries a reference. socket stays usable after the handover for as long as
        // someone else keeps the object alive, and onGone marks the end of that.
        connection->socket = socket;
        connection->held = G_SOCKET_CONNECTION(g_object_ref(socket));
        connection->local = G_SOCKET_ADDRESS(g_object_ref(local));
        connection->remote = G_SOCKET_ADDRESS(g_object_ref(remote));
        // The address's own share comes first: with 256 live connections of which this group has
        // 32, one of the 32 goes, 255 remain, and makeRoom has nothing to do.
        makeRoomFrom(connection->group);
        makeRoom();
        g_object_weak_ref(G_OBJECT(socket), onGone, connection.get());
        if (limits_.deadlineSeconds)
            connection->deadline = g_timeout_add_seconds(limits_.deadlineSeconds, onDeadline, connection.get());
        connection->handshakeDeadline =
            g_timeout_add_seconds(limits_.handshakeSeconds, onHandshakeDeadline, connection.get());
        watchForHello(connection.get());
        // Moving the pointer leaves the Connection where it is, so the address given to the
        // timers, the watch and the weak reference above stays valid.
        open_.emplace(key, std::move(connection));
    } else {
        g_socket_close(g_socket_connection_get_socket(socket), nullptr);
    }
    if (remote) g_object_unref(remote);
    if (local) g_object_unref(local);
}

void Listener::watchForHello(Connection* connection) {
    // The source is kept with a reference of its own besides the main context's, which is why
    // stopWatching both destroys and unreferences it.
    connection->watch = g_socket_create_source(g_socket_connection_get_socket(connection->socket), G_IO_IN, nullptr);
    g_source_set_callback(connection->watch, G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) {
                              return onHelloReadable(static_cast<Connection*>(data));
                          }),
                          connection, nullptr);
    g_source_attach(connection->watch, nullptr);
}

void Listener::stopWatching(Connection* connection) {
    if (connection->watch) {
        g_source_destroy(connection->watch);
        g_source_unref(connection->watch);
        connection->watch = nullptr;
    }
}

// Looks at what arrived, without taking it: a TLS record's header says how long the record is. Until it is
// all there, the socket is readable only once the bytes still missing could be: a client that sends part of
// it and stops wakes nothing.
gboolean Listener::onHelloReadable(Connection* connection) {
    constexpr std::size_t headerSize = 5;
    std::uint8_t header[headerSize];
    const int fd = fdOf(connection);
    const ssize_t n = ::recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
    // Nothing to read after all, or a signal came in between; the watch stays as it is.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    std::size_t wanted = headerSize;
    // Length bytes 0x02 0x00 give 512, so the whole record takes 5 + 512 = 517 bytes. With fewer
    // than 5 bytes there, wanted stays 5 and the header is awaited first.
    if (n == static_cast<ssize_t>(headerSize)) wanted += std::size_t(header[3]) << 8 | header[4];
    // Not a handshake record: the session refuses it at once.
    const bool whole = n > 0 && (header[0] != 0x16 || (n == static_cast<ssize_t>(headerSize) && arrived(fd, wanted)));
    // Woken again short of the same length: the client ended its side.
    if (n > 0 && !whole && connection->wanted != wanted) {
        const int lowest = static_cast<int>(wanted);
        // With 3 bytes there this becomes 5, and once the header is complete, 517. Being woken
        // short of a value already set here falls through to close, as does a failed setsockopt.
        connection->wanted = wanted;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowest, sizeof lowest) == 0) return G_SOURCE_CONTINUE;
    }
    // Returning G_SOURCE_REMOVE makes GLib destroy the source, so only our reference is given up.
    // This comes before close or startHandshake, since either may free the connection.
    g_source_unref(connection->watch);
    connection->watch = nullptr;
    if (n <= 0 || !whole) {
        close(connection);
    } else {
        // Back to waking on any byte: later handshake messages can be shorter than the first
        // record, and the raised mark would leave them unnoticed.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        connection->owner->startHandshake(connection);
    }
    return G_SOURCE_REMOVE;
}

void Listener::startHandshake(Connection* connection) {
    // Comes before the session exists, so this connection is neither counted nor picked to go, and
    // its group string stays valid during the call.
    makeHandshakeRoomFrom(connection->group);
    connection->session = std::make_unique<TlsSession>(tls_, fdOf(connection));
    continueHandshake(connection);
}

// Each step runs as far as what arrived allows, then waits for the socket: a stalled handshake holds
// nothing but its session.
void Listener::continueHandshake(Connection* connection) {
    // The wait is set up anew on each step because its condition can change. When called from the
    // watch itself, this destroys the source that is running.
    stopWatching(connection);
    const auto step = connection->session->handshake();
    if (step == TlsSession::Step::failed) return close(connection);
    if (step == TlsSession::Step::done) {
        // Only the handshake timer ends here; the overall deadline runs on until keep or the end
        // of the connection.
        if (connection->handshakeDeadline) g_source_remove(connection->handshakeDeadline);
        connection->handshakeDeadline = 0;
        // An empty session is what takes the connection out of the count of handshakes under way.
        auto session = std::move(connection->session);
        // local and remote are unreferenced by the release that follows, so a subclass that keeps
        // them needs references of its own. If it takes none on the socket either, that release
        // ends the connection.
        serve(*connection, std::move(session), connection->local, connection->remote);
        return release(connection);
    }
    // Writability is awaited only with output queued; a socket is writable most of the time, and
    // waiting for it without need would keep waking the loop.
    const auto condition = static_cast<GIOCondition>(G_IO_IN | (connection->session->queued() ? G_IO_OUT : 0));
    connection->watch = g_socket_create_source(g_socket_connection_get_socket(connection->socket), condition, nullptr);
    g_source_set_callback(connection->watch, G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) {
                              auto* c = static_cast<Connection*>(data);
                              c->owner->continueHandshake(c);
                              return G_SOURCE_REMOVE;
                          }),
                          connection, nullptr);
    g_source_attach(connection->watch, nullptr);
}

// Closed while still held here.
void Listener::close(Connection* connection) {
    stopWatching(connection);
    // The session was built on the socket's descriptor, so it goes while that is still open.
    connection->session.reset();
    g_socket_close(g_socket_connection_get_socket(connection->socket), nullptr);
    release(connection);
}

// Drops what the connection held while waiting; its last reference goes here when no one else has one.
void Listener::release(Connection* connection) {
    if (connection->local) g_object_unref(connection->local);
    if (connection->remote) g_object_unref(connection->remote);
    connection->local = connection->remote = nullptr;
    // held is cleared before the reference goes, as onGone may free the connection within the
    // call. For one already handed over it is null, and nothing happens.
    if (auto* held = std::exchange(connection->held, nullptr)) g_object_unref(held);  // may end `connection`
}

void Listener::drop(Connection* connection) {
    // A served connection stays in the table until its socket is let go; the mark keeps it from
    // being counted or chosen a second time meanwhile.
    connection->dropped = true;
    if (connection->held) close(connection);
    else end(*connection);
}

// The table is full: of the addresses holding the most, the oldest connection not yet served goes (without
// one, the oldest). Never the newcomer, which is not in the table yet.
void Listener::makeRoom() {
    std::map<std::string, std::size_t> held;
    std::size_t live = 0;
    for (auto& [key, connection] : open_)
        if (!connection->dropped) {
            ++held[connection->group];
            ++live;
        }
    if (live < limits_.connections) return;
    std::size_t most = 0;
    for (const auto& [group, count] : held) most = std::max(most, count);
    Connection* oldest = nullptr;
    for (auto& [key, connection] : open_) {
        if (connection->dropped || held[connection->group] != most) continue;
        // Pairs compare answered first, and false sorts before true: a pending connection with
        // order 9 goes before an answered one with order 2.
        if (!oldest || std::pair(connection->answered, connection->order) < std::pair(oldest->answered, oldest->order))
            oldest = connection.get();
    }
    // Done after the loop, since dropping may erase the entry from open_.
    if (oldest) drop(oldest);
}

// When the address holds its share, its oldest connection not yet served (in its handshake, or its request
// unfinished) goes; without one, its oldest.
void Listener::makeRoomFrom(const std::string& group) {
    std::size_t held = 0;
    Connection* oldest = nullptr;
    for (auto& [key, connection] : open_) {
        if (connection->group != group || connection->dropped) continue;
        ++held;
        if (!oldest || std::pair(connection->answered, connection->order) < std::pair(oldest->answered, oldest->order))
            oldest = connection.get();
    }
    // The newcomer is not counted yet, so with a share of 32 the drop happens at 32 held and
    // leaves 31 for it to join.
    if (held >= limits_.perAddress && oldest) drop(oldest);
}

// Handshakes under way: an address's share of them, and a bound for all, past which the oldest of the address
// with the most goes.
void Listener::makeHandshakeRoomFrom(const std::string& group) {
    std::map<std::string, std::size_t> handshaking;
    std::size_t all = 0;
    Connection* oldestOfGroup = nullptr;
    for (auto& [key, connection] : open_) {
        if (connection->dropped || !connection->session) continue;
        ++handshaking[connection->group];
        ++all;
        if (connection->group == group && (!oldestOfGroup || connection->order < oldestOfGroup->order))
            oldestOfGroup = connection.get();
    }
    // Dropping one here lowers the total too, so the bound for all needs no check afterwards. A
    // group with no handshakes reads as 0.
    if (handshaking[group] >= limits_.handshakesPerAddress && oldestOfGroup) return drop(oldestOfGroup);
    if (all < limits_.handshakes) return;
    std::size_t most = 0;
    for (const auto& [g, count] : handshaking) most = std::max(most, count);
    Connection* oldest = nullptr;
    for (auto& [key, connection] : open_) {
        // Groups tied for the most are taken together, and the oldest handshake among them all
        // goes.
        if (connection->dropped || !connection->session || handshaking[connection->group] != most) continue;
        if (!oldest || connection->order < oldest->order) oldest = connection.get();
    }
    if (oldest) drop(oldest);
}

// Its holder let go of the socket.
void Listener::onGone(gpointer data, GObject*) {
    auto* connection = static_cast<Connection*>(data);
    stopWatching(connection);
    if (connection->deadline) g_source_remove(connection->deadline);
    if (connection->handshakeDeadline) g_source_remove(connection->handshakeDeadline);
    // Frees the connection, so it has to come last, with the sources and timers that point to it
    // already gone.
    connection->owner->open_.erase(connection->key);
}

gboolean Listener::onDeadline(gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    // Cleared first: ending the connection may run onGone, which would otherwise remove this timer
    // while it is firing.
    connection->deadline = 0;
    if (connection->held) close(connection);
    else connection->owner->end(*connection);
    return G_SOURCE_REMOVE;
}

// Runs from acceptance, so the wait for the first record uses up the same time as the handshake
// itself.
gboolean Listener::onHandshakeDeadline(gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    connection->handshakeDeadline = 0;
    if (connection->held) close(connection);
    return G_SOURCE_REMOVE;
}

}  // namespace vexa::pushgateway
