#pragma once
// The user that owns the other end of an accepted TCP connection on this machine's loopback interface.
// Every local user can reach a loopback port, so a listener that admits a fixed number of connections
// counts them per owner: one user holding connections open never takes another's.
#include <sys/types.h>

#include <optional>

namespace vexa::browser {

// The owner of the connecting socket of `fd` (an accepted TCP socket whose peer is on this machine), from
// the kernel's socket table: the socket diagnostics netlink interface, else /proc/net/tcp{,6}. None when
// neither says: no access to either table, or no program holds that socket any more (a closed socket
// lingers ownerless, shown as root's).
std::optional<uid_t> loopbackPeerOwner(int fd);
// Each source on its own.
std::optional<uid_t> loopbackPeerOwnerFromDiagnostics(int fd);
std::optional<uid_t> loopbackPeerOwnerFromTable(int fd);

}  // namespace vexa::browser
