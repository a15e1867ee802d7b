/*
 * Builds and keeps the workspace windows, registers the GTK actions behind the menu and works out
 * which of them are enabled. A workspace window comes from makeWorkspaceWindow, whose host
 * callbacks lead back here for closing, tab drops and actions. windows_ owns the windows;
 * openWindows_ holds raw pointers to those brought forward and not closed since, so a hidden main
 * window is only in the first. Changes of focus, page, tabs, profile or clipboard end in
 * refreshMenu, which takes one MenuInputs snapshot and applies it. The object must already be held
 * by a shared_ptr when the menu is installed, or the weak pointers in its actions stay empty and
 * they do nothing.
 */
#include "app/views/app_windows.h"

#include <glib.h>

#include <algorithm>
#include <functional>

#include "app/display_awake.h"
#include "app/views/licenses_window.h"
#include "app/views/main_window.h"
#include "app/views/peer_browser.h"
#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "dashboard/views/peer_tool_pane.h"
#include "files/views/return_save_prompt.h"
#include "guest/bundle_identity.h"
#include "platform/monitors/monitors.h"
#include "platform/webview/webkit_web_view.h"
#include "screen/screen_input.h"
#include "settings/settings_keys.h"
#include "terminal/local_terminal_session.h"
#include "terminal/terminal_appearance.h"
#include "terminal/terminal_display.h"
#include "terminal/terminal_surface.h"

namespace vexa::app::views {

namespace {

// GTK's about window shows the licence and the system's details in text views that name nothing: each is
// named by the title of its page.
void nameAboutPages() {
    // A std::function rather than plain auto, because the lambda calls itself by name. It labels
    // the text views at any depth below the widget.
    const std::function<void(GtkWidget*, const char*)> name = [&](GtkWidget* widget, const char* title) {
        if (GTK_IS_TEXT_VIEW(widget))
            gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, title, -1);
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
            name(child, title);
    };
    // Goes on below a stack after naming its pages, so the text views of a stack nested in another
    // first get the outer page's title and then the inner one's.
    const std::function<void(GtkWidget*)> pages = [&](GtkWidget* widget) {
        if (GTK_IS_STACK(widget)) {
            // gtk_stack_get_pages hands over a reference, released after the loop. Each item
            // fetched from the list carries a reference of its own as well.
            GListModel* list = G_LIST_MODEL(gtk_stack_get_pages(GTK_STACK(widget)));
            for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
                auto* page = GTK_STACK_PAGE(g_list_model_get_item(list, i));
                if (const char* title = gtk_stack_page_get_title(page)) name(gtk_stack_page_get_child(page), title);
                g_object_unref(page);
            }
            g_object_unref(list);
        }
        for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
            pages(child);
    };
    // GTK keeps ownership of this list, so only the items are released, not the list. Looking
    // through the toplevels is needed because gtk_show_about_dialog returns no pointer to its
    // dialog.
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = GTK_WIDGET(g_list_model_get_item(toplevels, i));
        if (GTK_IS_ABOUT_DIALOG(window)) pages(window);
        g_object_unref(window);
    }
}

}  // namespace

using workspace::MacWorkspacePage;

namespace {

// A window that is not realized has no surface yet and counts as not minimized.
bool isMinimized(GtkWindow* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    return surface && GDK_IS_TOPLEVEL(surface) &&
           (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED);
}

}  // namespace

// Japanese pages sit at the site root and all other languages get the English ones: "docs/" with
// "ja" gives the root plus "docs/", while "de" or no language gives the root plus "en/docs/".
std::string siteURL(const std::string& page, const std::optional<std::string>& language) {
    return std::string(kSiteRoot) + (language == "ja" ? "" : "en/") + page;
}

// navigation_ is an aliasing pointer: it points at the delegate's member but shares ownership of
// the whole delegate, so the navigation cannot outlive the object it lives in.
AppWindows::AppWindows(GtkApplication* app, std::shared_ptr<VEXAAppDelegate> delegate)
    : app_(app), delegate_(std::move(delegate)) {
    // The main window shows the delegate's own navigation, which its hooks change.
    navigation_ = std::shared_ptr<workspace::MacWorkspaceNavigation>(delegate_, &delegate_->navigation());
    files::views::installReturnSavePrompt();
    toolPanes_ = peerToolPanes(applicationToolContents(delegate_->services()));
    // The callback keeps a raw pointer to presentations_, so it must be taken back before that
    // member is destroyed; the destructor does so.
    delegate_->peerPresenter().setOpen(
        [windows = presentations_.get()](std::shared_ptr<files::PeerPresentationRequest> request) {
            windows->open(std::move(request));
        });
}

// The order matters. destroying_ comes first so that a refreshMenu set off by the teardown returns
// at once, and the callbacks that hold raw pointers are removed before the objects they point to
// go.
AppWindows::~AppWindows() {
    destroying_ = true;
    delegate_->peerPresenter().setOpen(nullptr);
    observations_.clear();
    // The clipboard belongs to the display and outlives this object, and its handler was given a
    // plain `this`, so it has to be disconnected here.
    if (clipboardHandler_)
        if (GdkDisplay* display = gdk_display_get_default())
            g_signal_handler_disconnect(gdk_display_get_clipboard(display), clipboardHandler_);
    if (quitAlert_) quitAlert_->dismiss();
    // The main window is held by both windows_ and mainWindow_, so clearing the list alone would
    // not release it.
    windows_.clear();
    mainWindow_.reset();
    if (menuBar_) g_object_unref(menuBar_);
}

