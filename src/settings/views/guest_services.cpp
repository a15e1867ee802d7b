/*
 * Shows and changes what the guest of a connection may reach, its terminals and the screen.
 * Changes in the connection model lead to MacGuestServices::refresh, which rebuilds the terminal
 * row when the session is another one, hands new inputs to the screen controls and picks the
 * status line. Choices go the other way: the terminal picker writes to the consent, and the screen
 * controls call the two actions held in their inputs. Those actions are static coroutines that
 * reach the model through a weak reference, so they do not depend on the panel.
 */
#include "settings/views/guest_services.h"

#include "base/strings.h"
#include "guest/guest_connection_model.h"
#include "session/link_status.h"
#include "ui/style_sheet.h"
#include "ui/widgets.h"

namespace vexa::settings::views {

using guest::GuestConnectionModel;

namespace {

// Gives the key of a localized text. The return after the switch serves off and a value outside
// the enumeration alike.
const char* guestTerminalNote(MacServiceLevel level) {
    switch (level) {
        case MacServiceLevel::view:
            return "terminal.level.view.guest.hint";
        case MacServiceLevel::interact:
            return "terminal.level.input.hint";
        case MacServiceLevel::off:
            break;
    }
    return "terminal.level.off.hint";
}

Gtk::Box* labelledRow(const std::string& key, Gtk::Widget& content) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* label = Gtk::make_managed<Gtk::Label>(localized(key));
    label->add_css_class("caption");
    label->add_css_class("vexa-secondary-text");
    label->set_xalign(0);
    label->set_valign(Gtk::Align::START);
    // The same 96 as the terminal label in MacGuestServices::refresh. With a spacing of 12 in both
    // rows, the controls start 108 pixels in; change the two together or the columns part.
    label->set_size_request(96, -1);
    label->set_wrap(true);
    row->append(*label);
    row->append(content);
    return row;
}

}  // namespace

MacServiceLevel guestTerminalLevel(GuestTerminalConsent& consent) {
    const auto& session = consent.link();
    if (!session.isGuestSession()) return MacServiceLevel::off;
    const bool allowed = session.isConnectingToPeer().get() ? consent.terminalAllowed().get() : consent.consent();
    // Input consent alone grants nothing: not allowed with input consent is off, allowed without
    // it is view, and allowed with it is interact.
    if (!allowed) return MacServiceLevel::off;
    return consent.inputConsent() ? MacServiceLevel::interact : MacServiceLevel::view;
}

GuestTerminalControls::GuestTerminalControls(std::shared_ptr<GuestTerminalConsent> consent, bool showsLevelNote)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 5), consent_(std::move(consent)), showsLevelNote_(showsLevelNote) {
    // The picker's callback holds the consent weakly and does nothing without one, which also
    // covers a null consent.
    std::weak_ptr<GuestTerminalConsent> weak = consent_;
    picker_ = Gtk::make_managed<MacServicePicker>(
        localized("terminal.title"), localized("terminal.input.title"), [this, weak](MacServiceLevel level) {
            auto consent = weak.lock();
            if (!consent) return;
            // The level becomes two flags: off is false and false, view is true and false,
            // interact is true and true.
            consent->setConsent(level != MacServiceLevel::off, level == MacServiceLevel::interact);
            // Read back from the consent, so the picker shows the level in force and not merely
            // the one pressed.
            refresh();
        });
    picker_->set_name("receive.terminal");
    picker_->set_halign(Gtk::Align::START);
    picker_->set_tooltip_text(localized("terminal.input.permission.hint"));
    append(*picker_);
    append(noteRow_);
    if (consent_) {
        // The new value is ignored, since the level depends on several sources and is worked out
        // afresh each time.
        auto again = [this](const bool&) { refresh(); };
        observations_.push_back(consent_->terminalChannelReady().observe(again));
        observations_.push_back(consent_->terminalAllowed().observe(again));
        observations_.push_back(consent_->hostAllowsTerminal().observe(again));
        observations_.push_back(consent_->link().changed().connect([this] { refresh(); }));
    }
    refresh();
}

