/*
 * Lays out the workspace's tabs in a row that scrolls sideways, and turns a drag on a tab into a
 * reorder or, outside the strip, into a floating panel. Workspace changes lead to refresh(), which
 * rebuilds order_ from the model, matches views to it by id and queues an allocation;
 * size_allocate_vfunc() then places them. During a reorder tabDrag_ holds the pointer and
 * displayedOrder() derives the preview from it, while the model changes through moveTab() on
 * release. Drag positions are in content coordinates, widget x plus offset_, and are converted
 * back for tests against the visible rectangle. dragCancelled_ covers the time between a cancel
 * and the button's release.
 */
#include "workspace/views/tab_strip.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/main_loop.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"
#include "workspace/tab_geometry.h"
#include "workspace/views/drag_region.h"
#include "workspace/views/styles.h"
#include "workspace/views/tab_rules.h"

namespace vexa::workspace::views {

namespace {
// How far the pointer must move from the press before a reorder begins, in points. It is compared
// squared: a move of 3 across and 4 down gives 25, which is enough.
constexpr double kDragDistance = 5;
}  // namespace

MacWorkspaceTabList::MacWorkspaceTabList(std::weak_ptr<TerminalWorkspace> workspace,
                                         std::function<void(const Uuid&)> openTab)
    : Glib::ObjectBase("VexaWorkspaceTabList"), workspace_(std::move(workspace)), openTab_(std::move(openTab)) {
    ui::installStyles();
    set_name("terminal.workspace.tabs");
    // Scrolled tabs are allocated at negative x or beyond the strip's width; without clipping they
    // would be drawn over the rest of the bar.
    set_overflow(Gtk::Overflow::HIDDEN);
    marker_.add_css_class("workspace-insertion-marker");
    // The marker lies over the tabs, so it must not take the pointer from the one below it.
    marker_.set_can_target(false);
    ui::hideFromAccessibility(marker_);
    marker_.set_parent(*this);
    // On a tab the menu is that tab's: with a trusted local shell it can withdraw the shell's trust.
    attachContextMenu(*this, [this](double x, double) {
        // The strip's x plus the scroll offset gives the place in the content, and dividing by the
        // tab width gives the slot: x 100 at offset 202 with 108-point tabs is 302 / 108, slot 2.
        // A negative place is turned away first, because converting a negative double to an
        // unsigned type is undefined.
        auto w = workspace_.lock();
        if (!w || tabWidth_ <= 0 || x + offset_ < 0) return tabContextMenu();
        const auto slot = std::size_t((x + offset_) / tabWidth_);
        if (slot < order_.size())
            for (const auto& tab : w->tabs.get())
                if (tab.id() == order_[slot]) return tabContextMenu(&tab);
        return tabContextMenu();
    });
    // Runs while the GTK widget still exists. Subscriptions go first so that no workspace change
    // refreshes a strip being torn down. Children set with set_parent() have to be unparented by
    // hand, the marker as well as the tabs. Exchanging tick_ for 0 keeps the destructor from
    // removing the same callback twice.
    signal_destroy().connect([this] {
        subscriptions_.clear();
        if (tick_) gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), std::exchange(tick_, 0));
        while (auto* child = get_first_child()) child->unparent();
    });

    auto scroll = Gtk::EventControllerScroll::create();
    scroll->set_flags(Gtk::EventControllerScroll::Flags::BOTH_AXES);
    scroll->signal_scroll().connect(
        [this](double dx, double dy) {
            // The larger of the two movements counts, so a plain vertical wheel also moves the
            // strip: one step of dy = 1 scrolls by 24 points. On a tie dy is taken.
            scrollBy((std::abs(dx) > std::abs(dy) ? dx : dy) * 24);
            return true;
        },
        false);
    add_controller(scroll);
    // A cancelled drag lasts until its button is let go: the dragged tab's own gesture went with its view.
    GtkEventController* release = gtk_event_controller_legacy_new();
    // The capture phase lets the strip see the release before the tabs below it do. The handler
    // returns FALSE, so the event still travels on to them, and exchanging the flag makes the
    // refresh run once per cancelled drag.
    gtk_event_controller_set_propagation_phase(release, GTK_PHASE_CAPTURE);
    g_signal_connect(
        release, "event", G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
            auto* list = static_cast<MacWorkspaceTabList*>(data);
            if (gdk_event_get_event_type(event) == GDK_BUTTON_RELEASE && std::exchange(list->dragCancelled_, false))
                list->refresh();
            return gboolean(FALSE);
        }),
        this);
    gtk_widget_add_controller(GTK_WIDGET(gobj()), release);

    // The callbacks capture this, so the subscriptions must end before the strip does. If the
    // workspace is already gone, nothing is subscribed and the strip stays empty.
    if (auto w = workspace_.lock()) {
        subscriptions_.push_back(w->tabs.observe([this](const auto&) { refresh(); }));
        // refresh() comes first because scrollToSelection() looks the selected id up in order_; a
        // tab that was added and selected together would not be found in the old order.
        subscriptions_.push_back(w->selectedTabID.observe([this](const auto&) {
            refresh();
            scrollToSelection();
        }));
        // The insertion marker is computed during allocation and changes no tab, so a new
        // allocation is enough here.
        subscriptions_.push_back(w->incomingTabInsertion.observe([this](const auto&) { queue_allocate(); }));
        subscriptions_.push_back(w->remoteDestinations.observe([this](const auto&) { refresh(); }));
        subscriptions_.push_back(w->objectWillChange.connect([this] { refresh(); }));
    }
    refresh();
    scrollToSelection();
}

