#pragma once
// The rules behind the dashboard's device lists, worked out from plain facts so that they hold without a
// display: why no pairing can start, the effective state of a listed computer and how a state is shown,
// the rows of the outgoing device list, the paired device list's search and widths, the connected-device
// badge's devices and texts, the connect tab's cards and the connected peer page's tiles.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "guest/outgoing_guests.h"
#include "routes/outgoing_connections.h"
#include "workspace/navigation.h"

namespace vexa::guest {
class GuestConnectionModel;
class MacGuestReception;
}  // namespace vexa::guest
namespace vexa::session {
class LinkStatus;
class OwnDevice;
}  // namespace vexa::session

namespace vexa::dashboard {

// --- registration -------------------------------------------------------------------------------------

// Why no pairing can start now; none when one can. The push route off wins over a busy model.
enum class MacRegistrationBlocker { pushOff, busy };
std::optional<MacRegistrationBlocker> registrationBlocker(bool pushRouteEnabled, bool acceptsNewExchange);
std::string registrationBlockerKey(MacRegistrationBlocker blocker);

// --- device states ------------------------------------------------------------------------------------

using routes::OutgoingDeviceState;

// A ready computer is shown as working while a start is scheduled for it or its link is busy with a push.
OutgoingDeviceState effectiveDeviceState(OutgoingDeviceState base, bool startScheduled, bool pushBusy);
// The effective state of `id` among the outgoing connections.
OutgoingDeviceState deviceState(const routes::OutgoingConnections& connections, const std::string& id, bool registered);

// How a state is shown: its label and two palette colours by name ("accent", "warning", "muted", …).
struct StatePresentation {
    std::string labelKey;
    std::string textColour;
    std::string fillColour;
    double fillOpacity = 1;
    bool operator==(const StatePresentation&) const = default;
};
StatePresentation presentation(OutgoingDeviceState state);

// --- the outgoing device list ------------------------------------------------------------------------

struct OutgoingDevice {
    workspace::MacDestination id;  // `device` with the fingerprint, or `guest` with the session
    std::string name;
    std::string symbol;
    OutgoingDeviceState state = OutgoingDeviceState::ready;
    std::string accessibilityID;
    bool operator==(const OutgoingDevice&) const = default;
};
// The computer rows and the connected guests, stably ordered by state: equal states keep computers before
// guests and their own order.
std::vector<OutgoingDevice> orderOutgoingDevices(std::vector<OutgoingDevice> macs, std::vector<OutgoingDevice> guests);
// The guest row of a joined session ("qr", "code" or "manual" sets its symbol and identifier).
OutgoingDevice joinedGuestRow(const Uuid& id, const std::string& method, const std::string& name);
std::vector<OutgoingDevice> outgoingDevices(const routes::OutgoingConnections& connections,
                                            const guest::OutgoingGuests& guests);
// The refresh button's blocker: the cloud route off.
std::optional<std::string> refreshBlockerKey(bool cloudRouteEnabled);

// --- the paired device list --------------------------------------------------------------------------

struct PairedPeer {
    std::string id;
    Uuid registration;
    std::string name;
    bool operator==(const PairedPeer&) const = default;
};
// The paired computers that have a registration in this Mac's identity, in the order given.
std::vector<PairedPeer> pairedPeers(const std::vector<routes::OutgoingConnections::Target>& macs,
                                    const std::function<std::optional<Uuid>(const std::string& id)>& registration);
// Whether `text` contains `query` as a reader would find it: case and diacritics ignored.
bool searchMatches(const std::string& text, const std::string& query);
// The peers whose name or id holds the trimmed query; all of them for an empty one.
std::vector<PairedPeer> shownPeers(const std::vector<PairedPeer>& peers, const std::string& search);

struct PairedListLayout {
    bool wide = false;       // extra columns and rows laid out in a line
    int horizontalPadding = 16;
    bool operator==(const PairedListLayout&) const = default;
};
PairedListLayout pairedListLayout(double width);

// --- the device list header ---------------------------------------------------------------------------

struct DeviceListHeader {
    bool showsSearch = false;
    bool wide = false;
    double searchWidth = 0;  // in the header row when wide
    std::string countText;
    bool showsClear = false;
};
DeviceListHeader deviceListHeader(int total, int matching, double width, const std::string& search);

// --- the connected-device badge ----------------------------------------------------------------------

// Hours without leading zeros, two-digit minutes and seconds; negative spans read as zero.
std::string durationText(Duration elapsed);

struct BadgeLabel {
    std::string text;
    std::string symbol;
};
// For one device its name and symbol, for more the counted text; none without devices.
std::optional<BadgeLabel> badgeLabel(const std::vector<std::pair<std::string, std::string>>& devices);
// The popover's rows area: no scroll for one, 140 points a device up to 372.
std::optional<double> badgeScrollHeight(std::size_t devices);

// One device connected to this Mac as the badge lists it: a paired computer authenticated on an incoming
// session, or a guest whose screen connection this Mac hosts.
struct BadgeDevice {
    std::string id;  // the fingerprint, or "guest-in-" and the reception entry's number
    std::string name;
    std::string symbol;
    std::shared_ptr<session::LinkStatus> session;        // a registered device's session
    std::shared_ptr<guest::GuestConnectionModel> guest;  // a guest's connection
    std::int64_t entry = 0;                              // the guest's reception entry
    std::optional<Date> connectedAt;
};
std::vector<BadgeDevice> badgeDevices(const std::shared_ptr<session::OwnDevice>& model,
                                      const guest::MacGuestReception& reception);
// Ends one badge device's connection: a guest's entry leaves the reception at once.
void disconnectBadgeDevice(const BadgeDevice& device, const std::shared_ptr<session::OwnDevice>& model,
                           guest::MacGuestReception& reception);

// --- the connect tab ----------------------------------------------------------------------------------

struct ConnectCard {
    guest::GuestExchangeMethod method = guest::GuestExchangeMethod::qr;
    std::string symbol;
    std::string accessibilityID;
    std::string countdownID;
    bool continues = false;           // an unfinished session of the method exists
    std::optional<Date> expiresAt;    // its deadline, when it has one
    std::optional<Uuid> existing;
};
struct GuestSessionFacts {
    Uuid id;
    std::string method;
    bool finished = false;  // connected or ended
    std::optional<Date> expiresAt;
};
std::vector<ConnectCard> connectCards(bool guestRoute, bool pushRoute, const std::vector<GuestSessionFacts>& sessions);

// --- the connected peer page --------------------------------------------------------------------------

struct PeerToolFacts {
    bool remoteTerminalAllowed = false;
    bool screenAvailable = false;  // a guest's screen, or the registered peer's grant
    bool filesOff = true;
    std::vector<std::string> sharedFolders;
    bool browserAllowed = false;
    bool hasShellCapacity = false;
    bool peerHasGroup = false;
    bool connectedToPeer = false;
    bool terminalChannelReady = false;
};
struct PeerTile {
    enum class Kind { terminal, screen, files, browser };
    Kind kind = Kind::terminal;
    std::string titleKey;
    std::string subtitle;  // localised, or a folder's own name
    std::string symbol;
    std::string accessibilityID;
    bool enabled = true;
    bool operator==(const PeerTile&) const = default;
};
std::vector<PeerTile> peerTiles(const PeerToolFacts& facts);
enum class PeerHint { none, shellLimit, permissionPending };
PeerHint peerHint(const PeerToolFacts& facts);
// The terminal preview's lines: the first four tabs by id, "number  title".
std::vector<std::string> terminalPreviewLines(std::vector<std::pair<std::string, std::string>> tabsByID);

// The connecting page: whether it offers to try again now.
struct RetryFacts {
    bool hasRetry = false;
    bool hasError = false;
    bool starting = false;
    bool idleOrEnded = false;
    bool cloudBusy = false;
    bool pushBusy = false;
};
bool canRetryNow(const RetryFacts& facts);

}  // namespace vexa::dashboard
