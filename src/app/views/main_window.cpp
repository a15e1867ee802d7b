/*
 * Builds and runs the content of one workspace window: a titlebar with the tabs, an optional tab
 * sidebar, and a page area in which the home or settings page lies over a terminal area that stays
 * in place. The constructor builds the widgets before any connections or session exist;
 * attachConnections() and attachSession() supply those later, so the callbacks look them up when
 * they run. Changes in the models arrive through observers, which mostly post to the main loop and
 * then read fresh snapshots into the sidebar, the detail pane and the lists. Posted work carries a
 * weak reference to alive_, which the destructor drops first. Navigation goes through
 * windowNavigation_, and showPage() turns the current page into widget state.
 */
#include "app/views/main_window.h"

#include <algorithm>

#include "app/links/session_links.h"
#include "app/links/workspace_link.h"
#include "app/views/peer_browser.h"
#include "app/views/receive_banner.h"
#include "app/views/receive_page.h"
#include "app/views/remote_pane_wiring.h"
#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "dashboard/connection_metrics.h"
#include "dashboard/views/details_view.h"
#include "dashboard/views/request_review.h"
#include "dashboard/views/status_sections.h"
#include "files/views/file_browser_view.h"
#include "guest/guest_session_channels.h"
#include "guest/views/mac_guest_reception_section.h"
#include "pairing/views/pairing_forms.h"
#include "pairing/views/widgets.h"
#include "screen/peer_screen_viewer.h"
#include "settings/connection_routes.h"
#include "terminal/local_terminal_session.h"
#include "ui/style_sheet.h"
#include "ui/tool_view.h"

