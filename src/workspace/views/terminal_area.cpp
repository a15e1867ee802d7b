/*
 * Shows a workspace window's content as layers in a GTK overlay: one per local shell, per peer
 * that is attached or reconnecting, and per tool tab, above a background coloured from the
 * terminal profile. Changes of the tabs, the selection, the workspace or the visibility lead to
 * refresh(), which matches the workspace against the existing panes by key, reuses, builds or
 * drops them, and then lets apply() show the selected one and hide the rest. Hidden layers stay in
 * the overlay, so switching tabs does not rebuild them. Keys typed before the selected terminal's
 * page is ready wait in its pane and are handed over once the page takes input. Tool views are
 * kept by the workspace's family, so a pane mounts them and lets go of them without ending them.
 */
#include "workspace/views/terminal_area.h"

#include <cstdio>

#include "base/strings.h"
#include "terminal/local_terminal_session.h"
#include "terminal/terminal_appearance.h"
#include "terminal/terminal_surface.h"
#include "terminal/views/terminal_web_view.h"
#include "ui/style_sheet.h"
#include "workspace/views/terminal_panes.h"

namespace vexa::workspace::views {

// True for the phases in which a connection is being made or reset, where the recovery view shows
// a spinner; false for the resting phases, where it offers a retry. The switch has no default, so
// a compiler can warn when a new phase is not sorted into either group.
bool recoveryShowsProgress(session::Phase phase) {
    switch (phase) {
        case session::Phase::preparingOffer:
        case session::Phase::awaitingAnswer:
        case session::Phase::preparingAnswer:
        case session::Phase::connecting:
        case session::Phase::resetting:
            return true;
        case session::Phase::idle:
        case session::Phase::connected:
        case session::Phase::ended:
            return false;
    }
    return false;
}

// Takes its own reference on the box, so the widget stays valid for rebuild() whether or not it
// has a parent.
MacTerminalRecoveryView::MacTerminalRecoveryView(std::shared_ptr<PeerSession> model, std::function<void()> retry)
    : model_(std::move(model)), retryAction_(std::move(retry)) {
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    g_object_ref_sink(box_);
    gtk_widget_set_name(box_, "terminal.recovery");
    ui::installStyles();
    gtk_widget_add_css_class(box_, "vexa-recovery");
    gtk_widget_set_halign(box_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box_, GTK_ALIGN_CENTER);
    // The constructor does not call rebuild() itself: the first content comes from this
    // observation, which is why the box must be set up before it.
    phaseObservation_ = model_->phase().observeInitial([this](const session::Phase&) { rebuild(); });
    errorObservation_ = model_->error().observe([this](const auto&) { rebuild(); });
}

// The observations end before the box is released, since both callbacks rebuild the box's
// children.
MacTerminalRecoveryView::~MacTerminalRecoveryView() {
    phaseObservation_.cancel();
    errorObservation_.cancel();
    g_object_unref(box_);
}

// Empties the box and fills it again for the current phase: either spinner and label, or message,
// error text if there is one, and retry button. Nothing is updated in place, so a widget pointer
// taken from this view is stale after a phase or error change.
void MacTerminalRecoveryView::rebuild() {
    while (GtkWidget* child = gtk_widget_get_first_child(box_)) gtk_box_remove(GTK_BOX(box_), child);
    // The loop above released these widgets, and the progress branch returns without making new
    // ones; without the reset both would dangle.
    retry_ = nullptr;
    error_ = nullptr;
    showsProgress_ = recoveryShowsProgress(model_->phase().get());
    if (showsProgress_) {
        GtkWidget* spinner = gtk_spinner_new();
        gtk_spinner_start(GTK_SPINNER(spinner));
        gtk_box_append(GTK_BOX(box_), spinner);
        gtk_box_append(GTK_BOX(box_), gtk_label_new(localized("connection.restoring").c_str()));
        return;
    }
    gtk_box_append(GTK_BOX(box_), gtk_label_new(localized("terminal.reconnect.unavailable").c_str()));
    if (const auto& error = model_->error().get()) {
        error_ = gtk_label_new(error->c_str());
        gtk_widget_set_name(error_, "terminal.recovery.error");
        gtk_widget_add_css_class(error_, "vexa-caption");
        gtk_label_set_wrap(GTK_LABEL(error_), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(error_), 48);
        gtk_label_set_justify(GTK_LABEL(error_), GTK_JUSTIFY_CENTER);
        gtk_box_append(GTK_BOX(box_), error_);
    }
    retry_ = gtk_button_new_with_label(localized("action.try.again").c_str());
    gtk_widget_set_name(retry_, "terminal.recovery.retry");
    g_signal_connect(retry_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         auto* view = static_cast<MacTerminalRecoveryView*>(self);
                         if (view->retryAction_) view->retryAction_();
                     }),
                     this);
    gtk_box_append(GTK_BOX(box_), retry_);
}