// Wraps a callable in a GAction without parameter or state. The callable lives on the heap and is
// deleted with the signal closure; the action map keeps its own reference to the action, so the
// local one is dropped. Adding a name a second time replaces the earlier action.
void AppWindows::addAction(const std::string& name, std::function<void()> run) {
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    auto* holder = new std::function<void()>(std::move(run));
    g_signal_connect_data(
        action, "activate",
        G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
        holder, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
}

// menuBar_ doubles as the mark that the menu is installed, so a second call changes nothing.
void AppWindows::installMainMenu() {
    if (menuBar_) return;
    std::weak_ptr<AppWindows> weak = weak_from_this();
    // Turns a member function into an action callback that does nothing once this object is gone.
    auto on = [weak](void (AppWindows::*member)()) {
        return [weak, member] {
            if (auto self = weak.lock()) (self.get()->*member)();
        };
    };
    // The window is looked up when the action runs, not when it is registered, so the callback
    // acts on whichever workspace window is in front at that moment. Without one it does nothing.
    auto onWindow = [weak](std::function<void(UnifiedWorkspaceWindow&)> act) {
        return [weak, act] {
            auto self = weak.lock();
            if (!self) return;
            if (auto w = self->keyWorkspaceWindow()) act(*w);
        };
    };
    // nameAboutPages has to follow the call that shows the dialog, since it looks for the dialog
    // among the existing toplevels.
    addAction("about", [] {
        gtk_show_about_dialog(nullptr, "program-name", guest::appDisplayName().c_str(), "logo-icon-name",
                              "dev.quenmor.vexa", nullptr);
        nameAboutPages();
    });
    addAction("settings", on(&AppWindows::openPreferences));
    addAction("quit", on(&AppWindows::requestQuit));
    addAction("new-window", on(&AppWindows::newWorkspaceWindow));
    addAction("new-tab", on(&AppWindows::newTerminalTab));
    addAction("close-tab", onWindow([](UnifiedWorkspaceWindow& w) { w.closeTabOrWindow(); }));
    installTextActions();
    addAction("close-window", onWindow([](UnifiedWorkspaceWindow& w) { w.performClose(); }));
    addAction("next-tab", [weak] {
        if (auto self = weak.lock())
            if (auto w = self->activeTerminalWorkspace()) w->selectAdjacentTab(true);
    });
    addAction("previous-tab", [weak] {
        if (auto self = weak.lock())
            if (auto w = self->activeTerminalWorkspace()) w->selectAdjacentTab(false);
    });
    // The terminal text actions act on the focused terminal; a focused field does its own.
    for (const char* name :
         {"undo", "redo", "cut", "copy", "paste", "select-all", "find", "find-next", "find-previous", "clear",
          "text-larger", "text-smaller", "text-actual-size", "scroll-top", "scroll-bottom"}) {
        const std::string action = name;
        // The handler is looked up by name at each activation, so setTextAction can add or replace
        // one later. An action without a handler does nothing; installTextActions sets none for
        // undo, redo and cut.
        addAction(action, [weak, action] {
            auto self = weak.lock();
            if (!self) return;
            if (auto found = self->textActions_.find(action); found != self->textActions_.end() && found->second)
                found->second();
        });
    }
    addAction("fullscreen", onWindow([](UnifiedWorkspaceWindow& w) {
                  if (gtk_window_is_fullscreen(w.window())) gtk_window_unfullscreen(w.window());
                  else gtk_window_fullscreen(w.window());
              }));
    addAction("minimize", onWindow([](UnifiedWorkspaceWindow& w) { gtk_window_minimize(w.window()); }));
    addAction("zoom", onWindow([](UnifiedWorkspaceWindow& w) {
                  if (gtk_window_is_maximized(w.window())) gtk_window_unmaximize(w.window());
                  else gtk_window_maximize(w.window());
              }));
    addAction("home", on(&AppWindows::showHome));
    addAction("terminal", on(&AppWindows::showTerminal));
    // Goes through windows_ but presents only those in openWindows_, so a main window hidden by
    // its close button stays hidden.
    addAction("bring-all-to-front", [weak] {
        if (auto self = weak.lock())
            for (const auto& w : self->windows_)
                if (self->openWindows_.contains(w.get())) gtk_window_present(w->window());
    });
    auto openSite = [](const char* page) {
        return [page] {
            // GLib owns this list and orders it by preference. A first entry of "C" means no
            // language is set, which leaves `language` empty and leads to the English page.
            const char* const* languages = g_get_language_names();
            std::optional<std::string> language;
            if (languages && languages[0] && std::string_view(languages[0]) != "C") {
                std::string first = languages[0];
                // Keeps the bare language code: "ja_JP.UTF-8" is cut at "_" to "ja", "sr@latin" at
                // "@" to "sr". In a plain "ja" nothing is found, and substr with npos keeps the
                // whole text.
                language = first.substr(0, first.find_first_of("_.@"));
            }
            const auto url = siteURL(page, language);
            g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
        };
    };
    addAction("support", openSite("docs/"));
    addAction("privacy", openSite("privacy/"));
    addAction("licenses", [weak] {
        if (auto self = weak.lock()) self->licenses_.present();
    });

    for (const auto& menu : mainMenuLayout())
        for (const auto& item : menu.items) {
            if (item.action.empty() || item.keys.empty()) continue;
            // GTK expects a null-terminated array of C strings. The pointers refer to the strings
            // of `item`, which live until the call below has returned. Each call replaces the
            // action's earlier keys, so for an action listed twice the last entry with keys
            // counts.
            std::vector<const char*> keys;
            for (const auto& k : item.keys) keys.push_back(k.c_str());
            keys.push_back(nullptr);
            gtk_application_set_accels_for_action(app_, item.action.c_str(), keys.data());
        }
    // Until this is set refreshMenu returns at once, so the first refresh has to come after it, at
    // the end of this method.
    menuBar_ = buildMainMenu(guest::appDisplayName());
    gtk_application_set_menubar(app_, G_MENU_MODEL(menuBar_));

    // Enablement follows its inputs: focus, page, tabs, selection, clipboard formats and font size.
    observations_.push_back(delegate_->services().terminalProfiles->profile().observe([weak](const auto&) {
        if (auto self = weak.lock()) self->refreshMenu();
    }));
    if (GdkDisplay* display = gdk_display_get_default()) {
        // The handler id is kept because the destructor needs it to disconnect; zero means that
        // there was no display and nothing to disconnect.
        clipboardHandler_ = g_signal_connect(
            gdk_display_get_clipboard(display), "changed",
            G_CALLBACK(+[](GdkClipboard*, gpointer self) { static_cast<AppWindows*>(self)->refreshMenu(); }), this);
    }
    refreshMenu();
}

// The inputs are functions that look up the window, workspace and selection on each call, so the
// text commands follow the focus without being told of changes.
void AppWindows::installTextActions() {
    std::weak_ptr<AppWindows> weak = weak_from_this();
    TerminalTextActions::Inputs inputs;
    inputs.workspace = [weak]() -> std::shared_ptr<workspace::TerminalWorkspace> {
        auto self = weak.lock();
        return self ? self->activeTerminalWorkspace() : nullptr;
    };
    inputs.selected = [weak]() -> std::optional<TerminalTextTarget> {
        auto self = weak.lock();
        auto workspace = self ? self->activeTerminalWorkspace() : nullptr;
        if (!workspace) return std::nullopt;
        return selectedTextTarget(*workspace);
    };
    // Each step passes a null on to the next: no workspace gives no tab, no tab gives no tool, no
    // tool gives no list. A non-null tool therefore proves that `workspace` can be dereferenced.
    inputs.selectedBrowserTabs = [weak]() -> std::optional<TerminalTextActions::BrowserFindTarget> {
        auto self = weak.lock();
        auto workspace = self ? self->activeTerminalWorkspace() : nullptr;
        auto tab = workspace ? workspace->selectedTab() : std::nullopt;
        auto* tool = tab ? tab->toolTab() : nullptr;
        auto list = tool ? browserTabsOfTool(*workspace, *tool) : nullptr;
        if (!list) return std::nullopt;
        const auto& selected = list->selectedTab();
        return TerminalTextActions::BrowserFindTarget{list.get(), selected && selected->url().has_value()};
    };
    inputs.closeWorkspaceTabOrWindow = [weak](GtkWindow* window) {
        auto self = weak.lock();
        if (!self) return false;
        for (const auto& w : self->windows_)
            if (w->window() == window) {
                // Returning straight after the close matters: closing a window can erase it from
                // windows_, which would break the loop if it went on.
                w->closeTabOrWindow();
                return true;
            }
        return false;
    };
    inputs.window = [weak]() -> GtkWindow* {
        auto self = weak.lock();
        return self ? gtk_application_get_active_window(self->app_) : nullptr;
    };
    inputs.profiles = delegate_->services().terminalProfiles;
    inputs.application = delegate_->services().defaults;
    textCommands_ = TerminalTextActions::create(std::move(inputs));
    // The handlers stored in textActions_ hold the commands weakly, so textCommands_ stays the
    // owner and a handler called after it is gone does nothing.
    std::weak_ptr<TerminalTextActions> commands = textCommands_;
    auto command = [commands](void (TerminalTextActions::*member)()) {
        return [commands, member] {
            if (auto c = commands.lock()) (c.get()->*member)();
        };
    };
    setTextAction("copy", command(&TerminalTextActions::copyFromSelection));
    setTextAction("paste", command(&TerminalTextActions::pasteIntoSelection));
    setTextAction("select-all", command(&TerminalTextActions::selectAllText));
    setTextAction("clear", command(&TerminalTextActions::clearTerminalDisplay));
    setTextAction("scroll-top", command(&TerminalTextActions::scrollToTerminalTop));
    setTextAction("scroll-bottom", command(&TerminalTextActions::scrollToTerminalBottom));
    setTextAction("text-larger", command(&TerminalTextActions::enlargeText));
    setTextAction("text-smaller", command(&TerminalTextActions::reduceText));
    setTextAction("text-actual-size", command(&TerminalTextActions::resetTextSize));
    setTextAction("find", command(&TerminalTextActions::showFind));
    setTextAction("find-next", command(&TerminalTextActions::findNext));
    setTextAction("find-previous", command(&TerminalTextActions::findPrevious));
}

// A later call for the same name replaces the handler. An empty function turns the action into a
// no-op, since it is tested before it is called.
void AppWindows::setTextAction(const std::string& action, std::function<void()> run) {
    textActions_[action] = std::move(run);
}

// --- windows ---------------------------------------------------------------------------------------

std::shared_ptr<UnifiedWorkspaceWindow> AppWindows::makeWorkspaceWindow(
    std::shared_ptr<workspace::TerminalWorkspace> workspace,
    std::shared_ptr<workspace::MacWorkspaceNavigation> navigation, const std::string& autosaveName, bool isMain) {
    // The host callbacks are stored in the window, which this object owns, so they hold it weakly;
    // a strong pointer would form a cycle and keep both alive.
    std::weak_ptr<AppWindows> weak = weak_from_this();
    UnifiedWorkspaceWindow::Host host;
    host.activate = [weak](const std::string& action) {
        auto self = weak.lock();
        return self && self->activate(action);
    };
    // Without an owner the answer is true. Otherwise windowCloseRequested decides, and it answers
    // false on each of its paths because it hides and releases the window itself.
    host.closeRequested = [weak](UnifiedWorkspaceWindow& window) {
        auto self = weak.lock();
        return !self || self->windowCloseRequested(window);
    };
    host.dropTab = [weak](UnifiedWorkspaceWindow& target, int source, const Uuid& tab, int index) {
        auto self = weak.lock();
        return self && self->dropTab(target, source, tab, index);
    };
    // Where the pointer position cannot be had the drop is ignored, because there is no point at
    // which to place a new window.
    host.dropTabOutside = [weak](UnifiedWorkspaceWindow& source, const Uuid& tab) {
        auto self = weak.lock();
        if (!self) return;
        if (auto point = platform::monitors::pointerPosition(gtk_widget_get_display(GTK_WIDGET(source.window()))))
            self->dropTabOutside(source, tab, *point);
    };
    host.toolPanes = toolPanes_;
    // dropTab finds the source window by this number, so it must not repeat. The main window has
    // 1; the others take nextWindowNumber_, which openAdditionalWindow raises only after this
    // call.
    const int windowID = isMain ? 1 : int(nextWindowNumber_);
    auto window = UnifiedWorkspaceWindow::make(app_, workspace, navigation, autosaveName, delegate_->preferences(),
                                               isMain, windowID, std::move(host));
    std::weak_ptr<UnifiedWorkspaceWindow> weakWindow = window;
    // The window is captured weakly because its own workspace stores this callback. The page is
    // set before the window comes forward, so the terminal is what the user sees when it appears.
    workspace->onActivate = [weak, weakWindow] {
        auto window = weakWindow.lock();
        if (!window) return;
        window->navigation()->page.set(MacWorkspacePage::terminal);
        if (auto self = weak.lock()) self->bringForward(window);
    };
    // From here keyWorkspaceWindow can find the window if it is active. It is not yet in
    // openWindows_: until bringForward adds it, it does not count as open.
    windows_.push_back(window);
    // A host-sized remote tab grows the window it is shown in.
    platform::webview::markTerminalGridWindow(window->window());
    watchInputs(*window);
    auto& connections = delegate_->connections();
    // The window's sheets and the home sidebar's registration entries follow the session model.
    SheetActions sheetActions;
    // The sheet's actions get weak pointers to the connection objects, so a sheet left open does
    // not keep them alive.
    sheetActions.disconnectOutgoing = [registered = std::weak_ptr(connections.registered())](const std::string& peer) {
        spawn(routes::OutgoingConnections::disconnect(registered, peer));
    };
    sheetActions.removeFinishedGuests = [guests = std::weak_ptr(connections.guests())] {
        if (auto g = guests.lock()) g->removeFinished();
    };
    sheetActions.requestPushRegistration = [delegate = std::weak_ptr(delegate_)] {
        if (auto d = delegate.lock()) d->retryPushRegistration();
    };
    window->root().attachSession(window->window(), delegate_->model(), std::move(sheetActions));
    window->root().attachConnections(&connections, delegate_->guestReception(), delegate_->services().agentSettings);
    SettingsServices settingsServices;
    settingsServices.displayAwake = delegate_->displayAwake();
    settingsServices.releaseHeldInput = [] { screen::GuestScreenInput::releaseActiveInput(); };
    settingsServices.profiles = delegate_->services().terminalProfiles;
    settingsServices.setup = delegate_->model();
    settingsServices.lanMonitor = delegate_->services().lanMonitor;
    settingsServices.browserAuthorities = delegate_->services().browserAuthorities;
    settingsServices.agentSettings = delegate_->services().agentSettings;
    settingsServices.requestPushRegistration = [delegate = std::weak_ptr(delegate_)] {
        if (auto d = delegate.lock()) d->retryPushRegistration();
    };
    settingsServices.unregisterAll = [registered = std::weak_ptr(connections.registered())] {
        return routes::OutgoingConnections::unregister(registered);
    };
    window->root().preferences().setServices(std::move(settingsServices));
    // Only the main window is given the terminal notifications, so additional windows do not show
    // the same banner.
    if (window->root().isMainWindow()) window->root().showTerminalBanner(delegate_->terminalNotifications());
    // The remote-peer list follows the outgoing links and the joined guests; "will change" comes before the
    // change.
    auto offer = [weakWindow, registered = std::weak_ptr(connections.registered()),
                  joined = std::weak_ptr(connections.guests())] {
        // The peers are offered only while the window and both connection objects are alive; with
        // one of them gone the call does nothing.
        auto window = weakWindow.lock();
        auto links = registered.lock();
        auto guests = joined.lock();
        if (window && links && guests) window->root().offerPeers(remotePeers(links->links.get(), guests->sessions.get()));
    };
    // Fills the list once now, since the subscription below reports only later changes.
    offer();
    // The subscription stays in observations_ until this object is destroyed, also for a window
    // closed earlier; `offer` then fails to lock the window and returns.
    observations_.push_back(connections.objectWillChange().connect([offer] { MainLoop::post(offer); }));
    return window;
}

// Connects one window's state to the menu. The refresh lambda takes any arguments, so the same one
// serves the page, the tab list and the selected tab, whose values differ in type.
void AppWindows::watchInputs(UnifiedWorkspaceWindow& window) {
    std::weak_ptr<AppWindows> weak = weak_from_this();
    auto refresh = [weak](const auto&...) {
        if (auto self = weak.lock()) self->refreshMenu();
    };
    observations_.push_back(window.navigation()->page.observe(refresh));
    observations_.push_back(window.workspace()->tabs.observe(refresh));
    observations_.push_back(window.workspace()->selectedTabID.observe(refresh));
    // The handler's data is a weak pointer on the heap, deleted by the destroy function when the
    // handler goes. The notification is posted only when a window becomes active, also on a switch
    // between two of the app's windows; the menu is refreshed on losing focus too.
    g_signal_connect_data(
        window.window(), "notify::is-active", G_CALLBACK(+[](GObject* window, GParamSpec*, gpointer data) {
            auto self = static_cast<std::weak_ptr<AppWindows>*>(data)->lock();
            if (!self) return;
            if (gtk_window_is_active(GTK_WINDOW(window)))
                self->delegate_->services().defaults->notifications().post(applicationDidBecomeActive);
            self->refreshMenu();
        }),
        new std::weak_ptr<AppWindows>(weak),
        +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<AppWindows>*>(data); }, GConnectFlags(0));
}