namespace vexa::app::views {

using workspace::MacWorkspacePage;

// No width means that the sidebar and the detail are stacked instead of standing side by side.
// From 600 up the sidebar takes 26 percent, held between 198 and 258: a width of 600 gives 156 and
// so 198, 800 gives 208, and 1200 gives 312 and so 258.
std::optional<double> homeSidebarWidth(double width) {
    if (width < 600) return std::nullopt;
    return std::min(std::max(0.26 * width, 198.0), 258.0);
}

// The registered links come first, then the joined guests, each group in its own order. Links
// without a model are left out, and a guest counts only while it is connected and has a terminal
// session. A guest's entry also carries its connection model, where a registered link's entry has
// null.
std::vector<workspace::RemotePeer> remotePeers(const std::vector<routes::OutgoingConnections::Link>& links,
                                               const std::vector<guest::OutgoingGuest>& guests) {
    std::vector<workspace::RemotePeer> peers;
    for (const auto& link : links) {
        if (!link.model) continue;
        // The name that the peer reports wins; until it has reported one, the name stored with the
        // link is shown.
        const auto& name = links::linkStatus(*link.model).peerDisplayName().get();
        peers.push_back({links::WorkspaceLink::of(link.model), name ? *name : link.fallbackName, nullptr});
    }
    for (const auto& joined : guests) {
        if (!joined.model || joined.model->phase.get() != guest::GuestConnectionModel::Phase::connected) continue;
        // Being connected is not enough: the workspace link below is made from the terminal
        // session, so a guest without one has nothing to offer yet.
        const auto terminal = joined.model->connection.terminalSession.get();
        if (!terminal) continue;
        peers.push_back({links::WorkspaceLink::of(terminal), joinedGuestName(joined), joined.model});
    }
    return peers;
}

// The section is a managed widget, so the container it is put into owns it. Its callbacks hold the
// navigation weakly and do nothing once that is gone, which keeps a section from prolonging the
// window's life.
Gtk::Widget* makeGuestReceptionSection(std::shared_ptr<guest::MacGuestReception> reception,
                                       std::shared_ptr<session::OwnDevice> setup,
                                       std::optional<guest::GuestExchangeMethod> method,
                                       std::weak_ptr<workspace::MacWindowNavigation> navigation,
                                       std::function<void()> requestPushRegistration) {
    guest::views::GuestConnectionParts parts;
    // The invite reader works on the own device, so without a device the parser stays unset.
    if (setup) parts.parseInvite = guest::sessionInviteReader(setup);
    addHostedGuestParts(parts);
    parts.requestPushRegistration = std::move(requestPushRegistration);
    parts.openGatewaySettings = [navigation](Gtk::Widget& from) {
        auto n = navigation.lock();
        // The window is looked up before the navigation moves, because `from` belongs to the page
        // being left and may have no root afterwards. A root that is not a window gives null; the
        // settings then still open, and just the focusing of the rows is skipped.
        auto* window = GTK_IS_WINDOW(from.get_root() ? from.get_root()->gobj() : nullptr)
                           ? GTK_WINDOW(from.get_root()->gobj())
                           : nullptr;
        if (!n) return;
        n->openConnectionSettings();
        if (window) focusGatewayRows(window);
    };
    // The navigation is moved here because this is its last use; the gateway action above has
    // already taken its own copy.
    auto showConnected = [navigation = std::move(navigation)](const guest::MacGuestReception::Entry& entry) {
        if (auto n = navigation.lock()) n->showReceivedGuest(entry.id);
    };
    return Gtk::make_managed<guest::views::MacGuestReceptionSection>(std::move(reception), std::move(setup), method,
                                                                     std::move(showConnected), std::move(parts));
}

void MacUnifiedView::offerPeers(const std::vector<workspace::RemotePeer>& peers) {
    // An unchanged list returns early, so the workspace does not observe the same peers again. The
    // new list is stored before the workspace is told, so that a nested call with the same peers
    // stops here as well.
    if (offeredPeers_ == peers) return;
    offeredPeers_ = peers;
    workspace_->observePeers(peers);
}

namespace {

// The registered links' own model through its face; none before connections are attached.
std::shared_ptr<session::OwnDevice> registeredOwn(const dashboard::MacConnections* connections) {
    // Null connections and connections without a registered object both end in a null device, so
    // callers need just one check.
    const auto& registered = connections ? connections->registered() : nullptr;
    return registered ? links::ownDevice(registered->setup()) : nullptr;
}

// The STUN server the guest connections started from this window use, read when each starts.
std::function<std::optional<std::string>()> stunURLOf(std::weak_ptr<session::OwnDevice> own) {
    // The device is held weakly, so start settings that are kept around do not keep it alive. A
    // device that is gone and a device with STUN switched off give the same answer: no server.
    return [own = std::move(own)]() -> std::optional<std::string> {
        auto m = own.lock();
        if (!m || !m->usesSTUN()) return std::nullopt;
        return m->stunAddress();
    };
}

}  // namespace

// The order in here matters: the bar, the terminal area, the home page and the preferences must
// exist before the observers near the end, since those lead into showPage() and updateTabLayout().
// The callbacks given to the detail pane read connections_, own_ and reception_ at the time of the
// call and return empty results while these are null.
MacUnifiedView::MacUnifiedView(std::shared_ptr<workspace::TerminalWorkspace> workspace,
                               std::shared_ptr<workspace::MacWorkspaceNavigation> navigation, bool isMainWindow,
                               int windowID, std::shared_ptr<UserDefaults> defaults, Actions actions)
    : workspace_(std::move(workspace)),
      navigation_(std::move(navigation)),
      isMainWindow_(isMainWindow),
      actions_(std::move(actions)),
      defaults_(std::move(defaults)) {
    // The workspace bar is the window's titlebar.
    ui::installStyles();
    // The bar gets copies of the window's actions; updateTabLayout() builds the same set again for
    // the sidebar, so both offer the same commands.
    workspace::views::WorkspaceBarActions barActions{actions_.openHome, actions_.openSettings, actions_.openTab,
                                                     actions_.newTab};
    bar_ = std::make_unique<workspace::views::MacWorkspaceBar>(*workspace_, windowID, std::move(barActions), defaults_);
    bar_->onTabDroppedOutside = [this](const Uuid& tab) {
        if (actions_.dropTabOutside) actions_.dropTabOutside(tab);
    };
    // Without a drop handler the answer is false, which reports the drop as not taken.
    bar_->onTabDrop = [this](const workspace::views::TabDragPayload& payload, int index) {
        return actions_.dropTab && actions_.dropTab(payload.windowID, payload.tab, index);
    };

    // The window content: the tab sidebar (in the sidebar layout) beside the page area.
    root_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // A new GTK widget has a floating reference. Sinking it makes the view an owner, so root_
    // stays valid even after its window lets go of it, until the destructor releases it.
    g_object_ref_sink(root_);
    gtk_widget_set_name(root_, "mac.window.content");
    // The tick runs once per frame and passes the current width on, so the sidebar follows a
    // resize. The sidebar comes and goes with the layout setting, hence the null check. The
    // callback holds a bare pointer to this view and has to be removed before the view goes.
    rootTick_ = gtk_widget_add_tick_callback(
        root_,
        +[](GtkWidget* widget, GdkFrameClock*, gpointer self) -> gboolean {
            if (auto* sidebar = static_cast<MacUnifiedView*>(self)->sidebar_.get())
                sidebar->setAvailableWidth(gtk_widget_get_width(widget));
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);

    // The page area: the terminal area always present, the home or settings page over it.
    pageArea_ = gtk_overlay_new();
    // The page area is also a child of root_, but the view keeps a reference of its own, because
    // overlays are added to it later and the destructor still works with it.
    g_object_ref_sink(pageArea_);
    gtk_widget_set_name(pageArea_, "mac.page.area");
    gtk_widget_set_overflow(pageArea_, GTK_OVERFLOW_HIDDEN);
    gtk_widget_set_hexpand(pageArea_, TRUE);
    gtk_box_append(GTK_BOX(root_), pageArea_);
    // The factory is set on the class, not on one object, and comes before the terminal area is
    // built so that it is already in place for that area. Each window sets the same function
    // again, which changes nothing.
    workspace::views::TerminalWorkspaceView::setRemotePaneFactory(makeRemotePaneWiring);
    terminalArea_ = std::make_unique<workspace::views::TerminalWorkspaceView>(workspace_, actions_.toolPanes);
    gtk_overlay_set_child(GTK_OVERLAY(pageArea_), terminalArea_->widget());
    pages_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(pages_, TRUE);
    gtk_widget_set_vexpand(pages_, TRUE);
    // As an overlay child, this box lies above the terminal area. showPage() hides the whole box
    // for the terminal page, so it cannot catch clicks meant for the shells.
    gtk_overlay_add_overlay(GTK_OVERLAY(pageArea_), pages_);

    home_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_name(home_, "mac.home");
    gtk_widget_set_hexpand(home_, TRUE);
    gtk_widget_set_vexpand(home_, TRUE);
    windowNavigation_ = std::make_shared<workspace::MacWindowNavigation>(navigation_, workspace_);
    MacHomeSidebarView::Actions sidebarActions;
    sidebarActions.select = [this](const workspace::MacDestination& d) { windowNavigation_->sidebarSelect(d); };
    sidebarActions.registerSheet = [this](const workspace::MacRegistrationSheet& sheet) {
        windowNavigation_->registerSheet(sheet);
    };
    // A guest is joined only when both the connections and the own device are attached; before
    // that the request is dropped. The route switches are read at this moment and travel with the
    // start function, while the STUN address is a callback and is read later.
    sidebarActions.joinGuest = [this](guest::GuestExchangeMethod method) {
        if (!connections_ || !own_) return;
        // Preferences that belong to the device come before the local defaults. The same choice is
        // made wherever a connection route is checked, so that the sidebar, the lists and the
        // start settings agree on which routes are on.
        const auto& preferences = own_->cloudPreferences() ? own_->cloudPreferences() : defaults_;
        guest::OutgoingGuests::StartSettings settings;
        settings.guestRoute = settings::isEnabled(settings::ConnectionRoute::guest, *preferences);
        settings.pushRoute = settings::isEnabled(settings::ConnectionRoute::apns, *preferences);
        settings.preferences = preferences;
        settings.stunURL = stunURLOf(own_);
        auto guests = connections_->guests();
        windowNavigation_->joinGuest(
            method, [guests, settings](guest::GuestExchangeMethod m) { return guests->start(m, settings); });
    };
    sidebarActions.openConnectionSettings = [this] { windowNavigation_->openConnectionSettings(); };
    sidebarView_ = std::make_unique<MacHomeSidebarView>(std::move(sidebarActions));
    homeSidebar_ = sidebarView_->widget();
    gtk_widget_set_hexpand(homeSidebar_, FALSE);
    gtk_box_append(GTK_BOX(home_), homeSidebar_);
    gtk_box_append(GTK_BOX(home_), gtk_separator_new(GTK_ORIENTATION_VERTICAL));
    DetailPane::Inputs paneInputs;
    paneInputs.navigation = windowNavigation_;
    paneInputs.guestExists = [this](const Uuid& id) {
        if (!connections_) return false;
        const auto sessions = connections_->guests()->sessions.get();
        return std::any_of(sessions.begin(), sessions.end(), [&](const auto& g) { return g.id == id; });
    };
    // Without connections the page gets default facts. The room for a terminal is worked out just
    // for a link with a model: it is there when the workspace can take another shell, or when its
    // window family already has a group for this very session.
    paneInputs.pairedMac = [this](const std::string& peerID) {
        if (!connections_) return PairedMacFacts{};
        auto facts = readPairedMacFacts(*connections_->registered(), peerID);
        if (auto link = connections_->registered()->link(peerID); link && link->model) {
            const auto session = links::WorkspaceLink::of(link->model);
            facts.terminalRoom = workspace_->hasShellCapacity() || workspace_->family()->group(session.get());
        }
        return facts;
    };
    paneInputs.pairedMacActions = [this](const std::string& peerID) { return pairedMacActions(peerID); };
    // No value means that there is no such guest page to show: the connections are missing, the id
    // is unknown, or the session has no model.
    paneInputs.guestPage = [this](const Uuid& id) -> std::optional<PairedMacFacts> {
        if (!connections_) return std::nullopt;
        for (const auto& session : connections_->guests()->sessions.get())
            if (session.id == id && session.model) {
                auto facts = guestPageFacts(session, *workspace_);
                return facts;
            }
        return std::nullopt;
    };
    // The buttons can be pressed long after the page was built. They therefore capture the id and
    // weak references and look the session up again on each press; a session that has disappeared
    // turns the press into a no-op.
    paneInputs.guestActions = [this](const Uuid& id) {
        PairedMacPage::Actions actions;
        if (!connections_) return actions;
        std::weak_ptr<guest::OutgoingGuests> guests = connections_->guests();
        std::weak_ptr<workspace::MacWindowNavigation> navigation = windowNavigation_;
        std::weak_ptr<workspace::TerminalWorkspace> weakWorkspace = workspace_;
        // The session is returned as a copy, so it stays usable by the caller even if the list of
        // guests changes in the meantime.
        auto find = [guests, id]() -> std::optional<guest::OutgoingGuest> {
            if (auto g = guests.lock())
                for (const auto& session : g->sessions.get())
                    if (session.id == id) return session;
            return std::nullopt;
        };
        // Stops the guest connection first, then leaves its page.
        actions.disconnect = [find, navigation] {
            if (auto session = find(); session && session->model) session->model->stop();
            if (auto n = navigation.lock()) n->closeGuestPage();
        };
        actions.openTerminal = [find, navigation] {
            auto session = find();
            auto n = navigation.lock();
            if (!session || !session->model || !n) return;
            auto terminal = session->model->connection.terminalSession.get();
            // The guest may be connected and still have no terminal session; then nothing is
            // opened and nothing is logged.
            if (!terminal) return;
            DebugLogStore::log("viewer.terminal.tapped");
            n->openTerminal(links::WorkspaceLink::of(terminal), joinedGuestName(*session));
        };
        actions.showTool = [find, navigation, weakWorkspace](workspace::MacPeerToolTab::Kind kind) {
            auto session = find();
            auto workspace = weakWorkspace.lock();
            if (!session || !session->model || !workspace) return;
            auto terminal = session->model->connection.terminalSession.get();
            if (!terminal) return;
            auto tab = workspace->showTool(
                kind, {links::WorkspaceLink::of(terminal), joinedGuestName(*session), session->model});
            if (tab && workspace->selectedTabID.get() == tab->id)
                if (auto n = navigation.lock()) n->showWorkspace();
        };
        // The status entries are added when the actions are built, unlike the buttons, which look
        // the session up on each press. A session without a model gets no status.
        if (auto session = find(); session && session->model)
            addGuestStatus(actions, session->model, joinedGuestName(*session));
        return actions;
    };
    paneInputs.requestReview = [this](const std::string& signal) -> Gtk::Widget* {
        if (!own_) return nullptr;
        std::weak_ptr<workspace::MacWindowNavigation> navigation = windowNavigation_;
        return Gtk::make_managed<dashboard::views::MacConnectionRequestReview>(own_, signal, [navigation] {
            if (auto n = navigation.lock()) n->openPermissions();
        });
    };
    // The facts are refreshed first, so a page is handed out with current content. The three pages
    // are created by attachConnections() and belong to this view; the pane receives plain
    // pointers, which are null before that. Another kind of page also gives null.
    paneInputs.dashboardPage = [this](DetailPage page) -> Gtk::Widget* {
        refreshDashboardPages();
        if (page == DetailPage::outgoingDeviceList) return outgoingList_.get();
        if (page == DetailPage::pairedDeviceList) return pairedList_.get();
        if (page == DetailPage::connectTab) return connectTab_.get();
        return nullptr;
    };
    // The facts are put together in steps: the devices with their permissions, then the session
    // states, then the received guests. The focus is applied last, when the guests are already in.
    // Without a device model, the permissions and notification switches fall back to their default
    // values.
    paneInputs.receivePage = [this](const std::optional<std::string>& focused) {
        if (!connections_) return ReceivePageFacts{};
        auto model = registeredOwn(connections_);
        auto permissions = [model](const std::string& id) {
            return model ? model->receiverPermissions(id) : notifications::ReceiverPermissions{};
        };
        auto notificationSwitch = [model](const std::string& id) {
            return model ? notifications::deviceToggleState(*model, id) : notifications::DeviceToggleState{};
        };
        const auto devices = connections_->permissionDevices();
        auto facts = receivePageFacts(devices, permissions, focused, notificationSwitch);
        addReceiveStates(facts, devices, model, connections_->registered(), alertsDisabled_);
        if (reception_) facts.guests = receiveGuestFacts(*reception_);
        focusReceivePage(facts, focused);
        return facts;
    };
    // The dialogs, the search and the expanded row are handed over from the view, so they carry on
    // when the page asks for its actions again. What the callbacks need from the models is held
    // weakly.
    paneInputs.receiveActions = [this] {
        std::weak_ptr<session::OwnDevice> model = registeredOwn(connections_);
        std::weak_ptr<routes::OutgoingConnections> outgoing = connections_ ? connections_->registered() : nullptr;
        auto actions = ReceivePermissionsPage::modelActions(model, outgoing);
        std::weak_ptr<workspace::MacWindowNavigation> navigation = windowNavigation_;
        actions.dialogs = receiveDialogs_;
        actions.search = receiveSearch_;
        actions.expanded = receiveExpanded_;
        // The reception is locked at the time of use, and makeGuestControls() is given null if it
        // has ended.
        actions.guestControls = [reception = std::weak_ptr<guest::MacGuestReception>(reception_)](std::int64_t number) {
            return makeGuestControls(reception.lock(), number);
        };
        actions.reception = reception_;
        actions.openDevice = [navigation](const std::string& id) {
            if (auto n = navigation.lock()) n->openPermissionsForDevice(id, {id});
        };
        actions.openNotificationSettings = notificationSettingsOpener();
        actions.addDevice = [navigation](workspace::MacRegistrationSheet::Kind kind) {
            if (auto n = navigation.lock()) n->registerSheet({kind, std::nullopt});
        };
        actions.openConnectionSettings = [navigation] {
            if (auto n = navigation.lock()) n->openConnectionSettings();
        };
        return actions;
    };
    paneInputs.agentPeer = [this](const std::string& id) -> std::optional<AgentPeer> {
        if (!connections_ || !connections_->registered()) return std::nullopt;
        for (const auto& peer : agent::candidatePeers(*connections_->registered()))
            if (peer.id == id) return AgentPeer{peer.id, peer.registration, peer.name};
        return std::nullopt;
    };
    paneInputs.agentSettings = [this] { return agentSettings_; };
    paneInputs.devicePreferences = [this] { return own_ ? own_->cloudPreferences() : nullptr; };
    paneInputs.guestReception = [this](std::optional<guest::GuestExchangeMethod> method) -> Gtk::Widget* {
        if (!reception_ || !own_) return nullptr;
        return makeGuestReceptionSection(reception_, own_, method, windowNavigation_, requestPushRegistration_);
    };
    // The inputs are moved away here, so each callback has to be set above this line.
    detailPane_ = std::make_unique<DetailPane>(std::move(paneInputs));
    gtk_widget_set_name(GTK_WIDGET(detailPane_->gobj()), "mac.home.detail");
    gtk_widget_set_hexpand(GTK_WIDGET(detailPane_->gobj()), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(detailPane_->gobj()), TRUE);
    gtk_box_append(GTK_BOX(home_), GTK_WIDGET(detailPane_->gobj()));
    gtk_box_append(GTK_BOX(pages_), home_);
    // This runs once per frame, and layoutHome() returns at once while the width is unchanged, so
    // the cost between resizes is one comparison.
    homeTick_ = gtk_widget_add_tick_callback(
        home_,
        +[](GtkWidget* widget, GdkFrameClock*, gpointer self) -> gboolean {
            static_cast<MacUnifiedView*>(self)->layoutHome(gtk_widget_get_width(widget));
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    preferences_ = std::make_unique<MacPreferencesView>(navigation_, defaults_, SettingsServices{});
    gtk_box_append(GTK_BOX(pages_), GTK_WIDGET(preferences_->widget().gobj()));

    // From here on showPage() can run, so the bar, the terminal area, the home page and the
    // preferences have to be complete. The tab sidebar may still be missing, which showPage()
    // checks.
    observations_.push_back(navigation_->page.observeInitial([this](const MacWorkspacePage& page) { showPage(page); }));
    observations_.push_back(navigation_->destination.observe([this](const auto&) {
        refreshHomeSidebar();
        noteReceiveShown();
    }));
    // Whether the receive page is on screen depends on both the page and the destination, so both
    // are observed. Either one can change while the other stays the same.
    observations_.push_back(navigation_->page.observe([this](const auto&) { noteReceiveShown(); }));
    // Every window follows the layout setting as it changes.
    observations_.push_back(defaults_->changed().connect([this](const std::string& key) {
        if (key == workspace::views::kTabLayoutKey) updateTabLayout();
    }));
    // The tab sidebar shows only while there are tabs, so the first tab and the last one change
    // the layout without any change in the settings.
    observations_.push_back(workspace_->tabs.observe([this](const auto&) { updateTabLayout(); }));
    updateTabLayout();
    // The first values are only recorded: the rules act on later changes.
    reconcileNavigation();
    // The reconciling is posted, so it reads the values after the change has gone through to all
    // observers. By then the window may have closed; the expired alive_ tells the posted call not
    // to touch this view.
    auto reconcileLater = [this, alive = std::weak_ptr<bool>(alive_)] {
        MainLoop::post([this, alive] {
            if (!alive.expired()) reconcileNavigation();
        });
    };
    observations_.push_back(workspace_->tabs.observe([reconcileLater](const auto&) { reconcileLater(); }));
    observations_.push_back(defaults_->changed().connect([reconcileLater](const std::string&) { reconcileLater(); }));
}

// Takes one snapshot of all that the navigation rules watch and hands it over whole. Parts that
// are not attached yet contribute empty lists, so the method can run at any time after the
// constructor has created windowNavigation_.
void MacUnifiedView::reconcileNavigation() {
    workspace::MacWatchedValues values;
    values.hasTabs = !workspace_->tabs->empty();
    if (own_)
        for (const auto& person : own_->listedTerminalPeople())
            for (const auto& device : person.devices) values.permissionDeviceIDs.push_back(device.id);
    // Received guests go into the same list as the permission devices, under an id derived from
    // their entry, so one rule can cover both kinds of page.
    if (reception_)
        for (const auto& entry : reception_->connectedEntries())
            values.permissionDeviceIDs.push_back(workspace::receivedGuestDeviceID(entry.id));
    if (connections_) {
        for (const auto& target : connections_->registered()->targets()) values.targetIDs.push_back(target.id);
        // A guest that is still connecting or has ended is left out, so its id drops out of the
        // list as soon as the phase is no longer connected.
        for (const auto& session : connections_->guests()->sessions.get())
            if (session.model && session.model->phase.get() == guest::GuestConnectionModel::Phase::connected)
                values.connectedGuestIDs.push_back(session.id);
    }
    const auto& preferences = own_ && own_->cloudPreferences() ? own_->cloudPreferences() : defaults_;
    values.guestRoute = settings::isEnabled(settings::ConnectionRoute::guest, *preferences);
    values.pushRoute = settings::isEnabled(settings::ConnectionRoute::apns, *preferences);
    windowNavigation_->watch(values);
}

// Brings the tab sidebar in line with the setting and the tabs; calling it without a change does
// no harm. With the sidebar layout stored, closing the last tab takes the sidebar away, and
// opening a tab builds a new one.
void MacUnifiedView::updateTabLayout() {
    const bool shows =
        workspace::views::storedTabLayout(*defaults_) == workspace::views::MacWorkspaceTabLayout::sidebar &&
        !workspace_->tabs.get().empty();
    bar_->setShowsSidebar(shows);
    // The existence of the sidebar is the record of the current layout, so equal values mean there
    // is nothing to do. The bar has been told before this point in either case.
    if (shows == static_cast<bool>(sidebar_)) return;
    if (!shows) {
        // The widget leaves the box before its C++ object is destroyed, so the box is not left
        // with a child that is being torn down.
        gtk_box_remove(GTK_BOX(root_), GTK_WIDGET(sidebar_->gobj()));
        sidebar_.reset();
        return;
    }
    workspace::views::WorkspaceBarActions actions{actions_.openHome, actions_.openSettings, actions_.openTab,
                                                  actions_.newTab};
    sidebar_ = std::make_unique<workspace::views::MacWorkspaceSidebar>(*workspace_, std::move(actions), defaults_);
    // A row pulled out of the sidebar travels as a tab pulled off the bar does.
    sidebar_->externalDragPayload = [this](const Uuid& tab) {
        return workspace::views::tabDragPayload(bar_->windowID(), tab);
    };
    // The sidebar reuses the bar's handlers, looked up when the drop happens. A tab dropped from
    // either place thus takes one path, and the window id in the payload is the bar's in both
    // cases.
    sidebar_->onDroppedOnNoWindow = [this](const Uuid& tab) {
        if (bar_->onTabDroppedOutside) bar_->onTabDroppedOutside(tab);
    };
    // Another window's tab dropped on the rows lands as one dropped on the bar does.
    sidebar_->onTabDrop = [this](const workspace::views::TabDragPayload& payload, int index) {
        return bar_->onTabDrop && bar_->onTabDrop(payload, index);
    };
    // A fresh sidebar has missed the earlier calls of showPage() and the frame tick, so it is
    // given the current page and width before it goes into the box. Prepending puts it in front of
    // the page area.
    sidebar_->setPage(navigation_->page.get());
    sidebar_->setAvailableWidth(gtk_widget_get_width(root_));
    gtk_box_prepend(GTK_BOX(root_), GTK_WIDGET(sidebar_->gobj()));
}

// The order is deliberate: first posted work and observers are cut off, so nothing calls into a
// view that is half gone; then the parts are taken out of their containers and destroyed; the
// view's own references to the containers go last.
MacUnifiedView::~MacUnifiedView() {
    alive_.reset();
    connectionObservations_.clear();
    receiveObservations_.clear();
    // The window can outlive this view, and the handler holds a bare pointer to it, so it must be
    // disconnected. Both fields are set by attachSession(), and a view without a session has
    // nothing to disconnect.
    if (window_ && activeHandler_) g_signal_handler_disconnect(window_, activeHandler_);
    sheets_.reset();
    modelObserver_.reset();
    observations_.clear();
    if (homeTick_) gtk_widget_remove_tick_callback(home_, homeTick_);
    // The preferences widget is owned by preferences_ and not by the box, so it is taken out of
    // the box before its owner is destroyed.
    gtk_box_remove(GTK_BOX(pages_), GTK_WIDGET(preferences_->widget().gobj()));
    preferences_.reset();
    // The find bar is a child of pageArea_, so it goes while that overlay is still alive.
    findBar_.reset();
    if (rootTick_) gtk_widget_remove_tick_callback(root_, rootTick_);
    if (sidebar_) gtk_box_remove(GTK_BOX(root_), GTK_WIDGET(sidebar_->gobj()));
    sidebar_.reset();
    terminalArea_.reset();
    g_object_unref(pageArea_);
    g_object_unref(root_);
}

void MacUnifiedView::showTerminalBanner(std::shared_ptr<notifications::TerminalNotifications> notices) {
    // The banner is created once. A later call keeps the first banner with its notices, and a call
    // without notices creates nothing, so a following call can still do so.
    if (banner_ || !notices) return;
    banner_ = Gtk::make_managed<TerminalNotificationBanner>(std::move(notices));
    gtk_overlay_add_overlay(GTK_OVERLAY(pageArea_), GTK_WIDGET(banner_->gobj()));
}

// Builds the complete state of the home sidebar from scratch on each call, instead of patching the
// last one. It can run before anything is attached; the lists are then empty and registering is
// off. The register actions on the window use the same value as their gate.
MacHomeSidebar MacUnifiedView::homeSidebarValue() const {
    MacHomeSidebar value;
    value.compact = !homeHorizontal_;
    value.destination = navigation_->destination.get();
    value.hasConnectionSettings = true;
    const auto& preferences = own_ && own_->cloudPreferences() ? own_->cloudPreferences() : defaults_;
    const bool pushRoute = settings::isEnabled(settings::ConnectionRoute::apns, *preferences);
    value.guestMethods =
        allowedGuestMethods(settings::isEnabled(settings::ConnectionRoute::guest, *preferences), pushRoute);
    // Nothing registers before a session is attached.
    value.registrationBlocker = own_ ? registrationBlocker(pushRoute, own_->acceptsNewExchange()) : std::nullopt;
    // Without a device there is no blocker to name, but registering still has to be off. The
    // absence of a blocker alone is therefore not enough, and own_ is tested as well.
    value.canRegister = own_ && !value.registrationBlocker;
    if (connections_) {
        value.devices = connections_->permissionDevices();
        value.pairedMacs = connections_->pairedMacs();
        // Liveness is kept in sets of ids beside the lists, so a listed device that is offline
        // stays in its list and is just missing from the set.
        for (const auto& device : value.devices)
            if (connections_->isLive(device.id())) value.liveDevices.insert(device.id());
        for (const auto& mac : value.pairedMacs)
            if (connections_->isLive(mac.id)) value.liveMacs.insert(mac.id);
        for (const auto& session : connections_->guests()->sessions.get()) {
            if (!session.model || session.model->phase.get() != guest::GuestConnectionModel::Phase::connected) continue;
            // A guest that has not reported a name is shown by its number: session number 3 gives
            // the localized "guest.number" text with 3 filled in.
            const auto& name = session.model->peerDisplayName.get();
            value.outgoingGuests.push_back(
                {session.id, name ? *name : localizedFormat("guest.number", {std::to_string(session.number)})});
        }
    }
    if (reception_)
        for (const auto& entry : reception_->connectedEntries()) {
            // An entry without a model is kept in the list under its number. For received guests
            // the entry's id serves as that number.
            const auto name = entry.model ? entry.model->peerDisplayName.get() : std::nullopt;
            value.incomingGuests.push_back(
                {entry.id, name ? *name : localizedFormat("guest.number", {std::to_string(entry.id)})});
        }
    return value;
}

void MacUnifiedView::refreshHomeSidebar() {
    if (sidebarView_) sidebarView_->update(homeSidebarValue());
}

// The actions can outlast the link they were made for, so the callbacks keep the peer's id and
// weak references and fetch the link on each press. Without connections the result holds at most
// the NAT environment.
PairedMacPage::Actions MacUnifiedView::pairedMacActions(const std::string& peerID) {
    PairedMacPage::Actions actions;
    {
        const auto setup = registeredOwn(connections_);
        auto preferences = setup && setup->cloudPreferences() ? setup->cloudPreferences() : defaults_;
        if (preferences)
            actions.natEnvironment = [preferences] {
                return diagnostics::views::NATDiagnosticEnvironment::live(preferences);
            };
    }
    if (!connections_) return actions;
    std::weak_ptr<routes::OutgoingConnections> registered = connections_->registered();
    const auto route = pairedMacRouteActions(registered, peerID);
    actions.disconnect = route.disconnect;
    actions.connectOverRoute = route.connectOverRoute;
    // A link is started only if there is a signaling method for this peer at the time of the
    // press; otherwise the press has no effect.
    actions.connect = [registered, peerID] {
        auto outgoing = registered.lock();
        if (!outgoing) return;
        if (auto method = outgoing->signalingMethod(peerID))
            outgoing->startBackgroundLink(peerID, *method, std::nullopt);
    };
    actions.pair = [registered, peerID] {
        if (auto outgoing = registered.lock()) outgoing->pairListedDevice(peerID);
    };
    std::weak_ptr<workspace::MacWindowNavigation> navigation = windowNavigation_;
    actions.showWorkspace = [navigation] {
        if (auto n = navigation.lock()) n->showWorkspace();
    };
    std::weak_ptr<workspace::TerminalWorkspace> weakWorkspace = workspace_;
    actions.showTool = [registered, navigation, weakWorkspace, peerID](workspace::MacPeerToolTab::Kind kind) {
        auto outgoing = registered.lock();
        auto workspace = weakWorkspace.lock();
        if (!outgoing || !workspace) return;
        auto link = outgoing->link(peerID);
        if (!link || !link->model) return;
        const auto& name = links::linkStatus(*link->model).peerDisplayName().get();
        auto tab = workspace->showTool(
            kind, {links::WorkspaceLink::of(link->model), name ? *name : link->fallbackName, nullptr});
        // A tab that another window of the family shows leaves this one where it is.
        if (tab && workspace->selectedTabID.get() == tab->id)
            if (auto n = navigation.lock()) n->showWorkspace();
    };
    actions.openTerminal = [registered, navigation, peerID] {
        auto outgoing = registered.lock();
        auto n = navigation.lock();
        if (!outgoing || !n) return;
        auto link = outgoing->link(peerID);
        if (!link || !link->model) return;
        const auto& name = links::linkStatus(*link->model).peerDisplayName().get();
        DebugLogStore::log("viewer.terminal.tapped");
        n->openTerminal(links::WorkspaceLink::of(link->model), name ? *name : link->fallbackName);
    };
    // The status is attached when the actions are built and needs a link with a model. For a peer
    // without one the actions work, but no session status is added.
    if (auto link = connections_->registered()->link(peerID); link && link->model) {
        const auto status = links::linkStatus(link->model);
        const auto& name = status->peerDisplayName().get();
        addSessionStatus(actions, status, name ? *name : link->fallbackName);
    }
    return actions;
}

// Leaves the page of a guest whose session is still listed but no longer connected. The
// destination is copied first, so that closing the page does not alter the id the loop is
// comparing with.
void MacUnifiedView::closeEndedGuestPage() {
    const auto destination = navigation_->destination.get();
    if (!connections_ || destination.kind != workspace::MacDestination::Kind::guest) return;
    for (const auto& session : connections_->guests()->sessions.get())
        if (session.id == destination.guestID && session.model &&
            session.model->phase.get() != guest::GuestConnectionModel::Phase::connected)
            windowNavigation_->closeGuestPage();
}

// Pushes fresh facts into those pages that exist; before attachConnections() has built them,
// nothing happens. It runs before a page is shown, after model changes and when the agent settings
// change.
void MacUnifiedView::refreshDashboardPages() {
    if (!connections_) return;
    const auto& registered = connections_->registered();
    const auto setup = registeredOwn(connections_);
    const auto& preferences = setup && setup->cloudPreferences() ? setup->cloudPreferences() : defaults_;
    const bool pushRoute = settings::isEnabled(settings::ConnectionRoute::apns, *preferences);
    const bool guestRoute = settings::isEnabled(settings::ConnectionRoute::guest, *preferences);
    if (outgoingList_) {
        dashboard::views::MacOutgoingDeviceList::Facts facts;
        facts.devices = dashboard::outgoingDevices(*registered, *connections_->guests());
        // A missing device counts as one that accepts no new exchange, so adding is blocked until
        // a device is there.
        facts.addBlocker = dashboard::registrationBlocker(pushRoute, setup && setup->acceptsNewExchange());
        facts.refreshBlockerKey =
            dashboard::refreshBlockerKey(settings::isEnabled(settings::ConnectionRoute::icloud, *preferences));
        facts.guestRoute = guestRoute;
        outgoingList_->update(facts);
    }
    if (pairedList_) {
        dashboard::views::MacPairedDeviceList::Facts facts;
        const auto identity = setup ? setup->sessionIdentity() : nullptr;
        // The lookup throws for a peer whose registration cannot be read. One such peer must not
        // break the whole list, so the exception becomes an empty result for that peer alone.
        const auto peers = dashboard::pairedPeers(
            connections_->pairedMacs(), [&identity](const std::string& id) -> std::optional<Uuid> {
                if (!identity) return std::nullopt;
                try {
                    return identity->registrationID(id);
                } catch (...) {
                    return std::nullopt;
                }
            });
        for (const auto& peer : peers) {
            // The agent settings list devices by registration and not by peer id. The switch in
            // attachConnections() writes under the same key; if the two differed, the list would
            // not show what was just switched.
            const bool enabled = agentSettings_ && agentSettings_->config().enabledDevices.contains(peer.registration.string());
            facts.peers.push_back({peer, dashboard::deviceState(*registered, peer.id, true),
                                   registered->isConnectable(peer.id), enabled});
        }
        facts.agentServiceOn = agentSettings_ && agentSettings_->config().enabled;
        pairedList_->update(facts);
        pairedList_->setWidth(gtk_widget_get_width(GTK_WIDGET(detailPane_->gobj())));
    }
    if (connectTab_) {
        std::vector<dashboard::GuestSessionFacts> sessions;
        // The flag is true for a connected session and for an ended one, and false in any other
        // phase. Sessions without a model have neither a phase nor an expiry to report and are
        // skipped.
        for (const auto& session : connections_->guests()->sessions.get()) {
            if (!session.model) continue;
            const auto phase = session.model->phase.get();
            sessions.push_back({session.id, session.method,
                                phase == guest::GuestConnectionModel::Phase::connected ||
                                    phase == guest::GuestConnectionModel::Phase::ended,
                                session.model->exchange.expiresAt});
        }
        connectTab_->update(dashboard::connectCards(guestRoute, pushRoute, sessions));
    }
}

// Hands the window its connections, the guest reception and the agent settings, any of which may
// be null. The lists, the connect tab and the badge are built at most once, when their parts are
// first there; the observers are set up anew on each call.
void MacUnifiedView::attachConnections(dashboard::MacConnections* connections,
                                       std::shared_ptr<guest::MacGuestReception> reception,
                                       std::shared_ptr<agent::MCPSettings> agentSettings) {
    // The old observers go first, so changes in connections that were attached before no longer
    // refresh this window.
    connectionObservations_.clear();
    connections_ = connections;
    reception_ = std::move(reception);
    agentSettings_ = std::move(agentSettings);
    if (connections_ && !outgoingList_) {
        std::weak_ptr<workspace::MacWindowNavigation> navigation = windowNavigation_;
        dashboard::views::MacOutgoingDeviceList::Actions listActions;
        listActions.open = [navigation](const workspace::MacDestination& d) {
            if (auto n = navigation.lock()) n->macsListOpen(d);
        };
        listActions.addMac = [navigation] {
            if (auto n = navigation.lock())
                n->registerSheet({workspace::MacRegistrationSheet::Kind::connect, std::nullopt});
        };
        std::weak_ptr<routes::OutgoingConnections> registered = connections_->registered();
        // Refreshing marks the roster as stale and does nothing more here; without a setup the
        // press is ignored.
        listActions.refresh = [registered] {
            auto r = registered.lock();
            if (r && r->setup()) links::ownDevice(*r->setup()).personalDirectory().markRosterStale();
        };
        listActions.openConnectionSettings = [navigation] {
            if (auto n = navigation.lock()) n->openConnectionSettings();
        };
        outgoingList_ = std::make_unique<dashboard::views::MacOutgoingDeviceList>(std::move(listActions));
        dashboard::views::MacPairedDeviceList::Actions pairedActions;
        pairedActions.open = [navigation](const std::string& id) {
            if (auto n = navigation.lock()) n->pairedMacsOpen(id);
        };
        pairedActions.setAgent = [settings = std::weak_ptr<agent::MCPSettings>(agentSettings_)](const Uuid& registration,
                                                                                             bool on) {
            if (auto s = settings.lock()) s->setDeviceEnabled(on, registration.string());
        };
        pairedList_ = std::make_unique<dashboard::views::MacPairedDeviceList>(std::move(pairedActions));
        std::weak_ptr<guest::OutgoingGuests> guests = connections_->guests();
        // This callback needs own_ and defaults_ from the view itself, so it captures `this` and
        // checks alive_ before touching either. The neighbouring actions get by with a weak
        // navigation.
        connectTab_ = std::make_unique<dashboard::views::MacConnectTab>(
            [this, navigation, guests, alive = std::weak_ptr<bool>(alive_)](guest::GuestExchangeMethod method) {
                auto n = navigation.lock();
                auto g = guests.lock();
                if (alive.expired() || !n || !g || !own_) return;
                const auto& preferences = own_->cloudPreferences() ? own_->cloudPreferences() : defaults_;
                guest::OutgoingGuests::StartSettings settings;
                settings.guestRoute = settings::isEnabled(settings::ConnectionRoute::guest, *preferences);
                settings.pushRoute = settings::isEnabled(settings::ConnectionRoute::apns, *preferences);
                settings.preferences = preferences;
                settings.stunURL = stunURLOf(own_);
                n->joinGuest(method, [g, settings](guest::GuestExchangeMethod m) { return g->start(m, settings); });
            },
            [](Date deadline, const std::string& name, const std::string& identifier) -> Gtk::Widget* {
                return Gtk::make_managed<pairing::views::GuestExchangeCountdown>(deadline, name, identifier);
            });
        if (agentSettings_)
            agentObservation_ = agentSettings_->configChanged().connect(
                [this](const agent::MCPSettings::Configuration&) { refreshDashboardPages(); });
    }
    // The pages have just been created without content, so they are filled here instead of waiting
    // for the first change.
    refreshDashboardPages();
    // "Will change" comes before the change: the lists are read once it is over.
    if (connections_ && reception_ && !badge_) {
        std::weak_ptr<workspace::MacWindowNavigation> navigation = windowNavigation_;
        // The badge needs the reception as well as the connections. If the reception arrives with
        // a later call, the badge is made then.
        badge_ = std::make_unique<dashboard::views::MacConnectedDeviceBadge>(
            registeredOwn(connections_), reception_, [navigation] {
                if (auto n = navigation.lock()) n->openPermissions();
            });
        std::weak_ptr<session::OwnDevice> own = registeredOwn(connections_);
        badge_->setServices([own](const dashboard::BadgeDevice& device) { return makeBadgeServices(own.lock(), device); });
        bar_->setIncoming(*badge_);
    }
    // One refresh for all parts that show connections. A guest page whose session has ended is
    // left before reconcileNavigation() collects its values. The weak alive_ covers the time
    // between posting and running.
    auto later = [this, alive = std::weak_ptr<bool>(alive_)] {
        MainLoop::post([this, alive] {
            if (alive.expired()) return;
            refreshHomeSidebar();
            detailPane_->refresh();
            if (badge_) badge_->refresh();
            refreshDashboardPages();
            closeEndedGuestPage();
            reconcileNavigation();
        });
    };
    if (connections_) connectionObservations_.push_back(connections_->objectWillChange().connect(later));
    if (reception_) connectionObservations_.push_back(reception_->objectWillChange().connect(later));
    observeReceiveSessions();
    // The paired device page says whether there is room for another terminal, and that depends on
    // the open tabs, so the tabs refresh it too.
    connectionObservations_.push_back(workspace_->tabs.observe([later](const auto&) { later(); }));
    refreshHomeSidebar();
    detailPane_->refresh();
}

// The answer comes through a callback, by which time the view may be gone, hence the check of
// alive_. An unchanged answer ends here and spares the pane a rebuild.
void MacUnifiedView::refreshAlertsDisabled() {
    readAlertsDisabled([this, alive = std::weak_ptr<bool>(alive_)](bool disabled) {
        if (alive.expired() || disabled == alertsDisabled_) return;
        alertsDisabled_ = disabled;
        detailPane_->refresh();
    });
}

// Notifications switched on or off in the desktop's settings show when the person comes back to the tab.
void MacUnifiedView::noteReceiveShown() {
    using Kind = workspace::MacDestination::Kind;
    // Only a change between shown and hidden has an effect. Going from the permissions list to a
    // single device on the home page counts as shown both times, so the alerts are not read again
    // and the search is kept; switching to the terminal clears the search.
    const auto kind = navigation_->destination.get().kind;
    const bool shown = navigation_->page.get() == MacWorkspacePage::home &&
                       (kind == Kind::permissions || kind == Kind::permissionDevice);
    if (shown && !receiveShown_) refreshAlertsDisabled();
    // The page's own state starts empty when the tab is shown again; only the expanded row is the window's.
    if (!shown && receiveShown_) receiveSearch_->clear();
    // Stored last, because both tests above compare with the previous value.
    receiveShown_ = shown;
}

// Drops the receive observers and builds them again for the sessions that exist now, so it can be
// called repeatedly without doubling them. Without a registered device no observers remain.
void MacUnifiedView::observeReceiveSessions() {
    receiveObservations_.clear();
    auto model = registeredOwn(connections_);
    if (!model) return;
    // A burst of changes refreshes the page once, after it.
    auto later = [this, alive = std::weak_ptr<bool>(alive_)] {
        // The flag folds a burst into one: five changes before the main loop runs post a single
        // refresh. It is cleared before the pane refreshes, so a change during that refresh posts
        // another one and is not lost.
        if (receiveRefreshPending_) return;
        receiveRefreshPending_ = true;
        MainLoop::post([this, alive] {
            if (alive.expired()) return;
            receiveRefreshPending_ = false;
            detailPane_->refresh();
        });
    };
    receiveObservations_.push_back(model->changed().connect(later));
    receiveObservations_.push_back(model->observeIncomingPushOffer([later](const auto&) { later(); }));
    // The rows follow the incoming sessions' phases, errors and screens, re-observed as sessions come and go.
    receiveObservations_.push_back(model->observeIncomingSessions([this, alive = std::weak_ptr<bool>(alive_)] {
        MainLoop::post([this, alive] {
            if (alive.expired()) return;
            observeReceiveSessions();
            detailPane_->refresh();
        });
    }));
    for (const auto& session : model->incomingSessions())
        if (session) receiveObservations_.push_back(session->changed().connect(later));
}

// Binds the window to a session model. The old sheets are dropped first; if the model has no own
// device, the method stops there and the window stays without sheets. Everything below the check
// may rely on own_.
void MacUnifiedView::attachSession(GtkWindow* window, std::shared_ptr<session::SessionModel> model,
                                   SheetActions actions) {
    sheets_.reset();
    own_ = links::ownDevice(model);
    // Copied before `actions` is moved into the sheets further down. The guest reception section
    // uses this copy later.
    requestPushRegistration_ = actions.requestPushRegistration;
    if (!own_) return;
    sheets_ = std::make_unique<WindowSheets>(window, isMainWindow_, windowNavigation_, std::move(model), std::move(actions));
    // Notifications switched on or off in the desktop's settings show when the user comes back.
    if (window_ && activeHandler_) g_signal_handler_disconnect(window_, activeHandler_);
    window_ = window;
    // The property changes when the window gains and when it loses the focus, so the handler
    // checks that the window is now active.
    activeHandler_ = g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer self) {
        if (gtk_window_is_active(GTK_WINDOW(w))) static_cast<MacUnifiedView*>(self)->refreshAlertsDisabled();
    }), this);
    refreshAlertsDisabled();
    modelObserver_ = std::make_shared<pairing::views::ModelObserver>(*own_, [this] { refreshHomeSidebar(); });
    // The pairing entries as window actions too, so that scripts and keyboard users reach them over the
    // bus; they wait as the entries do.
    if (GTK_IS_APPLICATION_WINDOW(window)) {
        // GTK exposes actions on an application window under the "win" prefix, which makes the
        // first of these "win.register-device". Other kinds of window have no action map to add
        // them to.
        const std::pair<const char*, workspace::MacRegistrationSheet> entries[] = {
            {"register-device", {workspace::MacRegistrationSheet::Kind::share, workspace::KeyRegistrationMethod::code}},
            {"connect-device", {workspace::MacRegistrationSheet::Kind::connect, std::nullopt}}};
        // The data of one signal handler. The action belongs to the window and can outlive this
        // view, so alive has to be checked before view is used. The destroy callback below deletes
        // the entry together with its handler.
        struct Entry {
            MacUnifiedView* view;
            std::weak_ptr<bool> alive;
            workspace::MacRegistrationSheet sheet;
        };
        for (const auto& [name, sheet] : entries) {
            GSimpleAction* action = g_simple_action_new(name, nullptr);
            g_signal_connect_data(
                action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                    auto* entry = static_cast<Entry*>(data);
                    if (entry->alive.expired()) return;
                    // Whether registering is possible is decided at the time of activation, by the
                    // same value that the sidebar shows. A request that comes too early is dropped
                    // and not queued.
                    if (entry->view->homeSidebarValue().canRegister)
                        entry->view->windowNavigation()->registerSheet(entry->sheet);
                }),
                new Entry{this, alive_, sheet}, +[](gpointer data, GClosure*) { delete static_cast<Entry*>(data); },
                GConnectFlags(0));
            // The window's action map takes its own reference, so the one from creating the action
            // is released right after.
            g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action));
            g_object_unref(action);
        }
    }
    // The connection routes are stored as settings, and they decide which guest methods are
    // offered and what blocks registering, so the sidebar is rebuilt on any changed key.
    observations_.push_back(defaults_->changed().connect([this](const std::string&) { refreshHomeSidebar(); }));
    refreshHomeSidebar();
}

