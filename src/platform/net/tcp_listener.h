#pragma once
// A plain TCP listener bound to one interface. Listeners of several interfaces share one port: the
// first takes a port the system chooses, the others bind that port on their own interface. Only
// peers on the interface's own link are accepted; anyone else is closed at once, without a byte.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/browser_socket.h"

namespace vexa::platform::net {

class TCPListener {
public:
    enum class State { ready, failed };
    using StateHandler = std::function<void(State, std::optional<NetworkError>)>;
    using ConnectionHandler = std::function<void(int fd)>;

    // Fails with NetworkError when the socket cannot be bound on the interface.
    static std::unique_ptr<TCPListener> create(const std::string& interfaceName, std::uint16_t port);
    ~TCPListener();

    // Reports ready on the next turn of the main loop, then hands over every accepted local peer.
    void start(StateHandler onState, ConnectionHandler onConnection);
    std::optional<std::uint16_t> port() const { return port_; }
    void cancel();

    // Whether a peer address is on the interface's own link: link-local, or in one of its subnets.
    static bool isLocalPeer(const std::string& interfaceName, const sockaddr_storage& peer);

private:
    TCPListener() = default;
    static int onReadable(int fd, unsigned condition, void* self);
    int fd_ = -1;
    std::string interface_;
    std::optional<std::uint16_t> port_;
    unsigned source_ = 0;
    unsigned readySource_ = 0;
    StateHandler onState_;
    ConnectionHandler onConnection_;
    // Lets a handler that ends the listener be noticed once it returns.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::platform::net