// Ends the panel early because its callbacks capture this. gobj() can be null once the GTK object
// has been destroyed, in which case the destroy handler has already done the remaining work. Views
// are unparented here and freed afterwards with views_.
MacWorkspaceTabList::~MacWorkspaceTabList() {
    subscriptions_.clear();
    endExternalDrag();
    if (gobj()) {
        if (tick_) gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), std::exchange(tick_, 0));
        while (auto* child = get_first_child()) child->unparent();
    }
}

// The page matters to the strip because a tab is drawn as selected only while the terminal page is
// shown, so a change has to update the state of the tabs.
void MacWorkspaceTabList::setPage(MacWorkspacePage page) {
    if (page == page_) return;
    page_ = page;
    refresh();
}

// Stores the width and pulls the offset back into range, since narrower tabs shorten the content:
// ten tabs going from 184 to 108 points in a 338-point view lower the largest offset from 1502 to
// 742. The tabs themselves move at the next allocation.
void MacWorkspaceTabList::setTabWidth(double width) {
    if (width == tabWidth_) return;
    tabWidth_ = width;
    clampOffset();
}

// Gives the model order unless a reorder is under way, and otherwise the order as if the tab were
// dropped now. order_ itself is not touched, so giving up the drag needs no undoing.
std::vector<Uuid> MacWorkspaceTabList::displayedOrder() const {
    if (dragCancelled_ || !tabDrag_ || tabWidth_ <= 0) return order_;
    // The preview holds only while the pointer stays near the visible part of the strip.
    if (outsideTabList(tabDrag_->x - offset_, tabDrag_->y, width_, height_, false)) return order_;
    const auto drop = tabDropIndex(int(order_.size()), false, tabDrag_->x, tabDrag_->y, tabWidth_, height_);
    return previewOrder(order_, tabDrag_->source, drop);
}

// An empty result means no incoming tab is announced, and allocation then hides the marker.
std::optional<double> MacWorkspaceTabList::markerOffset() const {
    auto w = workspace_.lock();
    if (!w || !w->incomingTabInsertion.get()) return std::nullopt;
    return insertionMarkerOffset(*w->incomingTabInsertion.get(), tabWidth_, offset_, width_);
}

