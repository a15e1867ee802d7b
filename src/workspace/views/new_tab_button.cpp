/*
 * Builds the button that opens a new tab and the popover of places it can open one in. The
 * workspace's showingNewTabDestinations flag is the single switch: clicks on the button or on a
 * row only write it, and MacNewTabButton::refresh, run by the button's subscriptions, opens or
 * closes the popover to match. The destination list subscribes to no workspace lists itself; the
 * button has it rebuild its rows while the flag is set. Both hold the workspace weakly, so every
 * callback locks it before use and copes with it being gone.
 */
#include "workspace/views/new_tab_button.h"

#include "base/main_loop.h"
#include "base/strings.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"
#include "workspace/views/styles.h"
#include "workspace/views/tab_rules.h"

namespace vexa::workspace::views {

namespace {

// Gives the part of a tool row's accessibility identifier that names its kind. It isn't shown to
// the user; toolDestinationText supplies the visible words.
const char* kindName(MacPeerToolTab::Kind kind) {
    switch (kind) {
        case MacPeerToolTab::Kind::screen:
            return "screen";
        case MacPeerToolTab::Kind::browser:
            return "browser";
        case MacPeerToolTab::Kind::files:
            return "files";
    }
    // Reached only by a value outside the cases above, which leaves an empty part between two dots
    // in the identifier.
    return "";
}

// The button is managed, so the box it is appended to owns it and removing it from that box lets
// it go. Callers add the child, identifier and click handler.
Gtk::Button* destinationButton() {
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->add_css_class("workspace-destination");
    button->set_has_frame(false);
    button->set_size_request(-1, int(kDestinationRowHeight));
    return button;
}

}  // namespace

// --- WorkspaceDestinationLabel --------------------------------------------------------------------------------

WorkspaceDestinationLabel::WorkspaceDestinationLabel(const std::string& name, const std::string& icon, bool accentTint,
                                                     std::optional<int> number)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 9) {
    auto* symbol = makeSymbol(icon, 14);
    // A fixed width for the symbol makes the text of all rows start at the same place, whatever
    // the width of each icon.
    symbol->set_size_request(22, -1);
    symbol->add_css_class(accentTint ? "workspace-accent" : "workspace-secondary");
    append(*symbol);
    if (number) {
        number_ = Gtk::make_managed<Gtk::Label>(std::to_string(*number));
        number_->add_css_class("workspace-destination-number");
        number_->set_valign(Gtk::Align::CENTER);
        append(*number_);
    }
    name_.set_text(name);
    name_.add_css_class("workspace-destination-name");
    name_.set_xalign(0);
    // The name takes the width left over and is cut with an ellipsis when it doesn't fit, which is
    // why the remote rows also carry the peer's name as a tooltip.
    name_.set_hexpand(true);
    name_.set_ellipsize(Pango::EllipsizeMode::END);
    append(name_);
}

// --- WorkspaceTabDestinations ---------------------------------------------------------------------------------

WorkspaceTabDestinations::WorkspaceTabDestinations(std::weak_ptr<TerminalWorkspace> workspace,
                                                   std::function<void()> openLocal,
                                                   std::function<void(const Uuid&)> openTab, int visibleRemoteRows,
                                                   double rowSpacing)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 5),
      workspace_(std::move(workspace)),
      openLocal_(std::move(openLocal)),
      openTab_(std::move(openTab)),
      visibleRemoteRows_(visibleRemoteRows),
      rowSpacing_(rowSpacing) {
    ui::installStyles();
    add_css_class("workspace-destinations");
    set_size_request(268, -1);

    local_.add_css_class("workspace-destination");
    local_.set_has_frame(false);
    local_.set_size_request(-1, int(kDestinationRowHeight));
    local_.set_child(*Gtk::make_managed<WorkspaceDestinationLabel>(destinationLabel("local"), "desktopcomputer", false,
                                                                   std::nullopt));
    ui::identify(local_, "terminal.workspace.new.local", destinationLabel("local"));
    local_.signal_clicked().connect([this] {
        // The flag goes down before the tab is opened, so changes to the workspace that follow
        // find the popover closed and don't rebuild the list. openLocal_ still runs when the
        // workspace is gone.
        if (auto w = workspace_.lock()) w->showingNewTabDestinations.set(false);
        if (openLocal_) openLocal_();
    });
    append(local_);

    divider_.add_css_class("workspace-destination-divider");
    ui::hideFromAccessibility(divider_);
    append(divider_);

    scrolled_.set_spacing(int(rowSpacing_));
    direct_.set_spacing(int(rowSpacing_));
    scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::ALWAYS);
    scroller_.set_child(scrolled_);
    append(scroller_);
    append(direct_);
    refresh();
}

