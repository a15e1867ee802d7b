/*
 * Builds the view of one peer tool tab and ties closing that tab to the peer's screen.
 * makePeerToolPane first sets the tab's onClose for a screen tab, then constructs the pane, which
 * asks the builder for the tab's kind for content and falls back to a placeholder. After that the
 * pane only passes selection changes on to its content. closingToolTab makes the close action
 * separately, and a caller can hand it in as `close`.
 */
#include "dashboard/views/peer_tool_pane.h"

#include "base/strings.h"

namespace vexa::dashboard::views {

using Kind = workspace::MacPeerToolTab::Kind;

namespace {

// Gives the last part of the widget names, such as "peer.tool.browser". The return after the
// switch is reached only by a value outside the three enumerators.
std::string kindName(Kind kind) {
    switch (kind) {
        case Kind::screen:
            return "screen";
        case Kind::browser:
            return "browser";
        case Kind::files:
            return "files";
    }
    return "tool";
}

GtkWidget* placeholder(const workspace::MacPeerToolTab& tab) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_name(box, ("peer.tool.placeholder." + kindName(tab.kind)).c_str());
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    GtkWidget* title = gtk_label_new(localized(peerToolTitleKey(tab.kind)).c_str());
    gtk_widget_add_css_class(title, "title-3");
    GtkWidget* peer = gtk_label_new(tab.peer.name.c_str());
    gtk_widget_add_css_class(peer, "vexa-secondary-text");
    gtk_box_append(GTK_BOX(box), title);
    gtk_box_append(GTK_BOX(box), peer);
    return box;
}

}  // namespace

std::string peerToolTitleKey(Kind kind) {
    switch (kind) {
        case Kind::screen:
            return "screen.sharing.title";
        case Kind::browser:
            return "browser.title";
        case Kind::files:
            return "files.sharing.title";
    }
    return "screen.sharing.title";
}

std::string peerToolOpenTitleKey(Kind kind) {
    switch (kind) {
        case Kind::screen:
            return "screen.sharing.open";
        case Kind::browser:
            return "browser.open.action";
        case Kind::files:
            return "files.sharing.open";
    }
    return "screen.sharing.open";
}

MacPeerToolPane::MacPeerToolPane(std::shared_ptr<workspace::MacPeerToolTab> tab, const PeerToolContents& contents,
                                 std::function<void()> close)
    : tab_(tab) {
    root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // A new GTK widget has a floating reference. Sinking it makes the pane an owner in its own
    // right, so root_ survives being taken out of one parent and put into another.
    g_object_ref_sink(root_);
    gtk_widget_set_name(root_, ("peer.tool." + kindName(tab->kind)).c_str());
    gtk_widget_set_hexpand(root_, TRUE);
    gtk_widget_set_vexpand(root_, TRUE);
    // Both checks matter: a kind may be missing from the map, and calling an empty std::function
    // throws. A builder may also return null, which leaves content_ empty and leads to the
    // placeholder below.
    if (auto found = contents.find(tab->kind); found != contents.end() && found->second) content_ = found->second(tab, close);
    GtkWidget* content = content_ ? content_->widget() : placeholder(*tab);
    gtk_widget_set_hexpand(content, TRUE);
    gtk_widget_set_vexpand(content, TRUE);
    gtk_box_append(GTK_BOX(root_), content);
}

MacPeerToolPane::~MacPeerToolPane() {
    // A parent holds its own reference to root_, so releasing only the pane's would leave the
    // widget in the window. It is detached first, then released.
    if (GtkWidget* parent = gtk_widget_get_parent(root_)) {
        (void)parent;
        gtk_widget_unparent(root_);
    }
    g_object_unref(root_);
}

void MacPeerToolPane::setSelected(bool selected) {
    // The counter lets the first call through even when it matches the initial false. The calls
    // false, false, true therefore reach the content twice, as false and then true.
    if (selected == selected_ && selectionChanges_ > 0) return;
    selected_ = selected;
    ++selectionChanges_;
    if (content_) content_->setSelected(selected);
}

std::function<void()> closingToolTab(const std::shared_ptr<workspace::TerminalWorkspace>& workspace, const Uuid& id) {
    // The workspace is held weakly, so a stored close action does not keep it alive. The holder is
    // looked up when the action runs, not when it is made, because the tab may have changed
    // windows by then.
    return [weak = std::weak_ptr<workspace::TerminalWorkspace>(workspace), id] {
        if (auto w = weak.lock())
            if (auto holder = w->workspaceHolding(id)) holder->closeTab(id);
    };
}

std::shared_ptr<ui::ToolView> makePeerToolPane(const std::shared_ptr<workspace::MacPeerToolTab>& tab,
                                               const PeerToolContents& contents, const PeerScreenControls& screens,
                                               std::function<void()> close) {
    if (!tab) return nullptr;
    // The controls are asked only for a screen tab and only if they are set. With a null result
    // onClose stays as it was. Otherwise the tab's closure shares ownership of the control.
    if (auto screen = tab->kind == Kind::screen && screens ? screens(tab->peer) : nullptr) {
        if (tab->peer.guest)
            // A guest's connection goes on without its screen tab; only the clipboard stops following it.
            tab->onClose = [screen] { screen->stopClipboardSync(); };
        else
            // A registered peer's screen session ends with its tab.
            tab->onClose = [screen] { screen->stop(); };
    }
    return std::make_shared<MacPeerToolPane>(tab, contents, std::move(close));
}

}  // namespace vexa::dashboard::views
