/*
 * Forks a child that takes on another uid, makes its connections and reports the result as one
 * byte. Two pipes join the processes: connected() polls the report pipe without blocking, and the
 * child waits on the hold pipe until the destructor closes the parent's end.
 */
#include "browser/testing/other_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::browser::testing {

bool OtherUserConnections::possible() { return ::geteuid() == 0; }

OtherUserConnections::OtherUserConnections(const std::string& address, std::uint16_t port, std::size_t count) {
    sockaddr_storage to{};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
        auto& six = reinterpret_cast<sockaddr_in6&>(to);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &six.sin6_addr);
        length = sizeof six;
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(to);
        four.sin_family = AF_INET;
        four.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &four.sin_addr);
        length = sizeof four;
    }
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        failed_ = true;
        return;
    }
    // The first pipe is closed by hand here because report_ is not set yet, so the destructor
    // would not close it.
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        failed_ = true;
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        // Only async-signal-safe calls from here on: the parent has threads.
        ::close(report[0]);
        ::close(hold[1]);
        char outcome = 'k';
        // Groups and gid change first: after setuid the child no longer has the privilege to
        // change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) outcome = 'f';
        // The sockets stay open until the child exits. The first failure stops the loop, and a
        // count of 0 reports 'k' without connecting.
        for (std::size_t i = 0; outcome == 'k' && i < count; ++i) {
            const int fd = ::socket(to.ss_family, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) != 0) outcome = 'f';
        }
        (void)!::write(report[1], &outcome, 1);
        char byte;
        // Nothing is written to this pipe, so the read ends only at end of file, which is why the
        // child closed its own copy of the write end above.
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {}
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    report_ = report[0];
    hold_ = hold[1];
    if (child_ < 0) {
        failed_ = true;
        return;
    }
    ::fcntl(report_, F_SETFL, ::fcntl(report_, F_GETFL) | O_NONBLOCK);
}

OtherUserConnections::~OtherUserConnections() {
    // This must come before waitpid, since the child exits only once the hold pipe closes.
    if (hold_ >= 0) ::close(hold_);
    if (report_ >= 0) ::close(report_);
    if (child_ > 0) {
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {}
    }
}

bool OtherUserConnections::connected() {
    if (connected_ || failed_) return connected_;
    char outcome = 0;
    // One byte is the child's verdict, and 0 means it ended without giving one. A read that finds
    // nothing yet returns -1 and changes no flag, so the next call asks again.
    const ssize_t got = ::read(report_, &outcome, 1);
    if (got == 1) {
        connected_ = outcome == 'k';
        failed_ = !connected_;
    } else if (got == 0) {
        failed_ = true;
    }
    return connected_;
}

}  // namespace vexa::browser::testing