std::vector<MacWorkspaceTab*> MacWorkspaceTabList::tabViews() const {
    std::vector<MacWorkspaceTab*> out;
    for (const auto& id : displayedOrder())
        if (auto found = views_.find(id); found != views_.end()) out.push_back(found->second.get());
    return out;
}

// The tab's left edge in content coordinates, before the scroll offset is taken off. A sliding tab
// lies between its two slots: from 2 to 1 at progress 0.5 it is at slot 1.5, which is 162 points
// with 108-point tabs. Other tabs sit at their displayed slot, and an unknown id gives nothing.
std::optional<double> MacWorkspaceTabList::tabPosition(const Uuid& id) const {
    if (auto slide = slides_.find(id); slide != slides_.end())
        return (slide->second.from + (slide->second.to - slide->second.from) * slide->second.progress) * tabWidth_;
    const auto displayed = displayedOrder();
    const auto at = std::find(displayed.begin(), displayed.end(), id);
    if (at == displayed.end()) return std::nullopt;
    return double(at - displayed.begin()) * tabWidth_;
}

MacWorkspaceTab* MacWorkspaceTabList::tabView(const Uuid& id) const {
    auto found = views_.find(id);
    return found == views_.end() ? nullptr : found->second.get();
}

// Brings the views in line with the model and the drag state. Views are reused by tab id, so a
// widget and a gesture running on it survive a reorder. It is safe to call repeatedly: without
// changes it sets the same state again and queues an allocation.
void MacWorkspaceTabList::refresh() {
    auto w = workspace_.lock();
    if (!w) return;
    const auto& tabs = w->tabs.get();
    order_.clear();
    std::map<Uuid, std::unique_ptr<MacWorkspaceTab>> kept;
    for (const auto& tab : tabs) {
        const Uuid id = tab.id();
        order_.push_back(id);
        auto found = views_.find(id);
        if (found != views_.end()) {
            // Moved over rather than copied, so whatever is still in views_ after the loop belongs
            // to tabs that no longer exist.
            kept.emplace(id, std::move(found->second));
            views_.erase(found);
        } else {
            // The close handler holds the workspace weakly and asks for the close through
            // onRequestCloseTab; the view goes away in a later refresh, once the tab has left the
            // model.
            std::weak_ptr<TerminalWorkspace> weak = workspace_;
            auto view = std::make_unique<MacWorkspaceTab>(
                tab, MacWorkspaceTab::State{},
                [this, id] {
                    if (openTab_) openTab_(id);
                },
                [weak, id] {
                    if (auto ws = weak.lock(); ws && ws->onRequestCloseTab) ws->onRequestCloseTab(id);
                },
                workspace_);
            view->set_parent(*this);
            attachDrag(*view);

            kept.emplace(id, std::move(view));
        }
    }
    // A tab may go away from inside its own handler (its close button): it is freed after the handler.
    for (auto& [id, view] : views_) {
        view->unparent();
        // The closure takes over the last ownership, and a shared_ptr keeps that closure copyable.
        MainLoop::post([gone = std::shared_ptr<MacWorkspaceTab>(std::move(view))] {});
    }
    views_ = std::move(kept);
    if (tabDrag_ && !views_.count(tabDrag_->source)) tabDrag_.reset();
    // The tab whose panel is up was closed elsewhere: the panel goes and so does the drag.
    if (panel_ && !views_.count(externalTab_)) cancelDrag();

    // Taken after the checks above, so that a drag whose tab has gone no longer shapes the
    // preview.
    const auto displayed = displayedOrder();
    placeTabs(displayed);
    const auto selected = w->selectedTabID.get();
    for (std::size_t k = 0; k < displayed.size(); ++k) {
        // Each displayed id has a view: the preview only rearranges order_, and the loop above
        // stored a view for each id in it.
        auto& view = *views_.at(displayed[k]);
        const auto tab = *std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id() == displayed[k]; });
        MacWorkspaceTab::State state;
        // Counted from 1 in the displayed order, so a tab's position follows the preview while it
        // is dragged.
        state.position = int(k + 1);
        if (auto* remote = tab.remoteTab()) state.remoteTitle = w->remoteTabTitle(*remote);
        state.selected = page_ == MacWorkspacePage::terminal && selected == displayed[k];
        state.lifted = !dragCancelled_ && tabDrag_ && tabDrag_->source == displayed[k];
        view.update(tab, state);
        view.setSeparator(k + 1 < displayed.size());
    }
    // A tab added or removed shifts the content, so the selected tab is brought back into view. A
    // mere reorder keeps the count and leaves the scroll position alone.
    const bool countChanged = count_ != order_.size();
    count_ = order_.size();
    queue_allocate();
    if (countChanged) scrollToSelection();
}

