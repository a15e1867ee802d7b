#pragma once
// The command-line tool's notification command: switches terminal notifications of one paired device or
// of the tab the command runs in, or reports them.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "agent/command_origin.h"
#include "base/task.h"
#include "notifications/delivery/delivery_status.h"

namespace vexa::terminal {
class LocalTerminalSession;
}

namespace vexa::agent {

class MacMCPService;
struct MCPPeer;

// "action" on, off or status; "target" a device's full id or name, or "tab" the tab the command runs in.
// The reply is one line; a refusal is an MCPFailure, a failing approval prompt fails with its own error.
Task<std::string> handleNotificationCommand(std::map<std::string, std::string> arguments,
                                            CommandOrigin origin, std::weak_ptr<MacMCPService> service);

// Saves the device's switch after checking it is paired as the peer says; the status afterwards.
Task<notifications::DeliveryStatus> setNotifications(MCPPeer peer, bool enabled, std::weak_ptr<MacMCPService> service);

// The active, trusted tab the client runs in, when `tab` names exactly that tab.
std::shared_ptr<terminal::LocalTerminalSession> requireTrustedTab(const std::optional<std::string>& tab,
                                                                  const std::optional<Uuid>& clientTab,
                                                                  const MacMCPService& service);

// The peer with exactly that id, else the one peer with that name ignoring case.
MCPPeer resolveRecipient(const std::string& text, const MacMCPService& service);

}  // namespace vexa::agent