// Reports the height refresh last gave the scroller. The value stays as it was while the rows sit
// in direct_, because refresh writes it only when the list scrolls.
int WorkspaceTabDestinations::scrollHeight() const { return scroller_.get_min_content_height(); }

// Rebuilds the remote and tool rows from nothing instead of comparing them with the old ones; the
// local row is permanent and only has its sensitivity updated.
void WorkspaceTabDestinations::refresh() {
    for (auto* row : rows_) {
        // A row may sit in either scrolled_ or direct_, depending on the previous count, so its
        // parent is asked. Removal can destroy the managed button, so the pointers in rows_ must
        // not be used after this loop.
        if (auto* parent = row->get_parent()) dynamic_cast<Gtk::Box*>(parent)->remove(*row);
    }
    rows_.clear();
    // These observers hold raw pointers to the buttons just removed, so they have to go in the
    // same pass as the rows.
    peerSubscriptions_.clear();
    auto workspace = workspace_.lock();
    local_.set_sensitive(workspace && workspace->hasShellCapacity());
    const bool any = workspace && workspace->hasNewTabDestinations();
    divider_.set_visible(any);
    // This return also covers an expired workspace, so the code below may dereference it without
    // another check.
    if (!any) {
        scroller_.set_visible(false);
        direct_.set_visible(false);
        return;
    }
    const auto peers = workspace->remoteDestinations.get();
    const auto tools = workspace->toolDestinations.get();
    const int count = int(peers.size() + tools.size());
    // Peers and tools count together, as they share one column. A height means the rows go into
    // the scroller at exactly that height; no height means they go straight into direct_ and take
    // their natural size.
    const auto height = destinationScrollHeight(count, visibleRemoteRows_, rowSpacing_);
    Gtk::Box& column = height ? scrolled_ : direct_;
    scroller_.set_visible(bool(height));
    direct_.set_visible(!height);
    if (height) {
        scroller_.set_min_content_height(int(*height));
        scroller_.set_max_content_height(int(*height));
    }

    // Row handlers capture this weak pointer, so a list left open doesn't keep the workspace
    // alive.
    std::weak_ptr<TerminalWorkspace> weak = workspace_;
    for (const auto& peer : peers) {
        const RemoteDestinationRow row = remoteDestinationRow(workspace->peerNumber(*peer.session), peer.name);
        auto* button = destinationButton();
        button->set_child(*Gtk::make_managed<WorkspaceDestinationLabel>(row.label, "cloud", true, row.number));
        ui::identify(*button, row.identifier, row.spoken);
        button->set_tooltip_text(peer.name);
        button->set_sensitive(workspace->canOpenPeerTerminal(*peer.session));
        button->signal_clicked().connect([weak, peer, open = openTab_] {
            auto w = weak.lock();
            if (!w) return;
            // Lowering the flag first matters: while it is set, a change to the tabs makes the
            // button call refresh here, which would remove this row in the middle of its own click
            // handler.
            w->showingNewTabDestinations.set(false);
            // The callback owns a copy of open and captures neither this nor the row, so it
            // doesn't depend on the list still existing when it runs.
            w->openPeerTerminal(peer, [open](const Uuid& id) {
                if (open) open(id);
            });
        });
        // A peer's session changing what it allows redraws the row.
        for (Published<bool>* flag : {&peer.session->terminals().terminalChannelReady(),
                                      &peer.session->terminals().remoteTerminalInputAllowed(),
                                      &peer.session->terminals().remoteTerminalTabsAvailable()})
            peerSubscriptions_.push_back(flag->observe([button, weak, session = peer.session.get()](const bool&) {
                // The flag's new value is ignored and the whole condition is asked again, since
                // three separate flags lead here and one alone doesn't decide it.
                if (auto w = weak.lock()) button->set_sensitive(w->canOpenPeerTerminal(*session));
            }));
        column.append(*button);
        rows_.push_back(button);
    }
    // Counts from 1 across all kinds, not per kind, so two tools of the same kind still get
    // different identifiers. With a files tool first and a browser tool second, they end in
    // "files.1" and "browser.2".
    int toolRow = 0;
    for (const auto& tool : tools) {
        ++toolRow;
        const std::string text = toolDestinationText(tool.kind, tool.peer.name);
        auto* button = destinationButton();
        button->set_child(
            *Gtk::make_managed<WorkspaceDestinationLabel>(text, toolKindSymbol(tool.kind), true, std::nullopt));
        ui::identify(*button,
                     std::string("terminal.workspace.new.tool.") + kindName(tool.kind) + "." + std::to_string(toolRow),
                     text);
        button->set_tooltip_text(tool.peer.name);
        button->signal_clicked().connect([weak, tool, open = openTab_] {
            auto w = weak.lock();
            if (!w) return;
            w->showingNewTabDestinations.set(false);
            // openTab_ hears only of a tab that showTool actually returned; otherwise the click
            // just closes the popover.
            if (auto tab = w->showTool(tool.kind, tool.peer); tab && open) open(tab->id);
        });
        column.append(*button);
        rows_.push_back(button);
    }
}