// Puts a drag gesture on one tab. It works in the capture phase but claims the press only after
// the drag distance is passed, so a simple click still reaches the tab. The id is captured by
// value and the gesture as a plain pointer, because a counted reference inside its own handler
// would keep the gesture alive.
void MacWorkspaceTabList::attachDrag(MacWorkspaceTab& tab) {
    auto drag = Gtk::GestureDrag::create();
    drag->set_button(GDK_BUTTON_PRIMARY);
    drag->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    const Uuid id = tab.tab().id();
    auto* gesture = drag.get();
    drag->signal_drag_begin().connect([this](double, double) { dragCancelled_ = false; });
    drag->signal_drag_update().connect([this, id, gesture, &tab](double dx, double dy) {
        if (dragCancelled_ || panel_) return;
        // The distance matters until the reorder has begun; afterwards the pointer may come back
        // near the press without the preview freezing.
        if (!tabDrag_ && dx * dx + dy * dy < kDragDistance * kDragDistance) return;
        double startX = 0, startY = 0;
        gesture->get_start_point(startX, startY);
        // The pointer in the strip: the tab's view moves with the preview, the strip does not.
        double x = 0, y = 0;
        if (!tab.translate_coordinates(*this, startX + dx, startY + dy, x, y)) return;
        const auto at = std::find(order_.begin(), order_.end(), id);
        if (at == order_.end()) return;
        if (!tabDrag_) {
            // Done once, at the first step, because the tab's view moves with the preview later.
            // The press is kept in content coordinates together with the model index, so that
            // beginExternalDrag() can work out where inside the tab it was held.
            gesture->set_state(Gtk::EventSequenceState::CLAIMED);
            double sx = 0, sy = 0;
            tab.translate_coordinates(*this, startX, startY, sx, sy);
            startX_ = sx + offset_;
            startY_ = sy;
            startIndex_ = int(at - order_.begin());
        }
        // Out of the strip in any direction, the tab leaves its window.
        if (externalDragPayload && outsideTabList(x, y, width_, height_, false)) {
            beginExternalDrag(tab, *gesture, startX + dx, startY + dy);
            return;
        }
        dragTo(id, x + offset_, y);
        // dx is the whole distance from the press, not the latest step, so the scroll direction
        // depends on which side of the press the pointer is.
        autoScroll(x + offset_, y, dx);
    });
    drag->signal_drag_end().connect([this](double, double) {
        // After a cancel the release must not move the tab, so the flag is cleared and the strip
        // redrawn in model order.
        if (std::exchange(dragCancelled_, false)) {
            refresh();
            return;
        }
        if (tabDrag_) dragEnded();
    });
    tab.add_controller(drag);
}

