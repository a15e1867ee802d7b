/*
 * Shows a find bar for the selected terminal and reports when nothing matches. Typing, Enter, the
 * arrow buttons, search commands and a change of tab all lead to search(), which cancels the
 * lookup in progress and spawns a new one. The lookup waits for the terminal's answer while
 * holding only weak references, then checks that the answer still applies before touching the bar.
 * present() and close() switch the bar on and off, and `presented_` tells the tab observer whether
 * to search again.
 */
#include "workspace/views/find_bar.h"

#include "base/strings.h"
#include "terminal/terminal_display.h"
#include "ui/style_sheet.h"
#include "workspace/views/styles.h"

namespace vexa::workspace::views {

namespace {

// The key serves twice: unchanged as the widget's name, and localized as both tooltip and
// accessible label, which an icon alone does not provide.
GtkWidget* symbolButton(const char* icon, const std::string& labelKey) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon);
    gtk_button_set_has_frame(GTK_BUTTON(button), FALSE);
    gtk_widget_set_name(button, labelKey.c_str());
    const auto label = localized(labelKey);
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
    gtk_widget_set_tooltip_text(button, label.c_str());
    return button;
}

}  // namespace

MacTerminalFindBar::Page MacTerminalFindBar::terminalPage() {
    Page page;
    page.find = [](std::weak_ptr<terminal::TerminalDisplay> display, std::string query, bool previous,
                   bool incremental) {
        return terminal::TerminalDisplay::find(std::move(display), std::move(query), previous, incremental);
    };
    page.clearFind = [](terminal::TerminalDisplay& display) { display.clearFind(); };
    page.clock = Clock::system();
    return page;
}

std::shared_ptr<MacTerminalFindBar> MacTerminalFindBar::make(std::shared_ptr<TerminalWorkspace> workspace,
                                                             NotificationCenter& commands, Page page) {
    std::shared_ptr<MacTerminalFindBar> bar(new MacTerminalFindBar(std::move(workspace), std::move(page)));
    // Building is a separate step because weak_from_this() yields nothing until a shared_ptr owns
    // the object, and both the button handlers and the observers need it.
    bar->build(commands);
    return bar;
}

MacTerminalFindBar::MacTerminalFindBar(std::shared_ptr<TerminalWorkspace> workspace, Page page)
    : workspace_(std::move(workspace)), page_(std::move(page)) {}

MacTerminalFindBar::~MacTerminalFindBar() {
    // Observers and the running lookup are stopped first, so neither starts new work while the
    // widgets are being taken apart.
    observations_.clear();
    lookup_.cancel();
    // These handlers carry a plain pointer to this object, and the field can outlive it if
    // something else still holds a reference.
    g_signal_handlers_disconnect_by_data(field_, this);
    if (GtkWidget* parent = gtk_widget_get_parent(bar_)) {
        // An overlay keeps its own record of its children, so it has to do the removal itself.
        if (GTK_IS_OVERLAY(parent)) gtk_overlay_remove_overlay(GTK_OVERLAY(parent), bar_);
        else gtk_widget_unparent(bar_);
    }
    g_object_unref(bar_);
}