// Creates the main window on first use and keeps it from then on. It is not shown here: callers
// pass it to bringForward.
std::shared_ptr<UnifiedWorkspaceWindow> AppWindows::ensureMainWindow() {
    if (!mainWindow_)
        mainWindow_ =
            makeWorkspaceWindow(delegate_->terminalWorkspace(), navigation_, delegate_->windowAutosaveName(), true);
    return mainWindow_;
}

std::shared_ptr<UnifiedWorkspaceWindow> AppWindows::keyWorkspaceWindow() const {
    // The window in front is the active one; only without one does the first open window stand in. An
    // active window of another kind (the licences, an approval) means there is no workspace window to act on.
    GtkWindow* active = gtk_application_get_active_window(app_);
    // The visibility test covers a window that GTK still reports as active after it was hidden;
    // the search then goes on to the fallback below.
    if (active && gtk_widget_get_visible(GTK_WIDGET(active))) {
        for (const auto& w : windows_)
            if (w->window() == active) return w;
        return nullptr;
    }
    // The fallback follows the order of creation and passes over hidden and minimized windows, so
    // a menu action does not act on something the user cannot see.
    for (const auto& w : windows_)
        if (openWindows_.contains(w.get()) && gtk_widget_get_visible(GTK_WIDGET(w->window())) &&
            !isMinimized(w->window()))
            return w;
    return nullptr;
}

