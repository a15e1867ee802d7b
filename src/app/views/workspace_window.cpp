/*
 * Builds a GTK window around one workspace and its navigation, and turns keys, clicks, tab drops
 * and close requests into changes of those two objects or calls to the host. Setup connects every
 * handler through a weak pointer and restores the frame last; the frame is written back on each
 * close request. Keys arrive in the capture phase, pass a check for a focused remote screen and
 * then reach handleKey, whose answer decides whether the focused widget sees them. While an alert
 * of the window is open, its keys, tab commands and bar actions do nothing.
 */
#include "app/views/workspace_window.h"

// Xlib's macros clash with gtkmm, which the root view's headers include: X11 comes last.
#include "app/views/main_menu.h"
#include "app/views/main_window.h"
#include "app/views/peer_browser.h"
#include "app/views/sheets.h"
#include "base/strings.h"
#include "guest/bundle_identity.h"
#include "screen/views/remote_control_surface.h"
#include "terminal/local_terminal_session.h"

#include <gdk/x11/gdkx.h>

#include <algorithm>
#include <cmath>

namespace vexa::app::views {

using workspace::MacWorkspacePage;

// Accepts a frame whole or not at all: one missing or non-numeric field gives nullopt, so a
// damaged entry counts as no saved frame. Fractions are rounded to the nearest integer, halves
// away from zero: 100.5 becomes 101.
std::optional<WindowFrame> frameFromJson(const std::optional<Json>& value) {
    if (!value || !value->is_object()) return std::nullopt;
    WindowFrame frame;
    for (auto [key, field] :
         {std::pair{"x", &frame.x}, {"y", &frame.y}, {"width", &frame.width}, {"height", &frame.height}}) {
        auto found = value->find(key);
        if (found == value->end() || !found->is_number()) return std::nullopt;
        *field = static_cast<int>(std::lround(found->get<double>()));
    }
    // Only the size has to be positive. x and y may be zero or negative, as they are on a monitor
    // left of or above the origin.
    if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
    return frame;
}

Json frameToJson(const WindowFrame& frame) {
    return Json{{"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}};
}

FrameDecision decideFrame(const std::optional<WindowFrame>& current, const std::optional<WindowFrame>& legacy,
                          const std::vector<platform::monitors::Monitor>& monitors,
                          const std::optional<platform::monitors::Monitor>& fallback, int titleBarHeight) {
    // The newer frame wins whenever it exists; the legacy one is looked at only in its absence.
    const auto restored = current ? current : legacy;
    bool reset = !restored;
    if (!current && legacy) {
        const int width = legacy->width, height = legacy->height - titleBarHeight;
        // Both sides must be under the preferred size and at least one at the minimum. With
        // titleBarHeight 0, 540x500 is reset (540 <= 540), 560x400 is kept (above both minimums)
        // and 540x700 is kept because 700 is not below 620.
        reset = width < kPreferredWidth && height < kPreferredHeight &&
                (width <= kMinimumWidth + titleBarHeight || height <= kMinimumHeight + titleBarHeight);
    }
    // The decision starts at the preferred size, so a reset only has to leave width and height
    // untouched.
    FrameDecision decision;
    decision.reset = reset;
    if (!reset) {
        decision.width = restored->width;
        decision.height = restored->height;
    }
    // A legacy frame that is reset still chooses the monitor here: the window opens centred on the
    // one that held it, at the preferred size.
    const auto own = restored ? platform::monitors::monitorHolding(monitors, *restored) : std::nullopt;
    const auto screen = own ? std::optional(monitors[*own]) : fallback;
    // Without any monitor the size can't be limited. A kept frame passes its position through
    // unchanged, and a reset one has none.
    if (!screen) {
        if (!reset) decision.position = std::pair{restored->x, restored->y};
        return decision;
    }
    const auto& area = screen->workArea;
    // The size is limited before the position is worked out, since centring and constraining both
    // need the final size. A saved 1600x900 on a 1280x720 work area becomes 1280x720.
    decision.width = std::min(decision.width, area.width);
    decision.height = std::min(decision.height, area.height);
    if (reset || !own) {
        decision.position = platform::monitors::centredIn(area, decision.width, decision.height);
    } else {
        // Uses the limited size, not the saved one, so the rectangle being moved already fits the
        // area.
        const auto kept =
            platform::monitors::constrained({restored->x, restored->y, decision.width, decision.height}, area);
        decision.position = std::pair{kept.x, kept.y};
    }
    return decision;
}

namespace {

// Asks the window's own display rather than the build or the environment. Reading monitors,
// keeping a pending position and moving the window all depend on this answer.
bool isX11(GtkWindow* window) { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window))); }

}  // namespace

