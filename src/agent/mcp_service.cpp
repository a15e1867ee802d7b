#include "agent/mcp_service.h"

namespace vexa::agent {

MCPCommonOperations::MCPCommonOperations(std::shared_ptr<session::SessionModel> setup,
                                         std::shared_ptr<workspace::TerminalWorkspace> workspace,
                                         std::shared_ptr<guest::MacGuestReception> reception,
                                         std::shared_ptr<guest::OutgoingGuests> guests,
                                         std::function<void(const Presentation&)> present)
    : setup_(std::move(setup)),
      workspace_(std::move(workspace)),
      reception_(std::move(reception)),
      guests_(std::move(guests)),
      present_(std::move(present)) {}

MacMCPService::ApprovalPrompt MacMCPService::defaultPrompt() {
    // Without the approval panel nothing is approved.
    return [](const std::string&) { return false; };
}

MacMCPService::MacMCPService(MCPSettings& settings, std::shared_ptr<MCPCommonOperations> local,
                             std::shared_ptr<routes::OutgoingConnections> connections, ApprovalPrompt confirm,
                             workspace::TrustedTerminals& terminals)
    : settings_(settings),
      local_(std::move(local)),
      connections_(std::move(connections)),
      confirm_(std::move(confirm)),
      terminals_(terminals) {}

}  // namespace vexa::agent
