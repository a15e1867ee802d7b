#pragma once
// Requests of the command-line tool: one per connection, a mode byte, at most one passed file, one line of
// JSON texts in and one JSON object out, answered through the agent service's operations.
//
// A request that acts on another device asks the person at this computer first, unless the tool runs in
// one of this computer's own trusted tabs that took input only from its own page. Devices are named by
// their label: the name, " · " and the last 8 characters of the id, made safe to show. Failures that
// need a choice of device end with a line feed and the device table.
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/command_origin.h"
#include "agent/mcp_service.h"
#include "base/bytes.h"
#include "base/task.h"
#include "notifications/delivery/delivery_status.h"
#include "workspace/trusted_terminals.h"

namespace vexa::agent {

// A file the tool passed beside its mode byte; closed with its last holder.
class PassedFile {
public:
    explicit PassedFile(int fd) : fd_(fd) {}
    ~PassedFile();
    PassedFile(const PassedFile&) = delete;
    PassedFile& operator=(const PassedFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The parent of `pid` as /proc says; none when unreadable or when it has none.
std::optional<pid_t> processParent(pid_t pid);

// The trusted tab whose shell the process `client` descends from: at most 64 ancestors are looked up
// (never the client itself); the walk ends at pid 0 or 1, at a process that names itself as its parent,
// or at one that cannot be read. The first entry of a shell process counts.
std::optional<Uuid> originatingTerminal(std::optional<pid_t> client,
                                        const std::vector<workspace::TrustedTerminals::Entry>& entries,
                                        const std::function<std::optional<pid_t>(pid_t)>& parentOf = processParent);

// A paired device a command can address now.
struct SendDevice {
    MCPPeer peer;
    // Its connected incoming session, on which it views this computer.
    PeerConnection viewer;
    // This computer has a connected outgoing link to it.
    bool outgoing = false;
    // An outgoing link could be started: a reachable paired computer with more than a push route in.
    bool canConnect = false;
    // The viewer announced that it takes returned files.
    bool returnsSupported = false;
    notifications::DeliveryStatus notifications;
};
// The paired devices with a connected viewer, an open outgoing link or a route to connect, in the peer
// list's order; with `includeListed`, also those listed under a person in the access permissions.
std::vector<SendDevice> sendDevices(const MacMCPService& service, bool includeListed);
// STATUS, LINK, SEND, NOTIFY, DELIVERY, PEER ID and NAME (made safe to show).
std::vector<std::string> deviceRow(const SendDevice& device);
// The header and one line per device, every column but NAME padded to its widest cell (in characters),
// two spaces apart, no line feed at the end; "No paired devices available." for none.
std::string deviceTable(const std::vector<SendDevice>& devices);
// The first device with exactly that id, else the one whose name equals it with case folded; MCPFailure
// with the table of `devices` otherwise.
SendDevice chooseDevice(const std::string& query, const std::vector<SendDevice>& devices);
// Where a file send goes among `devices` (the list without listed-only devices): the --to choice, else
// the one device with an outgoing link or a viewer that takes returned files. MCPFailure otherwise.
SendDevice sendDestination(const std::optional<std::string>& to, const std::vector<SendDevice>& devices);
// Name, " · ", the last 8 characters of the id (all of a shorter one), made safe to show.
std::string destinationLabel(const MCPPeer& peer);
// Equal once both are case folded (full folding, as the user's names are compared).
bool equalFoldingCase(const std::string& a, const std::string& b);

// Passes without a question when the origin's tab is a trusted tab that took no outside input;
// otherwise asks with `request`, a row when the tab took outside input and the requester's process rows.
// MCPFailure "command.declined" on a no; the prompt's own failure passes through.
Task<void> approveCommand(std::weak_ptr<MacMCPService> service, CommandApprovalRequest request, CommandOrigin origin);

// "vexa notify": the request's "tab", "message", "open" and "target"; "Queued <n> notification(s)."
Task<std::string> notifyCommand(std::map<std::string, std::string> request, CommandOrigin origin,
                                std::weak_ptr<MacMCPService> service);
std::string queuedText(std::size_t count);

// What "vexa browser" and "vexa open" show on the controlling device: an address, or a passed file.
using OpenContent = std::variant<std::string, std::shared_ptr<PassedFile>>;
inline constexpr Duration presentationLimit = std::chrono::seconds(120);
inline constexpr Duration presentationPoll = std::chrono::milliseconds(100);
// "Opened on <label>" once the viewer reports the page or the file opened. A request still pending when
// this fails (declined by the viewer excepted) is withdrawn with a cancelPresentation frame first.
Task<std::string> openOnDevice(std::weak_ptr<MacMCPService> service, OpenContent content,
                               std::optional<std::string> target, CommandOrigin origin);
// "vexa send": a return transfer to the controlling device or an upload into a writable shared folder of
// the device (connecting first when needed); the destination text once the file arrived.
Task<std::string> sendFile(std::weak_ptr<MacMCPService> service, std::shared_ptr<PassedFile> file,
                           std::optional<std::string> target, std::optional<std::string> folder,
                           CommandOrigin origin);

// The key the reply of a mode's request stands under; none for a mode that takes no request.
std::optional<std::string> commandReplyKey(char mode);
// The reply object of one request line: {reply key: text} or {"error": text}.
Task<nlohmann::json> runCommandLine(char mode, std::string line, std::shared_ptr<PassedFile> file,
                                    CommandOrigin origin, std::weak_ptr<MacMCPService> service);
// The text a client sees of a failure: a keyed error's catalogue text, else its message.
std::string describeFailure(const std::exception& error);

}  // namespace vexa::agent
