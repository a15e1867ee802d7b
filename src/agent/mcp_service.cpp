#include "agent/mcp_service.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "base/strings.h"
#include "pairing/pairing_identity.h"
#include "routes/outgoing_connections.h"
#include "session/session_model.h"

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

std::vector<MCPPeer> MCPPeer::list(const routes::OutgoingConnections& connections) {
    std::vector<MCPPeer> peers;
    const auto& model = connections.setup();
    if (!model || !model->identity) return peers;
    std::map<std::string, Uuid> paired;
    try {
        paired = model->identity->registrationIDsByFingerprint();
    } catch (...) {
        return peers;
    }
    std::map<std::string, std::string> names;
    for (const auto& target : connections.targets()) names[target.id] = target.name;
    for (const auto& [id, registration] : paired) {
        auto name = names.find(id);
        peers.push_back({id, registration, name == names.end() ? localizedFormat("device.generated.name", {id.substr(0, 8)}) : name->second});
    }
    std::ranges::sort(peers, [](const MCPPeer& a, const MCPPeer& b) {
        return std::tie(a.name, a.id) < std::tie(b.name, b.id);
    });
    return peers;
}

namespace {

Task<bool> declined(CommandApprovalRequest) { co_return false; }

}  // namespace

MacMCPService::ApprovalPrompt MacMCPService::defaultPrompt() {
    // Without the approval panel nothing is approved.
    return declined;
}

CommandApprovalRequest::Row MacMCPService::cliApprovalRequest(const std::string& command) {
    return {localized("command.field.requester"), localizedFormat("command.requester.cli", {command})};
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