void MacWorkspaceTabList::beginExternalDrag(MacWorkspaceTab& tab, Gtk::GestureDrag& gesture, double x, double y) {
    const Uuid id = tab.tab().id();
    // The reorder preview ends: the tab stays where it was until a window takes it.
    tabDrag_.reset();
    refresh();
    TabDragPanel::Look look;
    look.title = tab.title().text();
    // The tab's title as the tab shows it, without room for the bell.
    look.content = GTK_WIDGET(
        Gtk::make_managed<WorkspaceTabTitle>(tab.tab(), tab.state().remoteTitle, false, false, workspace_)->gobj());
    look.width = tabDragPanelWidth(tabWidth_);
    // Turns the recorded press into the point inside the panel: tab 2 of 150 points pressed at
    // content x 320 was held 20 points in.
    look.grab = tabDragGrabPoint(false, startIndex_, tabWidth_, startX_, startY_);
    panel_ = TabDragPanel::begin(GTK_WIDGET(tab.gobj()), gtk_gesture_get_device(GTK_GESTURE(gesture.gobj())), x, y,
                                 externalDragPayload(id), look, [this, id](bool noTarget) {
                                     // Copied to a local because the drop may destroy this list,
                                     // and its member with it, while the handler runs.
                                     const auto dropped = onDroppedOnNoWindow;
                                     panel_.reset();
                                     // Last: the drop may close this window, and this list with it.
                                     if (noTarget && dropped) dropped(id);
                                 });
    if (!panel_) return;
    // Remembered so that refresh() can cancel the drag if this tab is closed while its panel is
    // up.
    externalTab_ = id;
    panel_->onCancelled = [this] { cancelDrag(); };
}

void MacWorkspaceTabList::endExternalDrag() { panel_.reset(); }

// Drops both kinds of drag and sets the flag that makes further pointer updates do nothing. The
// flag lasts until the button's release or the next press on a tab. endExternalDrag() differs in
// leaving it unset.
void MacWorkspaceTabList::cancelDrag() {
    if (panel_) panel_->cancel();
    panel_.reset();
    tabDrag_.reset();
    dragCancelled_ = true;
}

// Handles one of this strip's own tabs dropped back on it, with x and y in widget coordinates.
// False means the tab is not in this strip or the strip has no tab width yet. True means the drop
// was taken, even when no slot was found and nothing moved.
bool MacWorkspaceTabList::dropOwnTab(const Uuid& source, double x, double y) {
    auto w = workspace_.lock();
    if (!w || tabWidth_ <= 0 || std::find(order_.begin(), order_.end(), source) == order_.end()) return false;
    // A copy, because moving the tab changes the model, and the refresh that follows clears order_
    // while the target id is still referred to.
    const auto order = order_;
    if (auto drop = tabDropIndex(int(order.size()), false, x + offset_, y, tabWidth_, height_))
        w->moveTab(source, order[std::size_t(drop->index)], drop->after);
    return true;
}

// Scrolls when the slot half a tab ahead of the pointer is not fully visible. With ten 108-point
// tabs in a 338-point view at offset 0 and the pointer at 300, the probe is 354; if that gives
// slot 3, from 324 to 432, the offset becomes 94.
void MacWorkspaceTabList::autoScroll(double x, double y, double dx) {
    if (outsideTabList(x - offset_, y, width_, height_, false)) return;
    const double probe = dx >= 0 ? x + tabWidth_ / 2 : x - tabWidth_ / 2;
    const auto drop = tabDropIndex(int(order_.size()), false, probe, y, tabWidth_, height_);
    if (!drop) return;
    const double before = offset_;
    offset_ = scrollToReveal(offset_, drop->index * tabWidth_, tabWidth_, width_, tabWidth_ * double(order_.size()));
    // Nothing moved, either because the slot is in view or the content has reached its end, so no
    // second refresh is needed.
    if (offset_ == before) return;
    // The pointer stays where it is over the scrolled content.
    dragTo(tabDrag_->source, x + offset_ - before, y);
}

bool MacWorkspaceTabList::animationsEnabled() {
    gboolean enabled = TRUE;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(gobj())), "gtk-enable-animations", &enabled, nullptr);
    return enabled;
}

