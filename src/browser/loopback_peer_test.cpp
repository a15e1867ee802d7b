#include "browser/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "browser/testing/other_user.h"

namespace vexa::browser {
namespace {

using testing::OtherUserConnections;

struct Listening {
    int fd = -1;
    std::uint16_t port = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

Listening listenOn(const std::string& host) {
    Listening out;
    const bool six = host.find(':') != std::string::npos;
    out.fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (six) {
        auto& a = reinterpret_cast<sockaddr_in6&>(out.address);
        a.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        out.length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(out.address);
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        out.length = sizeof a;
    }
    if (::bind(out.fd, reinterpret_cast<sockaddr*>(&out.address), out.length) != 0 || ::listen(out.fd, 4) != 0)
        return out;
    socklen_t length = sizeof out.address;
    ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&out.address), &length);
    out.port = ntohs(six ? reinterpret_cast<sockaddr_in6&>(out.address).sin6_port
                         : reinterpret_cast<sockaddr_in&>(out.address).sin_port);
    return out;
}

// The next connection the listener takes, within a few seconds.
int acceptOne(const Listening& listening) {
    pollfd ready{listening.fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return -1;
    return ::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int connectTo(const Listening& listening) {
    const int fd = ::socket(listening.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&listening.address), listening.length) == 0) return fd;
    ::close(fd);
    return -1;
}

// Whether the other end's FIN has arrived: this end reads the end of the stream.
bool endReached(int fd) {
    char byte;
    pollfd readable{fd, POLLIN, 0};
    return ::poll(&readable, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
}

// The connecting socket of `accepted` as a line of the kernel's text table would show it, held by a
// program of uid 4242.
std::string tableLine(int accepted) {
    sockaddr_storage mine{}, theirs{};
    socklen_t length = sizeof mine;
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&mine), &length);
    length = sizeof theirs;
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&theirs), &length);
    const auto text = [](const sockaddr_storage& address) {
        std::uint32_t words[4]{};
        std::uint16_t port = 0;
        int count = 1;
        if (address.ss_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in&>(address);
            std::memcpy(words, &in.sin_addr, sizeof in.sin_addr);
            port = ntohs(in.sin_port);
        } else {
            const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
            std::memcpy(words, &in6.sin6_addr, sizeof in6.sin6_addr);
            port = ntohs(in6.sin6_port);
            count = 4;
        }
        std::string out;
        char part[16];
        for (int i = 0; i < count; ++i) {
            std::snprintf(part, sizeof part, "%08X", unsigned(words[i]));
            out += part;
        }
        std::snprintf(part, sizeof part, ":%04X", unsigned(port));
        return out + part;
    };
    return "   0: " + text(theirs) + " " + text(mine) +
           " 01 00000000:00000000 00:00000000 00000000  4242        0 99 1 0000000000000000 20 4 30 10 -1\n";
}

// The lookup names the user whose program opened the connection, over both loopback addresses; a
// connection whose opener closed its end has no owner, though the kernel's table shows it as root's.
TEST(BrowserLoopbackPeer, TheOwnerIsTheUserWhoseProgramHoldsTheOtherEnd) {
    if (!OtherUserConnections::possible()) GTEST_SKIP() << "another user's program needs root to start";
    enum class Opener { thisUser, otherUser, closedByThisUser };
    struct Case {
        const char* host;
        Opener opener;
    };
    const Case cases[] = {
        {"127.0.0.1", Opener::thisUser},          {"::1", Opener::thisUser},
        {"127.0.0.1", Opener::otherUser},         {"::1", Opener::otherUser},
        {"127.0.0.1", Opener::closedByThisUser},  {"::1", Opener::closedByThisUser},
    };
    for (const auto& c : cases) {
        const auto listening = listenOn(c.host);
        ASSERT_NE(listening.port, 0) << c.host;
        int opened = -1;
        std::unique_ptr<OtherUserConnections> other;
        if (c.opener == Opener::otherUser) {
            other = std::make_unique<OtherUserConnections>(c.host, listening.port, 1);
        } else {
            opened = connectTo(listening);
            ASSERT_GE(opened, 0) << c.host;
        }
        const int accepted = acceptOne(listening);
        ASSERT_GE(accepted, 0) << c.host;
        std::optional<uid_t> expected;
        if (c.opener == Opener::thisUser) expected = ::geteuid();
        if (c.opener == Opener::otherUser) expected = OtherUserConnections::uid;
        if (c.opener == Opener::closedByThisUser) {
            ::close(opened);
            opened = -1;
            ASSERT_TRUE(endReached(accepted)) << c.host;
        }
        EXPECT_EQ(loopbackPeerOwner(accepted), expected) << c.host << " " << int(c.opener);
        ::close(accepted);
        if (opened >= 0) ::close(opened);
        ::close(listening.fd);
    }
}

// The kernel's text table lists every socket of the machine, so a lookup there costs as many lines as
// another user cares to open. A connection whose opener is gone before the lookup is where a lookup that
// finds no owner could go on to that table: here the thread's /proc is one whose table names an owner for
// exactly that connection, and the lookup still says none, so it read no table.
TEST(BrowserLoopbackPeer, AConnectionWhoseOpenerIsGoneHasNoOwnerAndNoTableIsRead) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        const auto listening = listenOn(host);
        ASSERT_NE(listening.port, 0) << host;
        const int opened = connectTo(listening);
        ASSERT_GE(opened, 0) << host;
        const int accepted = acceptOne(listening);
        ASSERT_GE(accepted, 0) << host;
        ::close(opened);
        ASSERT_TRUE(endReached(accepted)) << host;

        std::optional<std::optional<uid_t>> found;
        bool replaced = false;
        std::thread([&] {
            // A mount namespace of this thread's own, so the rest of the process keeps the real /proc.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("table", "/proc", "tmpfs", 0, nullptr) != 0 || ::mkdir("/proc/net", 0755) != 0)
                return;
            const std::string line = tableLine(accepted);
            for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
                std::ofstream(table) << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"
                                        "   uid  timeout inode\n"
                                     << line;
            replaced = true;
            found = loopbackPeerOwner(accepted);
        }).join();
        if (!replaced) GTEST_SKIP() << "this process may not make a mount namespace";
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, std::nullopt) << host;
        ::close(accepted);
        ::close(listening.fd);
    }
}

}  // namespace
}  // namespace vexa::browser
