#pragma once
// A TCP port kept for one test while it lives. A port read from a probe that is then closed is anyone's
// again: another test's listener or an outgoing connection's source port can take it before the server
// meant for it binds. This one stays bound (on every address, SO_REUSEADDR, never listening), which keeps
// it out of the kernel's choice for port 0 and for connections, while a server of the test that sets
// SO_REUSEADDR itself (GLib's listeners, Python's socketserver with allow_reuse_address, openssl s_server,
// mosquitto) may still bind and listen on it, also again after a restart. Nothing listening there, a
// connection to it is refused.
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
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error(std::string("no socket for a port: ") + std::strerror(errno));
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            const int error = errno;
            ::close(fd_);
            throw std::runtime_error(std::string("no port: ") + std::strerror(error));
        }
        port_ = ntohs(address.sin_port);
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

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace vexa::testing