std::shared_ptr<UnifiedWorkspaceWindow> UnifiedWorkspaceWindow::make(
    GtkApplication* app, std::shared_ptr<workspace::TerminalWorkspace> workspace,
    std::shared_ptr<workspace::MacWorkspaceNavigation> navigation, std::string autosaveName,
    std::shared_ptr<UserDefaults> defaults, bool isMainWindow, int windowID, Host host) {
    // The constructor is private, so make_shared can't reach it. The object has to be in a
    // shared_ptr before the weak pointer below can be taken from it.
    std::shared_ptr<UnifiedWorkspaceWindow> self(new UnifiedWorkspaceWindow(
        std::move(workspace), std::move(navigation), std::move(autosaveName), std::move(defaults), std::move(host)));
    self->windowID_ = windowID;
    // Every handler below holds this weak pointer. The window owns the root view and the actions
    // in it, so a strong one would be a cycle that keeps the window alive for good.
    std::weak_ptr<UnifiedWorkspaceWindow> weak = self;
    self->window_ = GTK_WINDOW(gtk_application_window_new(app));
    // GTK holds the first reference to a toplevel and drops it on destroy. This second one keeps
    // window_ valid until the destructor has finished with it.
    g_object_ref(self->window_);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(self->window_), TRUE);
    gtk_window_set_title(self->window_, guest::appDisplayName().c_str());
    gtk_widget_set_name(GTK_WIDGET(self->window_), self->autosaveName_.c_str());
    gtk_widget_add_css_class(GTK_WIDGET(self->window_), "vexa-window-background");
    gtk_widget_set_size_request(GTK_WIDGET(self->window_), kMinimumWidth, kMinimumHeight);

    MacUnifiedView::Actions actions;
    actions.openHome = [weak] {
        if (auto w = weak.lock(); w && !w->hasSheet()) w->navigation_->page.set(MacWorkspacePage::home);
    };
    // The settings page opens at the section it last showed (the menu's command chooses one instead).
    actions.openSettings = [weak] {
        if (auto w = weak.lock(); w && !w->hasSheet())
            w->navigation_->openPreferences(w->navigation_->preferences.get());
    };
    actions.openTab = [weak](const Uuid& id) {
        auto w = weak.lock();
        if (!w || w->hasSheet()) return;
        w->workspace_->selectTab(id);
        w->navigation_->page.set(MacWorkspacePage::terminal);
    };
    // The bar's and the sidebar's new tab: a shell in this window, and its terminal page even without
    // room for one (the menu's command has its own rule).
    actions.newTab = [weak] {
        if (auto w = weak.lock(); w && !w->hasSheet()) w->root_->windowNavigation()->newTab(g_get_home_dir());
    };
    // False tells the caller that the drop was not taken: the window is gone, an alert is open, or
    // the host has no handler or refuses.
    actions.dropTab = [weak](int source, const Uuid& tab, int index) {
        auto w = weak.lock();
        return w && !w->hasSheet() && w->host_.dropTab && w->host_.dropTab(*w, source, tab, index);
    };
    actions.dropTabOutside = [weak](const Uuid& tab) {
        auto w = weak.lock();
        if (w && !w->hasSheet() && w->host_.dropTabOutside) w->host_.dropTabOutside(*w, tab);
    };
    actions.toolPanes = self->host_.toolPanes;
    self->root_ = std::make_unique<MacUnifiedView>(self->workspace_, self->navigation_, isMainWindow, windowID,
                                                   self->defaults_, std::move(actions));
    gtk_window_set_titlebar(self->window_, self->root_->titlebar());
    gtk_window_set_child(self->window_, self->root_->content());

    // The window's own keys come before the focused terminal page's.
    GtkEventController* keys = gtk_event_controller_key_new();
    // Capture runs from the toplevel down to the focused widget, so the window decides before a
    // terminal can consume the key.
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    // The callbacks are captureless lambdas, as a C function pointer needs, so they find the
    // window through this heap-allocated weak pointer. The controller owns it and deletes it when
    // it is finalized itself; both key handlers read it.
    auto* holder = new std::weak_ptr<UnifiedWorkspaceWindow>(weak);
    g_object_set_data_full(
        G_OBJECT(keys), "window", holder,
        +[](gpointer p) { delete static_cast<std::weak_ptr<UnifiedWorkspaceWindow>*>(p); });
    g_signal_connect(
        keys, "key-pressed",
        G_CALLBACK(+[](GtkEventControllerKey* c, guint keyval, guint keycode, GdkModifierType state, gpointer) -> gboolean {
            auto* holder =
                static_cast<std::weak_ptr<UnifiedWorkspaceWindow>*>(g_object_get_data(G_OBJECT(c), "window"));
            auto w = holder->lock();
            if (!w) return FALSE;
            // A remote screen that has the keyboard sends its host the keys it takes, the window's too.
            if (screen::views::RemoteControlSurface::focusedTakesKey(w->window_, keyval, keycode,
                                                                     static_cast<Gdk::ModifierType>(state)))
                return FALSE;
            // Case is folded so that press and release name the same entry: T pressed with Shift
            // and let go after Shift reports t.
            const guint key = gdk_keyval_to_lower(keyval);
            // Must be read before the insert below, otherwise a first press would already count as
            // a repeat.
            const bool repeat = w->heldKeys_.contains(key);
            w->heldKeys_.insert(key);
            return w->handleKey(keyval, state, repeat) ? TRUE : FALSE;
        }),
        nullptr);
    g_signal_connect(
        keys, "key-released", G_CALLBACK(+[](GtkEventControllerKey* c, guint keyval, guint, GdkModifierType, gpointer) {
            auto* holder =
                static_cast<std::weak_ptr<UnifiedWorkspaceWindow>*>(g_object_get_data(G_OBJECT(c), "window"));
            if (auto w = holder->lock()) w->heldKeys_.erase(gdk_keyval_to_lower(keyval));
        }),
        nullptr);
    // The window takes ownership of the controller, so it is not unreferenced here.
    gtk_widget_add_controller(GTK_WIDGET(self->window_), keys);
    // A key let go while another window had the focus never reports its release here.
    auto* activeHolder = new std::weak_ptr<UnifiedWorkspaceWindow>(weak);
    // The property changes on gaining and on losing the focus, and both clear the set. A key left
    // in it would make its next real press look like a repeat, and a new-tab or close-tab press
    // would be swallowed.
    g_signal_connect_data(
        self->window_, "notify::is-active", G_CALLBACK(+[](GtkWindow*, GParamSpec*, gpointer data) {
            if (auto w = static_cast<std::weak_ptr<UnifiedWorkspaceWindow>*>(data)->lock()) w->heldKeys_.clear();
        }),
        activeHolder,
        +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<UnifiedWorkspaceWindow>*>(data); },
        GConnectFlags(0));

    auto* closeHolder = new std::weak_ptr<UnifiedWorkspaceWindow>(weak);
    g_signal_connect_data(
        self->window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
            auto w = static_cast<std::weak_ptr<UnifiedWorkspaceWindow>*>(data)->lock();
            if (!w) return FALSE;
            // Saved before the host is told, while the window is still up and its position can be
            // read.
            w->saveFrame();
            // The application hides the window or drops it; GTK destroys nothing here.
            if (w->host_.closeRequested) w->host_.closeRequested(*w);
            else gtk_widget_set_visible(GTK_WIDGET(w->window_), FALSE);
            // TRUE stops GTK's default handling, which would destroy the window while this object
            // still uses it.
            return TRUE;
        }),
        closeHolder,
        +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<UnifiedWorkspaceWindow>*>(data); },
        GConnectFlags(0));
    // The position is only known to the X server once the window is mapped.
    auto* mapHolder = new std::weak_ptr<UnifiedWorkspaceWindow>(weak);
    // Replays a position stored before the window had a surface. moveTo clears it, so a window
    // that is hidden and shown again is not pushed back to its old place.
    g_signal_connect_data(
        self->window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto w = static_cast<std::weak_ptr<UnifiedWorkspaceWindow>*>(data)->lock();
            if (w && w->pendingPosition_) w->moveTo(w->pendingPosition_->first, w->pendingPosition_->second);
        }),
        mapHolder, +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<UnifiedWorkspaceWindow>*>(data); },
        GConnectFlags(0));

    // The workspace is shared and can outlive this window, so the destructor empties this slot
    // again.
    self->workspace_->onRequestCloseTab = [weak](const Uuid& id) {
        if (auto w = weak.lock()) w->confirmCloseTab(id);
    };
    // The workspace's tab creation error shows as the tab action alert.
    self->tabActionAlert_ = std::make_unique<TabActionAlert>(self->window_, self->workspace_);
    // Comes last because it needs the finished GtkWindow and its display.
    self->restoreFrame();
    return self;
}

