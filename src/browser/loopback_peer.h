#pragma once
// The user that owns the other end of an accepted TCP connection on this machine's loopback interface.
// Every local user can reach a loopback port, so a listener that admits a fixed number of connections
// counts them per owner: one user holding connections open never takes another's.
#include <sys/types.h>

#include <optional>

namespace vexa::browser {

// The owner of the connecting socket of `fd` (an accepted TCP socket whose peer is on this machine): one
// exact lookup through the kernel's socket diagnostics, whatever the number of sockets on the machine.
// None when it does not say: no program holds that socket any more (it closed before the lookup; a closed
// socket lingers ownerless), or the kernel offers no socket diagnostics. The kernel's text tables
// (/proc/net/tcp) are never read: each lookup there walks every socket of the machine, and any local user
// can open as many as they like.
std::optional<uid_t> loopbackPeerOwner(int fd);

}  // namespace vexa::browser
