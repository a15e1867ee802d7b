#pragma once
// The tab model of one workspace window and of the family of windows that share its shells and peers:
// local shells, a peer's shells (one remote group per peer and family, one attachment per peer and
// window) and a peer's tools.
#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "protocol/terminal_frame.h"
#include "terminal/shell_host.h"
#include "terminal/terminal_appearance.h"
#include "ui/tool_view.h"
#include "workspace/peer_session.h"
#include "workspace/tab_geometry.h"

namespace vexa::guest {
class GuestConnectionModel;
}
namespace vexa::terminal {
class LocalTerminalSession;
class TerminalDisplay;
class TrustedTerminalList;
}  // namespace vexa::terminal

namespace vexa::workspace {

using terminal::Environment;

constexpr int kFamilyShellPlaces = 20;
constexpr int kRemoteGridColumns = 80;
constexpr int kRemoteGridRows = 24;
constexpr Duration kAlertShellWait = std::chrono::seconds(8);
constexpr Duration kAlertShellPoll = std::chrono::milliseconds(40);

class TerminalWorkspace;
class MacPeerToolTab;

enum class MacWorkspacePage { home, terminal, settings };

struct RemotePeer {
    std::shared_ptr<PeerSession> session;
    std::string name;
    std::shared_ptr<guest::GuestConnectionModel> guest;
    bool operator==(const RemotePeer& o) const {
        return session.get() == o.session.get() && name == o.name && guest.get() == o.guest.get();
    }
};

// A peer tool shown as a tab: the peer's screen, browser or files.
class MacPeerToolTab {
public:
    enum class Kind { screen, browser, files };
    static constexpr Kind kinds[] = {Kind::screen, Kind::browser, Kind::files};

    MacPeerToolTab(Kind kind, RemotePeer peer) : kind(kind), peer(std::move(peer)) {}
    const Uuid id = Uuid::random();
    const Kind kind;
    const RemotePeer peer;
    // A place in the peer's shared folders for the files tool to show (the file channel's location);
    // each one set is shown, the same place again too.
    Published<std::optional<std::any>> fileOpening;
    // Opens a web address in the browser tool's tabs; set by whoever builds the browser's view.
    std::function<void(const std::string& address)> openPage;
    // The tool's availability watch; it ends with the tab.
    Subscription grantObservation;

    // What closing stops besides marking the tab (set by whoever builds the tool's view).
    std::function<void()> onClose;

    void close() {
        if (closed_) return;
        closed_ = true;
        if (auto stop = std::move(onClose)) stop();
    }
    bool isClosed() const { return closed_; }

private:
    bool closed_ = false;
};

struct ToolDestination {
    RemotePeer peer;
    MacPeerToolTab::Kind kind;
    bool operator==(const ToolDestination&) const = default;
    std::pair<const PeerSession*, MacPeerToolTab::Kind> id() const { return {peer.session.get(), kind}; }
};

struct RemoteTab {
    Uuid id;
    RemotePeer peer;
    std::optional<protocol::TerminalTabInfo> shell;  // none for the placeholder
    bool operator==(const RemoteTab&) const = default;
};

class TerminalWorkspace : public std::enable_shared_from_this<TerminalWorkspace> {
public:
    struct Tab {
        std::variant<std::shared_ptr<terminal::LocalTerminalSession>, RemoteTab, std::shared_ptr<MacPeerToolTab>> value;

        static Tab local(std::shared_ptr<terminal::LocalTerminalSession> s) { return {std::move(s)}; }
        static Tab remote(RemoteTab t) { return {std::move(t)}; }
        static Tab tool(std::shared_ptr<MacPeerToolTab> t) { return {std::move(t)}; }
        Uuid id() const;
        terminal::LocalTerminalSession* localSession() const;
        const RemoteTab* remoteTab() const { return std::get_if<RemoteTab>(&value); }
        MacPeerToolTab* toolTab() const;
        bool isRemoteOf(const PeerSession* session) const {
            auto r = remoteTab();
            return r && r->peer.session.get() == session;
        }
        bool operator==(const Tab&) const = default;
    };

    struct RemoteGroup {
        std::weak_ptr<TerminalWorkspace> catalogWindow;
        std::weak_ptr<TerminalWorkspace> requestingWindow;
        Uuid placeholderID = Uuid::random();
        std::map<Uuid, Uuid> tabIDs;
        std::set<Uuid> hiddenShells;
        std::function<void()> createWhenReady;
        std::function<void(const Uuid&)> reconnect;
        // Holds the network path monitor; dropping it stops the monitor.
        std::shared_ptr<void> recoveryPathObservation;
        std::vector<Subscription> subscriptions;
    };