// The window is added to openWindows_ before refreshMenu, because the menu state depends on which
// windows count as open. Calling this for a window already open only raises it.
void AppWindows::bringForward(const std::shared_ptr<UnifiedWorkspaceWindow>& window) {
    openWindows_.insert(window.get());
    gtk_window_unminimize(window->window());
    gtk_window_present(window->window());
    refreshMenu();
}

void AppWindows::showHome() {
    auto window = keyWorkspaceWindow();
    if (!window) window = ensureMainWindow();
    // A sheet belongs to the page beneath it, so the page stays while one is shown; the window
    // still comes forward.
    if (!window->hasSheet()) window->navigation()->page.set(MacWorkspacePage::home);
    bringForward(window);
}

void AppWindows::showTerminal() {
    auto window = keyWorkspaceWindow();
    if (!window) window = ensureMainWindow();
    if (!window->hasSheet()) {
        auto& workspace = *window->workspace();
        // With no display selected, the first tab that is not a tool is chosen, and only without
        // such a tab is a shell opened. Tabs [tool, shell] thus select the second; [tool] alone
        // opens a new shell.
        if (!workspace.selectedDisplay()) {
            const auto tabs = workspace.tabs.get();
            auto shell = std::find_if(tabs.begin(), tabs.end(), [](const auto& t) { return !t.toolTab(); });
            if (shell != tabs.end()) workspace.selectTab(shell->id());
            else workspace.openShell(g_get_home_dir());
        }
        window->navigation()->page.set(MacWorkspacePage::terminal);
    }
    bringForward(window);
}

