#include "routes/outgoing_connections.h"

namespace vexa::routes {

std::optional<OutgoingConnections::Link> OutgoingConnections::link(const std::string& peerID) const {
    for (const auto& l : links.get())
        if (l.id == peerID) return l;
    return std::nullopt;
}

}  // namespace vexa::routes
