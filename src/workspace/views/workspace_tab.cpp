/*
 * Draws one workspace tab: a title whose status badge shrinks to the room it gets, with the close
 * and bell buttons laid over it. A tab update passes down from MacWorkspaceTab to
 * WorkspaceTabTitle, which turns a local shell, a remote tab or a peer tool into text, and for the
 * first two on to MacProgramTitle, which chooses a badge form during layout. The outer tab and its
 * title each subscribe to the session, and their handlers ignore the delivered value and read the
 * current state again. Hovering also reaches the title, because the bell then needs room beside
 * the text. The workspace is held weakly, and an expired one gives unviewed completions and a
 * general bell hint.
 */
#include "workspace/views/workspace_tab.h"

#include <algorithm>

#include "base/strings.h"
#include "terminal/local_terminal_session.h"
#include "terminal/views/terminal_status_view.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"
#include "workspace/views/styles.h"
#include "workspace/views/tab_rules.h"

namespace vexa::workspace::views {

using terminal::LocalTerminalSession;
using Style = terminal::TerminalStatusBadge::Style;

// --- MacProgramTitle ----------------------------------------------------------------------------------------

struct MacProgramTitle::Form {
    // The style is fixed for the life of a form; another amount of detail means showing another
    // form, not changing this one.
    explicit Form(Style style) : status(style) {
        box.set_spacing(5);
        label.set_ellipsize(Pango::EllipsizeMode::END);
        label.set_xalign(0);
        box.append(label);
        gtk_box_append(box.gobj(), status.widget());
        gtk_widget_set_valign(status.widget(), GTK_ALIGN_CENTER);
    }
    Gtk::Box box{Gtk::Orientation::HORIZONTAL};
    Gtk::Label label;
    terminal::TerminalStatusLineView status;
};

// The children are attached with set_parent, so this widget measures, places and unparents them
// itself. Hidden overflow clips a form that has to be wider than the space left for it.
MacProgramTitle::MacProgramTitle() : Glib::ObjectBase("VexaProgramTitle") {
    set_overflow(Gtk::Overflow::HIDDEN);
    plain_.set_ellipsize(Pango::EllipsizeMode::END);
    plain_.set_xalign(0);
    plain_.set_parent(*this);
    // The order carries meaning: choose() tries the widest form first, visibleForms() drops index
    // 1, and measuring takes its natural width from the front and its minimum from the back.
    for (Style style : {Style::full, Style::noTime, Style::iconOnly}) {
        auto form = std::make_unique<Form>(style);
        form->box.set_parent(*this);
        form->box.set_child_visible(false);
        forms_.push_back(std::move(form));
    }
    forms_.back()->label.set_hexpand(true);
    // GTK expects a widget to have no children left when it is finalized, and these were attached
    // by hand. The destructor repeats the loop for the case where the destroy signal has not
    // emptied the widget; after it has, the loop finds nothing.
    signal_destroy().connect([this] {
        while (auto* child = get_first_child()) child->unparent();
    });
}

MacProgramTitle::~MacProgramTitle() {
    if (gobj())
        while (auto* child = get_first_child()) child->unparent();
}

// Fills all the forms, not just the shown one, because the choice is made later from their
// measured widths. Without a status the forms keep their old badge, which does no harm since the
// allocation then hides them and shows the plain label.
void MacProgramTitle::set(const std::string& title, const std::string& spoken,
                          std::optional<terminal::TerminalProgramStatus> status, std::optional<double> startedAt,
                          bool viewed) {
    title_ = title;
    viewed_ = viewed;
    plain_.set_text(title);
    ui::accessibleLabel(plain_, spoken);
    hasStatus_ = status.has_value();
    hasTime_ = false;
    for (auto& form : forms_) {
        form->label.set_text(title);
        ui::accessibleLabel(form->label, spoken);
        if (status) form->status.set(*status, startedAt, viewed);
    }
    // Every form gets the same status, so the full one can tell whether there is a time at all.
    // With no time the middle form is left out of the choice.
    if (status) hasTime_ = forms_.front()->status.badge().label(Style::full).time.has_value();
    // A new text or status can change which form fits, and that is decided only in the allocation.
    queue_resize();
}

void MacProgramTitle::setTrailingPadding(int points) {
    if (points == trailing_) return;
    trailing_ = points;
    queue_resize();
}

// Tells what the last allocation chose: after set() it still reads from the earlier form until the
// next layout, and it is empty when that layout had no status.
std::string MacProgramTitle::statusText() const {
    if (shown_ < 0) return {};
    return forms_[std::size_t(shown_)]->status.text();
}

// Index 1 is the form without the time. When the status has no time it would add nothing between
// the full form and the icon, so the list becomes forms 0 and 2.
std::vector<Gtk::Widget*> MacProgramTitle::visibleForms() const {
    std::vector<Gtk::Widget*> out;
    for (std::size_t i = 0; i < forms_.size(); ++i)
        if (i != 1 || hasTime_) out.push_back(&forms_[i]->box);
    return out;
}

// Returns an index into visibleForms(), not into forms_. With a trailing padding of 20 and a full
// form 180 wide, a width of 200 still takes the full form and 199 goes on to the next. If none
// fits, the last one is used and its label is ellipsized.
int MacProgramTitle::choose(int width) const {
    const auto forms = visibleForms();
    for (std::size_t i = 0; i < forms.size(); ++i) {
        int minimum = 0, natural = 0, ignored = 0;
        forms[i]->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, ignored, ignored);
        if (natural + trailing_ <= width) return int(i);
    }
    return int(forms.size()) - 1;
}