// An existing main window comes back on the page it had. The launch preference counts only while
// none has been made.
void AppWindows::openMainWindow() {
    if (mainWindow_) {
        bringForward(mainWindow_);
        return;
    }
    if (settings::skipsShellAtLaunch(*delegate_->preferences())) showHome();
    else showTerminal();
}

// Does nothing while at least one open window is visible and not minimized. If all are hidden or
// minimized, the main window is brought back.
void AppWindows::reopen() {
    for (const auto& w : windows_)
        if (openWindows_.contains(w.get()) && gtk_widget_get_visible(GTK_WIDGET(w->window())) &&
            !isMinimized(w->window()))
            return;
    openMainWindow();
}

void AppWindows::newWorkspaceWindow() {
    // The first window has to be the main one, because windows opened later hand their tabs to it
    // when they close.
    if (!mainWindow_) {
        showTerminal();
        return;
    }
    auto base = keyWorkspaceWindow();
    if (!base) base = mainWindow_;
    // Each new window is offset by 24 pixels from its base: one at (100, 80) gives (124, 104).
    // Where the position is unknown it goes to (24, 24).
    std::pair<int, int> topLeft{24, 24};
    if (auto at = base->position()) topLeft = {at->first + 24, at->second + 24};
    auto window = openAdditionalWindow(base, topLeft);
    // At the shell limit the window still opens, only without a shell and on its initial page.
    if (window->workspace()->hasShellCapacity()) {
        window->workspace()->openShell(g_get_home_dir());
        window->navigation()->page.set(MacWorkspacePage::terminal);
    }
    bringForward(window);
}