// Translates a key press into the bytes a shell expects, or none when the key is not to be held,
// in which case the caller lets it travel on. Examples: Return gives 0x0d, Ctrl+C gives 0x03, and
// "é" gives its two UTF-8 bytes 0xc3 0xa9.
std::optional<std::string> heldKeyBytes(guint keyval, GdkModifierType state) {
    if (state & (GDK_ALT_MASK | GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK)) return std::nullopt;
    // The named keys come before the Control test, so Ctrl+Return still yields a plain carriage
    // return.
    switch (keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter: return std::string("\r");
        case GDK_KEY_BackSpace: return std::string("\x7f");
        case GDK_KEY_Tab: return std::string("\t");
        case GDK_KEY_Escape: return std::string("\x1b");
        default: break;
    }
    const gunichar c = gdk_keyval_to_unicode(keyval);
    if (state & GDK_CONTROL_MASK) {
        // Ctrl+Shift combinations are not turned into control bytes, so Ctrl+Shift+C stays
        // available as a shortcut while Ctrl+C is held as input.
        if (state & GDK_SHIFT_MASK) return std::nullopt;
        const gunichar lower = g_unichar_tolower(c);
        // Letters map to control codes 1 to 26 by their place in the alphabet: for "d", 'd' - 'a'
        // + 1 = 4. Lowering the case first gives the same byte with Caps Lock on.
        if (lower >= 'a' && lower <= 'z') return std::string(1, char(lower - 'a' + 1));
        return std::nullopt;
    }
    // Keys that have no character, such as the arrows, come back as 0 and are not held.
    if (c == 0 || g_unichar_iscntrl(c)) return std::nullopt;
    char utf8[6];
    // g_unichar_to_utf8 writes at most 6 bytes and no terminator, so the string is built from the
    // length it returns.
    return std::string(utf8, g_unichar_to_utf8(c, utf8));
}

// One layer: a frame that the visibility rule applies to, holding the terminal page, the recovery view
// or the tool's mount.
struct TerminalWorkspaceView::Pane {
    // Decides which of the members below are set: local has shell and display; remote has remote,
    // display and attachment; recovery has recovery alone; tool has tool once its view could be
    // made.
    Layer::Kind kind;
    // The pane holds its own reference, taken in makeFrame() and given back in the destructor,
    // besides the one the overlay has while the frame is mounted.
    GtkWidget* frame = nullptr;
    std::unique_ptr<ShellTerminalPane> shell;
    std::unique_ptr<RemoteTerminalPane> remote;
    std::unique_ptr<MacTerminalRecoveryView> recovery;
    std::shared_ptr<terminal::TerminalDisplay> display;
    // Remembered so that refresh() can tell when the peer has a different attachment and the pane
    // must be rebuilt.
    std::shared_ptr<PeerAttachment> attachment;
    std::shared_ptr<ui::ToolView> tool;
    std::shared_ptr<void> wiring;      // kept until the remote pane is gone
    std::optional<bool> toolSelected;  // as the tool view was last told
    bool selected = false;
    // Keys typed into the shown pane before its terminal page took the keyboard, in the shell's bytes.
    Bytes heldInput;
    // The frame owns these controllers; the pointers are kept to disconnect the handlers that
    // carry this pane. Empty for recovery and tool panes, which do not call holdKeys().
    std::vector<GtkEventController*> holders;

