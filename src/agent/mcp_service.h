#pragma once
// The agent tool service as the application shell builds it at launch: its settings, the operations
// behind the tools, and the service that the socket listener serves: which tools a client sees, and the
// gates every tool call passes (service on, arguments, permission, the session's approval).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "agent/command_approval.h"
#include "agent/mcp_authorization.h"
#include "agent/mcp_failure.h"
#include "agent/mcp_settings.h"
#include "agent/mcp_tool.h"
#include "base/bytes.h"
#include "base/task.h"
#include "guest/outgoing_guests.h"

namespace vexa::session {
class SessionModel;
}
namespace vexa::terminal {
class LocalTerminalSession;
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

// A paired device as agents see it.
struct MCPPeer {
    std::string id;  // the device's key fingerprint
    Uuid registration;
    std::string name;
    bool operator==(const MCPPeer&) const = default;
    // The paired devices of this Mac with their registration and shown name, by name and then id.
    static std::vector<MCPPeer> list(const routes::OutgoingConnections& connections);
};
// In the order the device list shows: names as file names sort (case ignored, digits by value), then the
// last 8 characters of the id.
void sortPeers(std::vector<MCPPeer>& peers);
class MCPCommonOperations : public std::enable_shared_from_this<MCPCommonOperations> {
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
    // Performs a tool that acts on this computer alone; its content items.
    Task<nlohmann::json> perform(MCPTool tool, nlohmann::json arguments);

    // Where the lid switch is looked for, once per run (tests point it at a folder of their own).
    void setInputClassFolder(std::filesystem::path folder) { inputClass_ = std::move(folder); }

private:
    bool hasLid();
    // Local shells: the family's running ones, in window and tab order.
    std::vector<std::shared_ptr<terminal::LocalTerminalSession>> runningShells() const;
    std::shared_ptr<terminal::LocalTerminalSession> findShell(const nlohmann::json& arguments) const;
    nlohmann::json createShell();
    nlohmann::json listShells() const;
    static Task<nlohmann::json> readShell(std::weak_ptr<MCPCommonOperations> weak, nlohmann::json arguments);
    nlohmann::json writeShell(const nlohmann::json& arguments) const;
    nlohmann::json setShellNotifications(const nlohmann::json& arguments) const;
    nlohmann::json sleepPrevention();
    nlohmann::json setSleepPrevention(const nlohmann::json& arguments);

    std::shared_ptr<session::SessionModel> setup_;
    std::shared_ptr<workspace::TerminalWorkspace> workspace_;
    std::shared_ptr<guest::MacGuestReception> reception_;
    std::shared_ptr<guest::OutgoingGuests> guests_;
    std::function<void(const Presentation&)> present_;
    std::filesystem::path inputClass_ = "/sys/class/input";
    std::optional<bool> hasLid_;
};

// What a shell's screen read gives: its last 64,000 bytes as text, a cut or invalid sequence replaced.
std::string screenTail(const Bytes& screen);

// A result object as the one text item of a tool's content: its JSON with sorted keys and plain "/".
nlohmann::json mcpJSONContent(const nlohmann::json& result);

class MacMCPService {
public:
    // Asks the person at this computer; true for yes. Fails while another question is showing.
    using ApprovalPrompt = std::function<Task<bool>(CommandApprovalRequest)>;
    // The requester row of a command the command-line tool runs.
    static CommandApprovalRequest::Row cliApprovalRequest(const std::string& command);
    // The process-wide approval panel.
    static ApprovalPrompt defaultPrompt();

    MacMCPService(MCPSettings& settings, std::shared_ptr<MCPCommonOperations> local,
                  std::shared_ptr<routes::OutgoingConnections> connections, ApprovalPrompt confirm,
                  workspace::TrustedTerminals& terminals);

    const std::shared_ptr<routes::OutgoingConnections>& connections() const { return connections_; }
    workspace::TrustedTerminals& terminals() const { return terminals_; }
    const ApprovalPrompt& confirm() const { return confirm_; }
    MCPSettings& settings() { return settings_; }
    // The tools/list entries the settings allow now, in catalogue order; none while the service is off.
    nlohmann::json availableTools() const;

    struct Call {
        MCPTool tool;
        nlohmann::json arguments;
        std::weak_ptr<MCPAuthorization> authorization;
        std::string clientName;
        // What the kernel says of the connected process, shown beside the name the client gave.
        std::vector<CommandApprovalRequest::Row> peerRows;
        std::function<void()> onApproved;
    };
    // The call's content items. Throws MCPFailure with the text for the agent, or CancellationError.
    static Task<nlohmann::json> callTool(std::weak_ptr<MacMCPService> weak, Call call);

    // The question that approves an agent session.
    static CommandApprovalRequest sessionApprovalRequest(const std::string& clientName,
                                                         std::vector<CommandApprovalRequest::Row> peerRows);

private:
    void requireCommonAccess(MCPCommonAccess access) const;

    MCPSettings& settings_;
    std::shared_ptr<MCPCommonOperations> local_;
    std::shared_ptr<routes::OutgoingConnections> connections_;
    ApprovalPrompt confirm_;
    workspace::TrustedTerminals& terminals_;
};

}  // namespace vexa::agent
