#include "broker_guard.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vexa::pushgateway {

namespace {

// From acceptance to a whole CONNECT.
constexpr guint connectSeconds = 10;
// What waits for the broker; a CONNECT must fit.
constexpr std::size_t maximumWaiting = 64 * 1024;
constexpr std::size_t chunk = 16 * 1024;
constexpr guint lingerMilliseconds = 2000;

enum class Packet { partial, whole, refused };

// MQTT's first packet: CONNECT (type 1, no flags), its remaining length in at most four bytes.
Packet connectPacket(std::string_view data) {
    if (data.empty()) return Packet::partial;
    if (static_cast<std::uint8_t>(data[0]) != 0x10) return Packet::refused;
    std::size_t length = 0;
    for (std::size_t i = 1; i <= 4; ++i) {
        if (i >= data.size()) return Packet::partial;
        const auto byte = static_cast<std::uint8_t>(data[i]);
        length |= std::size_t(byte & 0x7f) << (7 * (i - 1));
        if (byte & 0x80) continue;
        const std::size_t total = i + 1 + length;
        if (total > maximumWaiting) return Packet::refused;
        return data.size() >= total ? Packet::whole : Packet::partial;
    }
    return Packet::refused;
}

int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// One device's connection: what it sends goes to the broker as it arrives, what the broker sends goes back
// through its TLS; each side is read only while the other has room, so neither grows past its bound.
struct BrokerGuard::Relay {
    BrokerGuard* guard;
    Listener::Connection* connection;
    GSocketConnection* client;  // a reference: the connection ends when it goes
    std::unique_ptr<TlsSession> tls;
    int broker = -1;
    Outbox up;         // from the device, for the broker
    std::string down;  // from the broker, for the device
    std::size_t downSent = 0;
    std::string acknowledgement;  // the broker's first bytes, until they tell its answer to the CONNECT
    bool connected = false;       // the device's CONNECT is whole
    bool deviceEnded = false;
    bool brokerEnded = false;
    bool closing = false;
    GSource* source = nullptr;
    gpointer deviceTag = nullptr;
    gpointer brokerTag = nullptr;
    guint linger = 0;

    struct Source {
        GSource base;
        Relay* relay;
    };

    Relay(BrokerGuard* g, Listener::Connection& c, std::unique_ptr<TlsSession> session)
        : guard(g), connection(&c), client(G_SOCKET_CONNECTION(g_object_ref(c.socket))), tls(std::move(session)) {
        static GSourceFuncs funcs = {nullptr,
                                     nullptr,
                                     [](GSource* s, GSourceFunc, gpointer) -> gboolean {
                                         reinterpret_cast<Source*>(s)->relay->onReady();
                                         return G_SOURCE_CONTINUE;
                                     },
                                     nullptr,
                                     nullptr,
                                     nullptr};
        source = g_source_new(&funcs, sizeof(Source));
        reinterpret_cast<Source*>(source)->relay = this;
        deviceTag = g_source_add_unix_fd(source, tls->fd(), G_IO_IN);
        g_source_attach(source, nullptr);
    }

    ~Relay() {
        g_source_destroy(source);
        g_source_unref(source);
        if (linger) g_source_remove(linger);
        if (broker >= 0) ::close(broker);
        tls.reset();
        g_socket_close(g_socket_connection_get_socket(client), nullptr);
        g_object_unref(client);  // may end `connection`
    }

    void finish() { guard->finish(this); }

    // A hang-up is told whatever is asked for: a device's means it is gone; the broker's is read to its end
    // by the next moves, without waking on it again.
    void onReady() {
        constexpr auto gone = static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR);
        if (g_source_query_unix_fd(source, deviceTag) & gone) return finish();
        if (brokerTag && (g_source_query_unix_fd(source, brokerTag) & gone)) {
            g_source_remove_unix_fd(source, brokerTag);
            brokerTag = nullptr;
        }
        pump();
    }