    // The page that takes this pane's keys, once it takes them.
    terminal::TerminalSurface* takingSurface() const {
        // Null for recovery and tool panes, which have no display, and for a terminal whose
        // surface does not exist yet, is not ready or is disabled. While it is null, held keys
        // stay held.
        auto* surface = display ? display->storedSurface() : nullptr;
        return surface && surface->isReady() && surface->isEnabled() ? surface : nullptr;
    }
    // Keys reach the frame itself only while the focus rests on it: the shown pane whose page is not
    // ready yet. They are kept for the page rather than lost.
    void holdKeys() {
        gtk_widget_set_focusable(frame, TRUE);
        GtkEventController* keys = gtk_event_controller_key_new();
        g_signal_connect_swapped(keys, "key-pressed", G_CALLBACK(+[](Pane* self, guint keyval, guint,
                                                                     GdkModifierType state) -> gboolean {
                                     // Key events also bubble up to the frame from the widgets
                                     // inside it. Without the focus test, a key that the page had
                                     // left unhandled would be taken here and sent to the shell as
                                     // input.
                                     if (!gtk_widget_has_focus(self->frame) || !self->selected) return FALSE;
                                     auto bytes = heldKeyBytes(keyval, state);
                                     if (!bytes) return FALSE;
                                     // The new bytes join the end of the buffer before delivery is
                                     // tried, so a key pressed just as the page becomes ready
                                     // still follows the ones typed earlier.
                                     self->heldInput.insert(self->heldInput.end(), bytes->begin(), bytes->end());
                                     self->deliverHeld();
                                     return TRUE;
                                 }),
                                 this);
        gtk_widget_add_controller(frame, keys);
        GtkEventController* focus = gtk_event_controller_focus_new();
        // The page takes the focus from the frame once it is ready for keys.
        g_signal_connect_swapped(focus, "notify::is-focus", G_CALLBACK(+[](Pane* self) { self->deliverHeld(); }),
                                 this);
        gtk_widget_add_controller(frame, focus);
        holders = {keys, focus};
    }
    // Hands the held bytes to the display in one call once the pane is selected and its page takes
    // keys; otherwise they stay. If "l" and "s" were held, the page's input handler gets both
    // together. Runs after each held key and whenever the frame gains or loses the focus.
    void deliverHeld() {
        if (heldInput.empty() || !selected || !takingSurface()) return;
        // The buffer is emptied before the callback runs, so a nested call finds nothing and
        // cannot send the same bytes twice.
        Bytes bytes = std::move(heldInput);
        heldInput.clear();
        if (display->onInput) display->onInput(bytes);
    }

    // Handlers go first, because taking widgets apart can move the focus and would call
    // deliverHeld() on a pane half destroyed. The terminal panes go next, while the frame that
    // contains their widgets still exists. A tool view that has since moved to another window's
    // frame is left where it is.
    ~Pane() {
        if (frame) g_signal_handlers_disconnect_by_data(frame, this);
        for (GtkEventController* c : holders) g_signal_handlers_disconnect_by_data(c, this);
        shell.reset();
        remote.reset();
        // The tool's view belongs to the family: it leaves the frame and lives on.
        if (tool && frame && gtk_widget_get_parent(tool->widget()) == frame) gtk_widget_unparent(tool->widget());
        if (frame) {
            // A pane dropped before it was mounted has no parent, and then there is nothing to
            // remove from the overlay.
            if (GtkWidget* parent = gtk_widget_get_parent(frame))
                gtk_overlay_remove_overlay(GTK_OVERLAY(parent), frame);
            g_object_unref(frame);
        }
    }
};