UnifiedWorkspaceWindow::UnifiedWorkspaceWindow(std::shared_ptr<workspace::TerminalWorkspace> workspace,
                                               std::shared_ptr<workspace::MacWorkspaceNavigation> navigation,
                                               std::string autosaveName, std::shared_ptr<UserDefaults> defaults,
                                               Host host)
    : workspace_(std::move(workspace)),
      navigation_(std::move(navigation)),
      autosaveName_(std::move(autosaveName)),
      defaults_(std::move(defaults)),
      host_(std::move(host)) {}

// The order matters. Alerts go first, as they sit on the window, then the workspace's callback,
// then GTK's reference, the root view and finally the reference taken in make. Signals raised by
// the destroy find the weak pointers expired and return without touching members.
UnifiedWorkspaceWindow::~UnifiedWorkspaceWindow() {
    if (alert_) alert_->dismiss();
    tabActionAlert_.reset();
    if (workspace_) workspace_->onRequestCloseTab = nullptr;
    gtk_window_destroy(window_);
    root_.reset();
    g_object_unref(window_);
}

// Reads both saved entries, such as "VEXA.Test.v2" and "VEXA.Test", and writes the outcome under
// the first at once. From then on the legacy entry no longer counts.
void UnifiedWorkspaceWindow::restoreFrame() {
    const auto current = frameFromJson(defaults_->object(autosaveName_ + ".v2"));
    const auto legacy = frameFromJson(defaults_->object(autosaveName_));
    // Positions count only where the window system lets a window be moved (X11).
    std::vector<platform::monitors::Monitor> monitors;
    // Off X11 the monitor list and the fallback stay empty, which sends decideFrame down its path
    // without a screen: the saved size is used unlimited.
    std::optional<platform::monitors::Monitor> fallback;
    if (isX11(window_)) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        const auto layout = platform::monitors::layoutOf(display);
        monitors = layout.monitors;
        // layout.pointer is an index into layout.monitors, not a monitor itself.
        fallback =
            layout.pointer ? std::optional(layout.monitors[*layout.pointer]) : platform::monitors::mainMonitor(display);
    }
    const auto decision = decideFrame(current, legacy, monitors, fallback);
    gtk_window_set_default_size(window_, decision.width, decision.height);
    // GTK 4 places no windows itself; on X11 the surface can still be moved.
    if (isX11(window_)) pendingPosition_ = decision.position;
    // A kept position is written back even where it can't be applied, so an X11 session can still
    // use it later. Without a position the entry gets 0, 0.
    WindowFrame saved{0, 0, decision.width, decision.height};
    if (decision.position) std::tie(saved.x, saved.y) = *decision.position;
    defaults_->set(autosaveName_ + ".v2", frameToJson(saved));
}

