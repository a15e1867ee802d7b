#pragma once
// A TCP port kept for one test while it lives. A port read from a probe that is then closed is anyone's
// again: another test's listener or an outgoing connection's source port can take it before the server
// meant for it binds. This one stays bound (on every address of both families, SO_REUSEADDR, never
// listening), which keeps it out of the kernel's choice for port 0 and for connections, while a server of
// the test that sets SO_REUSEADDR itself (GLib's listeners, Python's socketserver with allow_reuse_address,
// openssl s_server, mosquitto) may still bind and listen on it, also again after a restart. Nothing
// listening there, a connection to it is refused.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vexa::testing {

class ReservedPort {
public:
    ReservedPort() {
        // One socket on every address of both families where IPv6 exists: bound on the IPv4 ones alone,
        // a port could still go to a listener on ::1.
        if (!bindAny(AF_INET6) && !bindAny(AF_INET))
            throw std::runtime_error(std::string("no port: ") + std::strerror(errno));
    }
    ~ReservedPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReservedPort(ReservedPort&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
    ReservedPort& operator=(ReservedPort&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            port_ = other.port_;
            other.fd_ = -1;
        }
        return *this;
    }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    std::uint16_t port() const { return port_; }
    // Read as the port from a named one only: a temporary's port would be free again at once.
    operator std::uint16_t() const& { return port_; }  // NOLINT(google-explicit-constructor)
    operator std::uint16_t() const&& = delete;

private:
    bool bindAny(int family) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        const int yes = 1, no = 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_storage address{};
        socklen_t length = sizeof(sockaddr_in);
        if (family == AF_INET6) {
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
            reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr = in6addr_any;
            length = sizeof(sockaddr_in6);
        }
        address.ss_family = static_cast<sa_family_t>(family);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            const int error = errno;
            ::close(fd_);
            fd_ = -1;
            errno = error;
            return false;
        }
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        return true;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace vexa::testing
