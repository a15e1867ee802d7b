/*
 * Builds a window's workspace bar in two layouts that share one box: a top row with home, settings
 * and the tab strip, or a sidebar layout with a centred page title over a drag area. Changes to
 * the workspace's tabs or selection run refresh(), which picks the layout and rebuilds the title,
 * while a changed insertion slot just lays the tab region out again. Dragged tabs travel as text
 * naming their window and tab. The drop target parses that text to tell this window's own tab,
 * handed back to the strip, from a foreign one, handed to onTabDrop.
 */
#include "workspace/views/workspace_bar.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "terminal/local_terminal_session.h"
#include "ui/appearance.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"
#include "workspace/views/styles.h"

namespace vexa::workspace::views {

// --- drag payload -------------------------------------------------------------------------------------------

std::string tabDragPayload(int windowID, const Uuid& tab) {
    // Window 3 gives "vexa-tab:3:" followed by the tab's id. parseTabDragPayload reads exactly
    // this shape, so the two must change together.
    return "vexa-tab:" + std::to_string(windowID) + ":" + tab.string();
}

// The inverse of tabDragPayload. It takes whatever text a drag carries, so malformed input gives
// nullopt instead of an exception.
std::optional<TabDragPayload> parseTabDragPayload(const std::string& text) {
    const std::string prefix = "vexa-tab:";
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    const auto colon = text.find(':', prefix.size());
    // A colon right after the prefix means an empty window number, as in "vexa-tab::" and an id.
    // It has to be refused here, because all_of accepts an empty string and stoi would throw on
    // it.
    if (colon == std::string::npos || colon == prefix.size()) return std::nullopt;
    const std::string number = text.substr(prefix.size(), colon - prefix.size());
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the stoi below can't
    // overflow. Signs and spaces are refused too, although stoi itself would accept them.
    if (number.size() > 9 || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto tab = Uuid::parse(text.substr(colon + 1));
    if (!tab) return std::nullopt;
    return TabDragPayload{std::stoi(number), *tab};
}

// --- the tab region: strip, new-tab button and drag area by the width rule -----------------------------------

class MacWorkspaceBar::TabRegion : public Gtk::Widget {
public:
    // The strip, button and drag area become direct children of this widget, which places them
    // itself in size_allocate_vfunc. They must therefore not be appended to another container.
    TabRegion(std::weak_ptr<TerminalWorkspace> workspace, double buttonWidth, MacWorkspaceTabList& strip,
              MacNewTabButton& button, MacTitleBarDragRegion& drag)
        : Glib::ObjectBase("VexaWorkspaceTabRegion"),
          workspace_(std::move(workspace)),
          buttonWidth_(buttonWidth),
          strip_(strip),
          button_(button),
          drag_(drag) {
        set_hexpand(true);
        strip_.set_parent(*this);
        button_.set_parent(*this);
        drag_.set_parent(*this);
        marker_.add_css_class("workspace-insertion-marker");
        // The marker can lie over the new-tab button, so it lets the pointer through to what is
        // beneath it.
        marker_.set_can_target(false);
        ui::hideFromAccessibility(marker_);
        marker_.set_parent(*this);
        // The children are let go when the widget is destroyed, and again from the destructor. The
        // second call finds no child left and does nothing.
        signal_destroy().connect([this] { release(); });
    }
    ~TabRegion() override { release(); }
    // GTK expects a custom widget to unparent its children before it is finalized. marker_ is a
    // plain member, so it must also be detached before its own destructor runs.
    void release() {
        if (!gobj()) return;
        while (auto* child = get_first_child()) child->unparent();
    }
    // The widths from the latest allocation, kept so that the bar's stripWidth() can report them.
    // They mean nothing before the region has been laid out once.
    TabStripWidth last;
    double stripX = 0;

protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override { return Gtk::SizeRequestMode::CONSTANT_SIZE; }
    void measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural, int& minimumBaseline,
                       int& naturalBaseline) const override {
        // The strip is left out of the requested width, so more tabs never force the window wider.
        // The strip gets its share later, from the width actually allocated.
        minimum = natural = orientation == Gtk::Orientation::HORIZONTAL
                                ? int(buttonWidth_ + kDragRegionMinimum + kBarSpacing)
                                : int(kBarHeight);
        minimumBaseline = naturalBaseline = -1;
    }
    // Lays out from left to right: strip, button, then drag area over what remains. The tab count
    // is read afresh here, which is why a queued allocation is enough to bring the region up to
    // date.
    void size_allocate_vfunc(int width, int height, int baseline) override {
        auto w = workspace_.lock();
        const int count = w ? int(w->tabs->size()) : 0;
        last = tabStripWidth(width, buttonWidth_, count);
        int ignored = 0;
        double x = 0;
        // Without tabs the strip is unmapped and x stays 0, so the button moves to the leading
        // edge with no gap before it.
        strip_.set_child_visible(count > 0);
        if (count > 0) {
            strip_.setTabWidth(last.tabWidth);
            // GTK wants a widget measured before it is allocated. The results are thrown away
            // here, as they are for the marker and the drag area below.
            strip_.measure(Gtk::Orientation::HORIZONTAL, -1, ignored, ignored, ignored, ignored);
            strip_.size_allocate(Gtk::Allocation(0, 0, int(std::lround(last.stripWidth)), height), baseline);
            // The same rounding as the strip's own allocation, so a strip of 300.4 ends at 300 and
            // the button starts one spacing after it, with no stray pixel.
            x = std::lround(last.stripWidth) + kBarSpacing;
        }
        button_.measure(Gtk::Orientation::HORIZONTAL, -1, ignored, ignored, ignored, ignored);
        int bh = 0;
        button_.measure(Gtk::Orientation::VERTICAL, -1, bh, ignored, ignored, ignored);
        // At least 28 high and centred: in a region 40 high, a button that asks for 20 gets 28 and
        // starts at y = 6.
        bh = std::max(bh, 28);
        button_.size_allocate(Gtk::Allocation(int(x), (height - bh) / 2, int(buttonWidth_), bh), -1);
        // This tests whether a slot is set, not its value, so slot 0 counts. The marker is for an
        // empty workspace, where the strip is hidden and can't show the place itself.
        const bool incoming = count == 0 && w && w->incomingTabInsertion.get();
        marker_.set_child_visible(incoming);
        if (incoming) {
            marker_.measure(Gtk::Orientation::HORIZONTAL, -1, ignored, ignored, ignored, ignored);
            marker_.size_allocate(Gtk::Allocation(int(x), (height - 28) / 2, 3, 28), -1);
        }
        x += buttonWidth_ + kBarSpacing;
        // With 500 allocated and x at 460 the drag area gets the last 40, or its minimum if that
        // is larger, so there is always somewhere to grab the window.
        const int dragWidth = std::max(int(kDragRegionMinimum), width - int(x));
        drag_.measure(Gtk::Orientation::HORIZONTAL, -1, ignored, ignored, ignored, ignored);
        drag_.size_allocate(Gtk::Allocation(int(x), 0, dragWidth, height), -1);
    }

private:
    // Held weakly so that the widget doesn't keep the workspace alive. Once it is gone, the region
    // lays itself out as if there were no tabs.
    std::weak_ptr<TerminalWorkspace> workspace_;
    double buttonWidth_;
    MacWorkspaceTabList& strip_;
    MacNewTabButton& button_;
    MacTitleBarDragRegion& drag_;
    Gtk::Box marker_;
};

// --- MacWorkspaceBar -----------------------------------------------------------------------------------------

MacWorkspaceBar::MacWorkspaceBar(TerminalWorkspace& workspace, int windowID, WorkspaceBarActions actions,
                                 std::shared_ptr<UserDefaults> defaults, double buttonWidth)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, int(kBarSpacing)),
      workspace_(workspace.weak_from_this()),
      windowID_(windowID),
      actions_(std::move(actions)),
      buttonWidth_(buttonWidth) {
    ui::installStyles();
    add_css_class("workspace-bar");
    set_name("mac.workspace.bar");
    set_size_request(-1, int(kBarHeight));
    set_margin_end(0);
    // The callback receives the id of a local session, not of a tab, so the tabs are searched for
    // the one whose session matches. Tabs without a local session are passed over.
    insert_action_group(kTabActionGroup, tabActions(std::move(defaults), [this](const Uuid& shell) {
                            auto w = workspace_.lock();
                            if (!w) return;
                            for (const auto& tab : w->tabs.get())
                                if (auto* local = tab.localSession(); local && local->id() == shell) {
                                    revokeCommandApproval(tab);
                                    return;
                                }
                        }));

    // The leading inset holds the start window controls.
    inset_.set_size_request(int(kBarLeadingInset) - int(kBarSpacing), -1);
    inset_.set_valign(Gtk::Align::CENTER);
    inset_.append(startControls_);
    append(inset_);

    // Home and settings.
    mark_.set_content_width(15);
    mark_.set_content_height(15);
    mark_.set_halign(Gtk::Align::CENTER);
    mark_.set_valign(Gtk::Align::CENTER);
    mark_.set_draw_func([this](const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) {
        const ui::MarkGeometry mark = ui::vexaMark({0, 0, double(width), double(height)});
        // The home button's colour: the accent while it is tinted on the home page, the secondary text
        // colour otherwise.
        ui::setSource(cr, ui::textColour(mark_));
        cr->set_line_width(mark.lineWidth);
        cr->set_line_cap(Cairo::Context::LineCap::ROUND);
        cr->set_line_join(Cairo::Context::LineJoin::ROUND);
        for (const auto& stroke : mark.strokes) {
            // An empty stroke has no front() to move to.
            if (stroke.empty()) continue;
            cr->move_to(stroke.front().x, stroke.front().y);
            for (std::size_t i = 1; i < stroke.size(); ++i) cr->line_to(stroke[i].x, stroke[i].y);
            cr->stroke();
        }
    });
    ui::hideFromAccessibility(mark_);
    for (Gtk::Button* button : {&home_, &settings_}) {
        button->add_css_class("workspace-icon-button");
        button->set_has_frame(false);
        // A click leaves the keyboard focus where it was.
        button->set_focus_on_click(false);
        button->set_size_request(int(buttonWidth_), 28);
        button->set_valign(Gtk::Align::CENTER);
    }
    home_.set_child(mark_);
    ui::identify(home_, "mac.workspace.home", localized("home.title"));
    home_.set_tooltip_text(localized("home.title"));
    home_.signal_clicked().connect([this] {
        // Calling an empty std::function would throw, so an action that was not supplied makes the
        // button do nothing.
        if (actions_.openHome) actions_.openHome();
    });
    gear_.set_from_icon_name(iconForSymbol("gearshape"));
    gear_.set_pixel_size(13);
    ui::hideFromAccessibility(gear_);
    settings_.set_child(gear_);
    ui::identify(settings_, "mac.workspace.settings", localized("settings.title"));
    settings_.set_tooltip_text(localized("settings.title"));
    settings_.signal_clicked().connect([this] {
        if (actions_.openSettings) actions_.openSettings();
    });
    divider_.add_css_class("workspace-divider");
    divider_.set_valign(Gtk::Align::CENTER);
    ui::hideFromAccessibility(divider_);

    // The tab region.
    strip_ = Gtk::make_managed<MacWorkspaceTabList>(workspace_, actions_.openTab);
    strip_->externalDragPayload = [this](const Uuid& tab) { return tabDragPayload(windowID_, tab); };
    // onTabDroppedOutside is looked up at the time of the drop, so it may be set after the bar is
    // built.
    strip_->onDroppedOnNoWindow = [this](const Uuid& tab) {
        if (onTabDroppedOutside) onTabDroppedOutside(tab);
    };
    newTab_ = Gtk::make_managed<MacNewTabButton>(workspace_, MacWorkspaceTabLayout::top, actions_.openTab,
                                                 actions_.newTab);
    drag_ = Gtk::make_managed<MacTitleBarDragRegion>();
    // Needs the strip, button and drag area created above, since it takes them by reference and
    // parents them.
    region_ = Gtk::make_managed<TabRegion>(workspace_, buttonWidth_, *strip_, *newTab_, *drag_);
    top_.set_spacing(int(kBarSpacing));
    top_.set_hexpand(true);
    top_.append(home_);
    top_.append(settings_);
    top_.append(divider_);
    top_.append(*region_);
    append(top_);

    // The sidebar layout: a drag area under the page title.
    sidebarDrag_ = Gtk::make_managed<MacTitleBarDragRegion>();
    sidebar_.set_child(*sidebarDrag_);
    sidebarTitle_.add_css_class("workspace-bar-title");
    // The title lies over the drag area, so it must let the pointer through for the window to be
    // draggable there.
    sidebarTitle_.set_can_target(false);
    sidebarTitle_.set_halign(Gtk::Align::CENTER);
    sidebarTitle_.set_valign(Gtk::Align::CENTER);
    sidebarTitle_.set_ellipsize(Pango::EllipsizeMode::END);
    sidebar_.add_overlay(sidebarTitle_);
    sidebar_.set_hexpand(true);
    append(sidebar_);

    incoming_.set_valign(Gtk::Align::CENTER);
    append(incoming_);
    endControls_.set_valign(Gtk::Align::CENTER);
    endControls_.set_margin_end(int(kBarTrailingInset));
    append(endControls_);

    if (auto w = workspace_.lock()) {
        auto redraw = [this](const auto&) { refresh(); };
        subscriptions_.push_back(w->tabs.observe(redraw));
        subscriptions_.push_back(w->selectedTabID.observe(redraw));
        // A moving insertion slot changes just the marker's place, so the region is laid out again
        // without rebuilding the title as refresh() would.
        subscriptions_.push_back(w->incomingTabInsertion.observe([this](const auto&) { region_->queue_allocate(); }));
    }
    installDropTarget();
    // Comes last because refresh() dereferences region_ and decides which of the two layouts
    // appended above is visible.
    refresh();
}

