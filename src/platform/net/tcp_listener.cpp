/*
 * Opens a dual-stack listening socket on one interface and feeds accepted peers to a handler from
 * the GLib main loop. create does the work that can throw, start attaches an idle source and a
 * descriptor watch, and onReadable drains the accept queue, passing peers through isLocalPeer
 * first. Both sources hold a raw pointer to the listener, so cancel, which the destructor also
 * runs, must remove them before the object goes. Handlers may cancel or destroy the listener from
 * inside their own call, and the callbacks are written around that.
 */
#include "platform/net/tcp_listener.h"

#include <glib-unix.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/lan_interface_addresses.h"

namespace vexa::platform::net {

std::unique_ptr<TCPListener> TCPListener::create(const std::string& interfaceName, std::uint16_t port) {
    // Non-blocking mode is what lets the accept loop in onReadable end with EAGAIN instead of
    // stalling the main loop.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) throw NetworkError::posix(errno);
    // Until a listener owns the descriptor, a failing step has to close it here. The error code
    // comes in as an argument, so it is read before close can overwrite errno.
    auto fail = [fd](int code) {
        ::close(fd);
        throw NetworkError::posix(code);
    };
    const int off = 0, on = 1;
    // With V6ONLY off, IPv4 peers arrive on this socket too, as mapped addresses that isLocalPeer
    // unwraps.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The device is set before bind, so the port is claimed on this interface alone and stays free
    // for listeners on others.
    if (const int e = bindToDevice(fd, interfaceName); e != 0) fail(e);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) fail(errno);
    if (::listen(fd, 16) != 0) fail(errno);
    // Reads the port back, because a request for port 0 leaves the choice to the system.
    sockaddr_in6 bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) fail(errno);
    std::unique_ptr<TCPListener> listener(new TCPListener());
    listener->fd_ = fd;
    listener->interface_ = interfaceName;
    listener->port_ = ntohs(bound.sin6_port);
    return listener;
}

// The flag is shared with a copy held by onReadable, which can still read it after this object is
// gone.
TCPListener::~TCPListener() {
    *alive_ = false;
    cancel();
}

// Can be called repeatedly: ids and descriptor are reset as they are released. The watch is
// removed before the close, so the loop does not poll a closed descriptor.
void TCPListener::cancel() {
    if (source_) g_source_remove(source_);
    if (readySource_) g_source_remove(readySource_);
    source_ = readySource_ = 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    onState_ = nullptr;
    onConnection_ = nullptr;
}

void TCPListener::start(StateHandler onState, ConnectionHandler onConnection) {
    onState_ = std::move(onState);
    onConnection_ = std::move(onConnection);
    source_ = g_unix_fd_add(fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&TCPListener::onReadable), this);
    readySource_ = g_idle_add(
        [](gpointer data) -> gboolean {
            auto* self = static_cast<TCPListener*>(data);
            // Returning G_SOURCE_REMOVE destroys the source, so its id is forgotten first;
            // otherwise cancel would remove an id that no longer exists.
            self->readySource_ = 0;
            if (self->onState_) {
                // A copy is called because the handler may cancel the listener, which clears
                // onState_ while it would still be running.
                auto handler = self->onState_;
                handler(State::ready, std::nullopt);
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

int TCPListener::onReadable(int, unsigned, void* data) {
    auto* self = static_cast<TCPListener*>(data);
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(self->fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // None of these is fatal: the queue is empty or one attempt was lost. The watch stays
            // and fires again while connections are pending.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                return G_SOURCE_CONTINUE;
            const int e = errno;
            self->source_ = 0;
            if (self->onState_) {
                auto handler = self->onState_;
                handler(State::failed, NetworkError::posix(e));
            }
            return G_SOURCE_REMOVE;
        }
        if (!isLocalPeer(self->interface_, peer) || !self->onConnection_) {
            ::close(fd);
            continue;
        }
        auto handler = self->onConnection_;
        const auto alive = self->alive_;
        // From here the handler owns the descriptor; the listener does not close it.
        handler(fd);
        if (!*alive) return G_SOURCE_REMOVE;  // the source went with the listener
        // The handler cancelled the listener but left it alive. This member may only be read after
        // the alive check above.
        if (self->fd_ < 0) return G_SOURCE_REMOVE;
    }
}

bool TCPListener::isLocalPeer(const std::string& interfaceName, const sockaddr_storage& peer) {
    std::vector<std::uint8_t> address;
    if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6)) address.assign(in6.s6_addr + 12, in6.s6_addr + 16);
        else address.assign(in6.s6_addr, in6.s6_addr + 16);
    } else if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in);
        address.assign(b, b + 4);
    } else {
        return false;
    }
    if (address.size() == 4 && address[0] == 169 && address[1] == 254) return true;
    // The mask keeps the top two bits of the second byte, which gives fe80::/10: febf:: passes
    // (0xBF & 0xC0 is 0x80), fec0:: does not.
    if (address.size() == 16 && address[0] == 0xFE && (address[1] & 0xC0) == 0x80) return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool local = false;
    for (auto* e = list; e && !local; e = e->ifa_next) {
        if (!e->ifa_name || interfaceName != e->ifa_name || !e->ifa_addr || !e->ifa_netmask) continue;
        const std::uint8_t* own = nullptr;
        const std::uint8_t* mask = nullptr;
        std::size_t size = 0;
        if (e->ifa_addr->sa_family == AF_INET && address.size() == 4) {
            own = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in*>(e->ifa_addr)->sin_addr);
            mask = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in*>(e->ifa_netmask)->sin_addr);
            size = 4;
        } else if (e->ifa_addr->sa_family == AF_INET6 && address.size() == 16) {
            own = reinterpret_cast<sockaddr_in6*>(e->ifa_addr)->sin6_addr.s6_addr;
            mask = reinterpret_cast<sockaddr_in6*>(e->ifa_netmask)->sin6_addr.s6_addr;
            size = 16;
        } else {
            continue;
        }
        bool anyMask = false, same = true;
        for (std::size_t i = 0; i < size; ++i) {
            anyMask = anyMask || mask[i];
            if ((own[i] ^ address[i]) & mask[i]) same = false;
        }
        local = anyMask && same;
    }
    freeifaddrs(list);
    return local;
}

}  // namespace vexa::platform::net
