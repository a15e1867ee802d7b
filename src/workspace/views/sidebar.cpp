/*
 * Lists a workspace's tabs in a resizable column and lets the pointer reorder them, drag them out
 * of the window or drop them in. Observers on the workspace and its shells call refresh, which
 * takes row data from sidebarRows and rebuilds the widgets. The vectors cells_, rows_, closes_,
 * separators_ and rowIDs_ run in parallel: index k is the same tab in each, even while a drag
 * shows the cells in another order. Widths pass through one bounding function on their way to the
 * screen and to the defaults. Drags inside the list use dragged_, drags outside it panel_, and
 * dragCancelled_ silences what is left of a cancelled one.
 */
#include "workspace/views/sidebar.h"

#include <algorithm>
#include <utility>

#include "base/main_loop.h"
#include "base/strings.h"
#include "terminal/local_terminal_session.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"
#include "workspace/views/styles.h"
#include "workspace/views/tab_rules.h"

namespace vexa::workspace::views {

// Only the exact text "sidebar" selects the sidebar; whatever else the key yields falls back to
// the top bar.
MacWorkspaceTabLayout storedTabLayout(const UserDefaults& defaults) {
    return defaults.string(kTabLayoutKey) == "sidebar" ? MacWorkspaceTabLayout::sidebar : MacWorkspaceTabLayout::top;
}

namespace {

// The widest the sidebar may be: it leaves 360 for the rest of the window, takes at most 42% of it
// and stops at 360. For 1000 available the three limits are 640, 420 and 360, so 360; for 800 they
// are 440, 336 and 360, so 336; for 600 they are 240, 252 and 360, so 240.
double upperBound(double available) { return std::min({available - 360, 0.42 * available, 360.0}); }

// Limits a width to the range from 180 to upperBound and rounds it to a whole number. The floor is
// applied last and so wins in a narrow window: for 500 available the upper bound is 140, yet the
// result is 180. A NaN would pass through min and max unchanged, hence the finite test, which puts
// the default in its place, held to the same two limits.
double bounded(double w, double available) {
    const double upper = upperBound(available);
    const double clamped = std::isfinite(w)
                               ? std::max(std::min(w, upper), 180.0)
                               : (upper > kSidebarDefaultWidth ? kSidebarDefaultWidth : std::max(upper, 180.0));
    return std::round(clamped);
}

}  // namespace

double sidebarDisplayedWidth(double w, double available) { return bounded(w, available); }

// With no width, or one that is not finite, the default is stored as it is, without regard to the
// window. That can exceed what the window allows, which is why displayedWidth bounds the stored
// value again before showing it.
double sidebarStoredWidth(std::optional<double> given, double available) {
    if (!given || !std::isfinite(*given)) return kSidebarDefaultWidth;
    return bounded(*given, available);
}

// The first nine positions have a key, so 3 gives "Alt+3"; from the tenth on the bare number is
// shown, so 12 gives "12".
std::string sidebarShortcut(int position) {
    return position <= 9 ? "Alt+" + std::to_string(position) : std::to_string(position);
}

namespace {

// How far the pointer must travel from the press before a row is lifted; a shorter movement stays
// a click.
constexpr double kDragDistance = 5;

// The text after the last slash, with trailing slashes dropped first: "/srv/app/" gives "app". The
// root stays "/" because trimming stops at one character, and a path without a slash, the empty
// one included, comes back whole.
std::string lastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos || trimmed.size() == 1 ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

// Makes one row per tab in the tabs' own order, so that row k describes tab k; refresh and
// beginExternalDrag pair the two by index. A tab that is none of the three kinds still gets a row,
// with its position alone, to keep that pairing.
std::vector<MacSidebarTab> sidebarRows(const TerminalWorkspace& workspace) {
    std::vector<MacSidebarTab> rows;
    const auto destinations = workspace.remoteDestinations.get();
    int position = 0;
    for (const auto& tab : workspace.tabs.get()) {
        MacSidebarTab row;
        row.position = ++position;
        if (auto* local = tab.localSession()) {
            row.icon = "terminal";
            // The directory the shell reported last wins; until there is a report, the session's
            // own directory stands in.
            const std::string reported = local->directoryUpdates().get();
            const std::string location = reported.empty() ? local->directory().string() : reported;
            row.location = location;
            row.detail = terminal::abbreviatedPath(location);
            // A title set for the sidebar comes first, otherwise the last part of the directory:
            // "/srv/app" is titled "app".
            row.title = local->sidebarTitle().get().value_or(lastComponent(location));
            row.program = local->reports().agentName(local->title().get());
            row.status = local->programStatus().get();
            row.statusStartedAt = local->statusStartedAt();
            row.completionViewed = local->completionViewed();
        } else if (auto* remote = tab.remoteTab()) {
            row.icon = "cloud";
            row.detail = remote->peer.name;
            row.location = remote->peer.name;
            // A remote tab with no shell yet has a general title and neither program nor status,
            // so its row gets no third line.
            if (!remote->shell) {
                row.title = localized("terminal.title");
            } else {
                // Peers are numbered only when there are at least two to tell apart, by their
                // place in the destinations, counted from 1. The match is on the session object,
                // not on the name, so two peers of the same name stay distinct. Shell 3 titled
                // "build" on the second of two peers reads "2-3 build"; with a single peer it
                // reads "3 build".
                std::optional<int> peerNumber;
                if (destinations.size() >= 2)
                    for (std::size_t k = 0; k < destinations.size(); ++k)
                        if (destinations[k].session.get() == remote->peer.session.get()) peerNumber = int(k) + 1;
                const std::string entry = std::to_string(remote->shell->number) + " " + remote->shell->title;
                row.title = peerNumber ? std::to_string(*peerNumber) + "-" + entry : entry;
                row.program = localized("terminal.title");
                row.status = remote->shell->status;
                row.statusStartedAt = remote->shell->statusStartedAt;
            }
            row.completionViewed = workspace.completionViewed(*remote);
        } else if (auto* tool = tab.toolTab()) {
            row.icon = toolKindSymbol(tool->kind);
            row.title = toolKindTitle(tool->kind);
            row.detail = tool->peer.name;
            row.location = tool->peer.name;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Builds the text used for both the accessible name and the tooltip: title, location, program,
// status and shortcut, joined by commas, leaving out what the row lacks. From the tenth row on
// sidebarShortcut gives a bare number rather than a key, so it is not spoken.
std::string sidebarSpokenText(const MacSidebarTab& row) {
    std::vector<std::string> parts{row.title};
    if (row.location) parts.push_back(*row.location);
    if (row.program) parts.push_back(*row.program);
    if (row.status) parts.push_back(terminal::displayTitle(*row.status, row.completionViewed));
    if (row.position <= 9) parts.push_back(sidebarShortcut(row.position));
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// The workspace must already be held by a shared_ptr: otherwise weak_from_this gives an empty
// pointer, none of the workspace observers are set up and the list stays without tabs. The widgets
// are built first and the observers connected after them, because refresh needs the list, the
// new-tab button and the handle to exist.
MacWorkspaceSidebar::MacWorkspaceSidebar(TerminalWorkspace& workspace, WorkspaceBarActions actions,
                                         std::shared_ptr<UserDefaults> defaults)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      workspace_(workspace.weak_from_this()),
      actions_(std::move(actions)),
      defaults_(std::move(defaults)),
      header_(Gtk::Orientation::HORIZONTAL, 6),
      headerLine_(Gtk::Orientation::HORIZONTAL),
      list_(Gtk::Orientation::VERTICAL, 0) {
    ui::installStyles();
    set_name("mac.workspace.sidebar");
    add_css_class("workspace-sidebar");
    set_hexpand(false);
    set_vexpand(true);

    auto navigation = [](Gtk::Button& button, const char* identifier, const std::string& labelKey, Gtk::Widget* icon) {
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        row->set_halign(Gtk::Align::CENTER);
        // The icon in a frame 16 wide; its colour follows the button's state, the label's does not.
        icon->set_size_request(16, -1);
        icon->add_css_class("workspace-sidebar-navigation-icon");
        row->append(*icon);
        auto* text = Gtk::make_managed<Gtk::Label>(localized(labelKey));
        text->set_ellipsize(Pango::EllipsizeMode::END);
        row->append(*text);
        button.set_child(*row);
        button.set_has_frame(false);
        button.set_hexpand(true);
        button.add_css_class("workspace-sidebar-navigation");
        button.set_tooltip_text(localized(labelKey));
        ui::identify(button, identifier, localized(labelKey));
    };
    navigation(home_, "mac.workspace.home", "home.title", Gtk::make_managed<ui::MarkIcon>(15));
    navigation(settings_, "mac.workspace.settings", "settings.title", makeSymbol("gearshape", 14));
    // The callback is tested at the click, since calling an empty std::function throws.
    home_.signal_clicked().connect([this] {
        if (actions_.openHome) actions_.openHome();
    });
    settings_.signal_clicked().connect([this] {
        if (actions_.openSettings) actions_.openSettings();
    });
    header_.append(home_);
    header_.append(settings_);
    header_.add_css_class("workspace-sidebar-header");
    append(header_);
    headerLine_.add_css_class("workspace-sidebar-line");
    headerLine_.set_can_target(false);
    ui::hideFromAccessibility(headerLine_);
    append(headerLine_);

    // After the last row, in a 36-point row of its own.
    newTab_ = Gtk::make_managed<MacNewTabButton>(workspace_, MacWorkspaceTabLayout::sidebar, actions_.openTab,
                                                 actions_.newTab);
    newTab_->set_margin_start(7);
    newTab_->set_margin_end(7);
    newTab_->set_margin_top(4);
    newTab_->set_margin_bottom(4);
    // This button stays in the list for the sidebar's whole life. A refresh removes the tab cells
    // alone and then moves the button behind the new ones.
    list_.append(*newTab_);
    // With no sideways scrolling the rows have to fit the sidebar's width, so long titles and
    // details are ellipsized.
    scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    // A tab hovering from another window is shown by the mark alone, as over the bar.
    scroller_.add_css_class("workspace-sidebar-rows");
    scroller_.set_child(list_);
    scroller_.set_vexpand(true);
    // The list is padded 2 points above and below, outside what scrolls.
    scroller_.set_margin_top(2);
    scroller_.set_margin_bottom(2);
    body_.set_child(scroller_);
    body_.set_vexpand(true);

    // The resize handle over the trailing edge, full height: one adjustable element (a slider) whose
    // arrow keys resize in steps.
    handle_ = Gtk::manage(Glib::wrap(GTK_BOX(g_object_new(GTK_TYPE_BOX, "orientation", GTK_ORIENTATION_VERTICAL,
                                                          "accessible-role", GTK_ACCESSIBLE_ROLE_SLIDER, nullptr))));
    handle_->set_name("workspace.tabs.resize");
    handle_->add_css_class("workspace-sidebar-handle");
    handle_->set_halign(Gtk::Align::END);
    handle_->set_size_request(6, -1);
    handle_->set_cursor("col-resize");
    // Without focus the handle would receive no key presses, and the width could be changed by
    // pointer alone.
    handle_->set_focusable(true);
    handle_->set_tooltip_text(localized("workspace.tabs.resize"));
    // These limits are the widest possible range. applyWidth later replaces the maximum with the
    // one for the current window and supplies the current value.
    gtk_accessible_update_property(GTK_ACCESSIBLE(handle_->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   localized("workspace.tabs.resize").c_str(), GTK_ACCESSIBLE_PROPERTY_VALUE_MIN, 180.0,
                                   GTK_ACCESSIBLE_PROPERTY_VALUE_MAX, 360.0, -1);
    auto keys = Gtk::EventControllerKey::create();
    // Right and up widen by one step, left and down narrow by one. Returning true stops the key
    // there, so that it does not move the focus as well; other keys pass on.
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType) {
            if (key == GDK_KEY_Right || key == GDK_KEY_Up || key == GDK_KEY_KP_Right || key == GDK_KEY_KP_Up) {
                adjustWidth(1);
                return true;
            }
            if (key == GDK_KEY_Left || key == GDK_KEY_Down || key == GDK_KEY_KP_Left || key == GDK_KEY_KP_Down) {
                adjustWidth(-1);
                return true;
            }
            return false;
        },
        false);
    handle_->add_controller(keys);
    auto presses = Gtk::GestureClick::create();
    // A double press returns to the default width. Clearing the origin first makes a drag that the
    // same press has already begun do nothing more, so it cannot store another width over the
    // default.
    presses->signal_pressed().connect([this](int count, double, double) {
        if (count == 2) {
            dragOrigin_.reset();
            resize(std::nullopt, true);
        }
    });
    handle_->add_controller(presses);
    auto drag = Gtk::GestureDrag::create();
    // The origin is the width on screen, not the stored one, so that a drag starts from what the
    // user sees even when the window holds the sidebar narrower than stored.
    drag->signal_drag_begin().connect([this](double, double) { dragOrigin_ = displayedWidth(); });
    // While the pointer moves the width is live only; the defaults are written once, when the drag
    // ends. A press without sideways movement stores nothing.
    drag->signal_drag_update().connect([this](double dx, double) {
        if (dragOrigin_ && dx != 0) resize(*dragOrigin_ + dx, false);
    });
    drag->signal_drag_end().connect([this](double dx, double) {
        if (dragOrigin_ && dx != 0) resize(*dragOrigin_ + dx, true);
        dragOrigin_.reset();
    });
    handle_->add_controller(drag);
    body_.add_overlay(*handle_);
    // The place a tab hovering from another window would land.
    marker_.add_css_class("workspace-insertion-marker");
    // The mark lies over the list. If it could be a pointer target, it would take the hovering
    // drag away from the scroller's drop target beneath it.
    marker_.set_can_target(false);
    marker_.set_halign(Gtk::Align::START);
    marker_.set_valign(Gtk::Align::START);
    marker_.set_margin_start(8);
    marker_.set_size_request(-1, 3);
    marker_.set_visible(false);
    ui::hideFromAccessibility(marker_);
    body_.add_overlay(marker_);
    // The mark is placed relative to the visible part of the list, so scrolling moves the row
    // boundary under it and its offset has to be worked out again.
    scroller_.get_vadjustment()->signal_value_changed().connect([this] { placeMarker(); });
    // The list's height or length changed.
    scroller_.get_vadjustment()->signal_changed().connect([this] {
        // An unchanged page size means that only the content's length changed, which may be what a
        // pending reveal was waiting for. A new page size changes the height of the rows as well,
        // and that is left to the idle handler below. The handler is queued once, however many
        // changes arrive before it runs, and returns false so as not to repeat.
        if (scroller_.get_vadjustment()->get_page_size() == pageHeight_) {
            applyReveal();
            return;
        }
        // This comes in the middle of the list's layout: the rows are sized again after it.
        if (!resized_.connected())
            resized_ = Glib::signal_idle().connect([this] {
                sizeRows();
                scrollToSelection();
                return false;
            });
    });
    installDropTarget();
    append(body_);
    // A cancelled drag lasts until its button is let go: the dragged row's own gesture went with its row.
    GtkEventController* release = gtk_event_controller_legacy_new();
    // In the capture phase the sidebar sees the release before its children do, whichever of them
    // is under the pointer. The handler returns FALSE, so the event goes on to them as usual.
    gtk_event_controller_set_propagation_phase(release, GTK_PHASE_CAPTURE);
    g_signal_connect(release, "event", G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
                         if (gdk_event_get_event_type(event) == GDK_BUTTON_RELEASE)
                             static_cast<MacWorkspaceSidebar*>(data)->dragCancelled_ = false;
                         return gboolean(FALSE);
                     }),
                     this);
    gtk_widget_add_controller(GTK_WIDGET(gobj()), release);

    // The menu's actions reach a row through this group by name. Revoking comes back here with the
    // shell's id so that the row can be redrawn.
    insert_action_group(kTabActionGroup, tabActions(defaults_, [this](const Uuid& shell) { revoke(shell); }));

    if (auto w = workspace_.lock()) {
        // The shells are observed again before the redraw, so that a new tab's shell is already
        // followed when its row appears.
        subscriptions_.push_back(w->tabs.observe([this](const auto&) {
            observeShells();
            refresh();
        }));
        subscriptions_.push_back(w->remoteDestinations.observe([this](const auto&) { refresh(); }));
        // A new selection redraws the rows and also scrolls to the selected one; the other
        // observers leave scrolling to the rule at the end of refresh.
        subscriptions_.push_back(w->selectedTabID.observe([this](const auto&) {
            refresh();
            scrollToSelection();
        }));
        subscriptions_.push_back(w->incomingTabInsertion.observe([this](const auto&) { placeMarker(); }));
    }
    // Any change of the stored width is followed, including one made through another view on the
    // same defaults.
    subscriptions_.push_back(defaults_->changed().connect([this](const std::string& key) {
        if (key == kSidebarWidthKey.key) applyWidth();
    }));
    observeShells();
    refresh();
    scrollToSelection();
}

// The pending idle handler goes first because it holds a bare this. The row vectors are emptied
// before the cells are removed: a cell removed under the pointer may call setHovered, which then
// finds nothing to touch instead of buttons on their way out. The subscriptions are dropped last.
MacWorkspaceSidebar::~MacWorkspaceSidebar() {
    resized_.disconnect();
    endExternalDrag();
    // The rows go while this sidebar still answers the pointer leaving them.
    const auto cells = std::exchange(cells_, {});
    closes_.clear();
    separators_.clear();
    rows_.clear();
    rowIDs_.clear();
    for (auto* cell : cells) list_.remove(*cell);
    shellSubscriptions_.clear();
    subscriptions_.clear();
}

// Follows the local shells that are open now. When the same ids come in the same order the
// subscriptions are kept; otherwise they are all dropped and made anew, so that a closed shell no
// longer redraws the list and none is observed twice.
void MacWorkspaceSidebar::observeShells() {
    auto w = workspace_.lock();
    if (!w) return;
    const auto shells = w->localSessions();
    std::vector<Uuid> ids;
    for (const auto& shell : shells) ids.push_back(shell->id());
    if (ids == observedShells_) return;
    observedShells_ = ids;
    shellSubscriptions_.clear();
    for (const auto& shell : shells) {
        // Every published change of a shell redraws its row; a directory report equal to the last one
        // is not published again, so it redraws nothing.
        auto redraw = [this](const auto&) { refresh(); };
        shellSubscriptions_.push_back(shell->directoryUpdates().observe(redraw));
        shellSubscriptions_.push_back(shell->title().observe(redraw));
        shellSubscriptions_.push_back(shell->programStatus().observe(redraw));
        shellSubscriptions_.push_back(shell->sidebarTitle().observe(redraw));
        shellSubscriptions_.push_back(shell->changed().connect([this] { refresh(); }));
    }
}

// Takes the id of a shell session, not that of a tab, and so looks through the local tabs for the
// one that holds it. The rows are redrawn only if an approval was in fact revoked; a shell that
// has closed since the menu opened changes nothing.
void MacWorkspaceSidebar::revoke(const Uuid& shell) {
    auto w = workspace_.lock();
    if (!w) return;
    for (const auto& tab : w->tabs.get())
        if (auto* local = tab.localSession(); local && local->id() == shell) {
            if (revokeCommandApproval(tab)) refresh();
            return;
        }
}

// The menu is built each time it is asked for, from the tab's state at that moment. If the tab or
// the workspace has gone, the menu made without a tab is returned rather than null.
Glib::RefPtr<Gio::MenuModel> MacWorkspaceSidebar::rowMenu(const Uuid& id) const {
    auto w = workspace_.lock();
    if (w)
        for (const auto& tab : w->tabs.get())
            if (tab.id() == id) return tabContextMenu(&tab);
    return tabContextMenu();
}

// Moves the width by 16 per step, counted from what is displayed, and stores the bounded result.
// From 240 one step up gives 256; in a window with 600 available the upper bound is 240, so the
// width stays where it is.
void MacWorkspaceSidebar::adjustWidth(int steps) {
    const double width = displayedWidth() + 16.0 * steps;
    kSidebarWidthKey.set(*defaults_, sidebarStoredWidth(width, available_));
    applyWidth();
}

namespace {
// The new-tab row's height.
constexpr double kNewTabRowHeight = 36;
}  // namespace

// Fits the height of the tab rows to the visible height and the number of tabs, and switches their
// parts to the compact form with it. The page height is remembered so that the adjustment's change
// handler can tell a resized list from a longer one; without that it would queue this work again
// and again.
void MacWorkspaceSidebar::sizeRows() {
    const double page = scroller_.get_vadjustment()->get_page_size();
    pageHeight_ = page;
    // Before the first layout the list has no height yet: the rows wait at their largest.
    slot_ = page > 0 ? sidebarSlotHeight(page, int(cells_.size())) : 78;
    for (std::size_t k = 0; k < cells_.size(); ++k) {
        cells_[k]->set_size_request(-1, int(slot_));
        ui::setClass(*rows_[k], "compact", compactRows());
        if (auto* column = dynamic_cast<Gtk::Box*>(rows_[k]->get_child())) column->set_spacing(compactRows() ? 0 : 2);
        // The close button sits 7 points below the row's top, at the top of a compact row; 2 more for
        // the row's outer padding.
        closes_[k]->set_margin_top(compactRows() ? 2 : 9);
    }
}

// Shows a separator below each row except the last one shown, the lifted one, the selected one and
// the one just above the selection. With A, B, C and D shown and C selected, only the line under A
// remains. Neighbours are taken from the displayed order, so the lines also fit the preview of a
// drag. On the other pages no row counts as selected.
void MacWorkspaceSidebar::placeSeparators() {
    auto w = workspace_.lock();
    const auto selected = w && page_ == MacWorkspacePage::terminal ? w->selectedTabID.get() : std::nullopt;
    const auto order = displayedOrder();
    for (std::size_t k = 0; k < separators_.size() && k < rowIDs_.size(); ++k) {
        // A row that is not in the order gets the index past its end, counts as last below and
        // shows no line.
        const auto shownAt = std::size_t(std::find(order.begin(), order.end(), rowIDs_[k]) - order.begin());
        const bool last = shownAt + 1 >= order.size();
        const bool lifted = dragged_ && !dragCancelled_ && dragged_->tab == rowIDs_[k];
        const bool besideSelection =
            selected && (rowIDs_[k] == *selected || (!last && order[shownAt + 1] == *selected));
        separators_[k]->set_visible(!last && !lifted && !besideSelection);
    }
}

std::vector<bool> MacWorkspaceSidebar::separatorsShown() const {
    std::vector<bool> out;
    for (auto* separator : separators_) out.push_back(separator->get_visible());
    return out;
}

// The request is remembered before it is tried. New rows may not have been laid out yet, and
// applyReveal then runs again from the adjustment's change handler.
void MacWorkspaceSidebar::scrollToSelection() {
    revealPending_ = true;
    applyReveal();
}

// Scrolls to the selected tab from computed positions rather than from the widgets, which may
// still have their old layout. Without a selected row the request is dropped; without a page
// height it stays pending until the first layout.
void MacWorkspaceSidebar::applyReveal() {
    if (!revealPending_) return;
    auto w = workspace_.lock();
    const auto selected = w ? w->selectedTabID.get() : std::nullopt;
    const auto at = selected ? std::find(rowIDs_.begin(), rowIDs_.end(), *selected) : rowIDs_.end();
    if (at == rowIDs_.end()) {
        revealPending_ = false;
        return;
    }
    auto adjustment = scroller_.get_vadjustment();
    const double page = adjustment->get_page_size();
    if (page <= 0) return;
    const auto n = double(rowIDs_.size());
    const auto k = double(at - rowIDs_.begin());
    const bool last = k + 1 == n;
    // For the last tab the new-tab row below it is revealed instead, which brings the list to its
    // end. With 5 tabs of height 78 the content is 426 high: the last tab aims at 390 with length
    // 36, the third at 156 with length 78.
    const double start = (last ? n : k) * slot_;
    const double length = last ? kNewTabRowHeight : slot_;
    const double content = n * slot_ + kNewTabRowHeight;
    adjustment->set_value(scrollToReveal(adjustment->get_value(), start, length, page, content));
    // The adjustment limits a value to its current upper end, which lags behind until the new rows
    // are laid out. The request is therefore done only once that end has reached the computed
    // content height, with half a point allowed for rounding.
    if (adjustment->get_upper() + 0.5 >= content) revealPending_ = false;
}

void MacWorkspaceSidebar::setPage(MacWorkspacePage page) {
    page_ = page;
    refresh();
}

// A narrower window changes only what is shown. A stored width of 360 is displayed as 294 with 700
// available and comes back to 360 at 1000.
void MacWorkspaceSidebar::setAvailableWidth(double width) {
    if (width == available_) return;
    available_ = width;
    applyWidth();
}

// The width of a drag in progress takes precedence over the stored one, and either is bounded to
// the present window.
double MacWorkspaceSidebar::displayedWidth() const {
    const double stored = kSidebarWidthKey.get(*defaults_);
    return sidebarDisplayedWidth(liveWidth_.value_or(stored), available_);
}

// During a drag the width is held in liveWidth_ alone. At the end that must be cleared before
// applyWidth, since displayedWidth would otherwise go on preferring it to the stored value. Ending
// without a width stores the default.
void MacWorkspaceSidebar::resize(std::optional<double> width, bool ended) {
    if (!ended) {
        liveWidth_ = width;
        applyWidth();
        return;
    }
    liveWidth_.reset();
    kSidebarWidthKey.set(*defaults_, sidebarStoredWidth(width, available_));
    applyWidth();
}

void MacWorkspaceSidebar::applyWidth() {
    const int width = static_cast<int>(displayedWidth());
    set_size_request(width, -1);
    const auto value = std::to_string(width);
    // The maximum repeats the formula of upperBound with the 180 floor added, so the slider's
    // range cannot turn over in a narrow window. A change to one has to be made in the other too.
    gtk_accessible_update_property(GTK_ACCESSIBLE(handle_->gobj()), GTK_ACCESSIBLE_PROPERTY_VALUE_NOW,
                                   static_cast<double>(width), GTK_ACCESSIBLE_PROPERTY_VALUE_TEXT, value.c_str(),
                                   GTK_ACCESSIBLE_PROPERTY_VALUE_MAX,
                                   std::max(180.0, std::min({available_ - 360, 0.42 * available_, 360.0})), -1);
}

std::vector<Gtk::Button*> MacWorkspaceSidebar::rows() const { return rows_; }

// Rebuilds the tab rows from the workspace and leaves the header and the new-tab button in place.
// Each row's widgets, gestures and hover controllers are replaced, so nothing outside may keep a
// pointer to a row across this call. When the workspace has gone the list is left without tabs.
void MacWorkspaceSidebar::refresh() {
    ui::setClass(home_, "selected", page_ == MacWorkspacePage::home);
    ui::setSelectedState(home_, page_ == MacWorkspacePage::home);
    ui::setClass(settings_, "selected", page_ == MacWorkspacePage::settings);
    ui::setSelectedState(settings_, page_ == MacWorkspacePage::settings);
    // Emptied first: a row removed under the pointer reports the pointer leaving it.
    const auto cells = std::exchange(cells_, {});
    closes_.clear();
    separators_.clear();
    rows_.clear();
    rowIDs_.clear();
    for (auto* cell : cells) list_.remove(*cell);
    rowIDs_.clear();
    statusLines_.clear();
    auto w = workspace_.lock();
    if (!w) return;
    const auto selected = w->selectedTabID.get();
    const auto rows = sidebarRows(*w);
    const auto& tabs = w->tabs.get();
    // The tab whose panel is up was closed elsewhere: the panel goes and so does the drag. A drag source
    // has no cancel of its own: ending the drag as handled takes its panel off the screen, and a drop that
    // still comes names a tab no window holds and moves nothing.
    if (panel_ && std::none_of(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id() == externalTab_; }))
        cancelDrag();
    for (std::size_t k = 0; k < rows.size() && k < tabs.size(); ++k) {
        const auto& row = rows[k];
        // The handlers below keep the id, not the index, because a position can belong to another
        // tab by the time they run.
        const Uuid id = tabs[k].id();
        auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
        auto* first = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        auto* icon = makeSymbol(row.icon, 12);
        icon->set_size_request(16, -1);
        icon->add_css_class("workspace-sidebar-icon");
        first->append(*icon);
        auto* title = Gtk::make_managed<Gtk::Label>(row.title);
        title->add_css_class("workspace-sidebar-title");
        title->set_xalign(0);
        title->set_hexpand(true);
        title->set_ellipsize(Pango::EllipsizeMode::END);
        first->append(*title);
        auto* shortcut = Gtk::make_managed<Gtk::Label>(sidebarShortcut(row.position));
        shortcut->add_css_class("workspace-sidebar-shortcut");
        shortcut->set_size_request(18, -1);
        shortcut->set_xalign(1);
        first->append(*shortcut);
        column->append(*first);
        auto* detail = Gtk::make_managed<Gtk::Label>(row.detail);
        detail->set_name("terminal.workspace.tab." + std::to_string(row.position) + ".detail");
        detail->add_css_class("workspace-sidebar-detail");
        detail->set_xalign(0);
        // The icon's 16 and the spacing of 6 make 22, which puts the detail directly under the
        // title. The program line below uses the same indent.
        detail->set_margin_start(22);
        detail->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
        column->append(*detail);
        // The button, made here so that a live status can keep its elapsed time as its value.
        auto* button = Gtk::make_managed<Gtk::Button>();
        terminal::TerminalTitledStatusView* statusLine = nullptr;
        if (row.program) {
            // The program; with a status, the program and its status as wide as the line allows.
            auto* third = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
            third->set_name("terminal.workspace.tab." + std::to_string(row.position) + ".program");
            third->set_margin_start(22);
            if (row.icon == "terminal") third->set_margin_end(24);
            if (row.status) {
                // The view is owned by statusLines_, not by the row, and lives until the next
                // refresh clears that list. While the program runs, its elapsed time becomes the
                // button's accessible value; in other states the value is emptied.
                auto line = std::make_unique<terminal::TerminalTitledStatusView>("workspace-sidebar-program", false);
                line->changed = [button](const terminal::TerminalStatusBadge& badge) {
                    ui::accessibleValue(*button, terminal::isRunning(badge.status) ? badge.elapsed.value_or("") : "");
                };
                line->set(*row.program, *row.status, row.statusStartedAt, row.completionViewed);
                gtk_box_append(third->gobj(), line->widget());
                statusLine = line.get();
                statusLines_.push_back(std::move(line));
            } else {
                auto* program = Gtk::make_managed<Gtk::Label>(*row.program);
                program->add_css_class("workspace-sidebar-program");
                program->set_xalign(0);
                program->set_ellipsize(Pango::EllipsizeMode::END);
                third->append(*program);
            }
            column->append(*third);
        }
        column->set_valign(Gtk::Align::CENTER);
        button->set_child(*column);
        button->set_has_frame(false);
        button->add_css_class("workspace-sidebar-row");
        // While the home or settings page is up, the header button shows selected and no tab row
        // does, although the workspace still has a selected tab.
        const bool isSelected = page_ == MacWorkspacePage::terminal && selected == id;
        ui::setClass(*button, "selected", isSelected);
        ui::setSelectedState(*button, isSelected);
        // A refresh can come in the middle of a drag, so the new button takes over the lifted look
        // of the one it replaces.
        const bool lifted = dragged_ && dragged_->tab == id;
        ui::setClass(*button, "lifted", lifted);
        const std::string spoken = sidebarSpokenText(row);
        ui::identify(*button, "terminal.workspace.tab." + std::to_string(row.position), spoken);
        button->set_tooltip_text(spoken);
        // The tooltip was taken for the description, which stands for the value: the live time again.
        if (statusLine) statusLine->changed(statusLine->badge());
        button->signal_clicked().connect([this, id] {
            if (actions_.openTab) actions_.openTab(id);
        });
        attachContextMenu(*button, [this, id] { return rowMenu(id); });
        attachRowDrag(*button, id);
        // The close button in the row's top trailing corner shows while the pointer is over the row. GTK
        // has no named accessible actions: for assistive technologies it stays an element, the row's
        // close action, also while it is not drawn.
        auto* cell = Gtk::make_managed<Gtk::Overlay>();
        cell->set_child(*button);
        auto* close = Gtk::make_managed<Gtk::Button>();
        close->add_css_class("workspace-sidebar-close");
        close->set_has_frame(false);
        close->set_focus_on_click(false);
        close->set_child(*makeSymbol("xmark", 10));
        close->set_size_request(24, 24);
        close->set_halign(Gtk::Align::END);
        close->set_valign(Gtk::Align::START);
        // Inside the row's own 7-point side and 2-point top margins.
        close->set_margin_end(14);
        close->set_margin_top(9);
        close->set_tooltip_text(localized("terminal.tab.close"));
        ui::identify(*close, "terminal.workspace.tab." + std::to_string(row.position) + ".close",
                     localizedFormat("terminal.tab.close.named", {row.title}));
        // The posted call holds the workspace weakly and not this sidebar, since either may be
        // gone by the time the main loop runs it. In that case it does nothing.
        close->signal_clicked().connect([weak = workspace_, id] {
            // After the click: closing rebuilds the rows, this button among them.
            MainLoop::post([weak, id] {
                if (auto ws = weak.lock(); ws && ws->onRequestCloseTab) ws->onRequestCloseTab(id);
            });
        });
        cell->add_overlay(*close);
        auto* separator = Gtk::make_managed<Gtk::Box>();
        separator->add_css_class("workspace-sidebar-separator");
        separator->set_valign(Gtk::Align::END);
        separator->set_margin_start(14);
        separator->set_margin_end(14);
        // The line lies over the row's lower edge; clicks there have to reach the button
        // underneath.
        separator->set_can_target(false);
        ui::hideFromAccessibility(*separator);
        cell->add_overlay(*separator);
        separators_.push_back(separator);
        auto hover = Gtk::EventControllerMotion::create();
        hover->signal_enter().connect([this, id](double, double) { setHovered(id); });
        hover->signal_leave().connect([this, id] {
            // The test keeps a late leave from one row from clearing the hover that another row
            // has already taken.
            if (hovered_ == id) setHovered(std::nullopt);
        });
        // The controller sits on the cell, not on the row button, so that moving onto the close
        // button still counts as being over the row.
        cell->add_controller(hover);
        // This puts the cell behind the new-tab button, which is moved to the end again once the
        // loop is done.
        list_.append(*cell);
        cells_.push_back(cell);
        closes_.push_back(close);
        rows_.push_back(button);
        rowIDs_.push_back(id);
    }
    // The new-tab button stays the last row.
    if (auto* last = list_.get_last_child(); last && last != newTab_) list_.reorder_child_after(*newTab_, *last);
    // The new widgets know nothing of the state before them, so height, separators, hover and the
    // drop mark are applied to them here.
    sizeRows();
    placeSeparators();
    setHovered(hovered_);
    placeMarker();
    // Only a change in the number of tabs scrolls to the selection. A redraw for a new title or
    // status leaves the list where the user scrolled it.
    if (rowIDs_.size() != std::exchange(shownCount_, rowIDs_.size())) scrollToSelection();
}

// Applies the hover to all rows, so the one left behind is cleared in the same pass. The close
// button is made transparent and untargetable instead of hidden: it keeps its place for assistive
// technologies, while a click there goes to the row. It stays undrawn on a lifted row and during a
// drag outside the list.
void MacWorkspaceSidebar::setHovered(std::optional<Uuid> tab) {
    hovered_ = tab;
    for (std::size_t k = 0; k < rows_.size() && k < closes_.size(); ++k) {
        const bool hovered = hovered_ == rowIDs_[k];
        const bool lifted = dragged_ && dragged_->tab == rowIDs_[k];
        ui::setClass(*rows_[k], "hovered", hovered && !lifted);
        const bool shown = hovered && !lifted && !panel_;
        closes_[k]->set_opacity(shown ? 1 : 0);
        closes_[k]->set_can_target(shown);
    }
}

// Turns a press on the row into a drag once it has moved far enough. The gesture works in the
// capture phase, before the button's own click handling, and leaves the press to the button until
// the threshold is reached.
void MacWorkspaceSidebar::attachRowDrag(Gtk::Button& row, const Uuid& id) {
    auto drag = Gtk::GestureDrag::create();
    drag->set_button(GDK_BUTTON_PRIMARY);
    drag->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    // The handler keeps a bare pointer: a counted reference held by the gesture's own signal would
    // keep the gesture alive for good.
    auto* gesture = drag.get();
    drag->signal_drag_begin().connect([this](double, double) { dragCancelled_ = false; });
    drag->signal_drag_update().connect([this, id, gesture, &row](double dx, double dy) {
        if (dragCancelled_ || panel_) return;
        // Squares are compared to avoid the root: a movement of 3 and 3 gives 18, below 25, and is
        // still a click, while 3 and 4 gives 25 and lifts the row. Once lifted, the row may come
        // back near its start without being let go.
        if (!dragged_ && dx * dx + dy * dy < kDragDistance * kDragDistance) return;
        double startX = 0, startY = 0;
        gesture->get_start_point(startX, startY);
        double x = 0, y = 0, vx = 0, vy = 0;
        // The point is needed twice: in the list, whose coordinates include the scrolled-away
        // part, to find the place of a drop, and in the scroller, to tell whether the pointer is
        // still over the visible part.
        if (!row.translate_coordinates(list_, startX + dx, startY + dy, x, y) ||
            !row.translate_coordinates(scroller_, startX + dx, startY + dy, vx, vy))
            return;
        if (!dragged_) {
            // Claiming the sequence takes it from the button, so that letting go after a drag does
            // not also open the tab.
            gesture->set_state(Gtk::EventSequenceState::CLAIMED);
            double sx = 0, sy = 0;
            row.translate_coordinates(list_, startX, startY, sx, sy);
            // Kept for beginExternalDrag, which uses it to hold the panel at the point where the
            // row was gripped.
            startX_ = sx;
        }
        // Out of the list's visible part in any direction, the row leaves its window.
        if (externalDragPayload && outsideTabList(vx, vy, scroller_.get_width(), scroller_.get_height(), true)) {
            beginExternalDrag(row, *gesture, id, startX + dx, startY + dy);
            return;
        }
        dragRow(id, y);
        // Out of the visible part the list does not scroll. That case is reached when no payload
        // maker is set and the row therefore cannot leave the window.
        if (!outsideTabList(vx, vy, scroller_.get_width(), scroller_.get_height(), true)) autoScroll(y, dy);
    });
    drag->signal_drag_end().connect([this](double, double) {
        // After a cancelled drag the release must move nothing; taking the flag back here also
        // readies the row for its next drag.
        if (std::exchange(dragCancelled_, false)) return;
        if (dragged_) dragRowEnded();
    });
    row.add_controller(drag);
}

// Records where the pointer is, in list coordinates, and shows the order a release would give. The
// first call goes through markLifted, which also sets the lifted look and the hover; later ones
// need the new order alone.
void MacWorkspaceSidebar::dragRow(const Uuid& tab, double y) {
    const bool started = !dragged_;
    dragged_ = RowDrag{tab, y};
    // The lifted row stands as an empty outline in the place a release would give it. The rows are
    // only moved, never rebuilt: rebuilding would take the dragged row's gesture with it.
    if (started) markLifted();
    else placePreview();
}

void MacWorkspaceSidebar::markLifted() {
    for (std::size_t k = 0; k < rows_.size() && k < rowIDs_.size(); ++k)
        ui::setClass(*rows_[k], "lifted", dragged_ && dragged_->tab == rowIDs_[k]);
    placePreview();
    setHovered(hovered_);
}

// Finds the place for a height in the list. Passing half the width as the horizontal position
// makes sideways movement irrelevant. The count and slot height are used instead of the widgets'
// places, so the preview, which moves the widgets, does not alter the answer.
std::optional<TabDropPosition> MacWorkspaceSidebar::dropAt(double y) const {
    const double width = list_.get_width();
    return tabDropIndex(int(rowIDs_.size()), true, width / 2, y, width, slot_);
}

std::vector<Uuid> MacWorkspaceSidebar::displayedOrder() const {
    // Out of the list the row travels in its panel, and the list shows the tabs' own order.
    if (!dragged_ || dragCancelled_ || panel_) return rowIDs_;
    return previewOrder(rowIDs_, dragged_->tab, dropAt(dragged_->y));
}

// Puts the cells in the displayed order by placing the first at the start and each next one behind
// it. For B, A, C that is B first, A after B and C after A, and the new-tab button is left last.
// The vectors keep the tabs' order, so the indices still match.
void MacWorkspaceSidebar::placePreview() {
    Gtk::Widget* previous = nullptr;
    for (const auto& id : displayedOrder()) {
        const auto at = std::find(rowIDs_.begin(), rowIDs_.end(), id);
        if (at == rowIDs_.end()) continue;
        Gtk::Widget* cell = cells_[std::size_t(at - rowIDs_.begin())];
        if (previous) list_.reorder_child_after(*cell, *previous);
        else list_.reorder_child_at_start(*cell);
        previous = cell;
    }
    placeSeparators();
}

// Reads the order from the list's actual children. The new-tab button is among them but is not a
// cell, so it is passed over.
std::vector<Uuid> MacWorkspaceSidebar::shownOrder() const {
    std::vector<Uuid> out;
    for (auto* child = list_.get_first_child(); child; child = child->get_next_sibling()) {
        const auto at = std::find(cells_.begin(), cells_.end(), child);
        if (at != cells_.end()) out.push_back(rowIDs_[std::size_t(at - cells_.begin())]);
    }
    return out;
}

// Moves the tab to where it was let go. The drag state is cleared before the move, because the
// move can rebuild the rows at once and they would be drawn as lifted again. The ids are copied
// for the same reason: a rebuild replaces rowIDs_ while they are still needed.
void MacWorkspaceSidebar::dragRowEnded() {
    if (!dragged_) return;
    const RowDrag drag = *dragged_;
    dragged_.reset();
    auto w = workspace_.lock();
    const auto ids = rowIDs_;
    // The tab may have closed during the drag; then it is no longer in the list and nothing is
    // moved.
    if (w && std::find(ids.begin(), ids.end(), drag.tab) != ids.end())
        if (auto drop = dropAt(drag.y)) w->moveTab(drag.tab, ids[std::size_t(drop->index)], drop->after);
    // A move rebuilt the rows; without one they go back to the tabs' order.
    if (rowIDs_ == ids) refresh();
}

// Brings the row ahead of the dragged one into view. The probe is half a row beyond the pointer,
// downwards or upwards according to which side of its start the drag is: at 200 with rows 78 high
// it is 239 or 161. A probe that meets no row leaves the list still.
void MacWorkspaceSidebar::autoScroll(double y, double dy) {
    if (rows_.empty()) return;
    const double slot = rows_.front()->get_height();
    const double probe = dy >= 0 ? y + slot / 2 : y - slot / 2;
    for (auto* row : rows_) {
        double rx = 0, top = 0;
        row->translate_coordinates(list_, 0, 0, rx, top);
        if (probe < top || probe >= top + row->get_height()) continue;
        auto adjustment = scroller_.get_vadjustment();
        adjustment->set_value(scrollToReveal(adjustment->get_value(), top, row->get_height(),
                                             adjustment->get_page_size(), adjustment->get_upper()));
        return;
    }
}

// Hands the drag over from the list to a panel that follows the pointer outside it. Clearing
// dragged_ puts the list back in the tabs' own order while the panel is out. If the tab can no
// longer be found, the panel gets an empty look but the drag still starts.
void MacWorkspaceSidebar::beginExternalDrag(Gtk::Button& row, Gtk::GestureDrag& gesture, const Uuid& id, double x,
                                            double y) {
    dragged_.reset();
    TabDragPanel::Look look;
    if (auto w = workspace_.lock()) {
        const auto rows = sidebarRows(*w);
        const auto& tabs = w->tabs.get();
        for (std::size_t k = 0; k < tabs.size() && k < rows.size(); ++k) {
            if (tabs[k].id() != id) continue;
            look.title = rows[k].title;
            // The tab's title as the strip would show it, without room for the bell.
            std::optional<std::string> remoteTitle;
            if (auto* remote = tabs[k].remoteTab()) remoteTitle = w->remoteTabTitle(*remote);
            look.content =
                GTK_WIDGET(Gtk::make_managed<WorkspaceTabTitle>(tabs[k], remoteTitle, false, false, w)->gobj());
        }
    }
    look.width = tabDragPanelWidth(row.get_width());
    look.grab = tabDragGrabPoint(true, 0, row.get_width(), startX_, 0);
    panel_ = TabDragPanel::begin(GTK_WIDGET(row.gobj()), gtk_gesture_get_device(GTK_GESTURE(gesture.gobj())), x, y,
                                 externalDragPayload(id), look, [this, id](bool noTarget) {
                                     // The handler is copied before the panel is let go, and it is
                                     // called only when the drag ended on no target.
                                     const auto dropped = onDroppedOnNoWindow;
                                     panel_.reset();
                                     // Last: the drop may close this window, and the sidebar with it.
                                     if (noTarget && dropped) dropped(id);
                                 });
    // Called once panel_ is set, so that the hover pass also takes away the close button under the
    // pointer.
    markLifted();
    if (!panel_) return;
    // From here on refresh watches this id and cancels the drag if the tab disappears.
    externalTab_ = id;
    panel_->onCancelled = [this] { cancelDrag(); };
}

void MacWorkspaceSidebar::endExternalDrag() { panel_.reset(); }

// Counts the rows whose middle lies above y, which gives a slot from 0 to the number of rows. With
// middles at 39 and 117, a y of 100 gives 1 and one of 130 gives 2. Rows that cannot be translated
// to the list are left out.
int MacWorkspaceSidebar::dropSlotAt(double y) const {
    int slot = 0;
    for (auto* row : rows_) {
        double x = 0, top = 0;
        if (!row->translate_coordinates(const_cast<Gtk::Box&>(list_), 0, 0, x, top)) continue;
        if (y > top + row->get_height() / 2.0) ++slot;
    }
    return slot;
}

// Gives the top of the insertion mark within the visible part, or nothing while no tab hovers. A
// negative slot counts as 0 and one past the end as the place after the last row; an empty list
// has its boundary at 0.
std::optional<double> MacWorkspaceSidebar::markerOffset() const {
    auto w = workspace_.lock();
    if (!w || !w->incomingTabInsertion.get()) return std::nullopt;
    const auto slot = std::size_t(std::max(*w->incomingTabInsertion.get(), 0));
    // The boundary before row `slot`, or after the last row.
    double boundary = 0;
    if (!rows_.empty()) {
        auto* row = rows_[std::min(slot, rows_.size() - 1)];
        double x = 0, top = 0;
        row->translate_coordinates(const_cast<Gtk::Box&>(list_), 0, 0, x, top);
        boundary = slot < rows_.size() ? top : top + row->get_height();
    }
    const double visibleTop = scroller_.get_vadjustment()->get_value();
    // Half the mark's height of 3 is taken off to centre it on the boundary: a row top at 156,
    // scrolled by 100, gives 54.5. The result is held inside the view, with 0 winning when the
    // scroller has no height yet.
    return std::max(std::min(boundary - visibleTop - 1.5, double(scroller_.get_height()) - 3), 0.0);
}

void MacWorkspaceSidebar::placeMarker() {
    const auto offset = markerOffset();
    marker_.set_visible(offset.has_value());
    if (!offset) return;
    marker_.set_margin_top(int(std::lround(*offset)));
    // The 16 taken off is the margin of 8 at either side; before the first layout the width stops
    // at 0.
    marker_.set_size_request(std::max(scroller_.get_width() - 16, 0), 3);
}

// Accepts tabs dropped on the list. A hovering tab of another window is reported through the
// workspace's incomingTabInsertion, whose observer places the mark, so nothing here draws it
// directly. Local tabs are reordered at once, others go to onTabDrop.
void MacWorkspaceSidebar::installDropTarget() {
    auto target = Gtk::DropTarget::create(G_TYPE_STRING, Gdk::DragAction::MOVE | Gdk::DragAction::COPY);
    // The text arrives while the drag hovers: a row of this list marks no place here.
    target->set_preload(true);
    // A bare pointer for the handlers below, since a counted one held by the target's own signals
    // would never let it go.
    auto* drop = target.get();
    auto payloadOf = [](const GValue* value) -> std::optional<TabDragPayload> {
        if (!value || !G_VALUE_HOLDS_STRING(value)) return std::nullopt;
        const char* text = g_value_get_string(value);
        return parseTabDragPayload(text ? text : "");
    };
    // A tab of this window: the list holds it.
    auto ownTab = [this](const TabDragPayload& payload) {
        return std::find(rowIDs_.begin(), rowIDs_.end(), payload.tab) != rowIDs_.end();
    };
    auto listY = [this](double x, double y) -> std::optional<double> {
        double lx = 0, ly = 0;
        if (!scroller_.translate_coordinates(list_, x, y, lx, ly)) return std::nullopt;
        return ly;
    };
    // Only a drag of this process carries a tab: text from another program, another process of the
    // application included, marks no place and moves nothing, whatever it names.
    target->signal_accept().connect(
        [drop](const Glib::RefPtr<Gdk::Drop>& offer) {
            // GDK knows the drag behind a drop only when it began in this process. This answer is
            // given ahead of the target's own test, so the text format and the shared actions are
            // checked here as well.
            return offer && gdk_drop_get_drag(offer->gobj()) != nullptr &&
                   gdk_content_formats_contain_gtype(gdk_drop_get_formats(offer->gobj()), G_TYPE_STRING) &&
                   (gdk_drop_get_actions(offer->gobj()) & gtk_drop_target_get_actions(drop->gobj())) != 0;
        },
        false);
    target->signal_motion().connect(
        [this, drop, payloadOf, ownTab, listY](double x, double y) {
            if (auto w = workspace_.lock()) {
                // Until the preloaded text arrives there is no value, so there is no payload and
                // no mark.
                const auto payload = payloadOf(gtk_drop_target_get_value(drop->gobj()));
                const auto at = listY(x, y);
                const std::optional<int> slot =
                    payload && !ownTab(*payload) && at ? std::optional<int>(dropSlotAt(*at)) : std::nullopt;
                // Motion comes far more often than the slot changes; setting it only on a change
                // keeps the observers from running on each movement.
                if (w->incomingTabInsertion.get() != slot) w->incomingTabInsertion.set(slot);
            }
            return Gdk::DragAction::MOVE;
        },
        false);
    target->signal_leave().connect([this] {
        if (auto w = workspace_.lock(); w && w->incomingTabInsertion.get()) w->incomingTabInsertion.set(std::nullopt);
    });
    target->signal_drop().connect(
        [this, payloadOf, ownTab, listY](const Glib::ValueBase& value, double x, double y) {
            auto w = workspace_.lock();
            // The mark is cleared before anything else, so it also goes when the drop is refused
            // below.
            if (w && w->incomingTabInsertion.get()) w->incomingTabInsertion.set(std::nullopt);
            const auto payload = payloadOf(value.gobj());
            const auto at = listY(x, y);
            if (!w || !payload || !at) return false;
            if (ownTab(*payload)) {
                // Back in its own list: it lands as a release inside the list would.
                const auto ids = rowIDs_;
                if (auto place = dropAt(*at)) w->moveTab(payload->tab, ids[std::size_t(place->index)], place->after);
                return true;
            }
            // Without a handler the drop is refused; otherwise the handler's own answer decides.
            // The slot counts insertion places, so it may equal the number of rows, which means
            // after the last.
            return onTabDrop && onTabDrop(*payload, dropSlotAt(*at));
        },
        false);
    scroller_.add_controller(target);
}

// Ends either kind of drag and puts the rows back in the tabs' order. The button may still be
// down, and dragCancelled_ keeps further movement from lifting the row again; the release or the
// next press clears it. The state is reset before markLifted, which draws from it.
void MacWorkspaceSidebar::cancelDrag() {
    if (panel_) panel_->cancel();
    panel_.reset();
    dragged_.reset();
    dragCancelled_ = true;
    markLifted();
}

}  // namespace vexa::workspace::views