GtkWidget* MacUnifiedView::titlebar() const { return GTK_WIDGET(bar_->gobj()); }

// The frame tick calls this constantly, so an unchanged width must return early. A width of zero
// or less means the widget has no allocation yet, and acting on it would switch to the stacked
// form for a moment. Narrowing from 600 to 599 turns the columns into a stack.
void MacUnifiedView::layoutHome(double width) {
    if (width <= 0 || width == homeWidth_) return;
    homeWidth_ = width;
    const auto sidebar = homeSidebarWidth(width);
    homeHorizontal_ = sidebar.has_value();
    sidebarWidth_ = sidebar;
    // One container whose arrangement changes, so the sidebar and the detail pane keep their identity.
    gtk_orientable_set_orientation(GTK_ORIENTABLE(home_),
                                   homeHorizontal_ ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL);
    // The divider is found as the widget right after the sidebar, so the order in which the
    // constructor fills home_ must stay: sidebar, separator, detail pane.
    GtkWidget* divider = gtk_widget_get_next_sibling(homeSidebar_);
    // A separator runs across the direction of its box: upright between columns, flat between
    // stacked parts.
    gtk_orientable_set_orientation(GTK_ORIENTABLE(divider),
                                   homeHorizontal_ ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL);
    // Stacked, the sidebar gets -1, which gives the width back to GTK, and it stops expanding
    // vertically so that the detail pane below receives the spare height.
    gtk_widget_set_size_request(homeSidebar_, sidebar ? int(*sidebar) : -1, -1);
    gtk_widget_set_vexpand(homeSidebar_, homeHorizontal_);
    // The sidebar's compact form follows homeHorizontal_, so it is rebuilt after that has been
    // set.
    refreshHomeSidebar();
}

