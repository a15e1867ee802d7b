#pragma once
// For the agent's tests over two session models joined in memory: this computer's own session model that
// views the host under the viewer's identity, and the service whose questions to the person are answered
// by the test.
#include <functional>
#include <memory>
#include <vector>

#include "agent/command_approval.h"
#include "agent/mcp_service.h"
#include "agent/mcp_settings.h"
#include "app/links/agent_links.h"
#include "files/testing/linked_sessions.h"
#include "routes/outgoing_connections.h"
#include "workspace/trusted_terminals.h"

namespace vexa::agent::testing {

class AgentSessions : public files::testing::FileSessions {
public:
    // A model of this computer's own on the viewer's identity; its sessions run on transports of their own.
    std::shared_ptr<session::SessionModel> makeOwnModel() {
        session::SessionModel::Configuration c;
        auto identity = viewer.identity;
        c.identityProvider = [identity] { return identity; };
        c.cloudPreferences = UserDefaults::inMemory();
        c.pushRouteStore = std::make_shared<session::testing::MemoryRouteStore>();
        c.clock = clock;
        c.features.push_back(session::TerminalSharing::factory());
        c.makeTransport = [] { return std::make_shared<files::testing::LinkedTransport>(); };
        auto own = session::SessionModel::create(c);
        own->identity = viewer.identity;
        return own;
    }
    // The service over `connections`: each question it puts is kept in `questions`, `duringQuestion` runs
    // while it is asked, and `approve` answers it.
    std::shared_ptr<MacMCPService> makeService(std::shared_ptr<routes::OutgoingConnections> connections) {
        return std::make_shared<MacMCPService>(
            settings, nullptr, connections, app::links::agentPeers(connections),
            [this](CommandApprovalRequest request) { return ask(this, std::move(request)); }, terminals, clock);
    }

    MCPSettings settings{UserDefaults::inMemory()};
    workspace::TrustedTerminals terminals;
    std::vector<CommandApprovalRequest> questions;
    bool approve = true;
    std::function<void()> duringQuestion;

private:
    static Task<bool> ask(AgentSessions* self, CommandApprovalRequest request) {
        self->questions.push_back(request);
        if (self->duringQuestion) self->duringQuestion();
        co_return self->approve;
    }
};

}  // namespace vexa::agent::testing
