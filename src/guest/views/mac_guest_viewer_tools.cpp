/*
 * Shows a bar of choices and one pane below it, and swaps both as the choice changes. tool_ is the
 * one record of what is chosen: select() stores it, then rebuildBar() and showTool() redraw from
 * it, starting from emptied boxes. Clicks and changes in what the host offers are passed through
 * later(), so widgets are replaced on a following turn of the main loop. A posted step holds
 * alive_ weakly and does nothing once the view is gone.
 */
#include "guest/views/mac_guest_viewer_tools.h"

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "guest/views/guest_view_refresh.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::guest::views {

namespace {

// The box has no children, so its own orientation is irrelevant; the expand flag alone makes it
// take up the spare room along the given axis.
Gtk::Widget& flexibleSpace(Gtk::Orientation along) {
    auto* space = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    (along == Gtk::Orientation::HORIZONTAL ? space->set_hexpand(true) : space->set_vexpand(true));
    return *space;
}

}  // namespace

TerminalLaunchButton::TerminalLaunchButton(std::shared_ptr<ViewerTerminal> terminal,
                                           std::function<void()> showTerminal)
    : terminal_(std::move(terminal)), showTerminal_(std::move(showTerminal)) {
    makeSystemImageLabel(*this, localized("terminal.open"), "terminal");
    ui::identify(*this, "peer.terminal.open", localized("terminal.open"));
    // Neither signal decides alone, so the new value is ignored and refresh() reads both again.
    auto again = [this](const auto&) { refresh(); };
    observations_.push_back(terminal_->terminalAllowed().observe(again));
    observations_.push_back(terminal_->terminalChannelReady().observe(again));
    signal_clicked().connect([this] { launch(); });
    refresh();
}

void TerminalLaunchButton::refresh() {
    set_sensitive(terminal_->terminalAllowed().get() && terminal_->terminalChannelReady().get());
}

void TerminalLaunchButton::launch() {
    // launch() is public and can be called without a click, so an insensitive button is not enough
    // to keep the terminal shut.
    if (!terminal_->terminalAllowed().get() || !terminal_->terminalChannelReady().get()) return;
    DebugLogStore::log("viewer.terminal.tapped");
    // A terminal in another state than idle or closed is just shown. A first click on an idle one
    // opens it and shows it; a click while it is running skips open().
    const auto kind = terminal_->primaryState().kind;
    if (kind == protocol::TerminalState::Kind::idle || kind == protocol::TerminalState::Kind::closed)
        terminal_->open(80, 24);
    if (showTerminal_) showTerminal_();
}

// Members are initialised in the order the class declares them: face_ needs terminal_ already set
// and calls panes before panes_ takes its contents. Reordering those fields would break this.
// terminalOf must be callable, since an empty std::function throws here.
MacGuestViewerTools::MacGuestViewerTools(std::shared_ptr<session::SessionModel> terminal,
                                         std::shared_ptr<GuestConnectionModel> guest, std::optional<Tool> tool,
                                         ViewerToolPanes panes)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      terminal_(std::move(terminal)),
      face_(panes.terminalOf(terminal_)),
      guest_(std::move(guest)),
      tool_(tool),
      panes_(std::move(panes)) {
    set_name("guest.viewer.tools");
    set_halign(Gtk::Align::FILL);
    set_hexpand(true);
    set_vexpand(true);
    bar_.set_name("guest.tools.bar");
    bar_.set_margin(10);
    bar_.set_valign(Gtk::Align::CENTER);
    shown_.set_hexpand(true);
    shown_.set_vexpand(true);
    append(bar_);
    append(shown_);
    // Changes only: the tools as first shown follow the tool they were given.
    observations_.push_back(face_->terminalAllowed().observe([this](bool allowed) {
        // Withdrawing the terminal while it is on show returns to the choices. If the screen is
        // showing instead, the bar alone is rebuilt and the running pane is left untouched.
        later([this, allowed] {
            if (!allowed && tool_.has_value() && *tool_ == Tool::terminal) return select(std::nullopt);
            rebuildBar();
        });
    }));
    observations_.push_back(guest_->screen()->media.remoteScreenAvailable.observe([this](bool available) {
        later([this, available] {
            if (!available && tool_.has_value() && *tool_ == Tool::screen) return select(std::nullopt);
            rebuildBar();
        });
    }));
    rebuildBar();
    showTool();
}

MacGuestViewerTools::~MacGuestViewerTools() = default;

// Selection can come from a button inside what it replaces: it waits for the next turn.
void MacGuestViewerTools::later(std::function<void()> step) {
    MainLoop::post([step = std::move(step), alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) step();
    });
}

void MacGuestViewerTools::select(std::optional<Tool> tool) {
    tool_ = tool;
    rebuildBar();
    showTool();
}

void MacGuestViewerTools::rebuildBar() {
    clearBox(bar_);
    // The screen view's own return control is the way back from it.
    bar_.set_visible(!(tool_.has_value() && *tool_ == Tool::screen));
    if (tool_.has_value() && *tool_ == Tool::terminal) {
        auto* back = Gtk::make_managed<Gtk::Button>();
        makeSystemImageLabel(*back, localized("action.back"), "chevron.backward");
        ui::identify(*back, "guest.tools.back", localized("action.back"));
        back->signal_clicked().connect([this] { later([this] { select(std::nullopt); }); });
        bar_.append(*back);
    } else {
        const bool terminalAllowed = face_->terminalAllowed().get();
        const bool screenAvailable = guest_->screen()->media.remoteScreenAvailable.get();
        // Permission decides whether this button exists; whether the channel is ready decides only
        // if it can be pressed.
        if (terminalAllowed)
            bar_.append(*Gtk::make_managed<TerminalLaunchButton>(
                face_, [this] { later([this] { select(Tool::terminal); }); }));
        if (screenAvailable) {
            auto* screen = Gtk::make_managed<Gtk::Button>();
            makeSystemImageLabel(*screen, localized("screen.sharing.open"), "display");
            ui::identify(*screen, "guest.tools.screen", localized("screen.sharing.open"));
            screen->signal_clicked().connect([this] { later([this] { select(Tool::screen); }); });
            bar_.append(*screen);
        }
        if (!terminalAllowed && !screenAvailable) {
            const auto text = localized("guest.mac.permission.pending");
            auto& pending = appendLabel(bar_, text, "pairing-secondary-text");
            pending.set_hexpand(false);
            ui::identify(pending, "guest.tools.pending", text);
        }
    }
    bar_.append(flexibleSpace(Gtk::Orientation::HORIZONTAL));
}

void MacGuestViewerTools::showTool() {
    clearBox(shown_);
    Gtk::Widget* pane = nullptr;
    if (tool_.has_value() && *tool_ == Tool::terminal && panes_.makeTerminal) {
        pane = panes_.makeTerminal(terminal_);
    } else if (tool_.has_value() && *tool_ == Tool::screen && panes_.makeScreen) {
        // The pane may keep this callback longer than the view lives, so alive is checked before
        // later() touches this; later() then checks again when the step runs.
        pane = panes_.makeScreen(guest_, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) later([this] { select(std::nullopt); });
        });
    }
    // No tool chosen, no maker for it, or a maker returning null all end here: the filler keeps
    // the lower area stretched.
    if (!pane) {
        shown_.append(flexibleSpace(Gtk::Orientation::VERTICAL));
        return;
    }
    pane->set_hexpand(true);
    pane->set_vexpand(true);
    shown_.append(*pane);
}

}  // namespace vexa::guest::views
