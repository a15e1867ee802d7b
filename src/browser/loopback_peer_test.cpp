#include "browser/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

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

// Every source names the user whose program opened the connection, over both loopback addresses; a
// connection whose opener closed its end has no owner, though the kernel's table shows it as root's.
TEST(BrowserLoopbackPeer, TheOwnerIsTheUserWhoseProgramHoldsTheOtherEnd) {
    if (!OtherUserConnections::possible()) GTEST_SKIP() << "another user's program needs root to start";
    using Source = std::function<std::optional<uid_t>(int)>;
    const std::pair<const char*, Source> sources[] = {
        {"either", loopbackPeerOwner},
        {"diagnostics", loopbackPeerOwnerFromDiagnostics},
        {"table", loopbackPeerOwnerFromTable},
    };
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
            opened = ::socket(listening.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(opened, reinterpret_cast<const sockaddr*>(&listening.address), listening.length), 0);
        }
        const int accepted = acceptOne(listening);
        ASSERT_GE(accepted, 0) << c.host;
        std::optional<uid_t> expected;
        if (c.opener == Opener::thisUser) expected = ::geteuid();
        if (c.opener == Opener::otherUser) expected = OtherUserConnections::uid;
        if (c.opener == Opener::closedByThisUser) {
            ::close(opened);
            opened = -1;
            // Its FIN has arrived once this end reads the end of the stream.
            char byte;
            pollfd readable{accepted, POLLIN, 0};
            ASSERT_EQ(::poll(&readable, 1, 5000), 1);
            ASSERT_EQ(::recv(accepted, &byte, 1, 0), 0);
        }
        for (const auto& [name, source] : sources)
            EXPECT_EQ(source(accepted), expected) << c.host << " " << int(c.opener) << " from " << name;
        ::close(accepted);
        if (opened >= 0) ::close(opened);
        ::close(listening.fd);
    }
}

}  // namespace
}  // namespace vexa::browser