// Neither direction depends on the size given for the other, which is why the measuring below
// passes -1 throughout.
Gtk::SizeRequestMode MacProgramTitle::get_request_mode_vfunc() const { return Gtk::SizeRequestMode::CONSTANT_SIZE; }

void MacProgramTitle::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural, int& minimumBaseline,
                                    int& naturalBaseline) const {
    minimum = natural = 0;
    minimumBaseline = naturalBaseline = -1;
    int ignored = 0;
    if (!hasStatus_) {
        plain_.measure(orientation, -1, minimum, natural, ignored, ignored);
    } else if (orientation == Gtk::Orientation::HORIZONTAL) {
        int m = 0, n = 0;
        // The widget may shrink to the icon-only form and would like the full one, so the range it
        // reports spans all the forms. The natural width is raised to the minimum because GTK
        // requires it to be no smaller.
        forms_.back()->box.measure(orientation, -1, minimum, n, ignored, ignored);
        forms_.front()->box.measure(orientation, -1, m, natural, ignored, ignored);
        natural = std::max(natural, minimum);
    } else {
        // The height covers the tallest form that could be chosen, so switching forms as the width
        // changes does not change the requested height.
        for (auto* form : visibleForms()) {
            int m = 0, n = 0;
            form->measure(orientation, -1, m, n, ignored, ignored);
            minimum = std::max(minimum, m);
            natural = std::max(natural, n);
        }
    }
    if (orientation == Gtk::Orientation::HORIZONTAL) {
        minimum += trailing_;
        natural += trailing_;
    }
}

void MacProgramTitle::size_allocate_vfunc(int width, int height, int baseline) {
    // The padding is taken off here for placing the child, while choose() gets the whole width and
    // adds the padding itself. Passing the inner width there would count it twice.
    const int inner = std::max(0, width - trailing_);
    plain_.set_child_visible(!hasStatus_);
    if (!hasStatus_) {
        shown_ = -1;
        plain_.size_allocate(Gtk::Allocation(0, 0, inner, height), baseline);
        for (auto& form : forms_) form->box.set_child_visible(false);
        return;
    }
    const auto forms = visibleForms();
    const int chosen = choose(width);
    for (std::size_t i = 0; i < forms_.size(); ++i) forms_[i]->box.set_child_visible(false);
    Gtk::Widget* shown = forms[std::size_t(chosen)];
    // Translates the choice back to an index in forms_, which statusText() uses. Without a time,
    // choice 1 is the icon-only form, so shown_ becomes 2.
    for (std::size_t i = 0; i < forms_.size(); ++i)
        if (&forms_[i]->box == shown) shown_ = int(i);
    shown->set_child_visible(true);
    int minimum = 0, natural = 0, ignored = 0;
    shown->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, natural, ignored, ignored);
    // Capped at the natural width so that the badge follows the text instead of moving to the far
    // edge: with 100 available, a form of natural width 60 gets 60 and one of 140 gets 100. It
    // never gets less than its minimum, even if that reaches past the available room.
    shown->size_allocate(Gtk::Allocation(0, 0, std::max(minimum, std::min(inner, natural)), height), baseline);
}

// --- WorkspaceTabTitle ----------------------------------------------------------------------------------------

