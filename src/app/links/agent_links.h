#pragma once
// The agent's faces of the sessions: its peers resolved over the registered connections.
#include <memory>

#include "agent/agent_peers.h"

namespace vexa::routes {
class OutgoingConnections;
}

namespace vexa::app::links {

// The peers of `connections`' own model and links; none without connections.
std::shared_ptr<agent::AgentPeers> agentPeers(std::shared_ptr<routes::OutgoingConnections> connections);

}  // namespace vexa::app::links