void MacTerminalFindBar::build(NotificationCenter& commands) {
    ui::installStyles();
    bar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    // Turns the floating reference into an owned one, so the bar survives removal from a parent;
    // the destructor gives it back.
    g_object_ref_sink(bar_);
    gtk_widget_set_name(bar_, "terminal.find");
    gtk_widget_add_css_class(bar_, "terminal-find-bar");
    gtk_widget_set_halign(bar_, GTK_ALIGN_END);
    gtk_widget_set_valign(bar_, GTK_ALIGN_START);
    gtk_widget_set_visible(bar_, FALSE);

    GtkWidget* glass = gtk_image_new_from_icon_name("system-search-symbolic");
    gtk_widget_add_css_class(glass, "terminal-find-glass");
    gtk_accessible_update_state(GTK_ACCESSIBLE(glass), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
    gtk_box_append(GTK_BOX(bar_), glass);

    field_ = gtk_entry_new();
    gtk_widget_set_name(field_, "terminal.find.field");
    gtk_entry_set_has_frame(GTK_ENTRY(field_), FALSE);
    gtk_entry_set_placeholder_text(GTK_ENTRY(field_), localized("terminal.find").c_str());
    gtk_widget_set_size_request(field_, 148, -1);
    gtk_editable_set_width_chars(GTK_EDITABLE(field_), 1);
    gtk_box_append(GTK_BOX(bar_), field_);
    g_signal_connect_swapped(field_, "changed", G_CALLBACK(+[](MacTerminalFindBar* self) { self->queryChanged(); }),
                             this);
    g_signal_connect_swapped(field_, "activate",
                             G_CALLBACK(+[](MacTerminalFindBar* self) { self->search(false, false); }), this);

    noMatchLabel_ = gtk_label_new(localized("search.no.matches").c_str());
    gtk_widget_set_name(noMatchLabel_, "search.no.matches");
    gtk_widget_add_css_class(noMatchLabel_, "terminal-find-no-match");
    gtk_widget_add_css_class(noMatchLabel_, "vexa-caption");
    gtk_widget_set_visible(noMatchLabel_, FALSE);
    gtk_box_append(GTK_BOX(bar_), noMatchLabel_);

    previous_ = symbolButton("go-up-symbolic", "search.previous");
    next_ = symbolButton("go-down-symbolic", "search.next");
    close_ = symbolButton("window-close-symbolic", "search.close");
    for (GtkWidget* button : {previous_, next_, close_}) gtk_box_append(GTK_BOX(bar_), button);
    // The field starts empty, and queryChanged enables the buttons once there is text.
    gtk_widget_set_sensitive(previous_, FALSE);
    gtk_widget_set_sensitive(next_, FALSE);
    std::weak_ptr<MacTerminalFindBar> weak = weak_from_this();
    auto clicked = [](GtkWidget* button, std::function<void(MacTerminalFindBar&)> act,
                      std::weak_ptr<MacTerminalFindBar> weak) {
        // The holder lives on the heap because GTK carries it as a bare pointer; the destroy
        // notifier deletes it when the handler is disconnected or the button goes. The weak
        // pointer turns a click after the bar has gone into nothing.
        auto* holder = new std::function<void()>([act = std::move(act), weak] {
            if (auto self = weak.lock()) act(*self);
        });
        g_signal_connect_data(
            button, "clicked",
            G_CALLBACK(+[](GtkButton*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }), holder,
            +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
    };
    clicked(
        previous_, [](MacTerminalFindBar& bar) { bar.search(true, false); }, weak);
    clicked(
        next_, [](MacTerminalFindBar& bar) { bar.search(false, false); }, weak);
    clicked(
        close_, [](MacTerminalFindBar& bar) { bar.close(); }, weak);

    // Escape anywhere in the bar closes it.
    GtkEventController* keys = gtk_event_controller_key_new();
    // In the capture phase the bar sees Escape before the focused entry or button does; other keys
    // return FALSE and travel on.
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(
        keys, "key-pressed",
        G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer data) -> gboolean {
            if (keyval != GDK_KEY_Escape) return FALSE;
            static_cast<MacTerminalFindBar*>(data)->close();
            return TRUE;
        }),
        this);
    gtk_widget_add_controller(bar_, keys);

    observations_.push_back(workspace_->selectedTabID.observe([weak](const auto&) {
        auto self = weak.lock();
        if (!self) return;
        // With no display left to search the bar closes. Otherwise a visible bar repeats its query
        // on the newly selected tab, while a hidden one stays idle.
        if (!self->workspace_->selectedDisplay()) self->close();
        else if (self->presented_) self->search(false, true);
    }));
    observations_.push_back(
        commands.observe(kTerminalSearchNotification, workspace_.get(), [weak](const Notification& notification) {
            if (auto self = weak.lock()) self->received(notification);
        }));
}