// The observers call into this bar, so they are dropped before its members start to be destroyed.
MacWorkspaceBar::~MacWorkspaceBar() { subscriptions_.clear(); }

void MacWorkspaceBar::setPage(MacWorkspacePage page) {
    page_ = page;
    strip_->setPage(page);
    refresh();
}

void MacWorkspaceBar::setShowsSidebar(bool showsSidebar) {
    showsSidebar_ = showsSidebar;
    refresh();
}

// Holds one view at a time: whatever was there before is removed first.
void MacWorkspaceBar::setIncoming(Gtk::Widget& view) {
    while (auto* child = incoming_.get_first_child()) incoming_.remove(*child);
    incoming_.append(view);
}

// Empty in the top layout, and on the terminal page when no tab is selected. It reads the widgets
// that refresh() last filled in, so it is as current as that call.
std::string MacWorkspaceBar::pageTitle() const {
    if (!showsSidebar_) return {};
    if (page_ == MacWorkspacePage::terminal) return sidebarTabTitle_ ? sidebarTabTitle_->text() : std::string();
    return sidebarTitle_.get_text();
}

double MacWorkspaceBar::stripWidth() const { return region_->last.stripWidth; }
int MacWorkspaceBar::regionWidth() const { return region_->get_width(); }

// Brings both layouts in line with page_, showsSidebar_ and the selected tab. It can be called
// repeatedly, since it starts from a cleared title each time.
void MacWorkspaceBar::refresh() {
    top_.set_visible(!showsSidebar_);
    sidebar_.set_visible(showsSidebar_);
    const bool home = page_ == MacWorkspacePage::home, settings = page_ == MacWorkspacePage::settings;
    ui::setClass(home_, "selected", home);
    ui::setClass(home_, "tinted", home);
    ui::setSelectedState(home_, home);
    ui::setClass(settings_, "selected", settings);
    ui::setClass(settings_, "medium", settings);
    ui::setSelectedState(settings_, settings);
    // The mark is drawn in the button's text colour, which the classes set above can change.
    mark_.queue_draw();
    region_->queue_allocate();

    // The sidebar layout's title.
    if (sidebarTabTitle_) {
        // The overlay must give the title up before the unique_ptr destroys it. This happens ahead
        // of the early returns below, so an old tab's title can't linger on another page or
        // layout.
        sidebar_.remove_overlay(*sidebarTabTitle_);
        sidebarTabTitle_.reset();
    }
    sidebarTitle_.set_visible(false);
    if (!showsSidebar_) return;
    if (home || settings) {
        sidebarTitle_.set_text(localized(home ? "home.title" : "settings.title"));
        sidebarTitle_.set_visible(true);
        return;
    }
    auto w = workspace_.lock();
    auto tab = w ? w->selectedTab() : std::nullopt;
    if (!tab) return;
    std::optional<std::string> remoteTitle;
    // w is not null here, because tab could only have come from it.
    if (auto* remote = tab->remoteTab()) remoteTitle = w->remoteTabTitle(*remote);
    sidebarTabTitle_ = std::make_unique<WorkspaceTabTitle>(*tab, remoteTitle, true, false, workspace_);
    sidebarTabTitle_->add_css_class("workspace-bar-title");
    sidebarTabTitle_->set_can_target(false);
    sidebarTabTitle_->set_halign(Gtk::Align::CENTER);
    sidebarTabTitle_->set_valign(Gtk::Align::CENTER);
    sidebar_.add_overlay(*sidebarTabTitle_);
}