void GuestTerminalControls::refresh() {
    const auto level = consent_ ? guestTerminalLevel(*consent_) : MacServiceLevel::off;
    picker_->setLevel(level);
    // Nothing can be granted before the terminal channel is open.
    picker_->set_sensitive(consent_ && consent_->terminalChannelReady().get());
    // A note is made for one level and replaced, not altered. It is owned here, so a pointer from
    // note() holds only until the next refresh.
    note_.reset();
    if (showsLevelNote_) {
        note_ = std::make_unique<MacPermissionNote>(guestTerminalNote(level), level == MacServiceLevel::interact);
        noteRow_.append(*note_);
    }
    noteRow_.set_visible(showsLevelNote_);
}

MacGuestServices::MacGuestServices(std::shared_ptr<GuestConnectionModel> guest, bool showsDisplayPicker,
                                   bool showsLevelNotes, System system)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 10),
      guest_(std::move(guest)),
      showsLevelNotes_(showsLevelNotes),
      system_(std::move(system)) {
    ui::installStyles();
    set_name("receive.guest.services");
    // The gaps in system_ are filled before the screen controls are built from it and before
    // screenInputs copies the clock and environment into an action.
    if (!system_.clock) system_.clock = Clock::system();
    if (!system_.screen.defaults && guest_) system_.screen.defaults = guest_->preferences();
    if (!system_.captureEnvironment) system_.captureEnvironment = [] { return screen::GuestScreenCaptureEnvironment::live(); };
    gtk_accessible_update_property(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   localized("screen.sharing.title").c_str(), -1);
    // Stays empty until refresh finds a session with a consent; added now, it keeps its place
    // above the screen row.
    append(terminalRow_);
    ReceiverScreenControls::Options options;
    options.showsDisplayPicker = showsDisplayPicker;
    options.showsLevelNote = showsLevelNotes;
    screen_ = Gtk::make_managed<ReceiverScreenControls>(options, system_.screen);
    append(*labelledRow("screen.sharing.title", *screen_));
    status_.set_name("receive.guest.status");
    status_.set_wrap(true);
    status_.set_xalign(0);
    status_.set_max_width_chars(40);
    status_.add_css_class("vexa-callout");
    status_.add_css_class("vexa-secondary-text");
    append(status_);
    // Comes last because the observers and refresh use screen_ and status_, which must exist by
    // then.
    observe();
    refresh();
}

MacGuestServices::~MacGuestServices() { *alive_ = false; }

void MacGuestServices::observe() {
    if (!guest_) return;
    // Generic because the observed values differ in type; none of them is used, as refresh reads
    // the model itself.
    auto again = [this](const auto&) { refresh(); };
    auto& g = *guest_;
    observations_.push_back(g.phase.observe(again));
    observations_.push_back(g.screen()->media.isSharing.observe(again));
    observations_.push_back(g.screen()->media.isSelectingScreen.observe(again));
    observations_.push_back(g.screen()->control.guestControlRequested.observe(again));
    observations_.push_back(g.screen()->control.remoteControlStatus.observe(again));
    observations_.push_back(g.exchange.errorMessage.observe(again));
    observations_.push_back(g.connection.terminalSession.observe(again));
}

// A snapshot of the model's state with the two actions. Without a guest the inputs keep their own
// defaults and no action is set.
ScreenInputs MacGuestServices::screenInputs() const {
    ScreenInputs inputs;
    if (!guest_) return inputs;
    inputs.enabled = guest_->screen()->media.isSharing.get();
    inputs.displayID = guest_->screen()->sharedDisplayID();
    inputs.allowsControl = guest_->screen()->control.guestControlRequested.get();
    inputs.preparing = guest_->screen()->media.isSelectingScreen.get();
    // A guest's display changes only by stopping and starting again.
    inputs.allowsDisplayChangeWhileSharing = false;
    // Weak, so that controls holding on to these inputs do not keep the connection alive.
    std::weak_ptr<GuestConnectionModel> weak = guest_;
    inputs.setDisplay = [weak, environment = system_.captureEnvironment,
                         clock = system_.clock](std::optional<std::uint32_t> display) {
        return guestDisplay(weak, display, environment, clock);
    };
    inputs.setControl = [weak](bool allowed) { return guestControl(weak, allowed); };
    return inputs;
}

