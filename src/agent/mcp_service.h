#pragma once
// The agent tool service as the application shell builds it at launch: its settings, the operations
// behind the tools, and the service that the socket listener serves. Tools, sessions and approval come
// with the agent work.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent/mcp_settings.h"
#include "base/bytes.h"
#include "guest/outgoing_guests.h"

namespace vexa::session {
class SessionModel;
}
namespace vexa::workspace {
class TerminalWorkspace;
class TrustedTerminals;
}  // namespace vexa::workspace
namespace vexa::guest {
class MacGuestReception;
}
namespace vexa::routes {
class OutgoingConnections;
}

namespace vexa::agent {

class MCPCommonOperations {
public:
    // What an agent asks the application to show.
    struct Pairing {
        Uuid id;
    };
    struct Host {
        std::string choice;
    };
    struct Join {
        guest::OutgoingGuest guest;
    };
    using Presentation = std::variant<Pairing, Host, Join>;

    MCPCommonOperations(std::shared_ptr<session::SessionModel> setup,
                        std::shared_ptr<workspace::TerminalWorkspace> workspace,
                        std::shared_ptr<guest::MacGuestReception> reception,
                        std::shared_ptr<guest::OutgoingGuests> guests,
                        std::function<void(const Presentation&)> present);

    const std::function<void(const Presentation&)>& present() const { return present_; }

private:
    std::shared_ptr<session::SessionModel> setup_;
    std::shared_ptr<workspace::TerminalWorkspace> workspace_;
    std::shared_ptr<guest::MacGuestReception> reception_;
    std::shared_ptr<guest::OutgoingGuests> guests_;
    std::function<void(const Presentation&)> present_;
};

class MacMCPService {
public:
    // Asks the local user to approve an agent's command; without a prompt set, nothing is approved.
    using ApprovalPrompt = std::function<bool(const std::string& request)>;
    static ApprovalPrompt defaultPrompt();

    MacMCPService(MCPSettings& settings, std::shared_ptr<MCPCommonOperations> local,
                  std::shared_ptr<routes::OutgoingConnections> connections, ApprovalPrompt confirm,
                  workspace::TrustedTerminals& terminals);

private:
    MCPSettings& settings_;
    std::shared_ptr<MCPCommonOperations> local_;
    std::shared_ptr<routes::OutgoingConnections> connections_;
    ApprovalPrompt confirm_;
    workspace::TrustedTerminals& terminals_;
};

}  // namespace vexa::agent