// Turns a point in the bar into the index where a dropped tab would go. With no tabs, or when the
// point can't be translated to the strip, the answer is 0.
int MacWorkspaceBar::dropSlotAt(double x, double y) {
    auto w = workspace_.lock();
    const int count = w ? int(w->tabs->size()) : 0;
    double sx = 0, sy = 0;
    if (count == 0 || !translate_coordinates(*strip_, x, y, sx, sy)) return 0;
    // In the strip's content: the scrolled-away part counts.
    const MacTabStripMetrics metrics{strip_->tabWidth(), double(strip_->get_height()), false};
    // A point 40 into the visible strip, with 120 scrolled away, is looked up at 160 in the
    // content.
    return tabInsertionIndex(count, sx + strip_->scrollOffset(), sy, metrics);
}

void MacWorkspaceBar::installDropTarget() {
    auto target = Gtk::DropTarget::create(G_TYPE_STRING, Gdk::DragAction::MOVE | Gdk::DragAction::COPY);
    // The text arrives while the drag hovers: a tab of this window's own strip marks no place here.
    target->set_preload(true);
    // The handlers keep a raw pointer, because a RefPtr captured in the target's own signals would
    // keep the target alive in a cycle. The pointer stays valid since the handlers live no longer
    // than the target.
    auto* drop = target.get();
    // Until the preloaded text has arrived there is no value, and the drag counts as not our own.
    // The next motion asks again.
    auto own = [this, drop] {
        const GValue* value = gtk_drop_target_get_value(drop->gobj());
        if (!value || !G_VALUE_HOLDS_STRING(value)) return false;
        const char* text = g_value_get_string(value);
        auto payload = parseTabDragPayload(text ? text : "");
        return payload && payload->windowID == windowID_;
    };
    auto slotAt = [this](double x, double y) { return dropSlotAt(x, y); };
    // Only a drag of this process carries a tab: text from another program, another process of the
    // application included, marks no place and moves nothing, whatever it names.
    target->signal_accept().connect(
        [drop](const Glib::RefPtr<Gdk::Drop>& offer) {
            // gdk_drop_get_drag returns null for a drag begun in another process. This handler's
            // answer takes the place of GTK's default test, so the format and action checks have
            // to be made here as well.
            return offer && gdk_drop_get_drag(offer->gobj()) != nullptr &&
                   gdk_content_formats_contain_gtype(gdk_drop_get_formats(offer->gobj()), G_TYPE_STRING) &&
                   (gdk_drop_get_actions(offer->gobj()) & gtk_drop_target_get_actions(drop->gobj())) != 0;
        },
        false);
    target->signal_motion().connect(
        [this, slotAt, own](double x, double y) {
            if (auto w = workspace_.lock()) {
                // Our own tab gives nullopt, which also clears a slot marked before its text was
                // known. The value is set only when it differs, so moving within one slot doesn't
                // stir the observers.
                const std::optional<int> slot = own() ? std::nullopt : std::optional<int>(slotAt(x, y));
                if (w->incomingTabInsertion.get() != slot) w->incomingTabInsertion.set(slot);
            }
            // Returned for our own tab too: it shows no mark here, yet it may still be dropped
            // back on its strip.
            return Gdk::DragAction::MOVE;
        },
        false);
    target->signal_leave().connect([this] {
        if (auto w = workspace_.lock(); w && w->incomingTabInsertion.get()) w->incomingTabInsertion.set(std::nullopt);
    });
    target->signal_drop().connect(
        [this, slotAt](const Glib::ValueBase& value, double x, double y) {
            auto w = workspace_.lock();
            // Cleared before the checks that can refuse the drop, so a refused one leaves no
            // marker behind.
            if (w && w->incomingTabInsertion.get()) w->incomingTabInsertion.set(std::nullopt);
            if (!w || !G_VALUE_HOLDS_STRING(value.gobj())) return false;
            const char* text = g_value_get_string(value.gobj());
            auto payload = parseTabDragPayload(text ? text : "");
            if (!payload) return false;
            if (payload->windowID == windowID_) {
                // Back on its own strip: it lands as a release inside the strip would.
                double sx = 0, sy = 0;
                // In the sidebar layout the strip is hidden, so a tab of this window is refused
                // there.
                return !showsSidebar_ && translate_coordinates(*strip_, x, y, sx, sy) &&
                       strip_->dropOwnTab(payload->tab, sx, sy);
            }
            // Without a handler the drop is refused, and otherwise the handler's own answer tells
            // GTK whether it succeeded.
            return onTabDrop && onTabDrop(*payload, slotAt(x, y));
        },
        false);
    add_controller(target);
}

}  // namespace vexa::workspace::views