WorkspaceTabTitle::WorkspaceTabTitle(TerminalWorkspace::Tab tab, std::optional<std::string> remoteTitle, bool detailed,
                                     bool reserveBell, std::weak_ptr<TerminalWorkspace> workspace)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 5),
      tab_(std::move(tab)),
      remoteTitle_(std::move(remoteTitle)),
      detailed_(detailed),
      reserveBell_(reserveBell),
      workspace_(std::move(workspace)) {
    ui::installStyles();
    icon_.set_pixel_size(11);
    icon_.add_css_class("workspace-accent");
    icon_.set_valign(Gtk::Align::CENTER);
    ui::hideFromAccessibility(icon_);
    toolText_.set_ellipsize(Pango::EllipsizeMode::END);
    toolText_.set_xalign(0);
    program_.set_hexpand(true);
    toolText_.set_hexpand(true);
    append(icon_);
    append(program_);
    append(toolText_);
    observe();
    refresh();
}

// The tab is replaced before observe() and refresh(), since both read it from the member.
void WorkspaceTabTitle::update(TerminalWorkspace::Tab tab, std::optional<std::string> remoteTitle, bool reserveBell) {
    tab_ = std::move(tab);
    remoteTitle_ = std::move(remoteTitle);
    reserveBell_ = reserveBell;
    observe();
    refresh();
}

void WorkspaceTabTitle::observe() {
    auto* local = tab_.localSession();
    auto* remote = tab_.remoteTab();
    PeerSession* peer = remote ? remote->peer.session.get() : nullptr;
    // Updates come with every hover change, so the subscriptions are rebuilt only when the session
    // or the peer is a different object. A peer tool has neither and is drawn from update() alone.
    if (local == observed_ && peer == observedPeer_) return;
    observed_ = local;
    observedPeer_ = peer;
    subscriptions_.clear();
    // The tab holds its peer's session: the completions a remote title shows as seen redraw it.
    if (peer) subscriptions_.push_back(peer->terminals().viewedCompletionsChanged().connect([this] { refresh(); }));
    if (!local) return;
    // The tab owns its session; the title lives no longer than the tab view.
    auto redraw = [this](const auto&) { refresh(); };
    subscriptions_.push_back(local->title().observe(redraw));
    subscriptions_.push_back(local->programStatus().observe(redraw));
    subscriptions_.push_back(local->sidebarTitle().observe(redraw));
    subscriptions_.push_back(local->state().observe(redraw));
    subscriptions_.push_back(local->notificationsEnabled().observe(redraw));
    subscriptions_.push_back(local->changed().connect([this] { refresh(); }));
}

// The branches set the visibility of the icon, program title and tool text each time, because
// update() may turn one kind of tab into another.
void WorkspaceTabTitle::refresh() {
    bellRoom_ = 0;
    if (auto* local = tab_.localSession()) {
        symbol_.clear();
        icon_.set_visible(false);
        toolText_.set_visible(false);
        program_.set_visible(true);
        const std::string program = local->reports().agentName(local->title().get());
        text_ = spoken_ = localTitleText(local->number(), program, local->sidebarTitle().get(), detailed_);
        program_.set(text_, spoken_, local->programStatus().get(), local->statusStartedAt(), local->completionViewed());
        // These inputs match the conditions under which MacWorkspaceTab::refresh() shows its bell:
        // trusted, active, and either switched on or hovered. Keep the two in step, or the bell
        // covers the text or leaves a gap. The room becomes trailing padding, so hovering can move
        // the title to a shorter badge form.
        bellRoom_ = views::bellRoom(detailed_, local->hasTrustRegistry(),
                                    local->state().get().kind == protocol::TerminalState::Kind::active, reserveBell_,
                                    local->notificationsEnabled().get());
        program_.setTrailingPadding(int(bellRoom_));
    } else if (auto* remote = tab_.remoteTab()) {
        symbol_ = "cloud";
        icon_.set_from_icon_name(iconForSymbol(symbol_));
        icon_.set_visible(true);
        toolText_.set_visible(false);
        program_.set_visible(true);
        const TitleText title = remoteTitleText(*remote, remoteTitle_, detailed_);
        text_ = title.text;
        spoken_ = title.spoken;
        std::optional<terminal::TerminalProgramStatus> status;
        std::optional<double> startedAt;
        // A remote tab without shell information keeps an empty status and is drawn as a plain
        // label.
        if (remote->shell) {
            status = remote->shell->status;
            startedAt = remote->shell->statusStartedAt;
        }
        auto workspace = workspace_.lock();
        const bool viewed = workspace && workspace->completionViewed(*remote);
        program_.set(text_, spoken_, status, startedAt, viewed);
        // Clears the bell room that a local shell may have left here; the bell belongs to local
        // shells only.
        program_.setTrailingPadding(0);
    } else if (auto* tool = tab_.toolTab()) {
        symbol_ = toolKindSymbol(tool->kind);
        icon_.set_from_icon_name(iconForSymbol(symbol_));
        icon_.set_visible(true);
        program_.set_visible(false);
        toolText_.set_visible(true);
        const TitleText title = toolTitleText(tool->kind, tool->peer.name, detailed_);
        text_ = title.text;
        spoken_ = title.spoken;
        toolText_.set_text(text_);
        ui::accessibleLabel(*this, spoken_);
    }
}