void UnifiedWorkspaceWindow::saveFrame() {
    // GTK keeps the default size at the size the user left the window.
    int width = 0, height = 0;
    gtk_window_get_default_size(window_, &width, &height);
    // GTK reports -1 for a size that was never set; returning keeps the last good entry.
    if (width <= 0 || height <= 0) return;
    WindowFrame frame{0, 0, width, height};
    // When the position can't be read, the stored one is carried over, so saving a new size does
    // not wipe it. With neither, 0, 0 is written.
    if (auto at = position()) std::tie(frame.x, frame.y) = *at;
    else if (auto old = frameFromJson(defaults_->object(autosaveName_ + ".v2")))
        std::tie(frame.x, frame.y) = std::pair{old->x, old->y};
    defaults_->set(autosaveName_ + ".v2", frameToJson(frame));
}

std::optional<std::pair<int, int>> UnifiedWorkspaceWindow::position() const {
    return platform::monitors::windowOrigin(window_);
}

// Before the window is realized there is no surface to move, so the target is stored for the map
// handler, replacing the one restoreFrame left. Off X11 nothing is moved or stored.
void UnifiedWorkspaceWindow::moveTo(int x, int y) {
    if (!isX11(window_)) return;
    if (!gtk_widget_get_realized(GTK_WIDGET(window_))) {
        pendingPosition_ = std::pair{x, y};
        return;
    }
    platform::monitors::moveWindow(window_, x, y);
    pendingPosition_.reset();
}

// Goes through the close-request handler, so the frame is saved and the host is asked here too.
void UnifiedWorkspaceWindow::performClose() { gtk_window_close(window_); }

