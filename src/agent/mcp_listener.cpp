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
#include <cstring>

#include "base/app_identity.h"
#include "base/error.h"

namespace vexa::agent {

std::filesystem::path agentSocketPath() {
    return std::filesystem::path(g_get_user_runtime_dir()) / (bundleIdentifier() + ".command.sock");
}

MCPListener::MCPListener(std::shared_ptr<MacMCPService> service, std::filesystem::path path)
    : service_(std::move(service)), path_(std::move(path)) {}

MCPListener::~MCPListener() {
    if (source_ != 0) {
        g_source_remove(source_);
        ::unlink(path_.c_str());
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (lockFd_ >= 0) ::close(lockFd_);
}

void MCPListener::start() {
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

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path_.string();
    if (text.size() + 1 > sizeof(address.sun_path)) fail(ENAMETOOLONG, "agent socket path", lock);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int code = errno != 0 ? errno : EIO;
        fail(code, "agent socket bind", lock);
    }
    if (::chmod(text.c_str(), 0600) != 0 || ::listen(fd, 8) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::unlink(text.c_str());
        fail(EIO, "agent socket listen", lock);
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
    // Client sessions (for peers of this user only) arrive with the agent work; until then every
    // connection is closed without a byte.
    ::close(client);
}

}  // namespace vexa::agent
