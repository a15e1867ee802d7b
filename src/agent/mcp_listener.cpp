#include "agent/mcp_listener.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/mcp_client.h"
#include "base/app_identity.h"
#include "base/error.h"
#include "base/main_loop.h"

namespace vexa::agent {

std::filesystem::path agentSocketPath() {
    return std::filesystem::path(g_get_user_runtime_dir()) / (bundleIdentifier() + ".command.sock");
}

MCPListener::MCPListener(std::shared_ptr<MacMCPService> service, std::filesystem::path path)
    : service_(std::move(service)), path_(std::move(path)) {}

MCPListener::~MCPListener() {
    // Sessions end with the listener: their calls are cancelled and their questions taken away.
    for (auto& [id, client] : std::exchange(clients_, {})) client->close();
    if (source_ != 0) {
        g_source_remove(source_);
        ::unlink(path_.c_str());
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (lockFd_ >= 0) ::close(lockFd_);
}

namespace {

// The socket's folder must be this user's own and closed to everyone else: elsewhere another user could
// replace the socket or its lock between two runs. A missing folder fails at the lock file.
void requirePrivateFolder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
        throw SystemError(EPERM,
                          "agent socket folder " + folder.string() + " is not this user's own with mode 0700 (" +
                              (S_ISDIR(info.st_mode) ? std::string("mode ") + mode : std::string("not a folder")) +
                              ", owner " + std::to_string(info.st_uid) + ")");
    }
}

}  // namespace

void MCPListener::start() {
    requirePrivateFolder(path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SystemError(EMFILE, "agent socket");
    auto fail = [&](int code, const char* what, int lock) {
        ::close(fd);
        if (lock >= 0) ::close(lock);
        throw SystemError(code, what);
    };

    const std::string lockPath = path_.string() + ".lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) fail(EACCES, "agent socket lock file", -1);
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) fail(EADDRINUSE, "agent socket lock", lock);

    // The lock is ours, so a socket file at the path is a crashed run's leftover.
    ::unlink(path_.c_str());

    // Bound and listening under a name of its own first, then renamed into place: a client that sees the
    // socket file never meets one that does not listen yet. That name is as long as the path (its first
    // letter changed), so that every path a socket can have still binds.
    const std::string text = path_.string();
    std::string freshName = path_.filename().string();
    if (freshName.empty()) fail(EINVAL, "agent socket path", lock);
    freshName[0] = freshName[0] == '.' ? '#' : '.';
    const std::string fresh = (path_.parent_path() / freshName).string();
    ::unlink(fresh.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fresh.size() + 1 > sizeof(address.sun_path)) fail(ENAMETOOLONG, "agent socket path", lock);
    std::memcpy(address.sun_path, fresh.c_str(), fresh.size() + 1);
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + fresh.size() + 1);
    // The socket file is born 0600: a chmod after bind would leave it open to others for a moment.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length);
    const int bindError = errno;
    ::umask(previous);
    if (bound != 0) fail(bindError != 0 ? bindError : EIO, "agent socket bind", lock);
    if (::listen(fd, 8) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::unlink(fresh.c_str());
        fail(EIO, "agent socket listen", lock);
    }
    if (::rename(fresh.c_str(), text.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(fresh.c_str());
        fail(renameError, "agent socket rename", lock);
    }
    listenFd_ = fd;
    lockFd_ = lock;
    source_ = g_unix_fd_add(fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&MCPListener::onReadable), this);
}

int MCPListener::onReadable(int, unsigned, void* self) {
    static_cast<MCPListener*>(self)->accept();
    return G_SOURCE_CONTINUE;
}

void MCPListener::accept() {
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
        peer.uid != ::geteuid() || !makeRoom()) {
        ::close(client);  // another user's, or one session too many: closed without a byte
        return;
    }
    if (clientHandler_) {
        clientHandler_(client);
        return;
    }
    const Uuid id = Uuid::random();
    std::weak_ptr<MCPListener> weak = weak_from_this();
    auto session = std::make_shared<MCPClient>(id, client, service_, MCPPeerProcess::of(client), [weak, id] {
        if (auto self = weak.lock()) self->removeClient(id);
    }, clientLimits_);
    clients_[id] = session;
    session->start();
}

bool MCPListener::makeRoom() {
    if (clients_.size() < maxClients) return true;
    // Sessions that sent a line and then nothing would otherwise hold every slot for as long as they like:
    // the one quiet longest, with no call of its own under way, gives way.
    std::shared_ptr<MCPClient> quietest;
    for (const auto& [id, client] : clients_)
        if (client->callsInFlight() == 0 && (!quietest || client->lastActive() < quietest->lastActive()))
            quietest = client;
    if (!quietest) return false;
    quietest->close();
    return clients_.size() < maxClients;
}

void MCPListener::removeClient(const Uuid& id) {
    // The session may be closing inside a call of its own: it is released on the next turn.
    auto found = clients_.find(id);
    if (found == clients_.end()) return;
    MainLoop::post([session = std::move(found->second)] {});
    clients_.erase(found);
}

}  // namespace vexa::agent