// Applies a page to the widgets. The terminal area is made transparent instead of hidden, so GTK
// goes on giving it a size while another page covers it. A transparent widget would still take
// clicks, focus and screen readers, so each of these is switched off separately.
void MacUnifiedView::showPage(MacWorkspacePage page) {
    const bool terminal = page == MacWorkspacePage::terminal;
    GtkWidget* area = terminalArea_->widget();
    gtk_widget_set_opacity(area, terminal ? 1.0 : 0.0);
    gtk_widget_set_can_target(area, terminal);
    gtk_widget_set_can_focus(area, terminal);
    // The list of states has to end with -1, as GTK reads pairs of state and value until it meets
    // that.
    gtk_accessible_update_state(GTK_ACCESSIBLE(area), GTK_ACCESSIBLE_STATE_HIDDEN, !terminal, -1);
    terminalArea_->setVisible(terminal);
    // The find bar and its state last only while the terminal shows.
    if (terminal && !findBar_) {
        findBar_ = workspace::views::MacTerminalFindBar::make(workspace_, defaults_->notifications());
        gtk_overlay_add_overlay(GTK_OVERLAY(pageArea_), findBar_->widget());
    } else if (!terminal) {
        findBar_.reset();
    }
    gtk_widget_set_visible(pages_, !terminal);
    gtk_widget_set_visible(home_, page == MacWorkspacePage::home);
    // The settings' page is built anew each time they are shown.
    const bool settings = page == MacWorkspacePage::settings;
    // The visibility is tested before the next line changes it. The page is thus rebuilt on the
    // way into the settings, and not when they are applied again while already open.
    if (settings && !preferences_->widget().get_visible()) preferences_->rebuildPage();
    preferences_->widget().set_visible(settings);
    bar_->setPage(page);
    if (sidebar_) sidebar_->setPage(page);
    // Focusing comes last, since the terminal area could not take the focus before it was switched
    // on above and the pages over it were hidden.
    if (terminal) terminalArea_->focusSelected();
}

}  // namespace vexa::app::views
