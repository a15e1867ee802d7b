#pragma once
// The kernel's link-layer neighbours (ARP and IPv6 neighbour entries) of one interface, read over
// rtnetlink, for recognising a network by the hardware address of its router.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vexa::platform::net {

struct Neighbour {
    std::string ip;   // inet_ntop text, no zone
    std::string mac;  // six "%02x" groups joined by ":"
    bool operator==(const Neighbour&) const = default;
};

struct NeighbourDump {
    std::vector<Neighbour> neighbours;
    bool interrupted = false;  // the kernel flagged the dump as inconsistent (the table changed meanwhile)
};

// Walks the RTM_NEWNEIGH messages of one dump. A message length that is too short or runs past the
// end, or stray bytes after the last message, make the whole result empty rather than partial.
NeighbourDump parseNeighbourMessages(std::span<const std::uint8_t> dump, const std::set<std::string>& routers,
                                     unsigned interfaceIndex);

// The routers of `routers` that have a complete neighbour entry on the interface, in dump order. An
// empty set asks nothing of the kernel. An interrupted dump is read once more.
// One complete rtnetlink dump of `type`; none when the socket fails or the dump ends early.
std::optional<std::vector<std::uint8_t>> netlinkDump(std::uint16_t type, std::uint8_t family, std::size_t headerSize);

std::vector<Neighbour> readNeighbours(const std::set<std::string>& routers, unsigned interfaceIndex);

}  // namespace vexa::platform::net