std::shared_ptr<UnifiedWorkspaceWindow> AppWindows::openAdditionalWindow(
    const std::shared_ptr<UnifiedWorkspaceWindow>& source, std::pair<int, int> topLeft) {
    // The new workspace shares the source's model and family and takes over its shell settings and
    // known peers, but gets its own navigation, so each window has its own page.
    auto workspace = workspace::TerminalWorkspace::make(source->workspace()->model(), source->workspace()->family());
    workspace->setShellSettings(source->workspace()->shellSettings());
    workspace->observePeers(source->workspace()->knownRemotes);
    auto navigation = std::make_shared<workspace::MacWorkspaceNavigation>();
    // The name is built from the same number that makeWorkspaceWindow uses as window id, so the
    // counter is raised only afterwards: at 2, the name ends in ".2" and the id is 2.
    const auto name = delegate_->windowAutosaveName() + "." + std::to_string(nextWindowNumber_);
    auto window = makeWorkspaceWindow(workspace, navigation, name, false);
    ++nextWindowNumber_;
    window->moveTo(topLeft.first, topLeft.second);
    return window;
}

void AppWindows::newTerminalTab() {
    // Over a browser it is a new page of the browser.
    if (auto current = keyWorkspaceWindow()) {
        if (auto browser = current->selectedBrowserTabs()) {
            browser->openTab();
            return;
        }
    }
    auto target = keyWorkspaceWindow();
    if (!target) target = mainWindow_;
    // A window that shows a sheet or cannot take a tab stops the command before it is brought
    // forward. This comes before ensureMainWindow, so the check applies only to a window that
    // already exists.
    if (target && (target->hasSheet() || !target->workspace()->canAddTab())) return;
    if (!target) target = ensureMainWindow();
    bringForward(target);
    openNewTab(*target);
}

// The choice of destinations goes before a plain shell. With neither destinations nor shell
// capacity nothing happens.
void AppWindows::openNewTab(UnifiedWorkspaceWindow& window) {
    auto& workspace = *window.workspace();
    if (workspace.hasNewTabDestinations()) {
        workspace.showingNewTabDestinations.set(true);
    } else if (workspace.hasShellCapacity()) {
        workspace.openShell(g_get_home_dir());
        window.navigation()->page.set(MacWorkspacePage::terminal);
    }
}

void AppWindows::openPreferences() {
    auto target = keyWorkspaceWindow();
    if (!target) target = ensureMainWindow();
    auto& navigation = *target->navigation();
    // Settings already on show keep their section. Otherwise the terminal section opens only from
    // a terminal page with a selected display, and the connection section from anywhere else.
    if (!target->hasSheet() && navigation.page.get() != MacWorkspacePage::settings) {
        const bool terminal =
            navigation.page.get() == MacWorkspacePage::terminal && target->workspace()->selectedDisplay() != nullptr;
        navigation.openPreferences(terminal ? ui::SettingsSection::terminal : ui::SettingsSection::connection);
    }
    bringForward(target);
}

