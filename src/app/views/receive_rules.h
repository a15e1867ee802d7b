#pragma once
// What the permissions page shows, worked out without widgets: the table's shape for a width, which rows a
// search keeps, each paired device's status, subtitle, failure line and manage menu, the one expanded row,
// and the error line under the list.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/task.h"
#include "dashboard/mac_connections.h"
#include "notifications/terminal_person.h"
#include "session/session_types.h"
#include "settings/connection_routes.h"

namespace vexa::session {
class DeviceTrust;
class LinkStatus;
class OwnDevice;
}  // namespace vexa::session
namespace vexa::routes {
class OutgoingConnections;
}

namespace vexa::app::views {

struct ReceiveTableLayout {
    double sidePadding = 16;
    double innerWidth = 0;
    int columnCount = 1;
    bool isWide = false;
    double columnWidth = 146;
    bool operator==(const ReceiveTableLayout&) const = default;
};
ReceiveTableLayout receiveTableLayout(double width);

// Whether a row is kept by the search text (trimmed first; an empty one keeps every row).
bool receiveDeviceMatches(const std::string& deviceName, const std::string& personName, const std::string& id,
                          const std::string& search);
// A guest is found by the name its peer sent, else by its number's text.
std::string receivedGuestName(std::int64_t number, const std::optional<std::string>& peerName);
bool receiveGuestMatches(const std::string& name, const std::string& search);
// The ids of devices that share their display name with a device of another id, over the whole list.
std::set<std::string> duplicateNamedDevices(const std::vector<dashboard::PermissionDevice>& devices);

// The first 8 characters of a device id (all of a shorter one).
std::string idPrefix(const std::string& id);
// The second line under a device's name: its person's name and the id prefix as far as they tell apart.
std::optional<std::string> receiveSubtitle(const std::string& personName, const std::string& deviceName,
                                           const std::string& id, bool duplicateName);

enum class ReceiveDot { failed, connected, idle };
struct ReceiveStatus {
    ReceiveDot dot = ReceiveDot::idle;
    std::string key;
    bool operator==(const ReceiveStatus&) const = default;
};
ReceiveStatus receiveStatus(bool failed, bool incomingConnected, bool outgoingConnected,
                            std::optional<session::ConnectionProgress::Stage> stage);
// A same-network or hotspot session that is being set up: gathering while the answer is prepared,
// connecting while it connects.
std::optional<session::ConnectionProgress::Stage> receiveSetUpStage(std::optional<settings::ConnectionRoute> route,
                                                                    session::Phase phase);

// The manage menu of a row, top to bottom. `assign` entries form the submenu.
struct ReceiveMenuEntry {
    enum class Kind { rename, assign, separate, incomingDetails, outgoingDetails, divider, forceDisconnect, unpair };
    Kind kind = Kind::rename;
    std::string title;             // localised
    std::optional<Uuid> target;    // the person an assign entry moves the device to
    bool operator==(const ReceiveMenuEntry&) const = default;
};
std::vector<ReceiveMenuEntry> receiveMenuEntries(const notifications::TerminalPerson& person,
                                                 const notifications::TerminalPeople& people, bool incomingConnected,
                                                 bool outgoingConnected);

// The row kept expanded after the page's ids changed.
std::optional<std::string> expandedAfterChange(const std::optional<std::string>& expanded,
                                               const std::vector<std::string>& pageIDs,
                                               const std::vector<std::string>& deviceIDs);

// The line under the list: the identity error with its reload button before the model's error.
struct ReceiveErrorLine {
    std::string text;
    bool reload = false;
    bool operator==(const ReceiveErrorLine&) const = default;
};
std::optional<ReceiveErrorLine> receiveErrorLine(const std::optional<std::string>& identityError,
                                                 const std::optional<std::string>& error);

// The rename saved: the first person with that id takes the cleaned name; nothing when the text cleans
// to nothing or the person is gone. Answers whether a name was set.
bool renamePerson(notifications::TerminalPeople& people, const Uuid& person, const std::string& text);

// What a paired device's row shows, read from the host's models.
struct ReceiveRowState {
    bool incomingConnected = false;
    bool outgoingConnected = false;
    std::optional<std::string> failure;
    std::optional<session::ConnectionProgress::Stage> stage;
    std::optional<settings::ConnectionRoute> route;  // of the incoming session being set up
    std::optional<std::string> screenLine;
    bool screenLineIsError = false;
    bool operator==(const ReceiveRowState&) const = default;
};
// The incoming session of a device: this device's incoming session for it, else this device's own session
// when it is authenticated as that device.
std::shared_ptr<session::LinkStatus> receiveIncomingSession(const std::shared_ptr<session::OwnDevice>& own,
                                                            const std::string& id);
ReceiveRowState receiveRowState(const std::shared_ptr<session::OwnDevice>& own,
                                const std::shared_ptr<routes::OutgoingConnections>& outgoing,
                                const dashboard::PermissionDevice& device);

// The manage menu's force disconnect: the incoming session first, then the outgoing link.
Task<void> forceDisconnectDevice(std::weak_ptr<session::OwnDevice> own,
                                 std::weak_ptr<routes::OutgoingConnections> outgoing, std::string id, bool incoming,
                                 bool outgoingConnected);
// The confirmed unpair: removes the pairing (a failure shows as the model's error), then drops the
// outgoing link to the device, whatever the removal gave.
Task<void> unpairAndDisconnect(std::weak_ptr<session::OwnDevice> own,
                               std::weak_ptr<routes::OutgoingConnections> outgoing, std::string id);
// Moves a device to another person, or splits it off into one of its own without a target.
void assignReceiveDevice(session::DeviceTrust& trust, const std::string& id, const std::optional<Uuid>& person);
void renameReceivePerson(session::DeviceTrust& trust, const Uuid& person, const std::string& text);

}  // namespace vexa::app::views