void MacGuestServices::refresh() {
    const auto session = guest_ ? guest_->connection.terminalSession.get() : nullptr;
    // Refresh runs on every observed change, so the controls are rebuilt only for another session;
    // otherwise a status message would replace the picker while it is in use.
    if (session != terminalSession_) {
        // Noted before the consent is asked for: a session that yields none is not asked about
        // again until the session changes.
        terminalSession_ = session;
        while (auto* child = terminalRow_.get_first_child()) terminalRow_.remove(*child);
        // The controls were a managed child of the row just emptied, so the old pointer must not
        // be kept.
        terminal_ = nullptr;
        auto consent = session && system_.terminalConsent ? system_.terminalConsent(session) : nullptr;
        if (consent) {
            terminal_ = Gtk::make_managed<GuestTerminalControls>(std::move(consent), showsLevelNotes_);
            auto* label = Gtk::make_managed<Gtk::Label>(localized("terminal.title"));
            label->add_css_class("caption");
            label->add_css_class("vexa-secondary-text");
            label->set_xalign(0);
            label->set_valign(Gtk::Align::START);
            label->set_size_request(96, -1);
            terminalRow_.append(*label);
            terminalRow_.append(*terminal_);
        }
    }
    terminalRow_.set_visible(terminal_ != nullptr);
    screen_->update(screenInputs(), guest_ ? guest_->screen() : nullptr);
    std::optional<std::string> status;
    if (guest_) {
        // The error wins over the control status.
        status = guest_->exchange.errorMessage.get();
        if (!status) status = guest_->screen()->control.remoteControlStatus.get();
    }
    status_.set_visible(status.has_value());
    if (status) status_.set_text(*status);
}

// Arguments come by value, since the coroutine keeps them across its waits and may outlast the
// caller.
Task<void> MacGuestServices::guestDisplay(std::weak_ptr<GuestConnectionModel> weak, std::optional<std::uint32_t> display,
                                          std::function<screen::GuestScreenCaptureEnvironment()> environment,
                                          std::shared_ptr<Clock> clock) {
    auto guest = weak.lock();
    if (!guest) co_return;
    if (!display) {
        // The connection and its terminals stay; only the picture stops.
        guest->screen()->stopSharing();
        co_return;
    }
    guest->screen()->startSharing(display, environment());
    // Given up before the wait, which would otherwise hold a closed connection's model for up to 6
    // s.
    guest.reset();
    // Counted from the return of startSharing: 6 s in steps of 30 ms makes about 200 polls at
    // most.
    const auto deadline = clock->continuousNow() + guestCaptureWait;
    for (;;) {
        auto g = weak.lock();
        // Selecting has ended whether capture started or failed. Which of the two it was is not
        // reported here; refresh shows it from the model.
        if (!g || !g->screen()->media.isSelectingScreen.get() || g->phase.get() != GuestConnectionModel::Phase::connected) break;
        g.reset();
        // Running out of time ends only the wait. Capture is not stopped, and a later start still
        // reaches the panel through its observers.
        if (clock->continuousNow() >= deadline) break;
        try {
            co_await sleepFor(*clock, guestCapturePoll);
        } catch (const CancellationError&) {
            // Cancelling also ends just the wait: the exception goes no further, and the capture
            // asked for is left alone.
            break;
        }
    }
}

Task<void> MacGuestServices::guestControl(std::weak_ptr<GuestConnectionModel> weak, bool allowed) {
    // Unlike in guestDisplay, this strong reference is held across the co_await. If the model is
    // already gone, the task finishes with nothing changed.
    auto guest = weak.lock();
    if (!guest) co_return;
    // The model's own operation: it stays alive until the grant is settled.
    co_await guest->screen()->refreshControlGrant(allowed);
}

}  // namespace vexa::settings::views