// Records the slot of each displayed tab and starts or drops slides, measured in slots rather than
// points so that a new tab width does not disturb them. Without a drag all slides are cleared and
// the tabs stand at their final places at once.
void MacWorkspaceTabList::placeTabs(const std::vector<Uuid>& displayed) {
    // Only a change of the preview's order slides, and only while a tab is dragged with animations on.
    const bool slide = tabDrag_ && displayed != displayed_ && animationsEnabled();
    if (!tabDrag_ || !animationsEnabled()) slides_.clear();
    std::map<Uuid, double> slots;
    for (std::size_t k = 0; k < displayed.size(); ++k) {
        const Uuid& id = displayed[k];
        const double to = double(k);
        slots[id] = to;
        auto moving = slides_.find(id);
        const auto was = slots_.find(id);
        // A tab already sliding starts again from where it is now, so it does not jump: halfway
        // from slot 2 to 1 and sent back, it slides from 1.5 to 2. A tab not placed before starts
        // at its target and so does not slide.
        const double from = moving != slides_.end() ? moving->second.from + (moving->second.to - moving->second.from) *
                                                                                moving->second.progress
                            : was != slots_.end() ? was->second
                                                  : to;
        if (slide && from != to) slides_[id] = Slide{from, to};
        else if (moving != slides_.end() && moving->second.to != to) slides_.erase(moving);
    }
    std::erase_if(slides_, [&](const auto& entry) { return !slots.contains(entry.first); });
    slots_ = std::move(slots);
    displayed_ = displayed;
    // One callback serves all slides and runs until onTick() finds none left.
    if (!slides_.empty() && !tick_) tick_ = gtk_widget_add_tick_callback(GTK_WIDGET(gobj()), onTick, this, nullptr);
}

gboolean MacWorkspaceTabList::onTick(GtkWidget*, GdkFrameClock* clock, gpointer data) {
    auto* self = static_cast<MacWorkspaceTabList*>(data);
    const gint64 now = gdk_frame_clock_get_frame_time(clock);
    for (auto it = self->slides_.begin(); it != self->slides_.end();) {
        auto& slide = it->second;
        // A negative start means the slide has not been drawn yet. Its time begins with the first
        // frame, so a delay before that frame does not shorten the movement.
        if (slide.start < 0) slide.start = now;
        // Frame times are in microseconds, and the slide rule takes seconds.
        slide.progress = reorderSlideProgress(double(now - slide.start) / 1e6);
        it = slide.progress >= 1 ? self->slides_.erase(it) : std::next(it);
    }
    self->queue_allocate();
    if (!self->slides_.empty()) return G_SOURCE_CONTINUE;
    // Returning G_SOURCE_REMOVE already removes the callback. The id must be 0 so that it is not
    // removed again and placeTabs() can start a new one.
    self->tick_ = 0;
    return G_SOURCE_REMOVE;
}

// Takes x in content coordinates. A full refresh is needed because a changed preview also changes
// the tabs' positions, separators and lifted look.
void MacWorkspaceTabList::dragTo(const Uuid& source, double x, double y) {
    tabDrag_ = TabDrag{source, x, y};
    refresh();
}

void MacWorkspaceTabList::dragEnded() {
    if (!tabDrag_) return;
    const TabDrag drag = *tabDrag_;
    // Cleared before the move, so that a refresh caused by the model's change shows the new order
    // and not a preview on top of it.
    tabDrag_.reset();
    auto w = workspace_.lock();
    if (w && tabWidth_ > 0) {
        const auto order = order_;
        if (auto drop = tabDropIndex(int(order.size()), false, drag.x, drag.y, tabWidth_, height_))
            w->moveTab(drag.source, order[std::size_t(drop->index)], drop->after);
    }
    refresh();
}

void MacWorkspaceTabList::scrollBy(double delta) {
    offset_ += delta;
    clampOffset();
    queue_allocate();
}

void MacWorkspaceTabList::clampOffset() {
    const double content = tabWidth_ * double(order_.size());
    // The inner maximum covers content shorter than the view, where the difference is negative:
    // 1080 points in a 338-point view allow up to 742, and 216 points allow just 0.
    offset_ = std::max(0.0, std::min(offset_, std::max(0.0, content - width_)));
}

