#pragma once
// The agent tool service as the application shell builds it at launch: its settings, the operations
// behind the tools, and the service that the socket listener serves: which tools a client sees, the
// gates every tool call passes (service on, arguments, peer, permission, connection, the session's
// approval) and the tools on a paired computer, which check their access again at every wait and once
// more before their result is handed back.
//
// Beside this header: mcp_service.cpp (peers, tool list, gate, status), device_operations.cpp (dispatch,
// connecting, files, presentations), remote_shells.cpp, remote_screen.cpp, agent_results.cpp (paths,
// the display picture, waits, passed files, notices).
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "agent/agent_peers.h"
#include "agent/command_approval.h"
#include "agent/mcp_authorization.h"
#include "agent/mcp_failure.h"
#include "agent/mcp_settings.h"
#include "agent/mcp_tool.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/task.h"
#include "guest/outgoing_guests.h"
#include "platform/video/video_image.h"
#include "protocol/guest_input_frame.h"
#include "protocol/terminal_frame.h"

namespace vexa::session {
class OwnDevice;
class SharedTerminal;
}  // namespace vexa::session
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

    MCPCommonOperations(std::shared_ptr<session::OwnDevice> setup,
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
    // Pairing this computer: "Pairing is busy or the push route is disabled." unless a new exchange may
    // start; an invitation past its deadline is abandoned first.
    void requireFreeForPairing();
    // The invitation on offer, else a new one (presented when this call started it).
    nlohmann::json pairingInvitation(bool qr);
    static Task<nlohmann::json> joinPairing(std::weak_ptr<MCPCommonOperations> weak, nlohmann::json arguments);
    // The guest exchange tools, hosting or joining by QR, typed code or the manual offer and answer.
    static Task<nlohmann::json> guestExchange(std::weak_ptr<MCPCommonOperations> weak, MCPTool tool,
                                              nlohmann::json arguments);
    // Runs one step of an exchange; a cancelled call stops the exchange the step began.
    static Task<void> awaitGuestStep(std::shared_ptr<guest::GuestConnectionModel> model, Task<void> step);
    // The model's manual code while it is in `phase` and not expired, else its error or "not ready".
    nlohmann::json manualCodeContent(const guest::GuestConnectionModel& model, guest::GuestConnectionModel::Phase phase,
                                     const std::string& sessionID) const;
    guest::OutgoingGuests::StartSettings outgoingSettings() const;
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

    std::shared_ptr<session::OwnDevice> setup_;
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

enum class InvitationKind { pairingQR, guestQR, code };
// An invitation's result: "expires_at" (and "session_id" when given) with "code" for a typed code; for a QR
// kind the text item (a guest QR's also holds "qr_payload") and then one PNG item per QR frame, in order.
nlohmann::json invitationContent(const std::string& payload, InvitationKind kind, Date expires,
                                 const std::optional<std::string>& sessionID);
// One QR frame as a PNG image item, each module a whole number of pixels, about 448 pixels square.
nlohmann::json qrImageContent(const std::string& frame);
// The whole factor a QR picture `width` pixels wide is enlarged by: 448 / width, at least 1.
int qrImageScale(int width);

// A paired computer agents may reach, before its registration is looked up.
struct PeerCandidate {
    std::string id;
    std::string name;
    std::optional<Uuid> registration;  // in this computer's pairing identity
};
// The candidates that have a registration, in their order; none without a pairing identity.
std::vector<MCPPeer> candidatePeers(const std::vector<PeerCandidate>& macs, bool hasPairingIdentity);
// The reachable paired computers of `connections` with their registrations.
std::vector<MCPPeer> candidatePeers(const routes::OutgoingConnections& connections);

// A text argument of at least one character, else "Missing <key>."; an identifier in it, else
// "Invalid <key>.".
std::string stringArgument(const char* key, const nlohmann::json& arguments);
Uuid identifierArgument(const char* key, const nlohmann::json& arguments);

// Path components inside a shared folder: at most 128, none empty, ".", ".." or over 1,024 bytes, no
// NUL. The empty path is the folder itself when `allowEmpty`. MCPFailure otherwise.
std::vector<std::string> relativePathComponents(const std::string& path, bool allowEmpty);
// The JPEG an agent sees of a remote display: the longer side at most 1,600 pixels, never enlarged,
// bicubic, quality 85. MCPFailure when it cannot be scaled or encoded.
Bytes encodeDisplayImage(const platform::video::VideoImage& image);
// The size `encodeDisplayImage` scales a picture of that size to.
std::pair<int, int> displayImageSize(int width, int height);
// Polls every 50 ms on the continuous clock until `condition` holds, `check` first on every pass (the
// first pass at once); "Timed out waiting for the peer." after `seconds`. Either step's failure ends it.
Task<void> waitForPeer(std::shared_ptr<Clock> clock, int seconds, std::function<void()> check,
                       std::function<bool()> condition);
// The same until the attachment is active.
Task<void> waitForAttachment(std::shared_ptr<Clock> clock, int seconds, std::function<void()> check,
                             std::shared_ptr<session::SharedTerminal> attachment);
// A file the command-line tool passed: a regular file, its path as the descriptor reports it (the
// deletion mark dropped) and a valid file name.
struct CheckedFile {
    std::string path;
    std::string name;
    std::int64_t size = 0;
    bool operator==(const CheckedFile&) const = default;
};
CheckedFile regularFile(int fd);
// The names "shift", "control", "option" and "command", exactly; any other name is skipped.
std::vector<protocol::GuestInputFrame::Modifier> parseModifiers(const std::vector<std::string>& names);
// An agent's or the command-line tool's notice: to a tab ("terminal" or no `open`) or to what `open`
// names (home by default); its message checked. MCPFailure otherwise.
protocol::TerminalNotice makeNotice(const std::optional<std::string>& message, const std::optional<std::string>& open,
                                    const std::optional<std::string>& tabID);

// Runs `run` when it goes out of scope: a call's marks are removed however it ends.
struct OnExit {
    std::function<void()> run;
    ~OnExit();
};

class MacMCPService : public std::enable_shared_from_this<MacMCPService> {
public:
    // Asks the person at this computer; true for yes. Fails while another question is showing.
    using ApprovalPrompt = std::function<Task<bool>(CommandApprovalRequest)>;
    // Throws when the call may no longer act on its device.
    using AccessCheck = std::function<void()>;
    // The requester row of a command the command-line tool runs.
    static CommandApprovalRequest::Row cliApprovalRequest(const std::string& command);
    // Questions asked on `panel`, while it exists.
    static ApprovalPrompt promptOn(std::weak_ptr<CommandApprovalPanel> panel);

    // An agent's latest screen snapshot of one peer.
    struct Snapshot {
        Uuid token;
        Uuid screen;
        std::int64_t width = 0;
        std::int64_t height = 0;
        Duration taken{};  // continuous clock
    };
    // The live session a device operation started on; `verify` throws once it changed or the call may
    // no longer use the device.
    struct ConnectionCheck {
        AccessCheck access;
        std::weak_ptr<MacMCPService> service;
        std::string peer;
        PeerConnection session;
        std::optional<Date> connectedAt;
        void verify() const;
    };

    MacMCPService(MCPSettings& settings, std::shared_ptr<MCPCommonOperations> local,
                  std::shared_ptr<routes::OutgoingConnections> connections, std::shared_ptr<AgentPeers> peers,
                  ApprovalPrompt confirm, workspace::TrustedTerminals& terminals,
                  std::shared_ptr<Clock> clock = Clock::system());

    const std::shared_ptr<routes::OutgoingConnections>& connections() const { return connections_; }
    const std::shared_ptr<AgentPeers>& peers() const { return peers_; }
    workspace::TrustedTerminals& terminals() const { return terminals_; }
    const ApprovalPrompt& confirm() const { return confirm_; }
    MCPSettings& settings() { return settings_; }
    const MCPSettings& settings() const { return settings_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }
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

    // The connected incoming session on which the peer views this computer.
    PeerConnection resolveIncoming(const std::string& peer) const;
    // This computer's connected outgoing session to the peer.
    PeerConnection resolveOutgoing(const std::string& peer) const;
    // Throws MCPFailure (or CancellationError) when the call may not act on the device now, or the
    // session it found is no longer the peer's.
    void checkDeviceAccess(const MCPPeer& peer, MCPTool tool, const PeerConnection& session,
                           const std::optional<Date>& connectedAt) const;
    void requireCommonAccess(MCPCommonAccess access) const;
    // The peer's registration in this computer's pairing identity; none when unpaired or unreadable.
    std::optional<Uuid> registrationOf(const std::string& peer) const;
    // Whether the settings let the device or presentation tool act on any device at all.
    bool mayUseSomeDevice(MCPTool tool) const;
    // The "list_peers" result.
    nlohmann::json listPeers() const;
    // One peer's status object; `paired`: the ids of the reachable paired computers.
    nlohmann::json peerStatus(const MCPPeer& peer, const std::set<std::string>& paired) const;
    // The notice may still go to the peer: the service on, notifications allowed, the peer paired as it was.
    void verifyNotificationPeer(const MCPPeer& peer) const;

    // A tool on one paired device, after the gate.
    static Task<nlohmann::json> deviceOperation(std::weak_ptr<MacMCPService> weak, MCPTool tool,
                                                nlohmann::json arguments, MCPPeer peer, AccessCheck check);
    // Connects to the peer and waits until the connection stands.
    static Task<nlohmann::json> connectPeer(std::weak_ptr<MacMCPService> weak, MCPPeer peer, AccessCheck check);

    const std::set<std::string>& terminalBusy() const { return terminalBusy_; }
    const std::set<std::string>& pendingConnection() const { return pendingConnection_; }
    const std::map<std::string, Snapshot>& snapshots() const { return snapshots_; }

private:
    static Task<nlohmann::json> fileTool(std::weak_ptr<MacMCPService> weak, MCPTool tool, nlohmann::json arguments,
                                         PeerConnection session);
    static Task<nlohmann::json> presentationTool(std::weak_ptr<MacMCPService> weak, MCPTool tool,
                                                 nlohmann::json arguments, MCPPeer peer, PeerConnection viewer);
    static Task<nlohmann::json> shellTool(std::weak_ptr<MacMCPService> weak, MCPTool tool, nlohmann::json arguments,
                                          ConnectionCheck check);
    static Task<nlohmann::json> captureScreen(std::weak_ptr<MacMCPService> weak, ConnectionCheck check);
    static Task<nlohmann::json> sendScreenInput(std::weak_ptr<MacMCPService> weak, MCPTool tool,
                                                nlohmann::json arguments, ConnectionCheck check);
    static Task<nlohmann::json> notificationTool(std::weak_ptr<MacMCPService> weak, MCPTool tool,
                                                 nlohmann::json arguments, MCPPeer peer,
                                                 std::optional<protocol::TerminalNotice> notice);

    MCPSettings& settings_;
    std::shared_ptr<MCPCommonOperations> local_;
    std::shared_ptr<routes::OutgoingConnections> connections_;
    std::shared_ptr<AgentPeers> peers_;
    ApprovalPrompt confirm_;
    workspace::TrustedTerminals& terminals_;
    std::shared_ptr<Clock> clock_;
    std::set<std::string> terminalBusy_;
    std::set<std::string> pendingConnection_;
    std::map<std::string, Snapshot> snapshots_;
};

// The service while it lives; CancellationError once it is gone.
std::shared_ptr<MacMCPService> requireService(const std::weak_ptr<MacMCPService>& weak);

}  // namespace vexa::agent