    class Family {
    public:
        struct Member {
            std::weak_ptr<TerminalWorkspace> workspace;
        };
        std::vector<Member> windows;
        std::map<const PeerSession*, std::shared_ptr<RemoteGroup>> remoteGroups;
        // One slot per tool tab that its hosted view fills; dropped when the tab closes.
        std::map<Uuid, std::shared_ptr<ui::ToolView>> toolViews;
        // The clock of waits for a peer (the system's by default).
        std::shared_ptr<Clock> clock = Clock::system();
        // Starts the network path monitor a reconnection waits on (GNetworkMonitor when none is set).
        std::function<std::shared_ptr<void>(std::function<void(bool satisfied)>)> pathMonitor;

        std::vector<std::shared_ptr<TerminalWorkspace>> liveWindows() const;
        std::shared_ptr<RemoteGroup> group(const PeerSession* session) const;
    };

    // The trust registry of new shells and the user defaults they read (process-wide ones by default).
    struct ShellSettings {
        std::shared_ptr<terminal::TrustedTerminalList> trusted;
        std::shared_ptr<UserDefaults> defaults;
        // The tab bell's line naming who hears of a tab's program; none: the bell has no such line.
        std::function<std::string(bool hovered)> bellRecipients;
        // The appearance the shells and the terminal area show.
        std::shared_ptr<terminal::TerminalProfileStore> profiles = terminal::TerminalProfileStore::inMemory();
    };

    static std::shared_ptr<TerminalWorkspace> make(std::shared_ptr<PeerSession> model, std::shared_ptr<Family> family);
    ~TerminalWorkspace();

    const std::shared_ptr<PeerSession>& model() const { return model_; }
    const std::shared_ptr<Family>& family() const { return family_; }
    // Without them the shells are on no trusted list and read no user settings.
    void setShellSettings(ShellSettings settings) { shellSettings_ = std::move(settings); }
    const ShellSettings& shellSettings() const { return shellSettings_; }

    // --- state ---
    std::map<const PeerSession*, std::shared_ptr<PeerAttachment>> attachments;
    std::function<void()> onActivate;
    std::function<bool(const Uuid&, std::pair<double, double>)> finishExternalDrag;
    std::function<void(const Uuid&)> onRequestCloseTab;
    std::vector<RemotePeer> knownRemotes;
    std::map<const PeerSession*, std::vector<Subscription>> peerSubscriptions;
    Published<std::optional<int>> incomingTabInsertion;
    Published<std::vector<RemotePeer>> remoteDestinations;
    Published<std::vector<ToolDestination>> toolDestinations;
    Published<std::vector<Tab>> tabs;
    Published<std::optional<Uuid>> selectedTabID;
    Published<bool> showingNewTabDestinations{false};
    Published<std::optional<std::string>> tabCreationError;
    // Announced so that views depending on the family (capacity, attachments) redraw.
    ChangeSignal objectWillChange;

    // --- model queries ---
    std::optional<Tab> selectedTab() const;
    bool hasShellCapacity() const;
    bool isReconnecting(const PeerSession& session) const;
    static bool peerTerminalUsable(PeerSession& session);
    std::shared_ptr<PeerAttachment> windowAttachment(PeerSession& session);
    std::shared_ptr<PeerAttachment> existingAttachment(const PeerSession& session) const;
    void releaseAttachment(PeerSession& session);
    bool peerHasAttachmentCapacity(PeerSession& session) const;
    std::optional<int> peerNumber(const PeerSession& session) const;

    // --- tab queries ---
    std::shared_ptr<terminal::TerminalDisplay> selectedDisplay() const;
    std::string remoteTabTitle(const RemoteTab& tab) const;
    bool completionViewed(const RemoteTab& tab) const;
    std::vector<std::shared_ptr<terminal::LocalTerminalSession>> localSessions() const;
    std::vector<std::shared_ptr<terminal::LocalTerminalSession>> activeShells() const;
    std::vector<RemotePeer> remoteTabPeers() const;
    std::vector<std::shared_ptr<MacPeerToolTab>> toolTabs() const;

