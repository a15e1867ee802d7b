/*
 * Finds the uid behind the other end of a TCP connection by asking the kernel over netlink. The
 * accepted socket's two addresses are read first, turned round to the connecting socket's point of
 * view and sent as one request. The reply counts only if it describes that same socket. A step
 * that fails gives no owner instead of an error.
 */
#include "browser/loopback_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vexa::browser {
namespace {

// The connecting socket's own address is this side's peer address, and the other way round.
struct Ends {
    int family = 0;
    sockaddr_storage connecting{};  // the peer's socket: its local address
    sockaddr_storage listening{};   // this side: the peer's remote address
};

// None for families other than IPv4 and IPv6, which lets put treat each address that is not IPv4
// as IPv6.
std::optional<Ends> endsOf(int fd) {
    Ends ends;
    socklen_t length = sizeof ends.connecting;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.connecting), &length) != 0) return std::nullopt;
    length = sizeof ends.listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.listening), &length) != 0) return std::nullopt;
    ends.family = ends.connecting.ss_family;
    if ((ends.family != AF_INET && ends.family != AF_INET6) || ends.listening.ss_family != ends.family)
        return std::nullopt;
    return ends;
}

// Nothing is byte-swapped, since both sides keep network order. An IPv4 address fills only out[0];
// the other three words must already be zero, because the reply is later compared over all 16
// bytes.
void put(const sockaddr_storage& address, __be32 (&out)[4], __be16& port) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(out, &in.sin_addr, sizeof in.sin_addr);
        port = in.sin_port;
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(out, &in6.sin6_addr, sizeof in6.sin6_addr);
        port = in6.sin6_port;
    }
}

// One exact lookup of the connecting socket; the kernel answers with its owner.
std::optional<uid_t> fromSocketDiagnostics(const Ends& ends) {
    const int link = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (link < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = std::uint8_t(ends.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The source is the connecting socket. With the two ends exchanged, the lookup would describe
    // this side's accepted socket and give its owner instead.
    put(ends.connecting, message.request.id.idiag_src, message.request.id.idiag_sport);
    put(ends.listening, message.request.id.idiag_dst, message.request.id.idiag_dport);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    if (::sendto(link, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        ssize_t(sizeof message)) {
        alignas(nlmsghdr) char reply[8192];
        ssize_t received;
        do {
            received = ::recv(link, reply, sizeof reply, 0);
        } while (received < 0 && errno == EINTR);
        for (auto* header = reinterpret_cast<nlmsghdr*>(reply); received > 0 && NLMSG_OK(header, std::size_t(received));
             header = NLMSG_NEXT(header, received)) {
            // An error reply has another message type and ends the loop without an owner. The
            // length is checked before the payload is read as inet_diag_msg.
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                break;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // A listening socket on the same port, for example, has remote port 0 and is not taken
            // for the peer.
            if (found->id.idiag_sport == message.request.id.idiag_sport &&
                found->id.idiag_dport == message.request.id.idiag_dport &&
                std::memcmp(found->id.idiag_src, message.request.id.idiag_src, sizeof found->id.idiag_src) == 0) {
                // Inode 0 means that no program holds the socket; its uid would read as 0 and pass
                // for root.
                if (found->idiag_inode != 0) owner = found->idiag_uid;
                break;
            }
        }
    }
    ::close(link);
    return owner;
}

}  // namespace

std::optional<uid_t> loopbackPeerOwner(int fd) {
    const auto ends = endsOf(fd);
    return ends ? fromSocketDiagnostics(*ends) : std::nullopt;
}

}  // namespace vexa::browser
