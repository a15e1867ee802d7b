/*
 * Turns the kernel's rtnetlink neighbour dump into pairs of IP and MAC text for a given set of
 * routers on one interface. readNeighbours drives it: netlinkDump sends the request and joins the
 * datagrams of the answer into one byte buffer, then parseNeighbourMessages walks that buffer and
 * hands each RTM_NEWNEIGH message to parseOne, which accepts or drops it. Received headers are
 * copied out with memcpy before use, as a byte buffer promises no alignment. The functions share
 * no state, and netlinkDump serves route dumps as well.
 */
#include "platform/net/neighbour_table.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

namespace vexa::platform::net {

namespace {

constexpr std::size_t headerSize = sizeof(nlmsghdr);

// Drops an entry that is malformed, unresolved, on another interface, without a six-byte link
// address or not among the routers. One dropped entry does not spoil the dump; only the checks in
// parseNeighbourMessages do that.
std::optional<Neighbour> parseOne(std::span<const std::uint8_t> message, const std::set<std::string>& routers,
                                  unsigned interfaceIndex) {
    if (message.size() < NLMSG_LENGTH(sizeof(ndmsg))) return std::nullopt;
    ndmsg nd{};
    std::memcpy(&nd, message.data() + headerSize, sizeof nd);
    if (nd.ndm_ifindex <= 0 || static_cast<unsigned>(nd.ndm_ifindex) != interfaceIndex) return std::nullopt;
    if (nd.ndm_state & (NUD_INCOMPLETE | NUD_FAILED)) return std::nullopt;
    std::span<const std::uint8_t> destination, link;
    std::size_t offset = NLMSG_LENGTH(sizeof(ndmsg));
    offset = NLMSG_ALIGN(offset);
    while (offset + sizeof(rtattr) <= message.size()) {
        rtattr attribute{};
        std::memcpy(&attribute, message.data() + offset, sizeof attribute);
        // rta_len counts its own four-byte header, so a smaller value would make the payload
        // length wrap, and zero would hold the loop on one spot. An IPv4 destination has rta_len
        // 8: 4 of header, 4 of payload.
        if (attribute.rta_len < sizeof(rtattr) || offset + attribute.rta_len > message.size()) return std::nullopt;
        const auto payload = message.subspan(offset + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
        if (attribute.rta_type == NDA_DST) destination = payload;
        if (attribute.rta_type == NDA_LLADDR) link = payload;
        // Attributes start on four-byte boundaries, but rta_len leaves out the padding: a six-byte
        // MAC has rta_len 10 and the next attribute starts 12 bytes on.
        offset += RTA_ALIGN(attribute.rta_len);
    }
    if (link.size() != 6) return std::nullopt;
    int family = 0;
    if (nd.ndm_family == AF_INET && destination.size() == 4) family = AF_INET;
    else if (nd.ndm_family == AF_INET6 && destination.size() == 16) family = AF_INET6;
    else return std::nullopt;
    std::array<char, 46> text{};
    if (!inet_ntop(family, destination.data(), text.data(), text.size())) return std::nullopt;
    const std::string ip = text.data();
    // The match is on text, so the set must hold addresses as inet_ntop writes them: "fe80::1" is
    // found, "fe80::1%eth0" is not.
    if (!routers.contains(ip)) return std::nullopt;
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", link[0], link[1], link[2], link[3], link[4],
                  link[5]);
    return Neighbour{ip, mac};
}

}  // namespace

NeighbourDump parseNeighbourMessages(std::span<const std::uint8_t> dump, const std::set<std::string>& routers,
                                     unsigned interfaceIndex) {
    NeighbourDump out;
    std::size_t offset = 0;
    // The step at the end of the loop is capped at the remaining bytes, so offset cannot pass the
    // size and this unsigned subtraction cannot wrap.
    while (dump.size() - offset >= headerSize) {
        nlmsghdr header{};
        std::memcpy(&header, dump.data() + offset, headerSize);
        const std::size_t remaining = dump.size() - offset;
        if (header.nlmsg_len < headerSize || header.nlmsg_len > remaining) return {};
        // Noted ahead of the type checks, so a flag on the end marker counts too. The failing
        // returns drop it, and readNeighbours then does not try again.
        if (header.nlmsg_flags & NLM_F_DUMP_INTR) out.interrupted = true;
        if (header.nlmsg_type == NLMSG_ERROR) return {};
        if (header.nlmsg_type == NLMSG_DONE) return out;
        if (header.nlmsg_type == RTM_NEWNEIGH)
            if (auto n = parseOne(dump.subspan(offset, header.nlmsg_len), routers, interfaceIndex))
                out.neighbours.push_back(std::move(*n));
        offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), remaining);
    }
    if (offset != dump.size()) return {};
    return out;
}

namespace {}  // namespace

// headerSize is the size of the family header that follows nlmsghdr in the request: ndmsg for
// neighbours, rtmsg for routes. It must be at least 1, because the family byte is written into it.
std::optional<std::vector<std::uint8_t>> netlinkDump(std::uint16_t type, std::uint8_t family, std::size_t headerSize) {
    std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC),
                                                             mnl_socket_close);
    if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return std::nullopt;
    std::vector<char> request(MNL_SOCKET_BUFFER_SIZE);
    auto* header = mnl_nlmsg_put_header(request.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    const auto sequence = static_cast<std::uint32_t>(time(nullptr));
    header->nlmsg_seq = sequence;
    // Every request header of rtnetlink starts with its address family byte.
    auto* extra = static_cast<std::uint8_t*>(mnl_nlmsg_put_extra_header(header, headerSize));
    extra[0] = family;
    if (mnl_socket_sendto(socket.get(), header, header->nlmsg_len) < 0) return std::nullopt;
    const auto port = mnl_socket_get_portid(socket.get());
    std::vector<std::uint8_t> dump;
    std::vector<std::uint8_t> buffer(32768);
    for (;;) {
        const auto n = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
        if (n <= 0) return std::nullopt;
        // Only our own answer; a stray message of another sender would corrupt the walk.
        nlmsghdr first{};
        if (static_cast<std::size_t>(n) < sizeof first) return std::nullopt;
        std::memcpy(&first, buffer.data(), sizeof first);
        if (first.nlmsg_seq != sequence || first.nlmsg_pid != port) continue;
        dump.insert(dump.end(), buffer.begin(), buffer.begin() + n);
        bool done = false;
        std::size_t at = 0;
        while (static_cast<std::size_t>(n) - at >= sizeof(nlmsghdr)) {
            nlmsghdr m{};
            std::memcpy(&m, buffer.data() + at, sizeof m);
            if (m.nlmsg_len < sizeof(nlmsghdr)) break;
            // An error also ends the answer. Its bytes are already in the dump, where
            // parseNeighbourMessages meets them and returns nothing.
            if (m.nlmsg_type == NLMSG_DONE || m.nlmsg_type == NLMSG_ERROR) done = true;
            at += NLMSG_ALIGN(m.nlmsg_len);
        }
        if (done) return dump;
    }
}

std::vector<Neighbour> readNeighbours(const std::set<std::string>& routers, unsigned interfaceIndex) {
    if (routers.empty()) return {};
    // If the second dump is interrupted too, the result is empty rather than possibly
    // inconsistent.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto dump = netlinkDump(RTM_GETNEIGH, AF_UNSPEC, sizeof(ndmsg));
        if (!dump) return {};
        auto parsed = parseNeighbourMessages(*dump, routers, interfaceIndex);
        if (!parsed.interrupted) return std::move(parsed.neighbours);
    }
    return {};
}

}  // namespace vexa::platform::net