    // --- local shells ---
    void openShell(const std::filesystem::path& directory);
    std::optional<Uuid> createShell(const std::filesystem::path& directory,
                                    const std::optional<Environment>& environment = std::nullopt);
    static void handleShellExit(const std::weak_ptr<Family>& family, const Uuid& tab);
    void publishLocalShells();

    // --- selection, peers and tools ---
    void selectTab(const Uuid& id);
    bool revealShell(const Uuid& id);
    void ensureShell(const std::filesystem::path& directory,
                     const std::optional<Environment>& environment = std::nullopt);
    void observePeers(std::vector<RemotePeer> peers);
    std::shared_ptr<MacPeerToolTab> showTool(MacPeerToolTab::Kind kind, RemotePeer peer);
    static bool toolAvailable(MacPeerToolTab::Kind kind, PeerSession& session,
                              const guest::GuestConnectionModel* guest);
    bool openRemoteTab(const std::shared_ptr<PeerSession>& session, const std::string& name);
    void selectPeerTab(const PeerSession& session);
    bool showsPeerShell(const RemoteTab& tab, const PeerSession& session) const;
    void removePeerTabs(const PeerSession& session);
    static Task<bool> openAlertShell(std::weak_ptr<TerminalWorkspace> weak, Uuid shell,
                                     std::shared_ptr<PeerSession> session, Uuid channel, std::string name);

    // --- moving tabs between windows ---
    std::shared_ptr<TerminalWorkspace> workspaceHolding(const Uuid& id) const;
    bool transferTab(const Uuid& id, const std::shared_ptr<TerminalWorkspace>& destination, int index, bool select);
    void mergeInto(const std::shared_ptr<TerminalWorkspace>& destination);

    // --- closing ---
    void closeTab(const Uuid& id);
    void closeAllTabs();
    bool hasBusyShell() const;
    void selectAdjacentTab(bool forward);
    void beginPeerReconnect(PeerSession& session, std::function<void(const Uuid&)> reconnect);
    void abandonPeerReconnect(const PeerSession& session);

    // --- destinations and admission ---
    void refreshDestinations();
    bool hasNewTabDestinations() const { return !remoteDestinations->empty() || !toolDestinations->empty(); }
    bool canOpenPeerTerminal(PeerSession& session);
    bool canAddTab();
    std::pair<bool, std::vector<MacPeerToolTab::Kind>> tabsOfPeer(const PeerSession& session) const;

    // --- remote groups ---
    std::shared_ptr<RemoteGroup> ensureRemoteGroup(const RemotePeer& peer);
    void syncRemoteTabs(const RemotePeer& peer);
    static bool remoteTabNeedsUpdate(const RemoteTab& tab, const std::map<Uuid, RemoteTab>& desired);
    std::optional<Uuid> preferredReconnectShell(const PeerSession& session) const;
    void recoveryPathChanged(bool satisfied, const RemotePeer& peer);
    void reconnectPeer(const PeerSession& session);

    // --- new shells on a peer ---
    bool openPeerTerminal(const RemotePeer& peer, std::function<void(const Uuid&)> completion = nullptr);

    // --- tab order ---
    bool moveTab(const Uuid& dragged, const Uuid& target, bool after);
    void removeTabs(const std::set<std::size_t>& positions);

private:
    struct NewShellRequest;
    TerminalWorkspace(std::shared_ptr<PeerSession> model, std::shared_ptr<Family> family);
    std::shared_ptr<terminal::LocalTerminalSession> makeShell(const std::filesystem::path& directory,
                                                              const std::optional<Environment>& environment);
    std::optional<std::size_t> position(const Uuid& id) const;
    bool holdsTabOf(const PeerSession& session) const;
    RemotePeer knownPeer(const RemotePeer& peer) const;
    static void peerTerminalChanged(const std::weak_ptr<RemoteGroup>& group, const RemotePeer& peer);
    static void newRemoteTab(const std::shared_ptr<NewShellRequest>& request);
    static void finishNewRemoteTab(const Uuid& shell, const std::shared_ptr<NewShellRequest>& request);
    static void primaryTerminalStateChanged(const protocol::TerminalState& state,
                                            const std::weak_ptr<RemoteGroup>& group,
                                            const std::shared_ptr<PeerSession>& session);
    static void remoteTabCreationFailed(const std::string& text, const std::weak_ptr<RemoteGroup>& group);
    void insertTab(Tab tab, std::size_t index);

    std::shared_ptr<PeerSession> model_;
    std::shared_ptr<Family> family_;
    ShellSettings shellSettings_;
};

}  // namespace vexa::workspace
