#pragma once
// The root view of every workspace window: the workspace bar as the window's titlebar, and the page
// area, where the terminal area stays mounted under the home and settings pages.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/views/detail_pane.h"
#include "app/views/home_sidebar.h"
#include "app/views/preferences_view.h"
#include "app/views/sheets.h"
#include "app/views/terminal_banner.h"
#include "base/signal.h"
#include "agent/mcp_settings.h"
#include "base/user_defaults.h"
#include "dashboard/mac_connections.h"
#include "dashboard/views/connected_badge.h"
#include "dashboard/views/device_list_pages.h"
#include "guest/mac_guest_reception.h"
#include "routes/outgoing_connections.h"
#include "workspace/navigation.h"
#include "workspace/terminal_workspace.h"
#include "workspace/views/find_bar.h"
#include "workspace/views/sidebar.h"
#include "workspace/views/terminal_area.h"
#include "workspace/views/workspace_bar.h"

namespace vexa::app::views {

// The home sidebar's width on a home page `width` points wide: none (natural size, the page arranged
// vertically) below 600 points, else 26 % of the page within 198 ... 258 points.
std::optional<double> homeSidebarWidth(double width);

// The peers offered to a window as remote-tab destinations: one per outgoing link, in link order, named
// by the peer's display name or else the link's fallback name; then one per connected joined guest with a
// terminal session, in order, named by the host's display name or else its guest number.
std::vector<workspace::RemotePeer> remotePeers(const std::vector<routes::OutgoingConnections::Link>& links,
                                               const std::vector<guest::OutgoingGuest>& guests);

// The page that invites a guest, for `method` or a method to pick: a hosted guest's screen shows its
// services and details once connected, and the guest is then shown on its own page of the receive tab.
// `setup`: this device's own face, none until it has one. Without a push gateway the page offers
// its rows, registers again through `requestPushRegistration` once one is set, and links to Settings.
Gtk::Widget* makeGuestReceptionSection(std::shared_ptr<guest::MacGuestReception> reception,
                                       std::shared_ptr<session::OwnDevice> setup,
                                       std::optional<guest::GuestExchangeMethod> method,
                                       std::weak_ptr<workspace::MacWindowNavigation> navigation,
                                       std::function<void()> requestPushRegistration = {});

class MacUnifiedView {
public:
    struct Actions {
        std::function<void()> openHome;
        std::function<void()> openSettings;
        std::function<void(const Uuid&)> openTab;
        std::function<void()> newTab;
        // A tab dragged from another window dropped on this one's bar, at that slot; answers whether it moved.
        std::function<bool(int windowID, const Uuid& tab, int index)> dropTab;
        // One of this window's tabs dragged out and dropped where no window took it.
        std::function<void(const Uuid& tab)> dropTabOutside;
        // What the terminal area's tool tabs show.
        workspace::views::TerminalWorkspaceView::ToolPaneFactory toolPanes;
    };

    MacUnifiedView(std::shared_ptr<workspace::TerminalWorkspace> workspace,
                   std::shared_ptr<workspace::MacWorkspaceNavigation> navigation, bool isMainWindow, int windowID,
                   std::shared_ptr<UserDefaults> defaults, Actions actions);
    ~MacUnifiedView();
    MacUnifiedView(const MacUnifiedView&) = delete;
    MacUnifiedView& operator=(const MacUnifiedView&) = delete;

    GtkWidget* titlebar() const;
    workspace::views::MacWorkspaceBar& bar() { return *bar_; }
    GtkWidget* content() const { return root_; }
    // The tab sidebar, while the sidebar tab layout shows it (the workspace has tabs).
    workspace::views::MacWorkspaceSidebar* sidebar() const { return sidebar_.get(); }
    workspace::views::TerminalWorkspaceView& terminalArea() { return *terminalArea_; }
    // The terminal's find bar: present only while the terminal page is shown.
    workspace::views::MacTerminalFindBar* findBar() const { return findBar_.get(); }
    bool isMainWindow() const { return isMainWindow_; }

    // Shows the banner of terminal alerts the desktop did not take over the page area (the main window).
    void showTerminalBanner(std::shared_ptr<notifications::TerminalNotifications> notices);

    // Hands the current remote peers to the workspace, when they differ from the last ones handed.
    void offerPeers(const std::vector<workspace::RemotePeer>& peers);

    // Binds the window's sheets and the home sidebar's registration entries to the session model.
    void attachSession(GtkWindow* window, std::shared_ptr<session::SessionModel> model, SheetActions actions);
    WindowSheets* sheets() const { return sheets_.get(); }
    // Lists the devices, paired computers and guests in the home sidebar, and gives the paired
    // computers' pages their facts and actions. The aggregate outlives the window.
    void attachConnections(dashboard::MacConnections* connections, std::shared_ptr<guest::MacGuestReception> reception,
                           std::shared_ptr<agent::MCPSettings> agentSettings = nullptr);
    // The dashboard's list pages, once connections are attached.
    dashboard::views::MacOutgoingDeviceList* outgoingDeviceList() const { return outgoingList_.get(); }
    dashboard::views::MacPairedDeviceList* pairedDeviceList() const { return pairedList_.get(); }
    dashboard::views::MacConnectTab* connectTab() const { return connectTab_.get(); }
    MacHomeSidebarView& homeSidebarView() { return *sidebarView_; }
    // The workspace bar's connected-device badge, once connections are attached.
    dashboard::views::MacConnectedDeviceBadge* connectedBadge() const { return badge_.get(); }
    DetailPane& detailPane() { return *detailPane_; }
    // The home sidebar's value for the window's current facts.
    MacHomeSidebar homeSidebarValue() const;
    // What a paired computer's page does: connect, pair, disconnect, show the workspace, open a terminal.
    PairedMacPage::Actions pairedMacActions(const std::string& peerID);
    const std::shared_ptr<workspace::MacWindowNavigation>& windowNavigation() const { return windowNavigation_; }