std::string MacTerminalFindBar::query() const { return gtk_editable_get_text(GTK_EDITABLE(field_)); }

void MacTerminalFindBar::queryChanged() {
    const bool empty = query().empty();
    gtk_widget_set_sensitive(previous_, !empty);
    gtk_widget_set_sensitive(next_, !empty);
    // An emptied field is searched as well, so the terminal hears that the query is now empty.
    search(false, true);
}

void MacTerminalFindBar::received(const Notification& notification) {
    if (!workspace_->selectedDisplay()) return;
    // The pointer form of any_cast returns null on another type instead of throwing, so such a
    // notification is dropped before the bar appears.
    const auto* info = std::any_cast<TerminalSearchInfo>(&notification.userInfo);
    if (!info) return;
    const auto action = info->find("action");
    if (action == info->end()) return;
    // Any action opens the bar, but only "next" and "previous" also search.
    present();
    if (action->second == "next") search(false, false);
    else if (action->second == "previous") search(true, false);
}

void MacTerminalFindBar::present() {
    presented_ = true;
    gtk_widget_set_visible(bar_, TRUE);
    gtk_widget_grab_focus(field_);
}

void MacTerminalFindBar::setNoMatch(bool noMatch) {
    noMatch_ = noMatch;
    gtk_widget_set_visible(noMatchLabel_, noMatch);
}

void MacTerminalFindBar::search(bool previous, bool incremental) {
    // Cancelling comes before the display check, so an older lookup ends even when no terminal is
    // selected.
    lookup_.cancel();
    auto display = workspace_->selectedDisplay();
    if (!display) return;
    std::string text = query();
    // The old verdict is hidden at once, so it never stands beside a query it was not about.
    setNoMatch(false);
    std::weak_ptr<terminal::TerminalDisplay> weakDisplay = display;
    lookup_ = spawn(lookup(weak_from_this(), weakDisplay, std::move(text), previous, incremental));
}

Task<void> MacTerminalFindBar::lookup(std::weak_ptr<MacTerminalFindBar> weak,
                                      std::weak_ptr<terminal::TerminalDisplay> display, std::string query,
                                      bool previous, bool incremental) {
    // Clock and find function are copied out so that the bar is not kept alive during the waits
    // below and may be destroyed meanwhile.
    std::shared_ptr<Clock> clock;
    decltype(Page::find) find;
    if (auto self = weak.lock()) {
        clock = self->page_.clock;
        find = self->page_.find;
    }
    if (!find) co_return;
    // Only the last keystroke of a quick run of typing reaches the page.
    if (incremental && !query.empty()) co_await sleepFor(*clock, kFindTypingPause);
    auto answer = find(display, query, previous, incremental);
    const bool found = co_await std::move(answer);
    // A newer search or close() may have run during the wait, and the label then belongs to them.
    if (co_await isCancelled()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    auto shown = self->workspace_->selectedDisplay();
    if (!shown || shown != display.lock()) co_return;  // the answer of a tab no longer selected
    // An empty query never counts as having no match, whatever the terminal answered.
    self->setNoMatch(!query.empty() && !found);
}

void MacTerminalFindBar::close() {
    // Cancelled before the label is hidden, so a late answer cannot bring it back. The field keeps
    // its text for the next time the bar is shown.
    lookup_.cancel();
    setNoMatch(false);
    presented_ = false;
    gtk_widget_set_visible(bar_, FALSE);
    // The tab observer also calls close() when no terminal is selected, hence the check for a
    // display.
    if (auto display = workspace_->selectedDisplay(); display && page_.clearFind) page_.clearFind(*display);
}

}  // namespace vexa::workspace::views