// --- MacWorkspaceTab -------------------------------------------------------------------------------------------

MacWorkspaceTab::MacWorkspaceTab(TerminalWorkspace::Tab tab, State state, std::function<void()> activate,
                                 std::function<void()> close, std::weak_ptr<TerminalWorkspace> workspace)
    : tab_(tab),
      state_(std::move(state)),
      activate_(std::move(activate)),
      close_action_(std::move(close)),
      title_(tab, state_.remoteTitle, false, false, workspace),
      workspace_(workspace) {
    ui::installStyles();
    add_css_class("workspace-tab");
    set_overflow(Gtk::Overflow::HIDDEN);

    button_.add_css_class("workspace-tab-button");
    button_.set_has_frame(false);
    button_.set_focus_on_click(false);
    title_.set_valign(Gtk::Align::CENTER);
    title_.set_halign(Gtk::Align::FILL);
    button_.set_child(title_);
    button_.signal_clicked().connect([this] {
        if (activate_) activate_();
    });
    set_child(button_);

    outline_.add_css_class("workspace-tab-lifted-outline");
    // The outline, underline and separator lie above the button, so they must let the pointer
    // through for clicks to reach it.
    outline_.set_can_target(false);
    add_overlay(outline_);

    close_.add_css_class("workspace-tab-close");
    close_.set_has_frame(false);
    close_.set_focus_on_click(false);
    close_.set_child(*makeSymbol("xmark", 9));
    close_.set_size_request(20, 24);
    close_.set_halign(Gtk::Align::END);
    close_.set_valign(Gtk::Align::CENTER);
    close_.set_margin_end(4);
    close_.set_tooltip_text(localized("terminal.tab.close"));
    close_.signal_clicked().connect([this] {
        if (close_action_) close_action_();
    });
    add_overlay(close_);

    bell_.add_css_class("workspace-tab-bell");
    bell_.set_has_frame(false);
    bell_.set_focus_on_click(false);
    bell_.set_halign(Gtk::Align::END);
    bell_.set_valign(Gtk::Align::CENTER);
    // The close button asks for 20 points and stands 4 from the edge, so it ends 24 in; 25 puts
    // the bell one point beside it.
    bell_.set_margin_end(25);
    bell_.signal_clicked().connect([this] {
        // Looks the session up at the click, so it acts on the tab last given to update(). The new
        // look arrives through the subscription to notificationsEnabled.
        if (auto* local = tab_.localSession()) local->setNotificationsEnabled(!local->notificationsEnabled().get());
    });
    add_overlay(bell_);

    underline_.add_css_class("workspace-tab-underline");
    underline_.set_valign(Gtk::Align::END);
    underline_.set_can_target(false);
    ui::hideFromAccessibility(underline_);
    add_overlay(underline_);

    separator_.add_css_class("workspace-tab-separator");
    separator_.set_halign(Gtk::Align::END);
    separator_.set_valign(Gtk::Align::CENTER);
    separator_.set_can_target(false);
    ui::hideFromAccessibility(separator_);
    add_overlay(separator_);

    // The controller sits on the whole overlay, so the tab stays hovered while the pointer is over
    // its close button or bell.
    auto motion = Gtk::EventControllerMotion::create();
    motion->signal_enter().connect([this](double, double) { setHovered(true); });
    motion->signal_leave().connect([this] { setHovered(false); });
    add_controller(motion);

    update(std::move(tab), state_);
}