// --- MacNewTabButton ----------------------------------------------------------------------------------------

MacNewTabButton::MacNewTabButton(std::weak_ptr<TerminalWorkspace> workspace, MacWorkspaceTabLayout layout,
                                 std::function<void(const Uuid&)> openTab, std::function<void()> newTab)
    : workspace_(workspace),
      layout_(layout),
      newTab_(newTab),
      destinations_(workspace, newTab, std::move(openTab), kDestinationRowsShown, kDestinationRowSpacing) {
    ui::installStyles();
    add_css_class("workspace-icon-button");
    set_has_frame(false);
    // A mouse click leaves the keyboard focus where it was instead of moving it to this button.
    set_focus_on_click(false);
    set_valign(Gtk::Align::CENTER);
    if (layout_ == MacWorkspaceTabLayout::top) {
        set_size_request(30, 28);
        set_child(*makeSymbol("plus", 13));
    } else {
        // A row as wide as the list, on a faint rounded fill that takes the pointer everywhere.
        add_css_class("sidebar");
        set_hexpand(true);
        set_size_request(-1, 28);
        auto* fill = Gtk::make_managed<Gtk::Box>();
        fill->add_css_class("workspace-new-tab-row");
        fill->set_hexpand(true);
        auto* plus = makeSymbol("plus", 14);
        plus->set_hexpand(true);
        plus->set_halign(Gtk::Align::CENTER);
        fill->append(*plus);
        set_child(*fill);
        // Only the sidebar row tracks the pointer here; the top layout never calls setHovered.
        auto motion = Gtk::EventControllerMotion::create();
        motion->signal_enter().connect([this](double, double) { setHovered(true); });
        motion->signal_leave().connect([this] { setHovered(false); });
        add_controller(motion);
    }
    ui::identify(*this, "terminal.workspace.new", localized("workspace.tab.new"));
    signal_clicked().connect([this] { clickedButton(); });

    popover_.add_css_class("workspace-destinations-popover");
    popover_.set_child(destinations_);
    // The arrow points at the button: from below it in the bar, from above it at the end of the sidebar.
    popover_.set_position(layout_ == MacWorkspaceTabLayout::top ? Gtk::PositionType::BOTTOM : Gtk::PositionType::TOP);
    popover_.set_autohide(true);
    // A popover attached with set_parent isn't released by its parent automatically, so it must be
    // unparented by hand before the button is finalized.
    popover_.set_parent(*this);
    // Dropping the subscriptions here stops model changes from calling refresh on a destroyed
    // widget. The destructor unparents too, and the parent check lets whichever runs second do
    // nothing.
    signal_destroy().connect([this] {
        subscriptions_.clear();
        if (popover_.get_parent()) popover_.unparent();
    });
    // Closed by a click elsewhere: the model follows once the current update is over.
    popover_.signal_closed().connect([this, alive = std::weak_ptr<bool>(alive_)] {
        // The posted call can run after the button is gone, so it tests the alive token before
        // touching any member. popdown in refresh also ends up here, but by then the flag is
        // already false and nothing is written.
        MainLoop::post([this, alive] {
            if (alive.expired()) return;
            auto w = workspace_.lock();
            if (w && w->showingNewTabDestinations.get()) w->showingNewTabDestinations.set(false);
        });
    });

    // Only a mapped button pops the list up, so one that was hidden when the flag was set catches
    // up here once it is shown.
    signal_map().connect([this] { refresh(); });
    if (auto w = workspace_.lock()) {
        // The parameter is generic because the observed values have different types; refresh reads
        // everything from the workspace again and needs none of them.
        auto redraw = [this](const auto&) { refresh(); };
        subscriptions_.push_back(w->showingNewTabDestinations.observe(redraw));
        subscriptions_.push_back(w->remoteDestinations.observe(redraw));
        subscriptions_.push_back(w->toolDestinations.observe(redraw));
        subscriptions_.push_back(w->tabs.observe(redraw));
        subscriptions_.push_back(w->objectWillChange.connect([this] { refresh(); }));
    }
    refresh();
}

