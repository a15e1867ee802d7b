#pragma once
// The agent socket: a Unix-domain stream socket, mode 0600 from the moment it exists, in a folder that
// is this user's alone (mode 0700), guarded by "<path>.lock" for the whole run so that a second instance
// cannot serve it. A connection from another user is closed unread; one of this user is handed to the
// client handler, and closed at once when there is none.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vexa::agent {

class MacMCPService;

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
    // Takes each accepted connection of this user; the handler owns the descriptor.
    void setClientHandler(std::function<void(int client)> handler) { clientHandler_ = std::move(handler); }
    bool isListening() const { return source_ != 0; }
    const std::filesystem::path& path() const { return path_; }

private:
    static int onReadable(int fd, unsigned condition, void* self);
    void accept();

    std::shared_ptr<MacMCPService> service_;
    std::filesystem::path path_;
    std::function<void(int)> clientHandler_;
    int listenFd_ = -1;
    int lockFd_ = -1;
    unsigned source_ = 0;
};

}  // namespace vexa::agent
