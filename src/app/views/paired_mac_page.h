#pragma once
// The page of one paired computer in the main window's detail pane: the live connection page while a
// connection to it is live or being started, otherwise a summary with its name and state, a connect or
// pair button, a second connect button over a push or cloud route, and a status line. What the page
// shows is worked out from plain facts, so the choice is testable without a display. Main thread only.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/mcp_service.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/user_defaults.h"
#include "dashboard/device_lists.h"
#include "dashboard/latest_throttle.h"
#include "diagnostics/views/nat_diagnostic_view.h"
#include "guest/outgoing_guests.h"
#include "session/session_types.h"
#include "ui/widgets.h"
#include "workspace/terminal_workspace.h"

namespace vexa::platform::video {
struct VideoImage;
}
namespace vexa::screen {
class RegisteredScreen;
}

namespace vexa::guest::views {
struct GuestConnectionParts;
}
namespace vexa::session {
class LinkStatus;
}
namespace vexa::routes {
class OutgoingConnections;
}

namespace vexa::app::views {

// A paired computer the agent service may reach.
struct AgentPeer {
    std::string id;
    Uuid registration;
    std::string name;
    bool operator==(const AgentPeer&) const = default;
};
using AgentCandidate = agent::PeerCandidate;
// The agent peer for `peerID`: the first candidate with that id that has a registration id. None without
// a pairing identity.
std::optional<AgentPeer> agentPeerFor(const std::string& peerID, const std::vector<AgentCandidate>& candidates,
                                      bool hasPairingIdentity);

struct PairedMacFacts {
    struct Target {
        std::string id, name;
        bool registered = false;
        bool canConnectUsingCloud = false;
        bool operator==(const Target&) const = default;
    };
    struct Link {
        session::Phase phase = session::Phase::idle;
        bool cloudBusy = false, pushBusy = false;
        std::optional<std::string> error;
        std::optional<std::string> peerName;
        bool remoteTerminalAllowed = false;  // the host lets this Mac use its terminals
        bool terminalChannelReady = false;
        bool connectedToPeer = false;
        std::optional<session::ConnectionProgress> progress;
        bool rejected = false;  // the host refused the connection
        std::string statusText;  // the push or cloud status, else the model's own title
        // The host's terminal tabs (number, title), the tools it grants now.
        std::vector<std::pair<std::string, std::string>> terminalTabs;
        bool screenAvailable = false, filesAvailable = false, browserAvailable = false;
        std::vector<std::string> sharedFolders;  // the names of the folders the host shares, in its order
        bool operator==(const Link&) const = default;
    };
    std::optional<Target> target;  // none: the peer is no longer among the targets
    std::optional<Link> link;
    bool starting = false;  // a start is scheduled
    std::optional<session::LocalDirectRoute> startingRoute;  // the direct route of that start
    bool connectable = false;
    bool canStartPersonalPairing = false;
    bool hasPushRoute = false;
    bool cloudSignaling = false;  // the outgoing signalling method is the cloud
    std::optional<std::string> ownError;
    // The window can take a remote tab of this peer: it has room for a shell, or the peer's tabs are
    // open already. Set by the window.
    bool terminalRoom = false;
    bool operator==(const PairedMacFacts&) const = default;
};
// Reads the facts for `peerID` from the outgoing connections and their models.
PairedMacFacts readPairedMacFacts(routes::OutgoingConnections& connections, const std::string& peerID);
// A joined guest's name: the one its host gave, else its number.
std::string joinedGuestName(const guest::OutgoingGuest& guest);
// A joined guest's page as a connected computer's: its terminal session's tools, named as the guest is.
// No target while the connection has no terminal session (the page then shows nothing).
PairedMacFacts guestPageFacts(const guest::OutgoingGuest& guest, const workspace::TerminalWorkspace& workspace);

// The page's actions on the outgoing connections: disconnect, and the push or cloud start, whose guard
// is checked again at the click. Connecting and pairing are left to `connect` and `pair` of the caller.
struct PairedMacRouteActions {
    std::function<void()> disconnect;
    std::function<void(bool overCloud)> connectOverRoute;
};
PairedMacRouteActions pairedMacRouteActions(std::weak_ptr<routes::OutgoingConnections> connections,
                                            const std::string& peerID);

enum class PairedMacForm { none, live, summary };
PairedMacForm pairedMacForm(const PairedMacFacts& facts);

// The connected page's terminal tile: shown while the host allows its terminals, enabled while the
// window has room and the terminal channel is up.
struct PeerTerminalTile {
    bool shown = false;
    bool enabled = false;
    bool operator==(const PeerTerminalTile&) const = default;
};
PeerTerminalTile peerTerminalTile(const PairedMacFacts& facts);
// The live page's state line: connected, failed, or connecting.
std::string liveStatusKey(const PairedMacFacts& facts);
// The connected page's tools and hint from the facts.
dashboard::PeerToolFacts peerToolFacts(const PairedMacFacts& facts);
// Whether the connecting page offers to try again now.
bool canRetryNow(const PairedMacFacts& facts);
// What the connecting page's progress area shows.
enum class PairedMacProgress { error, spinner, diagram };
PairedMacProgress pairedMacProgress(const PairedMacFacts& facts);
// The NAT diagnosis is offered beside the error of a connection that failed but was not refused and can
// be tried again.
bool offersNATDiagnosis(const PairedMacFacts& facts);

struct PairedMacSummary {
    std::string name;
    std::string statusKey;
    std::string primaryKey, primarySymbol, primaryIdentifier;
    bool primaryEnabled = false;
    std::optional<std::string> secondKey;  // the push or cloud connect button
    bool secondOverCloud = false;
    enum class Line { none, error, noRoute };
    Line line = Line::none;
    std::string lineText;  // the error text as it stands, or the "connection.route.none" key
};
PairedMacSummary pairedMacSummary(const PairedMacFacts& facts);

class PairedMacPage : public Gtk::Box {
public:
    struct Actions {
        std::function<void()> connect;  // also the live page's retry
        std::function<void(bool overCloud)> connectOverRoute;
        std::function<void()> pair;
        std::function<void()> disconnect;
        std::function<void()> showWorkspace;
        // Opens a remote terminal tab of the peer and shows it.
        std::function<void()> openTerminal;
        // Shows the peer's tool in a tab; the window switches to its workspace when the tab is its own.
        std::function<void(workspace::MacPeerToolTab::Kind)> showTool;
        // What the NAT diagnosis opened beside a failed connection runs with; unset: no diagnosis is
        // offered.
        diagnostics::views::NATDiagnosticButton::EnvironmentMaker natEnvironment;
        // The connection's details page; unset: the connected page has no details button.
        ui::ConnectionDetailsButton::Builder details;
        // The connection's status sections, last on the connected page; unset or none: nothing.
        std::function<Gtk::Widget*()> statusSections;
        // The screen tile's preview of the peer's screen; unset or none: the tile's glyph.
        std::function<Gtk::Widget*()> screenPreview;
    };
    // The agent controls of `agent` edit `agentSettings`; without settings the page names the device only.
    // `devicePreferences` holds the device's received-file check, shown with the agent controls.
    PairedMacPage(const PairedMacFacts& facts, std::optional<AgentPeer> agent, Actions actions,
                  std::shared_ptr<agent::MCPSettings> agentSettings = nullptr,
                  std::shared_ptr<UserDefaults> devicePreferences = nullptr);
    PairedMacForm form() const { return form_; }
    // Whether a page of `shown` can show `fresh` by `updateTerminalTabs`: both connected pages that differ
    // only in the host's terminal tabs, whose titles change with every command a shell runs.
    static bool onlyTerminalTabsDiffer(const PairedMacFacts& shown, const PairedMacFacts& fresh);
    // Lists `tabs` in the terminal tile's preview; the rest of the page, an open details sheet included,
    // stays as it is.
    void updateTerminalTabs(const std::vector<std::pair<std::string, std::string>>& tabs);

private:
    void buildSummary(const PairedMacFacts& facts);
    void buildLive(const PairedMacFacts& facts);
    void buildConnecting(const PairedMacFacts& facts);
    void buildTools(const PairedMacFacts& facts);

