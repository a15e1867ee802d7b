#pragma once
// A TLS listener whose connections share a bounded table fairly between client addresses: each connection
// is held at no cost until its client's first TLS record has all arrived, handshaken on the main loop, and
// then handed to what serves it (the subclass). When the table is full a newcomer takes the place of the
// oldest pending connection of the address that holds the most, so that a few addresses cannot shut
// everyone else out; one address has a share of the table and of the handshakes under way.
#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tls.h"

namespace vexa::pushgateway {

// The address a client's connections and registrations count under: an IPv4 address itself (also one
// mapped into IPv6), an IPv6 address by its /64, which one subscriber commonly holds whole.
std::string addressGroup(GInetAddress* address);
std::string addressGroup(GSocketAddress* address);

// Of every listener: what one address may hold, the handshakes under way, and how long a handshake may take
// from the connection's acceptance.
constexpr std::size_t connectionsPerAddress = 32;
constexpr std::size_t handshakesPerAddress = 4;
constexpr std::size_t handshakesInAll = 64;
constexpr guint handshakeSeconds = 5;

struct ListenerLimits {
    std::size_t connections;  // in all
    std::size_t perAddress;   // of them, from one address group
    std::size_t handshakes;   // under way, in all
    std::size_t handshakesPerAddress;
    guint handshakeSeconds;  // from the connection's acceptance
    // From acceptance until the connection ends, or until it is kept (`keep`); 0 for none.
    guint deadlineSeconds;
};

class Listener {
public:
    struct Connection {
        Listener* owner = nullptr;
        std::string key;                      // address and port
        std::string group;                    // addressGroup of the address
        std::uint64_t order = 0;              // of acceptance: the oldest has the lowest
        GSocketConnection* socket = nullptr;  // weak: its end is the connection's end
        // Until it is handed over: the socket and its addresses, the watch for the first record, the session.
        GSocketConnection* held = nullptr;
        GSocketAddress* local = nullptr;
        GSocketAddress* remote = nullptr;
        GSource* watch = nullptr;
        std::size_t wanted = 0;  // the bytes the socket waits for before it wakes the watch
        std::unique_ptr<TlsSession> session;
        guint deadline = 0;
        guint handshakeDeadline = 0;
        bool answered = false;   // served (a request answered, a session accepted): not pending
        bool dropped = false;    // ended to make room, its holder not yet done with it
        void* served = nullptr;  // the subclass's
    };

    Listener(std::shared_ptr<TlsContext> tls, ListenerLimits limits);
    virtual ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool listen(GSocketAddress* address, GError** error);
    Connection* find(GSocketAddress* remote);
    // No deadline for it any more.
    static void keep(Connection& connection);

protected:
    // The handshake is done: from here on the connection is the subclass's, and ends when the socket
    // (whose reference goes with `connection.held` once this returns) is let go.
    virtual void serve(Connection& connection, std::unique_ptr<TlsSession> session, GSocketAddress* local,
                       GSocketAddress* remote) = 0;
    // Ends a connection that is being served, to make room or at its deadline.
    virtual void end(Connection& connection) = 0;

private:
    static gboolean onIncoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer self);
    void accept(GSocketConnection* socket);
    static void watchForHello(Connection* connection);
    static void stopWatching(Connection* connection);
    static gboolean onHelloReadable(Connection* connection);
    void startHandshake(Connection* connection);
    void continueHandshake(Connection* connection);
    static void close(Connection* connection);
    static void release(Connection* connection);
    void drop(Connection* connection);
    void makeRoom();
    void makeRoomFrom(const std::string& group);
    void makeHandshakeRoomFrom(const std::string& group);
    static void onGone(gpointer data, GObject*);
    static gboolean onDeadline(gpointer data);
    static gboolean onHandshakeDeadline(gpointer data);

    std::shared_ptr<TlsContext> tls_;
    ListenerLimits limits_;
    GSocketService* service_ = nullptr;
    std::map<std::string, std::unique_ptr<Connection>> open_;
    std::uint64_t accepted_ = 0;
};

}  // namespace vexa::pushgateway