void MacWorkspaceTabList::scrollToSelection() {
    auto w = workspace_.lock();
    // Before the first allocation there is no width to scroll within; size_allocate_vfunc()
    // reveals the selected tab once there is one.
    if (!w || !w->selectedTabID.get() || width_ <= 0) return;
    const auto at = std::find(order_.begin(), order_.end(), *w->selectedTabID.get());
    if (at == order_.end()) return;
    const double start = double(at - order_.begin()) * tabWidth_;
    offset_ = scrollToReveal(offset_, start, tabWidth_, width_, tabWidth_ * double(order_.size()));
    queue_allocate();
}

Gtk::SizeRequestMode MacWorkspaceTabList::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::CONSTANT_SIZE; }

// A minimum width of 0 keeps many tabs from forcing the window wider. A baseline of -1 means there
// is none.
void MacWorkspaceTabList::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural,
                                        int& minimumBaseline, int& naturalBaseline) const {
    // The region decides the strip's width; its height is the bar's.
    minimum = natural = orientation == Gtk::Orientation::HORIZONTAL ? 0 : int(kBarHeight);
    minimumBaseline = naturalBaseline = -1;
}

void MacWorkspaceTabList::size_allocate_vfunc(int width, int height, int baseline) {
    const bool resized = width != width_ || height != height_;
    // Stored first, because the clamping, the preview and the marker below all read them.
    width_ = width;
    height_ = height;
    clampOffset();
    // The selected tab is revealed only when the size has changed. Doing it at each allocation
    // would undo the user's scrolling, which queues allocations itself.
    if (resized) {
        auto w = workspace_.lock();
        if (w && w->selectedTabID.get()) {
            const auto at = std::find(order_.begin(), order_.end(), *w->selectedTabID.get());
            if (at != order_.end()) {
                const double start = double(at - order_.begin()) * tabWidth_;
                offset_ = scrollToReveal(offset_, start, tabWidth_, width_, tabWidth_ * double(order_.size()));
            }
        }
    }
    const auto displayed = displayedOrder();
    const int slot = int(std::lround(tabWidth_));
    std::vector<MacWorkspaceTab*> views;
    std::vector<double> positions;
    for (std::size_t k = 0; k < displayed.size(); ++k)
        if (auto found = views_.find(displayed[k]); found != views_.end()) {
            views.push_back(found->second.get());
            positions.push_back(tabPosition(displayed[k]).value_or(double(k) * tabWidth_));
        }
    for (std::size_t k = 0; k < views.size(); ++k) {
        // Each place is rounded from its exact value, so errors do not add up: at 147.6 points the
        // tabs start at 0, 148, 295, 443 and 590, whereas steps of 148 would drift further with
        // each tab.
        const int x = int(std::lround(positions[k] - offset_));
        int minimum = 0, natural = 0, ignored = 0;
        // GTK expects a widget to be measured before it is allocated, which is why the vertical
        // sizes are asked for and thrown away. The horizontal minimum is used, since a tab may not
        // be given less.
        views[k]->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, ignored, ignored);
        views[k]->measure(Gtk::Orientation::VERTICAL, -1, ignored, ignored, ignored, ignored);
        views[k]->size_allocate(Gtk::Allocation(x, 0, std::max(slot, minimum), height), baseline);
    }
    if (auto marker = markerOffset()) {
        // Child visibility can be switched during allocation, where showing or hiding the widget
        // itself would queue another resize.
        marker_.set_child_visible(true);
        int ignored = 0;
        marker_.measure(Gtk::Orientation::HORIZONTAL, -1, ignored, ignored, ignored, ignored);
        // The 28-point height from y = 2 leaves 2 points above and below in the 32-point bar.
        marker_.size_allocate(Gtk::Allocation(int(std::lround(*marker)), 2, 3, 28), -1);
    } else {
        marker_.set_child_visible(false);
    }
}

}  // namespace vexa::workspace::views