bool AppWindows::windowCloseRequested(UnifiedWorkspaceWindow& window) {
    if (&window == mainWindow_.get()) {
        // The main window is hidden, never closed.
        gtk_widget_set_visible(GTK_WIDGET(window.window()), FALSE);
        forget(window);
        return false;
    }
    // Tabs are handed to the main window before this one is hidden and released, so that closing
    // it does not end their sessions.
    if (mainWindow_) window.workspace()->mergeInto(mainWindow_->workspace());
    gtk_widget_set_visible(GTK_WIDGET(window.window()), FALSE);
    forget(window);
    // Dropped after the close request returns.
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.get() == &window; });
    if (it != windows_.end()) {
        // The idle callback's data holds the last reference taken here and is deleted once the
        // callback has run. Erasing the window without it could destroy it while its own close
        // handler is still on the stack.
        auto keep = *it;
        windows_.erase(it);
        g_idle_add_full(
            G_PRIORITY_DEFAULT, +[](gpointer) { return G_SOURCE_REMOVE; },
            new std::shared_ptr<UnifiedWorkspaceWindow>(keep),
            +[](gpointer p) { delete static_cast<std::shared_ptr<UnifiedWorkspaceWindow>*>(p); });
    }
    return false;
}

// Moves a tab between two windows. An unknown source id, a drop onto the tab's own window and a
// source that shows a sheet are refused, as is whatever transferTab rejects.
bool AppWindows::dropTab(UnifiedWorkspaceWindow& target, int sourceID, const Uuid& tab, int index) {
    auto source =
        std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w->windowID() == sourceID; });
    if (source == windows_.end() || source->get() == &target || (*source)->hasSheet()) return false;
    // A copy of the pointer, not the iterator, because performClose below can erase the source
    // from windows_.
    auto from = *source;
    if (!from->workspace()->transferTab(tab, target.workspace(), index, true)) return false;
    target.navigation()->page.set(MacWorkspacePage::terminal);
    // Emptied, it closes as its close button closes it: the main window is only hidden.
    if (from->workspace()->tabs->empty()) from->performClose();
    for (const auto& w : windows_)
        if (w.get() == &target) bringForward(w);
    return true;
}

void AppWindows::dropTabOutside(UnifiedWorkspaceWindow& source, const Uuid& tab, std::pair<int, int> point) {
    const auto tabs = source.workspace()->tabs.get();
    // After an accepted drop the tab has already left the source, so its absence means there is
    // nothing more to do.
    if (std::none_of(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id() == tab; })) return;
    // Over one of the app's windows the drop was its own window's, or a refused one: nothing moves.
    for (auto* window : openWindows_) {
        const auto at = window->position();
        GtkWidget* widget = GTK_WIDGET(window->window());
        // The right and bottom edges are exclusive: a window at x = 100 with a width of 800 covers
        // 100 to 899. A window whose position is unknown cannot be tested and does not stop the
        // drop.
        if (at && point.first >= at->first && point.first < at->first + gtk_widget_get_width(widget) &&
            point.second >= at->second && point.second < at->second + gtk_widget_get_height(widget))
            return;
    }
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.get() == &source; });
    if (it == windows_.end()) return;
    // On no window: a new window whose top-left corner is a little left of and above the drop point.
    const auto sourceWindow = *it;
    // The source pointer was copied first because this call appends to windows_ and can invalidate
    // the iterator. A drop at (500, 300) puts the corner at (410, 284).
    auto target = openAdditionalWindow(sourceWindow, {point.first - 90, point.second - 16});
    // A successful dropTab also brings the new window forward. If the tab is refused, the empty
    // window is closed again.
    if (!dropTab(*target, sourceWindow->windowID(), tab, 0)) target->performClose();
}

// Erased before the refresh, so that the menu is not worked out from a window that has just been
// hidden.
void AppWindows::forget(UnifiedWorkspaceWindow& window) {
    openWindows_.erase(&window);
    refreshMenu();
}

// --- quitting --------------------------------------------------------------------------------------

void AppWindows::requestQuit() {
    if (quitting_) return;
    // A second request while the question is open raises that dialog instead of adding another.
    if (quitAlert_ && quitAlert_->isOpen()) {
        gtk_window_present(GTK_WINDOW(quitAlert_->dialog()));
        return;
    }
    const bool busy = delegate_->hasTerminalWorkspace() && delegate_->terminalWorkspace()->hasBusyShell();
    // The question is asked only if a shell is busy or a connection is active; otherwise the app
    // quits at once.
    if (!busy && !delegate_->hasActiveConnection()) {
        sessionEnds();
        return;
    }
    auto parent = keyWorkspaceWindow();
    std::weak_ptr<AppWindows> weak = weak_from_this();
    // Declining leaves quitting_ false, so a later request can ask again.
    quitAlert_ = Alert::confirm(parent ? parent->window() : nullptr, quitTexts(), [weak](bool confirmed) {
        if (auto self = weak.lock(); self && confirmed) self->sessionEnds();
    });
    GtkWindow* dialog = GTK_WINDOW(quitAlert_->dialog());
    const auto title = localized("quit.confirm.title");
    gtk_window_set_title(dialog, title.c_str());
    // The button names the app.
    if (GtkWidget* quit = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT))
        gtk_button_set_label(GTK_BUTTON(quit), localizedFormat("menu.quit.app", {guest::appDisplayName()}).c_str());
}

// quitting_ makes this run once, whether it is reached directly or through the dialog. The frames
// are saved first because g_application_quit ends the main loop.
void AppWindows::sessionEnds() {
    if (quitting_) return;
    quitting_ = true;
    for (const auto& w : windows_) w->saveFrame();
    g_application_quit(G_APPLICATION(app_));
}

// --- menu ------------------------------------------------------------------------------------------