    // The home page's arrangement for its current width.
    bool homeIsHorizontal() const { return homeHorizontal_; }
    std::optional<double> homeSidebarWidthShown() const { return sidebarWidth_; }
    // The receive tab's search text: kept while the tab stays on screen, emptied when it is left.
    const std::string& receiveSearchText() const { return *receiveSearch_; }
    void setReceiveSearchText(std::string text) { *receiveSearch_ = std::move(text); }
    GtkWidget* homeSidebar() const { return homeSidebar_; }
    // Lays the home page out for that width (the page calls it as its width changes).
    void layoutHome(double width);
    // The settings page, with what its pages need from the application.
    MacPreferencesView& preferences() { return *preferences_; }

private:
    void showPage(workspace::MacWorkspacePage page);
    void updateTabLayout();
    void refreshHomeSidebar();
    void refreshDashboardPages();
    // A joined guest's page goes once its connection is no longer connected.
    void closeEndedGuestPage();
    // Hands the window's navigation what its rules watch: whether there are tabs, the listed devices and
    // guests, the connection targets, the connected outgoing guests and the two route switches.
    void reconcileNavigation();

    std::shared_ptr<workspace::TerminalWorkspace> workspace_;
    std::shared_ptr<workspace::MacWorkspaceNavigation> navigation_;
    bool isMainWindow_;
    Actions actions_;
    // Registers for push again: the guest invitation page asks it once a gateway is entered there.
    std::function<void()> requestPushRegistration_;
    std::unique_ptr<workspace::views::MacWorkspaceBar> bar_;
    std::shared_ptr<UserDefaults> defaults_;
    GtkWidget* root_ = nullptr;
    std::unique_ptr<workspace::views::MacWorkspaceSidebar> sidebar_;
    guint rootTick_ = 0;
    GtkWidget* pageArea_ = nullptr;
    GtkWidget* pages_ = nullptr;
    GtkWidget* home_ = nullptr;
    GtkWidget* homeSidebar_ = nullptr;
    std::unique_ptr<MacPreferencesView> preferences_;
    std::unique_ptr<workspace::views::TerminalWorkspaceView> terminalArea_;
    std::shared_ptr<workspace::views::MacTerminalFindBar> findBar_;
    TerminalNotificationBanner* banner_ = nullptr;  // owned by the page area
    std::shared_ptr<workspace::MacWindowNavigation> windowNavigation_;
    std::unique_ptr<DetailPane> detailPane_;
    std::optional<std::vector<workspace::RemotePeer>> offeredPeers_;
    bool homeHorizontal_ = true;
    std::optional<double> sidebarWidth_;
    double homeWidth_ = -1;
    guint homeTick_ = 0;
    std::vector<Subscription> observations_;
    // This device's face, which the sheets and the home sidebar's entries follow, once attached.
    std::shared_ptr<session::OwnDevice> own_;
    std::unique_ptr<WindowSheets> sheets_;
    std::shared_ptr<void> modelObserver_;
    std::unique_ptr<MacHomeSidebarView> sidebarView_;
    dashboard::MacConnections* connections_ = nullptr;
    std::shared_ptr<guest::MacGuestReception> reception_;
    std::unique_ptr<dashboard::views::MacConnectedDeviceBadge> badge_;
    std::shared_ptr<agent::MCPSettings> agentSettings_;
    std::unique_ptr<dashboard::views::MacOutgoingDeviceList> outgoingList_;
    std::unique_ptr<dashboard::views::MacPairedDeviceList> pairedList_;
    std::unique_ptr<dashboard::views::MacConnectTab> connectTab_;
    Subscription agentObservation_;
    std::vector<Subscription> connectionObservations_;
    // The permissions page: its dialogs, its search text, whether notifications can alert, the
    // details sheet and the sessions whose changes it follows.
    void refreshAlertsDisabled();
    void observeReceiveSessions();
    void noteReceiveShown();
    std::shared_ptr<ReceiveDialogs> receiveDialogs_ = std::make_shared<ReceiveDialogs>();
    std::shared_ptr<std::string> receiveSearch_ = std::make_shared<std::string>();
    std::shared_ptr<std::optional<std::string>> receiveExpanded_ = std::make_shared<std::optional<std::string>>();
    bool alertsDisabled_ = false;
    bool receiveRefreshPending_ = false;
    bool receiveShown_ = true;  // the home opens on the tab, which reads when the window is attached
    std::vector<Subscription> receiveObservations_;
    GtkWindow* window_ = nullptr;
    gulong activeHandler_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexa::app::views
