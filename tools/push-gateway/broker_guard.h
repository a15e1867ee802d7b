#pragma once
// The broker's public listener, kept by the gateway in front of the broker: devices connect here over TLS
// and, once a connection has sent its CONNECT (within seconds of its acceptance), what it sends is relayed
// to the broker's own socket, which nothing else reaches, and back. Its connections share the listener's
// table as the gateway's do, so that idle connections from a few places cannot shut devices out.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "listener.h"

namespace vexa::pushgateway {

class BrokerGuard : public Listener {
public:
    // `broker`: the path of the broker's socket; `connections`: how many it relays at most.
    BrokerGuard(std::shared_ptr<TlsContext> tls, std::string broker, std::size_t connections);
    ~BrokerGuard() override;

    struct Relay;

protected:
    void serve(Connection& connection, std::unique_ptr<TlsSession> session, GSocketAddress* local,
               GSocketAddress* remote) override;
    void end(Connection& connection) override;

private:
    friend struct Relay;
    void finish(Relay* relay);

    std::string broker_;
    std::map<Connection*, std::unique_ptr<Relay>> relays_;
};

}  // namespace vexa::pushgateway
