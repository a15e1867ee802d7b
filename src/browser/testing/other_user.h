#pragma once
// Connections to a loopback port that a program of another user holds: a forked child that becomes uid
// 65534 (which needs root), connects `count` times and keeps every connection open until this object
// ends. The test's main loop goes on turning meanwhile, so its listeners accept them.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa::browser::testing {

class OtherUserConnections {
public:
    static constexpr uid_t uid = 65534;
    // Whether this process may start a program as another user.
    static bool possible();

    // `address` is "127.0.0.1" or "::1".
    OtherUserConnections(const std::string& address, std::uint16_t port, std::size_t count);
    ~OtherUserConnections();
    OtherUserConnections(const OtherUserConnections&) = delete;
    OtherUserConnections& operator=(const OtherUserConnections&) = delete;

    // True once the child reported every connection made; false before, and for good when one failed.
    bool connected();
    bool failed() const { return failed_; }

private:
    pid_t child_ = -1;
    int report_ = -1;  // the child writes one byte: 'k' when all are connected, 'f' when one failed
    int hold_ = -1;    // the child holds its connections until this closes
    bool connected_ = false;
    bool failed_ = false;
};

}  // namespace vexa::browser::testing
