#pragma once
// The agent socket: a Unix-domain stream socket, mode 0600 from the moment it exists, in a folder that
// is this user's alone (mode 0700), guarded by "<path>.lock" for the whole run so that a second instance
// cannot serve it. A connection from another user is closed unread; one of this user becomes an agent
// session, at most 16 at a time. With 16 open, the one quiet longest that has no call under way gives way
// to a new one; when every session has a call under way, the new connection is closed.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/mcp_client.h"
#include "base/bytes.h"

namespace vexa::agent {

class MacMCPService;
class MCPClient;

// "<runtime folder>/<bundle identifier>.command.sock".
std::filesystem::path agentSocketPath();

class MCPListener : public std::enable_shared_from_this<MCPListener> {
public:
    MCPListener(std::shared_ptr<MacMCPService> service, std::filesystem::path path);
    ~MCPListener();
    MCPListener(const MCPListener&) = delete;
    MCPListener& operator=(const MCPListener&) = delete;

    // Throws SystemError: EPERM (the folder is not this user's own with mode 0700), EMFILE (socket),
    // EACCES (lock file), EADDRINUSE (lock held elsewhere), ENAMETOOLONG or the bind error, EIO (listen,
    // non-blocking). Closes what it opened on failure.
    void start();
    static constexpr std::size_t maxClients = 16;

    // Takes each accepted connection of this user in place of a session; the handler owns the descriptor.
    void setClientHandler(std::function<void(int client)> handler) { clientHandler_ = std::move(handler); }
    // For the sessions accepted from now on.
    void setClientLimits(MCPClient::Limits limits) { clientLimits_ = limits; }
    std::size_t clientCount() const { return clients_.size(); }
    bool isListening() const { return source_ != 0; }
    const std::filesystem::path& path() const { return path_; }

private:
    static int onReadable(int fd, unsigned condition, void* self);
    void accept();
    // Whether a new session fits, once the quietest idle one has been closed when none would.
    bool makeRoom();
    void removeClient(const Uuid& id);

    std::shared_ptr<MacMCPService> service_;
    std::filesystem::path path_;
    std::function<void(int)> clientHandler_;
    MCPClient::Limits clientLimits_;
    std::map<Uuid, std::shared_ptr<MCPClient>> clients_;
    int listenFd_ = -1;
    int lockFd_ = -1;
    unsigned source_ = 0;
};

}  // namespace vexa::agent