    PairedMacForm form_;
    Actions actions_;
    bool connected_ = false;  // the connected page, which ends with the status sections
    Gtk::Box* terminalPreview_ = nullptr;  // the terminal tile's preview, on the connected page
};

// The details page, status sections and screen preview of a registered session's page, and of a joined
// guest connection's.
void addSessionStatus(PairedMacPage::Actions& actions, const std::shared_ptr<session::LinkStatus>& session,
                      std::string name);
void addGuestStatus(PairedMacPage::Actions& actions, const std::shared_ptr<guest::GuestConnectionModel>& model,
                    std::string name);
// A guest connection's details page under `name` (none: the peer's name once it is known), built anew at
// each opening while the connection lives. Hosted and joined guests' pages show the same one.
ui::ConnectionDetailsButton::Builder guestDetailsPage(std::weak_ptr<guest::GuestConnectionModel> model,
                                                      std::optional<std::string> name);
// What a joined guest's connection screen shows once connected: the host's screen, and in the viewer's
// tools the host's terminal, with the screen's stored settings in `defaults`.
void addJoinedGuestParts(guest::views::GuestConnectionParts& parts, std::shared_ptr<UserDefaults> defaults);

// A screen tile's picture: the display glyph until a picture comes, then the newest picture at most twice a
// second, an absent one bringing the glyph back. Decorative: hidden from accessibility.
class MacScreenPreview : public Gtk::Box {
public:
    using Picture = std::shared_ptr<const platform::video::VideoImage>;
    explicit MacScreenPreview(std::shared_ptr<Clock> clock = Clock::system());
    // Shows the pictures of `pictures` from now on.
    void follow(Published<Picture>& pictures);
    // Shows the pictures of whichever screen `screens` holds, as a registered peer's screen comes and goes.
    void followScreens(Published<std::shared_ptr<screen::RegisteredScreen>>& screens);
    Gtk::Picture& picture() { return picture_; }
    Gtk::Image& glyph() { return glyph_; }

private:
    void show(const Picture& picture);

    Gtk::Image glyph_;
    Gtk::Picture picture_;
    dashboard::LatestThrottle<Picture> throttle_;
    Subscription pictures_, screens_;
};

}  // namespace vexa::app::views