namespace {

// One factory for the whole process, shared by the windows and created on first use; it is empty
// until setRemotePaneFactory() is called.
TerminalWorkspaceView::RemotePaneFactory& remotePaneFactory() {
    static TerminalWorkspaceView::RemotePaneFactory factory;
    return factory;
}

// Identifies a peer's layer by the address of its session object, so the recovery pane and the
// terminal pane of one session share a key and replace each other. Used as the map key and as the
// widget name.
std::string peerKey(const PeerSession* session) {
    // Large enough for a 64-bit pointer: "peer:" takes 5 characters, "0x" and 16 digits take 18,
    // and the terminator 1, which makes 24.
    char text[32];
    std::snprintf(text, sizeof text, "peer:%p", static_cast<const void*>(session));
    return text;
}

GtkWidget* makeFrame(const std::string& name) {
    GtkWidget* frame = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Turns the floating reference of a new widget into one the caller owns and must release.
    g_object_ref_sink(frame);
    gtk_widget_set_name(frame, name.c_str());
    gtk_widget_set_hexpand(frame, TRUE);
    gtk_widget_set_vexpand(frame, TRUE);
    return frame;
}

}  // namespace

// Affects remote panes built from now on; a pane that already exists keeps the wiring it was
// created with.
void TerminalWorkspaceView::setRemotePaneFactory(RemotePaneFactory factory) {
    remotePaneFactory() = std::move(factory);
}

// Puts the tool's view into the pane's frame, creating it on first use, and tells it whether it is
// selected. The view is looked up by tool id in the family's map, so a tab that moves between
// windows of the family keeps its widget. When no view can be made the frame stays empty, and the
// next refresh() tries again.
void TerminalWorkspaceView::mountTool(Pane& pane, const std::shared_ptr<MacPeerToolTab>& tool, bool selected) {
    auto& views = workspace_->family()->toolViews;
    auto found = views.find(tool->id);
    if (found == views.end()) {
        auto view = tools_ ? tools_(tool, workspace_) : nullptr;
        if (!view) return;
        found = views.emplace(tool->id, std::move(view)).first;
        pane.toolSelected.reset();
    }
    // A view this pane has not held before must be told its selection, even if the value equals
    // the last one sent.
    if (pane.tool != found->second) pane.toolSelected.reset();
    pane.tool = found->second;
    GtkWidget* widget = pane.tool->widget();
    if (gtk_widget_get_parent(widget) != pane.frame) {
        // Moved here from another window of the family: the same widget, its state kept.
        if (gtk_widget_get_parent(widget)) gtk_widget_unparent(widget);
        gtk_widget_set_hexpand(widget, TRUE);
        gtk_widget_set_vexpand(widget, TRUE);
        gtk_box_append(GTK_BOX(pane.frame), widget);
    }
    // An empty optional differs from both true and false, so the first call always reaches the
    // view; after that a refresh with an unchanged selection sends nothing.
    if (pane.toolSelected != selected) {
        pane.toolSelected = selected;
        pane.tool->setSelected(selected);
    }
}

TerminalWorkspaceView::TerminalWorkspaceView(std::shared_ptr<TerminalWorkspace> workspace, ToolPaneFactory tools)
    : workspace_(std::move(workspace)), tools_(std::move(tools)) {
    overlay_ = gtk_overlay_new();
    g_object_ref_sink(overlay_);
    gtk_widget_set_name(overlay_, "terminal.workspace.area");
    gtk_widget_set_hexpand(overlay_, TRUE);
    gtk_widget_set_vexpand(overlay_, TRUE);
    background_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(background_, TRUE);
    gtk_widget_set_vexpand(background_, TRUE);
    gtk_widget_add_css_class(background_, "vexa-terminal-area");
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), background_);
    backgroundStyle_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(background_), GTK_STYLE_PROVIDER(backgroundStyle_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Needs backgroundStyle_ to exist already, since the callback loads its rule into that
    // provider.
    observations_.push_back(
        workspace_->shellSettings().profiles->profile().observeInitial([this](const terminal::TerminalAppearance& p) {
            // Accepts a colour of the form "#1e1e2e", seven characters with a leading "#". With a
            // short form such as "#fff" the function returns and the previous background stays.
            if (p.background.size() != 7 || p.background[0] != '#') return;
            const auto css = terminal::backgroundRule(".vexa-terminal-area", p.background, p.backgroundOpacity);
            gtk_css_provider_load_from_data(backgroundStyle_, css.c_str(), -1);
        }));
    observations_.push_back(workspace_->tabs.observe([this](const auto&) { refresh(); }));
    observations_.push_back(workspace_->selectedTabID.observe([this](const auto&) { refresh(); }));
    observations_.push_back(workspace_->objectWillChange.connect([this] { refresh(); }));
    // The window is not known while the overlay is being constructed. It is looked up on realize,
    // which happens again when the overlay is placed in another window.
    g_signal_connect_swapped(overlay_, "realize",
                             G_CALLBACK(+[](TerminalWorkspaceView* self) { self->followWindow(); }), this);
    refresh();
}