MacNewTabButton::~MacNewTabButton() {
    // Expires the token held by calls already posted from the closed handler, turning them into
    // no-ops.
    alive_.reset();
    if (popover_.get_parent()) popover_.unparent();
}

void MacNewTabButton::setHovered(bool hovered) {
    // Skipping repeats avoids needless work, as refresh also rebuilds every destination row while
    // the popover is open.
    if (hovered == hovered_) return;
    hovered_ = hovered;
    refresh();
}

// Brings the button and popover in line with the workspace. It may be called at any time and
// repeatedly; an expired workspace counts as having no destinations, no capacity and nothing
// showing.
void MacNewTabButton::refresh() {
    auto w = workspace_.lock();
    const NewTabButtonState state = newTabButtonState(w && w->hasNewTabDestinations(), w && w->hasShellCapacity());
    set_tooltip_text(state.tooltip);
    set_sensitive(state.enabled);
    const bool showing = w && w->showingNewTabDestinations.get();
    // "selected" covers both hovering and an open list, while "medium" and the accessible selected
    // state follow the open list alone.
    ui::setClass(*this, "selected", showing || hovered_);
    ui::setClass(*this, "medium", showing);
    ui::setSelectedState(*this, showing);
    if (showing) {
        // The rows are rebuilt before the popover opens, so it is first shown with current
        // content. An open popover gets the new rows without being popped up again.
        destinations_.refresh();
        // A window has the button twice, in its bar and at the end of its sidebar, one of them hidden:
        // only the one shown shows the destinations.
        if (!popover_.get_visible() && get_mapped()) popover_.popup();
    } else if (popover_.get_visible()) {
        popover_.popdown();
    }
}

// With destinations to offer, a click only toggles the flag, and the observers open or close the
// popover. Without any, it runs newTab_ directly, the same callback the list's local row was
// given.
void MacNewTabButton::clickedButton() {
    auto w = workspace_.lock();
    if (!w) return;
    if (w->hasNewTabDestinations()) w->showingNewTabDestinations.set(!w->showingNewTabDestinations.get());
    else if (newTab_) newTab_();
}

}  // namespace vexa::workspace::views
