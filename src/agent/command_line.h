#pragma once
// Requests of the command-line tool: one per connection, a mode byte, at most one passed file, one line of
// JSON texts in and one JSON object out, answered through the agent service's operations.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/mcp_service.h"
#include "base/bytes.h"
#include "base/task.h"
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
// (never the client itself); the walk ends at pid 1 or at a process that names itself as its parent.
// The first entry of a shell process counts.
std::optional<Uuid> originatingTerminal(std::optional<pid_t> client,
                                        const std::vector<workspace::TrustedTerminals::Entry>& entries,
                                        const std::function<std::optional<pid_t>(pid_t)>& parentOf = processParent);

// A paired device a file or a notification can reach.
struct SendDevice {
    MCPPeer peer;
    bool viewer = false;
    bool outgoing = false;
    bool canConnect = false;
    bool operator==(const SendDevice&) const = default;
};
// The paired devices with a connected viewer, an open outgoing link or a route to connect; with `listed`,
// also those listed under a person in the access permissions.
std::vector<SendDevice> sendDevices(const MacMCPService& service, bool listed);
// One line per device, the columns padded and two spaces apart; a line of its own when there are none.
std::string deviceTable(const std::vector<SendDevice>& devices);

// The key the reply of a mode's request stands under; none for a mode that takes no request.
std::optional<std::string> commandReplyKey(char mode);
// The reply object of one request line: {reply key: text} or {"error": text}.
Task<nlohmann::json> runCommandLine(char mode, std::string line, std::shared_ptr<PassedFile> file,
                                    std::optional<Uuid> terminal, std::weak_ptr<MacMCPService> service);

}  // namespace vexa::agent