// Moves the activation handler from the previous window to the one that now contains the overlay.
// Being realized again in the same window changes nothing, so the handler is not connected twice.
void TerminalWorkspaceView::followWindow() {
    GtkRoot* root = gtk_widget_get_root(overlay_);
    GtkWidget* window = root && GTK_IS_WINDOW(root) ? GTK_WIDGET(root) : nullptr;
    if (window == window_) return;
    if (window_) {
        g_signal_handler_disconnect(window_, activation_);
        // GObject remembers the address of window_, so the registration has to be removed while
        // window_ still names the old window.
        g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
    window_ = window;
    activation_ = 0;
    if (!window_) return;
    // Sets window_ to null if the window is destroyed first, so that neither this method nor the
    // destructor disconnects from a dead object.
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    activation_ = g_signal_connect_swapped(
        window_, "notify::is-active", G_CALLBACK(+[](TerminalWorkspaceView* self) { self->windowActivationChanged(); }),
        this);
}

void TerminalWorkspaceView::windowActivationChanged() {
    // Having no window counts as inactive.
    const bool active = window_ && gtk_window_is_active(GTK_WINDOW(window_));
    for (auto& [key, pane] : panes_) {
        if (pane->shell) pane->shell->setWindowActive(active);
        if (pane->remote) pane->remote->setWindowActive(active);
    }
}

// Order matters here: the signal handlers and observations end first, so no refresh() can build
// panes during the teardown. The panes go while the overlay still exists, because each removes its
// frame from it. The overlay's reference is dropped last, as it keeps background_ alive for the
// removal of the style provider.
TerminalWorkspaceView::~TerminalWorkspaceView() {
    if (window_) {
        g_signal_handler_disconnect(window_, activation_);
        g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
    g_signal_handlers_disconnect_by_data(overlay_, this);
    observations_.clear();
    panes_.clear();
    gtk_style_context_remove_provider(gtk_widget_get_style_context(background_), GTK_STYLE_PROVIDER(backgroundStyle_));
    g_object_unref(backgroundStyle_);
    g_object_unref(overlay_);
}

// While the area is not visible no pane counts as selected, even though the workspace keeps its
// selected tab; becoming visible again selects that tab's pane through refresh().
void TerminalWorkspaceView::setVisible(bool visible) {
    if (visible_ == visible) return;
    visible_ = visible;
    refresh();
}

// Makes one pane the shown one, or hides it without removing it from the overlay.
void TerminalWorkspaceView::apply(Pane& pane, bool selected) {
    pane.selected = selected;
    // Opacity is used instead of the visible property: a transparent widget stays mapped and keeps
    // its allocation, so a hidden terminal keeps its size. It would still receive clicks and
    // focus, which the next calls prevent.
    gtk_widget_set_opacity(pane.frame, selected ? 1.0 : 0.0);
    gtk_widget_set_can_target(pane.frame, selected);
    // Without focus the hidden page can never take a key meant for the shown one.
    gtk_widget_set_can_focus(pane.frame, selected);
    // An unselected tool is made insensitive as well; terminal and recovery frames stay sensitive
    // in either state.
    gtk_widget_set_sensitive(pane.frame, pane.kind != Layer::Kind::tool || selected);
    gtk_accessible_update_state(GTK_ACCESSIBLE(pane.frame), GTK_ACCESSIBLE_STATE_HIDDEN, !selected, -1);
    if (pane.shell) pane.shell->setSelected(selected);
    if (pane.remote) pane.remote->setSelected(selected);
}

// Brings the layers in line with the workspace. Each pane still wanted is moved from panes_ to
// kept under its key, missing ones are built, and what remains in panes_ is destroyed. Selection
// is first collected by key and applied after the new map is in place. With nothing changed, the
// same panes go back and no widget is recreated.
void TerminalWorkspaceView::refresh() {
    const auto selectedID = workspace_->selectedTabID.get();
    const auto selectedTab = workspace_->selectedTab();
    std::vector<std::string> order;
    std::map<std::string, std::unique_ptr<Pane>> kept;
    std::map<std::string, bool> selection;

    // Removes the pane from panes_ and passes ownership to the caller: unless it is put into kept,
    // it is destroyed when the caller's variable goes out of scope.
    auto take = [&](const std::string& key) -> std::unique_ptr<Pane> {
        auto found = panes_.find(key);
        if (found == panes_.end()) return nullptr;
        auto pane = std::move(found->second);
        panes_.erase(found);
        return pane;
    };
    auto mount = [&](std::unique_ptr<Pane> pane) {
        // A reused frame already has the overlay as its parent and must not be added a second
        // time.
        if (!gtk_widget_get_parent(pane->frame)) gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), pane->frame);
        return pane;
    };

    for (const auto& session : workspace_->localSessions()) {
        const std::string key = "terminal.pane." + session->id().string();
        auto pane = take(key);
        if (!pane) {
            pane = std::make_unique<Pane>();
            pane->kind = Layer::Kind::local;
            pane->frame = makeFrame(key);
            pane->display = session->display();
            pane->shell = std::make_unique<ShellTerminalPane>(session);
            gtk_box_append(GTK_BOX(pane->frame), pane->shell->widget());
            pane->holdKeys();
        }
        selection[key] = visible_ && selectedID && *selectedID == session->id();
        order.push_back(key);
        kept[key] = mount(std::move(pane));
    }

    for (const auto& peer : workspace_->remoteTabPeers()) {
        const PeerSession* session = peer.session.get();
        // A peer's layer is chosen by session, not by tab id as for local shells and tools.
        const bool selected = visible_ && selectedTab && selectedTab->isRemoteOf(session);
        const std::string key = peerKey(session);
        auto pane = take(key);
        if (workspace_->isReconnecting(*session)) {
            // When a peer starts reconnecting, its terminal pane sits under this same key and has
            // to go before the recovery pane is built. The branch below does the reverse once the
            // peer is attached again.
            if (pane && pane->kind != Layer::Kind::recovery) pane.reset();
            if (!pane) {
                pane = std::make_unique<Pane>();
                pane->kind = Layer::Kind::recovery;
                pane->frame = makeFrame(key);
                // The retry closure is stored inside the pane, so it holds the workspace weakly
                // and does not extend its life. A click after either object is gone does nothing.
                std::weak_ptr<TerminalWorkspace> weak = workspace_;
                std::weak_ptr<PeerSession> weakPeer = peer.session;
                pane->recovery = std::make_unique<MacTerminalRecoveryView>(peer.session, [weak, weakPeer] {
                    auto workspace = weak.lock();
                    auto session = weakPeer.lock();
                    if (workspace && session) workspace->reconnectPeer(*session);
                });
                gtk_box_append(GTK_BOX(pane->frame), pane->recovery->widget());
            }
        } else if (auto attachment = workspace_->existingAttachment(*session); attachment && attachment->display()) {
            // A new attachment brings its own display, and the pane's terminal and wiring are tied
            // to the old one, so the pane is rebuilt rather than adjusted.
            if (pane && (pane->kind != Layer::Kind::remote || pane->attachment != attachment)) pane.reset();
            if (!pane) {
                pane = std::make_unique<Pane>();
                pane->kind = Layer::Kind::remote;
                pane->frame = makeFrame(key);
                pane->display = attachment->display();
                pane->attachment = attachment;
                // The workspace's own tab strip lists the peer's shells.
                pane->remote = std::make_unique<RemoteTerminalPane>(peer.session, attachment, false);
                // Without a factory the pane is still built, but gets no links, image paste
                // session or wiring from here.
                if (auto& factory = remotePaneFactory()) {
                    auto wiring = factory(peer, attachment, workspace_);
                    pane->remote->setLinks(std::move(wiring.links));
                    pane->remote->setImagePasteSession(std::move(wiring.imagePaste));
                    pane->wiring = std::move(wiring.holds);
                }
                gtk_box_append(GTK_BOX(pane->frame), pane->remote->widget());
                pane->holdKeys();
            }
        } else {
            // A pane taken for this peer above is destroyed here, because it is no longer in
            // panes_ and does not reach kept.
            continue;  // no attachment in this window: selecting its tab shows only the background
        }
        selection[key] = selected;
        order.push_back(key);
        kept[key] = mount(std::move(pane));
    }

    for (const auto& tool : workspace_->toolTabs()) {
        const std::string key = "terminal.tool." + tool->id.string();
        auto pane = take(key);
        if (!pane) {
            pane = std::make_unique<Pane>();
            pane->kind = Layer::Kind::tool;
            pane->frame = makeFrame(key);
            // Lets focusSelected() put the focus on the frame, since a tool has no terminal
            // surface to receive it. Keys are not held for tools.
            gtk_widget_set_focusable(pane->frame, TRUE);
        }
        selection[key] = visible_ && selectedID && *selectedID == tool->id;
        mountTool(*pane, tool, selection[key]);
        order.push_back(key);
        kept[key] = mount(std::move(pane));
    }

    panes_.clear();  // what is left belongs to tabs that left the window
    panes_ = std::move(kept);
    order_ = std::move(order);
    // Runs once panes_ and order_ are both replaced, so each key in order_ has its pane.
    for (const auto& key : order_) apply(*panes_[key], selection[key]);
    // The selected pane lies above all others.
    for (const auto& key : order_) {
        auto& pane = *panes_[key];
        // The overlay draws its last child on top. A selected frame that has no next sibling is
        // already there and is not moved.
        if (pane.selected && gtk_widget_get_next_sibling(pane.frame))
            gtk_widget_insert_before(pane.frame, overlay_, nullptr);
    }
    // A page that is hidden gives up the keyboard: the shown pane takes it at once, holding what is typed
    // until its own page is ready, so that no key is lost and none reaches a shell no longer shown.
    GtkRoot* root = gtk_widget_get_root(overlay_);
    // Acts only when nothing in the window has the focus, so a refresh does not take the keyboard
    // from a text field or another control in use.
    if (visible_ && root && !gtk_root_get_focus(root)) focusSelected();
}