    // Moves what it can each way, until nothing moves; then waits for whichever socket it needs.
    void pump() {
        if (closing) {
            if (tls->flush() && tls->queued()) return rearm();
            return finish();
        }
        for (bool moved = true; moved;) {
            moved = false;
            char buffer[chunk];
            while (!deviceEnded && up.size() < maximumWaiting) {
                const long n = tls->read(buffer, std::min(chunk, maximumWaiting - up.size()));
                if (n == TlsSession::wouldBlock) break;
                if (n == TlsSession::failed) return finish();
                moved = true;
                if (n == 0) deviceEnded = true;
                else up.append(buffer, static_cast<std::size_t>(n));
            }
            if (!connected) {
                const auto packet = connectPacket(up.view());
                if (packet == Packet::refused || (packet == Packet::partial && deviceEnded)) return finish();
                if (packet == Packet::partial) break;
                connected = true;
                Listener::keep(*connection);
                broker = connectTo(guard->broker_);
                if (broker < 0) return finish();
                brokerTag = g_source_add_unix_fd(source, broker, G_IO_IN);
            }
            const std::size_t waiting = up.size();
            if (!up.send(broker)) return finish();
            moved = moved || up.size() != waiting;
            if (!brokerEnded && downSent == down.size()) {
                const ssize_t n = ::recv(broker, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    down.assign(buffer, static_cast<std::size_t>(n));
                    downSent = 0;
                    noticeAcknowledgement();
                    moved = true;
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    brokerEnded = true;
                    moved = true;
                }
            }
            while (downSent < down.size()) {
                const long n = tls->write(down.data() + downSent, down.size() - downSent);
                if (n == TlsSession::wouldBlock) break;
                if (n == TlsSession::failed) return finish();
                downSent += static_cast<std::size_t>(n);
                moved = true;
            }
        }
        // The device is done once what it sent has reached the broker; the broker once what it sent is on
        // its way, with the close alert after it.
        if (deviceEnded && up.size() == 0) return finish();
        if (brokerEnded && downSent == down.size()) {
            closing = true;
            if (brokerTag) g_source_remove_unix_fd(source, brokerTag);
            brokerTag = nullptr;
            tls->close();
            if (!tls->flush() || !tls->queued()) return finish();
            linger = g_timeout_add(
                lingerMilliseconds,
                [](gpointer data) -> gboolean {
                    auto* relay = static_cast<Relay*>(data);
                    relay->linger = 0;
                    relay->finish();
                    return G_SOURCE_REMOVE;
                },
                this);
        }
        rearm();
    }

    // An accepted session is no longer pending: it is not the first to go when room is needed.
    void noticeAcknowledgement() {
        if (acknowledgement.size() >= 4) return;
        acknowledgement.append(down, 0, 4 - acknowledgement.size());
        if (acknowledgement.size() == 4 && static_cast<std::uint8_t>(acknowledgement[0]) == 0x20 &&
            acknowledgement[3] == 0)
            connection->answered = true;
    }

    void rearm() {
        const bool reading = !closing && !deviceEnded && up.size() < maximumWaiting;
        g_source_modify_unix_fd(source, deviceTag,
                                static_cast<GIOCondition>((reading ? G_IO_IN : 0) | (tls->queued() ? G_IO_OUT : 0)));
        if (!brokerTag) return;
        const bool listening = !closing && !brokerEnded && downSent == down.size();
        g_source_modify_unix_fd(source, brokerTag,
                                static_cast<GIOCondition>((listening ? G_IO_IN : 0) | (up.size() ? G_IO_OUT : 0)));
    }
};

BrokerGuard::BrokerGuard(std::shared_ptr<TlsContext> tls, std::string broker, std::size_t connections)
    : Listener(std::move(tls), {connections, connectionsPerAddress, handshakesInAll, handshakesPerAddress,
                                handshakeSeconds, connectSeconds}),
      broker_(std::move(broker)) {}

BrokerGuard::~BrokerGuard() {
    // Each relay's end lets go of its socket; the listener forgets the connection then.
    while (!relays_.empty()) finish(relays_.begin()->second.get());
}

void BrokerGuard::serve(Connection& connection, std::unique_ptr<TlsSession> session, GSocketAddress*, GSocketAddress*) {
    auto relay = std::make_unique<Relay>(this, connection, std::move(session));
    auto* started = relay.get();
    relays_[&connection] = std::move(relay);
    // The CONNECT may have come with the end of the handshake.
    started->pump();
}

void BrokerGuard::end(Connection& connection) {
    auto it = relays_.find(&connection);
    if (it != relays_.end()) finish(it->second.get());
}

void BrokerGuard::finish(Relay* relay) {
    auto it = relays_.find(relay->connection);
    if (it == relays_.end()) return;
    auto ending = std::move(it->second);
    relays_.erase(it);
}

}  // namespace vexa::pushgateway