bool AppWindows::activate(const std::string& action) {
    GAction* found = g_action_map_lookup_action(G_ACTION_MAP(app_), action.c_str());
    if (!found) return false;
    // Some inputs, such as the text selection, have no observer here, so the enabled state is
    // worked out afresh before it is read. True means that the action was activated, not that it
    // had an effect.
    refreshMenu();
    if (!g_action_get_enabled(found)) return false;
    g_action_activate(found, nullptr);
    return true;
}

// Null unless the terminal page is in front without a sheet; the tab and text actions rest on this
// to do nothing elsewhere.
std::shared_ptr<workspace::TerminalWorkspace> AppWindows::activeTerminalWorkspace() const {
    auto window = keyWorkspaceWindow();
    if (!window || window->hasSheet() || window->navigation()->page.get() != MacWorkspacePage::terminal) return nullptr;
    return window->workspace();
}

MenuInputs AppWindows::menuInputs() const {
    MenuInputs in;
    auto current = keyWorkspaceWindow();
    GtkWindow* active = gtk_application_get_active_window(app_);
    in.currentWindowExists = current != nullptr || active != nullptr;
    in.currentWindowHasSheet = current && current->hasSheet();
    in.currentWindowIsSheet = active && gtk_window_get_transient_for(active) != nullptr;
    // The same fallback as in newTerminalTab, so the menu offers a new tab for the window that the
    // command would use.
    auto target = current ? current : mainWindow_;
    in.newTabTargetExists = target != nullptr;
    in.newTabTargetHasSheet = target && target->hasSheet();
    in.newTabTargetCanAddTab = target && target->workspace()->canAddTab();
    if (auto workspace = activeTerminalWorkspace()) {
        in.activeWorkspaceTabs = int(workspace->tabs->size());
        auto display = workspace->selectedDisplay();
        in.activeHasSelectedDisplay = display != nullptr;
        if (auto tab = workspace->selectedTab()) {
            in.selectedTab = tab->localSession() ? MenuInputs::TabKind::local
                             : tab->remoteTab()  ? MenuInputs::TabKind::remote
                                                 : MenuInputs::TabKind::tool;
            if (auto* tool = tab->toolTab())
                if (auto list = browserTabsOfTool(*workspace, *tool)) {
                    in.browserTabs = int(list->tabs().size());
                    const auto& selected = list->selectedTab();
                    in.browserPageHasAddress = selected && selected->url().has_value();
                }
        }
        if (display) {
            in.focusedDisplay = true;
            in.hasTextSelection = display->hasTextSelection();
            in.surfaceReady = display->storedSurface() != nullptr && display->isInteractive();
            in.displayLive = display->isHostRunning();
            in.uploadingImage = display->uploadingTerminalImage().get();
            // A remote tab's picture goes only where its pane's connection lets it.
            auto* surface = display->storedSurface();
            // Without a surface there is no paste session, and the image paste target stays false.
            auto paste = surface ? surface->imagePasteSession() : nullptr;
            in.imagePasteTarget = paste && paste->canPasteImage(*display);
        }
    } else if (active) {
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(active));
        // The field flags are set only when no terminal workspace is active, so a focused field
        // and a terminal do not both enable the text actions.
        const bool editable = focus && GTK_IS_EDITABLE(focus);
        in.fieldCanCopy = in.fieldCanPaste = in.fieldCanSelectAll = editable;
    }
    if (GdkDisplay* display = gdk_display_get_default()) {
        // Only the offered formats are checked. The contents are not fetched, so this can run on
        // every refresh without waiting for the program that owns the clipboard.
        GdkContentFormats* formats = gdk_clipboard_get_formats(gdk_display_get_clipboard(display));
        in.clipboardHasImage = gdk_content_formats_contain_mime_type(formats, "image/png") ||
                               gdk_content_formats_contain_mime_type(formats, "image/tiff");
        // The string type covers text offered from within this process; the MIME types cover text
        // from other programs.
        in.clipboardHasText = gdk_content_formats_contain_gtype(formats, G_TYPE_STRING) ||
                              gdk_content_formats_contain_mime_type(formats, "text/plain;charset=utf-8") ||
                              gdk_content_formats_contain_mime_type(formats, "text/plain");
    }
    in.fontSize = delegate_->services().terminalProfiles->profile()->fontSize;
    const auto& prefs = *delegate_->preferences();
    in.displayAwakeEnabled = settings::keys::displayAwakeEnabled.get(prefs);
    in.keepAwakeWithLidClosed = settings::keys::keepAwakeWithLidClosed.get(prefs);
    return in;
}

void AppWindows::refreshMenu() {
    if (!menuBar_ || destroying_) return;
    // One snapshot serves all actions, so they are judged by the same state.
    const auto inputs = menuInputs();
    for (const auto& name : validatedActions()) {
        const auto state = validateMenuItem(name, inputs);
        // The action map knows the bare name and the menu item the prefixed one: "copy" here,
        // "app.copy" below. A name without a registered action is skipped, and without a title key
        // the item keeps its last title.
        if (GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app_), name.c_str()))
            g_simple_action_set_enabled(G_SIMPLE_ACTION(action), state.enabled);
        if (state.titleKey) setMenuItemTitle(menuBar_, "app." + name, localized(*state.titleKey));
    }
}

}  // namespace vexa::app::views