// Gives the keyboard to the selected pane: to its terminal page if that takes keys, otherwise to
// the frame. Leaves the focus alone when no pane is selected, for example while the area is not
// visible.
void TerminalWorkspaceView::focusSelected() {
    for (const auto& key : order_) {
        auto& pane = *panes_[key];
        if (!pane.selected) continue;
        // Until its page takes keys the frame holds them.
        if (auto* surface = pane.takingSurface()) surface->focus();
        else gtk_widget_grab_focus(pane.frame);
    }
}

// Null when the peer has no layer here, and also while its layer is the recovery view. The pane
// stays owned by this view, and a later refresh() may destroy it, so the pointer should not be
// stored.
RemoteTerminalPane* TerminalWorkspaceView::remotePane(const PeerSession& session) const {
    auto found = panes_.find(peerKey(&session));
    return found == panes_.end() ? nullptr : found->second->remote.get();
}

// Lists local shells first, then peers, then tools. This is not the stacking order, since the
// selected frame is raised above the others. The frame pointers are borrowed from the panes.
std::vector<TerminalWorkspaceView::Layer> TerminalWorkspaceView::layers() const {
    std::vector<Layer> result;
    for (const auto& key : order_) {
        const auto& pane = *panes_.at(key);
        result.push_back({pane.kind, key, pane.frame, pane.selected});
    }
    return result;
}

}  // namespace vexa::workspace::views
