#pragma once
// The aggregate of this Mac's connections: its registered outgoing links and the guests it joins, the
// live connections in both directions (which the status menu and the dashboard list and end), the
// devices that carry permissions on this Mac and the paired Macs it can connect to. The lists are worked
// out anew on every call. The remote tabs of a link whose terminal was interrupted reconnect through it
// by themselves.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"
#include "base/task.h"
#include "directory/personal_device.h"
#include "guest/outgoing_guests.h"
#include "notifications/terminal_person.h"
#include "routes/outgoing_connections.h"
#include "routes/paired_macs.h"

namespace vexa::session {
class SessionModel;
}
namespace vexa::workspace {
class TerminalWorkspace;
}
namespace vexa::guest {
class MacGuestReception;
}

namespace vexa::dashboard {

class PeerUses;

// A device that carries per-device permissions on this Mac, with the name and icon it is listed under.
struct PermissionDevice {
    notifications::TerminalPerson::Device device;
    notifications::TerminalPerson person;
    std::string name;
    std::string symbol;  // "iphone", "laptopcomputer" or "display.2"
    const std::string& id() const { return device.id; }
    bool operator==(const PermissionDevice&) const = default;
};

// The icon of a device by its entry in the personal directory: "iphone" for a phone, "laptopcomputer"
// for a Mac, `fallback` without an entry.
std::string personalDeviceSymbol(const std::vector<directory::PersonalDevice>& roster, const std::string& id,
                                 const std::string& fallback);
// Orders by name as people read them (embedded numbers by value), then by id; a stable sort.
void sortPermissionDevices(std::vector<PermissionDevice>& devices);
// The listed devices of `people`, named by the first of: the live session's name, the personal
// directory's name, the device's own name.
std::vector<PermissionDevice> permissionDevices(
    const notifications::TerminalPeople& people, const std::vector<directory::PersonalDevice>& roster,
    const std::function<std::optional<std::string>(const std::string& id)>& liveName);

// One live connection of this Mac.
struct ActiveConnection {
    struct Registered {  // a session of the Mac's own model, or a concurrent incoming one, by peer key
        std::string fingerprint;
        bool operator==(const Registered&) const = default;
    };
    struct Link {  // an outgoing link to a paired Mac, by its id
        std::string peerID;
        bool operator==(const Link&) const = default;
    };
    struct ReceivedGuest {  // an entry of the guest reception, by its number
        std::int64_t number = 0;
        bool operator==(const ReceivedGuest&) const = default;
    };
    struct JoinedGuest {  // a guest session this Mac joined
        Uuid id;
        bool operator==(const JoinedGuest&) const = default;
    };
    using Source = std::variant<Registered, Link, ReceivedGuest, JoinedGuest>;
    // What the connection is used for, in the order they are listed.
    enum class Use { screenTool, browserTool, filesTool, terminal, screenControl, screenView };

    Source id;
    bool incoming = false;  // the peer uses this Mac
    std::string name;
    std::string symbol;  // "iphone", "laptopcomputer", "display.2" or "person"
    std::vector<Use> uses;

    // The localised uses joined by " · "; empty without uses.
    std::string usesSummary() const;
    bool operator==(const ActiveConnection&) const = default;
};
// The string-catalogue key of a use.
std::string useKey(ActiveConnection::Use use);

class MacConnections {
public:
    // Same-network links are offered while `monitor` lists an allowed interface. `uses` reads the terminal
    // sharing, the shared screens and the guest connections of what is listed.
    MacConnections(std::shared_ptr<session::SessionModel> model,
                   std::shared_ptr<workspace::TerminalWorkspace> workspace,
                   std::shared_ptr<lan::LANConnectionMonitor> monitor, std::shared_ptr<PeerUses> uses);
    MacConnections(const MacConnections&) = delete;
    MacConnections& operator=(const MacConnections&) = delete;

    const std::shared_ptr<routes::OutgoingConnections>& registered() const { return registered_; }
    const std::shared_ptr<guest::OutgoingGuests>& guests() const { return guests_; }
    const std::shared_ptr<workspace::TerminalWorkspace>& terminalWorkspace() const { return workspace_; }

    std::vector<PermissionDevice> permissionDevices() const;
    std::vector<routes::OutgoingConnections::Target> pairedMacs() const;
    // Whether a connected session has `id` as its peer now: an incoming one (or the Mac's own model) that
    // authenticated it, or the outgoing link to it.
    bool isLive(const std::string& id) const;

    // The live connections: incoming ones first, then outgoing ones, each in the order found (the Mac's
    // own sessions, the received guests, the outgoing links, the joined guests); one per source.
    std::vector<ActiveConnection> activeConnections(const guest::MacGuestReception& reception) const;
    // Ends one connection; a source that is gone changes nothing.
    Task<void> disconnect(ActiveConnection::Source source, std::shared_ptr<guest::MacGuestReception> reception);
    // Ends every connection listed now, one after the other.
    Task<void> disconnectAll(std::shared_ptr<guest::MacGuestReception> reception);

    // Announced on every change of the links, the joined guests, the phase of one of their models, or a
    // joined guest's terminal session or name.
    ChangeSignal& objectWillChange() { return objectWillChange_; }

    // Whether the system has a network to reach peers through now (the default network monitor's answer
    // by default). A reconnection waits without one.
    void setNetworkAvailable(std::function<bool()> available) { *networkAvailable_ = std::move(available); }

private:
    void observeModels();
    void installTerminalEvents();

    std::shared_ptr<lan::LANConnectionMonitor> lanMonitor_;
    std::shared_ptr<workspace::TerminalWorkspace> workspace_;
    std::shared_ptr<PeerUses> uses_;
    std::shared_ptr<routes::OutgoingConnections> registered_;
    std::shared_ptr<guest::OutgoingGuests> guests_;
    ChangeSignal objectWillChange_;
    std::vector<Subscription> listObservations_;
    std::vector<Subscription> modelObservations_;
    std::shared_ptr<std::function<bool()>> networkAvailable_ = std::make_shared<std::function<bool()>>(
        [] { return bool(g_network_monitor_get_network_available(g_network_monitor_get_default())); });
};

}  // namespace vexa::dashboard
