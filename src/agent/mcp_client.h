#pragma once
// One connection on the agent socket. The first byte says what it is for ("M": an agent session speaking
// JSON-RPC, one object per line each way); then newline-ended lines are read on a thread of its own and
// handed, one at a time and in order, to the main thread. Reads and writes each run on the session's own
// queue.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/command_approval.h"
#include "agent/command_line.h"
#include "agent/mcp_authorization.h"
#include "agent/mcp_service.h"
#include "agent/mcp_settings.h"
#include "base/bytes.h"
#include "base/serial_queue.h"
#include "base/signal.h"
#include "base/task.h"

namespace vexa::agent {

// What the kernel vouches for about the process at the other end, taken at accept.
struct MCPPeerProcess {
    uid_t uid = 0;
    pid_t pid = 0;
    std::string executable;  // /proc/<pid>/exe; empty when unreadable
    // When the process is this application's own command-line tool: the process that started it.
    std::optional<pid_t> parentPid;
    std::string parentExecutable;

    // Reads the connected peer of `fd`; none when the kernel does not say.
    static std::optional<MCPPeerProcess> of(int fd);
    // The approval panel's rows, every value made safe to show.
    std::vector<CommandApprovalRequest::Row> rows() const;
};

// The process id of the connected peer, or none.
std::optional<std::int32_t> peerProcessID(int fd);
// Writes all of `bytes`; false when the peer is gone. Never raises SIGPIPE.
bool writeAll(std::string_view bytes, int fd);
// The key of a request id in the call table: "s:<text>" for a text, "n:<number>" otherwise (true is 1).
std::string callKey(const nlohmann::json& id);
// One outgoing line: compact JSON with every "/" escaped, then a line feed.
std::string encodeMessage(const nlohmann::json& message);

// What one connection may hold of the listener's slots and of memory; past any, it is closed.
struct MCPClientLimits {
    // From the connection to its mode byte: a program that connects and says nothing keeps no slot.
    std::chrono::milliseconds firstByte = std::chrono::seconds(10);
    // From a line's first byte to its line feed (for a command connection, from the mode byte). An
    // agent session may be quiet between lines for as long as it likes.
    std::chrono::milliseconds line = std::chrono::seconds(30);
    // Replies queued and not yet taken by the client, beyond the one being written.
    std::size_t unsentReplyBytes = std::size_t(8) << 20;
};

class MCPClient : public std::enable_shared_from_this<MCPClient> {
public:
    static constexpr std::size_t maxLine = 65536;
    static constexpr std::size_t maxCalls = 12;
    static constexpr const char* serverVersion = "2025-11-25";

    using Limits = MCPClientLimits;

    // Takes `fd`, a connected stream socket.
    MCPClient(Uuid id, int fd, std::shared_ptr<MacMCPService> service, std::optional<MCPPeerProcess> peer,
              std::function<void()> disconnected, Limits limits = {});
    ~MCPClient();
    MCPClient(const MCPClient&) = delete;
    MCPClient& operator=(const MCPClient&) = delete;

    void start();
    void send(const nlohmann::json& message);
    void close();

    void handleLine(std::string_view line);
    void handleSettingsChange(const MCPSettings::Change& change);

    const Uuid& id() const { return id_; }
    bool isClosed() const { return closed_; }
    bool isInitialized() const { return initialized_; }
    const std::string& clientName() const { return clientName_; }
    const std::shared_ptr<MCPAuthorization>& authorization() const { return authorization_; }
    std::size_t callsInFlight() const { return calls_.size(); }
    // Grows with each line the client sends and each reply it is sent: of two sessions, the one with the
    // smaller value has been quiet longer.
    std::uint64_t lastActive() const { return lastActive_; }

private:
    struct Socket;
    struct Scope {
        MCPTool tool;
        std::optional<Uuid> registration;
    };
    static void readLoop(std::shared_ptr<Socket> socket, std::weak_ptr<MCPClient> weak, Limits limits);
    static std::uint64_t nextActivity();
    static Task<void> runToolCall(std::weak_ptr<MCPClient> weak, std::string key, MCPTool tool,
                                  nlohmann::json arguments, nlohmann::json id);
    void handleRequest(const std::string& method, const nlohmann::json& params, const nlohmann::json& id);
    void handleToolCall(const nlohmann::json& params, const nlohmann::json& id);
    void handleCommandLine(std::string line, char mode, std::shared_ptr<PassedFile> file);
    static Task<void> runCommand(std::weak_ptr<MCPClient> weak, std::string line, char mode, CommandOrigin origin,
                                 std::shared_ptr<PassedFile> file);
    void sendResult(nlohmann::json result, const nlohmann::json& id);
    void sendError(int code, const std::string& message, const nlohmann::json& id);
    // The registration of the paired device a call names by "peer_id"; none for any other.
    std::optional<Uuid> registrationOf(const nlohmann::json& arguments) const;
    void withdrawPendingApproval();
    void cancelEveryCall();

    Uuid id_;
    Limits limits_;
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<MacMCPService> service_;
    std::optional<MCPPeerProcess> peer_;
    std::function<void()> disconnected_;
    std::shared_ptr<MCPAuthorization> authorization_ = std::make_shared<MCPAuthorization>();
    std::unique_ptr<SerialQueue> reader_;
    std::unique_ptr<SerialQueue> writer_;
    std::map<std::string, TaskHandle> calls_;
    std::map<std::string, Scope> callScopes_;
    Subscription subscription_;
    std::string clientName_;
    bool initialized_ = false;
    bool closed_ = false;
    std::uint64_t lastActive_;
};

}  // namespace vexa::agent
