#pragma once
// The agent socket: a Unix-domain stream socket, mode 0600, guarded by "<path>.lock" for the whole run
// so that a second instance cannot serve it. Accepted clients of this user are handed to the session
// layer, which comes with the agent work; until then they are closed at once.
#include <filesystem>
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

    // Throws SystemError: EMFILE (socket), EACCES (lock file), EADDRINUSE (lock held elsewhere),
    // ENAMETOOLONG or the bind error, EIO (chmod, listen, non-blocking). Closes what it opened on failure.
    void start();
    bool isListening() const { return source_ != 0; }
    const std::filesystem::path& path() const { return path_; }

private:
    static int onReadable(int fd, unsigned condition, void* self);
    void accept();

    std::shared_ptr<MacMCPService> service_;
    std::filesystem::path path_;
    int listenFd_ = -1;
    int lockFd_ = -1;
    unsigned source_ = 0;
};

}  // namespace vexa::agent