void MacWorkspaceTab::update(TerminalWorkspace::Tab tab, State state) {
    // Compared before tab_ is overwritten. The test for no subscriptions makes the constructor's
    // call subscribe, as tab_ already holds the same session by then.
    const bool sessionChanged = tab.localSession() != tab_.localSession() || !subscriptions_.size();
    tab_ = std::move(tab);
    state_ = std::move(state);
    if (sessionChanged) {
        subscriptions_.clear();
        if (auto* local = tab_.localSession()) {
            subscriptions_.push_back(local->state().observe([this](const auto&) { refresh(); }));
            subscriptions_.push_back(local->notificationsEnabled().observe([this](const auto&) { refresh(); }));
        }
    }
    refresh();
}

void MacWorkspaceTab::setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    refresh();
}

// refresh() hides the separator of a lifted tab but does not bring it back, so the caller has to
// set it again once the tab is put down.
void MacWorkspaceTab::setSeparator(bool shown) { separator_.set_visible(shown && !state_.lifted); }

bool MacWorkspaceTab::closeShown() const { return hovered_ && !state_.lifted; }
bool MacWorkspaceTab::underlineShown() const { return state_.selected && !state_.lifted; }
// Visible alone is not enough: a bell that is off on a tab without the pointer is present but
// transparent and not clickable.
bool MacWorkspaceTab::bellShown() const { return bell_.get_visible() && bell_.get_can_target(); }

void MacWorkspaceTab::refresh() {
    const std::string position = std::to_string(state_.position);
    ui::setClass(*this, "selected", state_.selected && !state_.lifted);
    ui::setClass(*this, "hovered", hovered_ && !state_.lifted);
    ui::setClass(*this, "lifted", state_.lifted);
    ui::identify(button_, "terminal.workspace.tab." + position, title_.spoken());
    ui::setSelectedState(button_, state_.selected);
    set_tooltip_text(tabHelpText(tabHelpBase(tab_), state_.position));

    // Updated before the button is labelled below, because this is what recomputes spoken(). A
    // lifted tab reserves no bell room, as its bell is hidden.
    title_.update(tab_, state_.remoteTitle, hovered_ && !state_.lifted);
    title_.set_opacity(state_.lifted ? 0 : 1);
    ui::identify(button_, "terminal.workspace.tab." + position, title_.spoken());

    const bool closeShownNow = closeShown();
    // The button stays in the layout and is only made transparent, so it must also give up clicks
    // and focus, or an unseen button could close the tab.
    close_.set_opacity(closeShownNow ? 1 : 0);
    close_.set_can_target(closeShownNow);
    close_.set_focusable(closeShownNow);
    ui::identify(close_, "terminal.workspace.tab." + position + ".close", tabCloseLabel(tab_, state_.remoteTitle));
    // The hidden state stays set until it is reset, so showing the button again has to undo it for
    // assistive tools.
    if (!closeShownNow) ui::hideFromAccessibility(close_);
    else gtk_accessible_reset_state(GTK_ACCESSIBLE(close_.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN);

    underline_.set_visible(underlineShown());
    outline_.set_visible(state_.lifted);
    if (state_.lifted) separator_.set_visible(false);

    // The bell: shown for a trusted, active shell; opaque and clickable while on or hovered.
    auto* local = tab_.localSession();
    const bool bellPresent = local && !state_.lifted && local->hasTrustRegistry() &&
                             local->state().get().kind == protocol::TerminalState::Kind::active;
    bell_.set_visible(bellPresent);
    if (bellPresent) {
        const bool on = local->notificationsEnabled().get();
        const bool usable = on || hovered_;
        const std::string symbol = on ? "bell.fill" : "bell";
        // The icon widget is rebuilt only when the symbol changes, not at every hover or state
        // change.
        if (symbol != bellSymbol_) {
            bell_.set_child(*makeSymbol(symbol, 11));
            bellSymbol_ = symbol;
        }
        if (on) bell_.add_css_class("on");
        else bell_.remove_css_class("on");
        bell_.set_opacity(usable ? 1 : 0);
        bell_.set_can_target(usable);
        const std::string label = localized(on ? "terminal.bell.disable" : "terminal.bell.enable");
        ui::identify(bell_, "terminal.workspace.tab." + position + ".bell", label);
        gtk_accessible_update_property(GTK_ACCESSIBLE(bell_.gobj()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                       localized(on ? "terminal.bell.on" : "terminal.bell.off").c_str(), -1);
        // Who would hear of it is worked out only while the pointer is over the tab.
        auto holder = workspace_.lock();
        const auto& recipients = holder ? holder->shellSettings().bellRecipients : nullptr;
        bell_.set_tooltip_text(label + "\n" +
                               (recipients ? recipients(hovered_) : localized("terminal.bell.hint")));
    }
}

}  // namespace vexa::workspace::views