// True means the key is used up; false lets it travel on to the focused widget. The window's tab
// keys are tried before the application's actions.
bool UnifiedWorkspaceWindow::handleKey(guint keyval, GdkModifierType state, bool repeat) {
    if (hasSheet()) return false;
    // Drops Caps Lock, Num Lock and mouse button bits, which would otherwise break the exact
    // comparison with Alt.
    const auto mods = state & (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK);
    const guint key = gdk_keyval_to_lower(keyval);
    // Alt with a digit selects that tab on every page, when there is one.
    if (mods == GDK_ALT_MASK && key >= GDK_KEY_1 && key <= GDK_KEY_9) {
        // The digit keyvals are consecutive: Alt+3 gives 3 and selects tabs[2]. With only two tabs
        // it returns false and the key stays with the page.
        const std::size_t n = key - GDK_KEY_0;
        const auto tabs = workspace_->tabs.get();
        if (n > tabs.size()) return false;
        workspace_->selectTab(tabs[n - 1].id());
        navigation_->page.set(MacWorkspacePage::terminal);
        return true;
    }
    // Ctrl+Tab and Ctrl+Shift+Tab cycle the tabs of the terminal page.
    if ((key == GDK_KEY_Tab || key == GDK_KEY_ISO_Left_Tab) && (mods & GDK_CONTROL_MASK) &&
        !(mods & (GDK_ALT_MASK | GDK_SUPER_MASK))) {
        if (navigation_->page.get() != MacWorkspacePage::terminal) return false;
        // The argument is true for forward, so Shift turns the direction round. Shift+Tab usually
        // arrives as ISO_Left_Tab, hence the two keyvals above.
        workspace_->selectAdjacentTab(!(mods & GDK_SHIFT_MASK));
        return true;
    }
    if (!host_.activate) return false;
    const auto action = actionForKey(keyval, mods);
    if (!action) return false;
    // Holding Ctrl+Shift+T or Ctrl+Shift+W acts once.
    if (repeat && (*action == "new-tab" || *action == "close-tab")) return true;
    return host_.activate(*action);
}

void UnifiedWorkspaceWindow::confirmCloseTab(const Uuid& id) {
    if (hasSheet()) return;
    std::weak_ptr<UnifiedWorkspaceWindow> weak = weak_from_this();
    // The views:: prefix is needed: inside the class the plain name finds this member instead. The
    // callback goes home only from the terminal page, so a user who is elsewhere when the last tab
    // closes stays there.
    alert_ = views::confirmCloseTab(window_, workspace_, id, [weak](bool noTabsLeft) {
        auto w = weak.lock();
        if (w && noTabsLeft && w->navigation_->page.get() == MacWorkspacePage::terminal)
            w->navigation_->page.set(MacWorkspacePage::home);
    });
    // A tab that closes without asking leaves no open alert, and then there is no dialog to title.
    if (!alert_ || !alert_->isOpen()) return;
    gtk_window_set_title(GTK_WINDOW(alert_->dialog()), localized("terminal.tab.close").c_str());
}

void UnifiedWorkspaceWindow::closeTabOrWindow() {
    if (hasSheet()) return;
    switch (navigation_->page.get()) {
        case MacWorkspacePage::home:
            performClose();
            return;
        case MacWorkspacePage::settings: {
            auto back = navigation_->beforePreferences;
            // Going back to a terminal page without tabs would show nothing, so home takes its
            // place.
            if (back == MacWorkspacePage::terminal && workspace_->tabs->empty()) back = MacWorkspacePage::home;
            navigation_->page.set(back);
            return;
        }
        case MacWorkspacePage::terminal:
            // A browser's last page closes with its tab, which asks first.
            if (auto browser = selectedBrowserTabs(); browser && browser->tabs().size() >= 2) {
                // With two or more browser pages just the selected one closes, unasked. With a
                // single page the code below closes the whole tab.
                if (auto page = browser->selectedTab()) browser->closeTab(page);
                return;
            }
            if (auto selected = workspace_->selectedTabID.get()) confirmCloseTab(*selected);
            else navigation_->page.set(MacWorkspacePage::home);
            return;
    }
}

// Null when an alert is open, another page shows, no tab is selected or the selected tab is not a
// tool tab; callers must test it.
std::shared_ptr<browser::RemoteBrowserTabs> UnifiedWorkspaceWindow::selectedBrowserTabs() const {
    if (hasSheet() || navigation_->page.get() != MacWorkspacePage::terminal) return nullptr;
    const auto tab = workspace_->selectedTab();
    const auto* tool = tab ? tab->toolTab() : nullptr;
    return tool ? browserTabsOfTool(*workspace_, *tool) : nullptr;
}

}  // namespace vexa::app::views
