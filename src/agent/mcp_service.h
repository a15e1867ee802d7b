#pragma once
// The agent tool service as the application shell builds it at launch: its settings, the operations
// behind the tools, and the service that the socket listener serves. Tools, sessions and approval come
// with the agent work.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/task.h"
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

class MCPSettings {};

// The tool service's error: its message reaches the agent or the command-line tool unchanged.
class MCPFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A paired device as agents see it.
struct MCPPeer {
    std::string id;  // the device's key fingerprint
    Uuid registration;
    std::string name;
    bool operator==(const MCPPeer&) const = default;
    // The paired devices of this Mac with their registration and shown name, by name and then id.
    static std::vector<MCPPeer> list(const routes::OutgoingConnections& connections);
};

// One request of the local approval panel.
struct CommandApprovalRequest {
    struct Row {
        std::string label;
        std::string value;
        bool operator==(const Row&) const = default;
    };
    std::string title;
    std::vector<Row> rows;
    std::string note;
};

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
    // Asks the local user to approve an agent's command; may fail. Without the panel nothing is approved.
    using ApprovalPrompt = std::function<Task<bool>(CommandApprovalRequest request)>;
    static ApprovalPrompt defaultPrompt();
    // The requester row of a command the command-line tool runs.
    static CommandApprovalRequest::Row cliApprovalRequest(const std::string& command);

    MacMCPService(MCPSettings& settings, std::shared_ptr<MCPCommonOperations> local,
                  std::shared_ptr<routes::OutgoingConnections> connections, ApprovalPrompt confirm,
                  workspace::TrustedTerminals& terminals);

    const std::shared_ptr<routes::OutgoingConnections>& connections() const { return connections_; }
    workspace::TrustedTerminals& terminals() const { return terminals_; }
    const ApprovalPrompt& confirm() const { return confirm_; }

private:
    MCPSettings& settings_;
    std::shared_ptr<MCPCommonOperations> local_;
    std::shared_ptr<routes::OutgoingConnections> connections_;
    ApprovalPrompt confirm_;
    workspace::TrustedTerminals& terminals_;
};

}  // namespace vexa::agent
