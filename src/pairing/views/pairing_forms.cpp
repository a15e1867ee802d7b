/*
 * Builds the GTK forms through which this computer pairs with another device. The forms that
 * follow the OwnDevice model have a refresh() that reads the model and a few fields of their own
 * and derives from them what to show; handlers change a field or call the model, and ModelObserver
 * posts a refresh when the model changes. PushRegistrationForm joins a registration from a scanned
 * or typed code, and MacDeviceRegistrationSheet starts one and shows its code. Both embed the
 * fingerprint comparison and the gateway rows, and both must be used from the main loop.
 */
#include "pairing/views/pairing_forms.h"

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "notifications/terminal_person.h"
#include "pairing/views/pairing_layout.h"
#include "platform/monitors/monitors.h"
#include "protocol/connection_keys.h"
#include "protocol/text_rules.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"
#include "signaling/push_gateway_choice.h"
#include "signaling/push_progress.h"
#include "ui/style_sheet.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::pairing::views {

using session::Phase;
using session::OwnDevice;

// --- ModelObserver -----------------------------------------------------------------------------------------

ModelObserver::ModelObserver(session::LinkStatus& model, std::function<void()> refresh) {
    // The closure owns `pending` jointly and `alive` weakly and does not capture the observer, so
    // a call posted shortly before the observer is destroyed can still run.
    subscription_ = model.changed().connect(
        [alive = std::weak_ptr<bool>(alive_), pending = pending_, refresh = std::move(refresh)] {
            // Changes that arrive while a refresh is posted fold into it: three changes in a row
            // give one refresh, which reads the state left by the last.
            if (*pending) return;
            *pending = true;
            // Posting lets the code that changed the model finish first. The flag is cleared
            // before refresh() runs, so a change made during that refresh posts another instead of
            // being lost.
            MainLoop::post([alive, pending, refresh] {
                *pending = false;
                if (alive.lock()) refresh();
            });
        });
}

ModelObserver::~ModelObserver() {
    // Cancelling stops new calls, and dropping `alive_` turns one that is already queued into a
    // no-op. Without the second step it would refresh a form that is being destroyed.
    subscription_.cancel();
    alive_.reset();
}

// --- RegistrationMethodPicker --------------------------------------------------------------------------------

namespace {
// The symbol, then the text, centred in `row`.
void symbolBeside(Gtk::Box& row, const std::string& symbol, Gtk::Label& text) {
    // The icon must stay the first child: MacDeviceRegistrationSheet colours it through
    // get_first_child().
    row.set_halign(Gtk::Align::CENTER);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(ui::iconForSymbol(symbol));  // the string constructor would read a file
    row.append(*icon);
    row.append(text);
}

void segmentLabel(Gtk::Button& button, const std::string& title, const std::string& symbol) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* label = Gtk::make_managed<Gtk::Label>(title);
    label->add_css_class("vexa-subheadline");
    symbolBeside(*box, symbol, *label);
    button.set_child(*box);
}
}  // namespace

// The direction is chosen once, from the text scale at construction: large accessibility sizes
// stack the two segments, since side by side their captions would need too much width. A later
// change of the scale does not rearrange an existing picker.
RegistrationMethodPicker::RegistrationMethodPicker(const std::string& qrTitle,
                                                   std::optional<KeyRegistrationMethod> selected,
                                                   std::function<void(KeyRegistrationMethod)> select)
    : Gtk::Box(
          ui::isAccessibilitySize(ui::textScalingFactor()) ? Gtk::Orientation::VERTICAL : Gtk::Orientation::HORIZONTAL,
          3),
      select_(std::move(select)) {
    ui::installStyles();
    add_css_class("pairing-segments");
    segmentLabel(qr_, qrTitle, "qrcode.viewfinder");
    segmentLabel(code_, localized("invitation.code.title"), "doc.on.clipboard");
    ui::identify(qr_, "push.registration.method.qr", qrTitle);
    ui::identify(code_, "push.registration.method.code", localized("invitation.code.title"));
    for (auto* button : {&qr_, &code_}) {
        button->add_css_class("pairing-segment");
        button->set_hexpand(true);
        append(*button);
    }
    // A click reports the choice and leaves the marking alone. The owner answers through
    // setSelected(), which calls no callback, so a refresh() may call it freely without starting a
    // loop.
    qr_.signal_clicked().connect([this] {
        if (select_) select_(KeyRegistrationMethod::qr);
    });
    code_.signal_clicked().connect([this] {
        if (select_) select_(KeyRegistrationMethod::code);
    });
    setSelected(selected);
}

bool RegistrationMethodPicker::isSelected(KeyRegistrationMethod method) const { return selected_ == method; }

void RegistrationMethodPicker::setSelected(std::optional<KeyRegistrationMethod> selected) {
    // An empty value matches neither method, so both segments lose their mark. With `code` chosen,
    // the QR segment loses the class and the code segment gains it.
    selected_ = selected;
    for (auto method : {KeyRegistrationMethod::qr, KeyRegistrationMethod::code}) {
        auto& button = segment(method);
        const bool on = selected_ == method;
        if (on) button.add_css_class("selected");
        else button.remove_css_class("selected");
        // The CSS class changes the look alone, so assistive technology is told of the selection
        // separately. The C function takes a variable list of states, which the -1 ends.
        gtk_accessible_update_state(GTK_ACCESSIBLE(button.gobj()), GTK_ACCESSIBLE_STATE_SELECTED, on ? TRUE : FALSE,
                                    -1);
    }
}

// --- PairingDecisionButtons -------------------------------------------------------------------------------------

PairingDecisionButtons::PairingDecisionButtons(const std::string& title, const std::string& confirmIdentifier,
                                               const std::string& cancelIdentifier, std::function<void()> confirm,
                                               std::function<void()> cancel) {
    for (auto* button : {&rowConfirm_, &columnConfirm_}) {
        button->set_label(title);
        ui::stylePrimary(*button);
        ui::identify(*button, confirmIdentifier, title);
        button->signal_clicked().connect(confirm);
    }
    for (auto* button : {&rowCancel_, &columnCancel_}) {
        button->set_label(localized("pairing.codes.mismatch"));
        ui::styleSecondary(*button);
        ui::identify(*button, cancelIdentifier, localized("pairing.codes.mismatch"));
        button->signal_clicked().connect(cancel);
    }
    // The empty box takes the spare width and so pushes both buttons to the end of the row.
    auto* spacer = Gtk::make_managed<Gtk::Box>();
    spacer->set_hexpand(true);
    row_.append(*spacer);
    row_.append(rowCancel_);
    row_.append(rowConfirm_);
    column_.set_halign(Gtk::Align::END);
    column_.append(columnConfirm_);
    column_.append(columnCancel_);
    add(row_);
    add(column_);
    set_hexpand(true);
}

void PairingDecisionButtons::setSensitive(bool sensitive) {
    // Both layouts are switched together, so a change from one to the other does not bring up a
    // button that is still enabled.
    for (auto* button : {&rowConfirm_, &rowCancel_, &columnConfirm_, &columnCancel_}) button->set_sensitive(sensitive);
}

// --- Fingerprint ------------------------------------------------------------------------------------------------

Fingerprint::Fingerprint(const std::string& label, const std::string& value)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 4), label_(label) {
    label_.add_css_class("vexa-caption");
    label_.add_css_class("pairing-secondary-text");
    label_.set_xalign(0);
    value_.add_css_class("monospace");
    value_.add_css_class("vexa-footnote");
    value_.set_selectable(true);
    value_.set_wrap(true);
    value_.set_xalign(0);
    append(label_);
    append(value_);
    setValue(value);
}

// Takes the plain fingerprint and groups it for display. Text that a user selects and copies from
// here is therefore the grouped form.
void Fingerprint::setValue(const std::string& value) { value_.set_text(protocol::groupedFingerprint(value)); }

// --- RegistrationFingerprintConfirmation -----------------------------------------------------------------------

namespace {
// Keeps `countdown` at the top of `box`, counting down to `deadline`; without a deadline there is none.
void followDeadline(Gtk::Box& box, std::unique_ptr<GuestExchangeCountdown>& countdown,
                    const std::optional<Date>& deadline, const std::string& identifier,
                    const std::shared_ptr<Clock>& clock) {
    // A countdown is made for the first deadline, kept and moved for a later one, and removed when
    // there is none. For example, going from no deadline to 12:05 creates the widget, 12:05 to
    // 12:10 changes the same one, and losing the deadline takes it out of the box before it is
    // destroyed.
    if (deadline && !countdown) {
        countdown = std::make_unique<GuestExchangeCountdown>(*deadline, "pairing.time.remaining", identifier, clock);
        box.prepend(*countdown);
        countdown->set_hexpand(true);
    } else if (deadline) {
        countdown->setDeadline(*deadline);
    } else if (countdown) {
        box.remove(*countdown);
        countdown.reset();
    }
}
}  // namespace

// Puts together the fixed parts and ends with refresh(), which hides the form while no check is
// open. The code panel and the countdown are missing here because they need the values of a check;
// refresh() makes them when the first one comes.
RegistrationFingerprintConfirmation::RegistrationFingerprintConfirmation(std::shared_ptr<OwnDevice> model,
                                                                         std::function<void()> onCancel,
                                                                         std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 16),
      model_(std::move(model)),
      onCancel_(std::move(onCancel)),
      clock_(std::move(clock)),
      local_(localized("pairing.fingerprint.local"), ""),
      remote_(localized("pairing.fingerprint.remote"), ""),
      decision_(
          localized("pairing.codes.match.register"), "registration.fingerprint.confirm",
          "registration.fingerprint.cancel",
          [this] {
              // The check is read at the moment of the press, not when the form was built, and may
              // be gone by then. Its id goes along, so the confirmation names the check it was
              // given for.
              if (const auto& check = model_->registrationExchange().fingerprintCheck().get())
                  model_->registrationExchange().confirmFingerprint(check->id);
          },
          [this] { cancel(); }),
      waiting_(localized("pairing.peer.confirmation.waiting")),
      observer_(*model_, [this] { refresh(); }) {
    fingerprints_.set_label(localized("pairing.fingerprints.show"));
    // An expander's title is read by no name of its own.
    ui::accessibleLabel(fingerprints_, localized("pairing.fingerprints.show"));
    fingerprints_.set_expanded(false);
    fingerprintRows_.append(local_);
    fingerprintRows_.append(remote_);
    fingerprints_.set_child(fingerprintRows_);
    waitingCancel_.set_label(localized("pairing.cancel"));
    ui::styleSecondary(waitingCancel_);
    ui::identify(waitingCancel_, "registration.fingerprint.cancel", localized("pairing.cancel"));
    waitingCancel_.set_halign(Gtk::Align::END);
    waitingCancel_.signal_clicked().connect([this] { cancel(); });
    append(fingerprints_);
    append(decision_);
    append(waiting_);
    append(waitingCancel_);
    set_hexpand(true);
    refresh();
}

void RegistrationFingerprintConfirmation::cancel() {
    // The exchange is cancelled before the owner hears of it, so an owner that refreshes in its
    // callback reads the model after the cancel. PushRegistrationForm clears its submission there,
    // and the sheet goes back to the choice of method.
    model_->registrationExchange().cancel();
    if (onCancel_) onCancel_();
}

void RegistrationFingerprintConfirmation::refresh() {
    const auto& check = model_->registrationExchange().fingerprintCheck().get();
    set_visible(check.has_value());
    // The panel stays built while the form is hidden and takes the values of the next check below.
    if (!check) return;
    followDeadline(*this, countdown_, model_->registrationExchange().deadline().get(),
                   "registration.fingerprint.remaining", clock_);
    // Both sides receive the same check with the same two fingerprints, so which one is remote
    // depends on this computer's role. If its own fingerprint equals the owner's, the requester's
    // is the remote one; otherwise the owner's is.
    const bool owner = check->ownerFingerprint == model_->fingerprint().get();
    // A typed code joins two computers; the joining one names itself in its hello, the owner only later.
    const std::string peerName = check->peerName.value_or(localized("device.remote.mac"));
    const std::string peerSymbol = "desktopcomputer";
    const std::string remote = owner ? check->requesterFingerprint : check->ownerFingerprint;
    if (!panel_) {
        panel_ = std::make_unique<PairingCodePanel>(check->comparisonCode, peerName, peerSymbol,
                                                    "registration.fingerprint.comparison", true, check->approved, true);
        // followDeadline() has already run, so the countdown, if there is one, is the first child
        // and the panel goes right under it. Without one the panel goes first, and a countdown
        // that comes later is put before it.
        if (countdown_) insert_child_after(*panel_, *countdown_);
        else prepend(*panel_);
    }
    // Repeats the values on the pass that made the panel; on later passes this is how a new code,
    // a name learned late or an approval reaches the existing widget.
    panel_->update(check->comparisonCode, peerName, peerSymbol, check->approved);
    local_.setValue(model_->fingerprint().get());
    remote_.setValue(remote);
    // Once this side has approved, the decision gives way to a waiting row with its own cancel
    // button, so the user can still leave while the peer has not answered.
    decision_.set_visible(!check->approved);
    waiting_.set_visible(check->approved);
    waitingCancel_.set_visible(check->approved);
}

// --- PersonalPairingConfirmation ----------------------------------------------------------------------------

PersonalPairingConfirmation::PersonalPairingConfirmation(std::shared_ptr<OwnDevice> model,
                                                         std::function<void()> approve, std::function<void()> cancel,
                                                         std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 14),
      model_(std::move(model)),
      approve_(std::move(approve)),
      cancelPairing_(std::move(cancel)),
      clock_(std::move(clock)),
      decision_(
          localized("pairing.codes.match.register"), "pair.personal.confirm", "pair.personal.cancel",
          [this] {
              if (approve_) approve_();
          },
          [this] {
              if (cancelPairing_) cancelPairing_();
          }),
      approvedRow_(localized("pairing.peer.confirmation.waiting")),
      waitingDiagram_(ui::thisMacName(), "", "desktopcomputer", ui::DeviceConnectionDiagram::State::waiting),
      waitingRow_(localized("exchange.peer.response.waiting")),
      observer_(*model_, [this] { refresh(); }) {
    // This cancel serves the states without decision buttons. It shares its identifier with the
    // cancel of both decisions, and refresh() keeps it hidden while one of them is visible.
    cancel_.set_label(localized("pairing.cancel"));
    ui::styleSecondary(cancel_);
    ui::identify(cancel_, "pair.personal.cancel", localized("pairing.cancel"));
    cancel_.set_halign(Gtk::Align::END);
    cancel_.signal_clicked().connect([this] {
        if (cancelPairing_) cancelPairing_();
    });
    // Two sets of decision buttons differ in the caption of the confirmation: this one speaks of
    // trust and is for a pairing the other side began, `decision_` speaks of registering and is
    // for one begun here. refresh() shows at most one of them.
    trustDecision_ = std::make_unique<PairingDecisionButtons>(
        localized("pairing.codes.match.trust"), "pair.personal.confirm", "pair.personal.cancel",
        [this] {
            if (approve_) approve_();
        },
        [this] {
            if (cancelPairing_) cancelPairing_();
        });
    append(*trustDecision_);
    append(decision_);
    append(approvedRow_);
    append(waitingDiagram_);
    append(waitingRow_);
    append(cancel_);
    refresh();
}

// Chooses between three states of an open pairing. Without a code it shows the waiting diagram and
// the cancel button; with a code not yet approved, the panel and one set of decision buttons; with
// an approved code, the panel, the row that waits for the peer and the cancel button. With no
// pairing the whole form is hidden.
void PersonalPairingConfirmation::refresh() {
    const auto& prompt = model_->personalDirectory().pairing().get();
    set_visible(prompt.has_value());
    if (!prompt) return;
    followDeadline(*this, countdown_, model_->personalDirectory().exchangeExpiresAt(), "pair.personal.remaining",
                   clock_);
    const bool hasCode = !prompt->comparisonCode.empty();
    const std::string symbol = prompt->isIncoming ? "rectangle.connected.to.line.below" : "desktopcomputer";
    // The panel exists just while there is a code. Here it can go away again, as a following
    // pairing may start without one; it leaves the box before it is destroyed.
    if (hasCode && !panel_) {
        panel_ = std::make_unique<PairingCodePanel>(prompt->comparisonCode, prompt->peerName, symbol,
                                                    "pair.personal.comparison", true, prompt->approved, true);
        if (countdown_) insert_child_after(*panel_, *countdown_);
        else prepend(*panel_);
    } else if (!hasCode && panel_) {
        remove(*panel_);
        panel_.reset();
    }
    if (panel_) panel_->update(prompt->comparisonCode, prompt->peerName, symbol, prompt->approved);
    // An incoming pairing whose code is unapproved gives deciding = true and shows the trust
    // buttons. After the approval it is false, which hides them and brings the plain cancel button
    // back.
    const bool deciding = hasCode && !prompt->approved;
    const bool busy = model_->personalDirectory().busy().get();
    trustDecision_->set_visible(deciding && prompt->isIncoming);
    decision_.set_visible(deciding && !prompt->isIncoming);
    // A directory that is busy takes no decision, so both sets and the plain cancel button are
    // switched off until a later refresh finds it free.
    trustDecision_->setSensitive(!busy);
    decision_.setSensitive(!busy);
    approvedRow_.set_visible(hasCode && prompt->approved);
    waitingDiagram_.update(prompt->peerName, "desktopcomputer", ui::DeviceConnectionDiagram::State::waiting);
    waitingDiagram_.set_visible(!hasCode);
    waitingRow_.set_visible(!hasCode);
    // The decision buttons carry the cancel while a code waits for a decision.
    cancel_.set_visible(!deciding);
    cancel_.set_sensitive(!busy);
}

// --- PushGatewayRows ----------------------------------------------------------------------------------------

PushGatewayRows::PushGatewayRows(Apply apply) : Gtk::Box(Gtk::Orientation::VERTICAL, 10), apply_(std::move(apply)) {
    set_name("push.gateway.rows");
    intro_.set_text(localized("push.gateway.needed"));
    intro_.set_wrap(true);
    intro_.set_max_width_chars(52);
    command_.set_text(setupCommand);
    command_.add_css_class("monospace");
    command_.set_selectable(true);
    command_.set_name("push.gateway.command");
    then_.set_text(localized("push.gateway.needed.then"));
    then_.add_css_class("pairing-secondary-text");
    then_.set_wrap(true);
    then_.set_max_width_chars(52);
    rows_.set_row_spacing(8);
    rows_.set_column_spacing(10);
    addressLabel_.set_text(localized("push.gateway.address"));
    addressLabel_.set_xalign(1);
    authorityLabel_.set_text(localized("push.gateway.authority"));
    authorityLabel_.set_xalign(1);
    address_.set_placeholder_text("https://NAME");
    address_.set_hexpand(true);
    ui::identify(address_, "push.gateway.production", localized("push.gateway.address"));
    authority_.set_placeholder_text(localized("push.gateway.authority.placeholder"));
    authority_.set_hexpand(true);
    ui::identify(authority_, "push.gateway.trustedAuthorities", localized("push.gateway.authority"));
    rows_.attach(addressLabel_, 0, 0);
    rows_.attach(address_, 1, 0);
    rows_.attach(authorityLabel_, 0, 1);
    rows_.attach(authority_, 1, 1);
    problem_.add_css_class("pairing-failure-text");
    problem_.set_wrap(true);
    problem_.set_selectable(true);
    problem_.set_visible(false);
    problem_.set_name("push.gateway.problem");
    use_.set_label(localized("push.gateway.use"));
    ui::stylePrimary(use_);
    ui::identify(use_, "push.gateway.use", localized("push.gateway.use"));
    use_.set_halign(Gtk::Align::CENTER);
    // The address starts empty and emits no change yet, so the button has to be turned off by
    // hand.
    use_.set_sensitive(false);
    address_.signal_changed().connect([this] {
        // Typing must not turn the button on again while an authority file is being read, hence
        // the test of `reading_`. An address of blanks counts as empty.
        use_.set_sensitive(!reading_ && !protocol::trimWhitespaceAndNewlines(address_.get_text().raw()).empty());
    });
    // Return in the address field does not pass through the button, so its sensitivity does not
    // hold this path back; submit() makes the same checks itself.
    address_.signal_activate().connect([this] { submit(); });
    use_.signal_clicked().connect([this] { submit(); });
    append(intro_);
    append(command_);
    append(then_);
    append(rows_);
    append(problem_);
    append(use_);
    settings_.set_label(localized("push.gateway.settings"));
    settings_.add_css_class("flat");
    settings_.set_halign(Gtk::Align::CENTER);
    ui::identify(settings_, "push.gateway.settings", localized("push.gateway.settings"));
    settings_.set_visible(false);
    settings_.signal_clicked().connect([this] {
        if (openSettings_) openSettings_();
    });
    append(settings_);
}

void PushGatewayRows::setOpenSettings(std::function<void()> open) {
    openSettings_ = std::move(open);
    // An empty function hides the button, so a form without a settings window offers no dead
    // control.
    settings_.set_visible(static_cast<bool>(openSettings_));
}

GatewaySettingsLink::GatewaySettingsLink() {
    set_label(localized("push.gateway.settings"));
    add_css_class("flat");
    set_halign(Gtk::Align::CENTER);
    ui::identify(*this, "push.registration.gatewaySettings", localized("push.gateway.settings"));
    set_visible(false);
    signal_clicked().connect([this] {
        if (open_) open_();
    });
}

void GatewaySettingsLink::setOpen(std::function<void()> open) {
    open_ = std::move(open);
    // As in the rows above, the link is visible just while it has something to open.
    set_visible(static_cast<bool>(open_));
}

// Applies the address, with or without an authority file. Without a file the result is shown at
// once. With one the file is read off the main thread first, and the callback applies both
// together or shows why the file could not be read.
void PushGatewayRows::submit() {
    const std::string address = protocol::trimWhitespaceAndNewlines(address_.get_text().raw());
    if (address.empty() || !apply_ || reading_) return;
    // apply_ returns a problem or nothing; nothing clears and hides the text of an earlier
    // attempt.
    const auto show = [this](const std::optional<std::string>& problem) {
        problem_.set_text(problem.value_or(""));
        problem_.set_visible(problem.has_value());
    };
    const std::string file = protocol::trimWhitespaceAndNewlines(authority_.get_text().raw());
    if (file.empty()) return show(apply_(address, std::nullopt));
    // Blocks a second submission until the read has ended, through the button as well as through
    // Return.
    reading_ = true;
    use_.set_sensitive(false);
    // The address is captured as it was when submitted, so editing the field during the read does
    // not change what is applied. `show` is captured by copy because it is a local of a function
    // that has returned by then.
    signaling::readAuthorityFileOffMainThread(file, alive_, [this, address, show](auto pem) {
        reading_ = false;
        // The field may have been emptied during the read, so the button follows its present text
        // rather than going back on blindly.
        use_.set_sensitive(!protocol::trimWhitespaceAndNewlines(address_.get_text().raw()).empty());
        show(pem ? apply_(address, *pem) : std::optional(pem.error()));
    });
}

bool PushGatewayRows::configured(const signaling::PushGateway& gateway) {
    // Asks for the gateway of the environment this build uses; one set for another environment
    // does not count.
    return gateway.settings().hasGateway(signaling::apnsEnvironment());
}

std::optional<std::string> PushGatewayRows::applyToDefaults(UserDefaults& defaults, signaling::PushGateway& gateway,
                                                            const std::string& address,
                                                            const std::optional<std::string>& authorityPEM) {
    return signaling::changePushGateway(defaults, gateway, address, authorityPEM,
                                        signaling::GatewaySettings::authorityFolder());
}

// --- PushRegistrationForm ------------------------------------------------------------------------------------

void PushRegistrationForm::setOpenGatewaySettings(const std::function<void()>& open) {
    // The button exists in two places: in the rows shown while no gateway is set, and beside the
    // status of a failed push registration. Both get the same function.
    gatewayRows_.setOpenSettings(open);
    gatewaySettings_.setOpen(open);
}

// Members are initialised in the order of their declaration, and `comparison_` and `observer_`
// read `model_`, which therefore has to be declared ahead of them. `clock` is copied into `clock_`
// rather than moved because `comparison_` takes it as well. Without an initial method the form
// starts with the QR code; the field for typing starts open just when the code method was asked
// for.
PushRegistrationForm::PushRegistrationForm(std::shared_ptr<OwnDevice> model, int cameraHeight,
                                           std::optional<KeyRegistrationMethod> initialMethod,
                                           std::function<void()> didRegister, CameraSource camera,
                                           std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 16),
      model_(std::move(model)),
      didRegister_(std::move(didRegister)),
      camera_(std::move(camera)),
      clock_(clock),
      cameraHeight_(cameraHeight),
      method_(initialMethod.value_or(KeyRegistrationMethod::qr)),
      typingCode_(initialMethod == KeyRegistrationMethod::code),
      comparison_(
          model_, [this] { reset(); }, clock),
      failureDiagram_(ui::thisMacName(), localized("device.remote.mac"), "desktopcomputer",
                      ui::DeviceConnectionDiagram::State::failed),
      joiningDiagram_(ui::thisMacName(), localized("device.remote.mac"), "desktopcomputer",
                      ui::DeviceConnectionDiagram::State::waiting),
      joiningRow_(localized("pairing.mac.in.progress")),
      picker_(localized("qr.scan.action"), method_, [this](KeyRegistrationMethod m) { setMethod(m); }),
      qrInstructions_({localized("pairing.open.remote.app.hint"), localized("pairing.show.qr.hint"),
                       localized("qr.scan.on.this.device")}),
      pastePanel_(localized("invitation.code.paste"), localized("exchange.mac.paste.to.verify"),
                  "registration.code.paste", [this](const std::string& text) { submitCode(text); }),
      codeInput_(localized("invitation.code.title"), "token.input", false),
      gatewayRows_([this](const std::string& address, const std::optional<std::string>& authority) {
          // On success the push registration is requested with the new gateway and refresh() moves
          // on from the gateway rows, since configured() is read again there. On a problem the
          // rows stay, and show it.
          auto problem =
              PushGatewayRows::applyToDefaults(*model_->cloudPreferences(), *model_->gateway(), address, authority);
          if (!problem && requestPushRegistration) requestPushRegistration();
          if (!problem) refresh();
          return problem;
      }),
      observer_(*model_, [this] { refresh(); }) {
    set_name("push.registration.form");
    failureTitle_.set_text(localized("pairing.mac.failed"));
    failureTitle_.add_css_class("vexa-headline");
    failureDetails_.set_label(localized("error.details"));
    ui::accessibleLabel(failureDetails_, localized("error.details"));
    failureText_.add_css_class("vexa-callout");
    failureText_.add_css_class("pairing-secondary-text");
    failureText_.set_selectable(true);
    failureText_.set_wrap(true);
    failureText_.set_name("push.registration.failure");
    failureDetails_.set_child(failureText_);
    ui::stylePrimary(retryButton_);
    ui::identify(retryButton_, "push.registration.retry.join");
    retryButton_.signal_clicked().connect([this] { retry(); });
    failurePage_.append(failureDiagram_);
    failurePage_.append(failureTitle_);
    failurePage_.append(failureDetails_);
    failurePage_.append(retryButton_);
    joiningPage_.append(joiningDiagram_);
    joiningPage_.append(joiningRow_);
    qrEntry_.append(qrInstructions_);
    manualToggle_.add_css_class("flat");
    manualToggle_.set_hexpand(true);
    // The chevron beside the text: a button's own label would replace its icon.
    manualText_.set_text(localized("exchange.code.enter"));
    manualText_.add_css_class("vexa-callout");
    manualText_.add_css_class("vexa-semibold");
    manualContent_.append(manualChevron_);
    manualContent_.append(manualText_);
    manualContent_.set_halign(Gtk::Align::START);
    manualContent_.set_margin_top(8);
    manualContent_.set_margin_bottom(8);
    manualToggle_.set_child(manualContent_);
    manualToggle_.signal_clicked().connect([this] {
        typingCode_ = !typingCode_;
        refresh();
    });
    ui::identify(manualToggle_, "registration.code.manual", localized("exchange.code.enter"));
    verify_.set_label(localized("pairing.code.verify"));
    ui::styleSecondary(verify_);
    ui::identify(verify_, "registration.code.submit", localized("pairing.code.verify"));
    verify_.signal_clicked().connect([this] { submitCode(codeInput_.text()); });
    // Follows typing as well as setText(), so clearing the field in reset() also turns the button
    // off.
    codeInput_.buffer()->signal_changed().connect(
        [this] { verify_.set_sensitive(!protocol::trimWhitespaceAndNewlines(codeInput_.text()).empty()); });
    typedGroup_.append(codeInput_);
    typedGroup_.append(verify_);
    codeEntry_.append(pastePanel_);
    codeEntry_.append(manualToggle_);
    codeEntry_.append(typedGroup_);
    // Without a registration of its own this computer cannot join: why, and the way to register again.
    pushStatus_.add_css_class("pairing-failure-text");
    pushStatus_.set_selectable(true);
    // Copyable by mouse, but not the first focus: a focused selectable label shows itself all selected.
    pushStatus_.set_focusable(false);
    pushStatus_.set_wrap(true);
    pushStatus_.set_name("push.registration.status");
    pushRetry_.set_label(localized("push.registration.retry"));
    ui::styleSecondary(pushRetry_);
    ui::identify(pushRetry_, "push.registration.retry", localized("push.registration.retry"));
    pushRetry_.set_halign(Gtk::Align::CENTER);
    pushRetry_.signal_clicked().connect([this] {
        // The route may have been switched off since the button appeared. In that case no
        // registration is requested.
        if (!settings::isEnabled(settings::ConnectionRoute::apns, *model_->cloudPreferences())) return;
        DebugLogStore::log("push.registration.requested source=retry types=4");
        if (requestPushRegistration) requestPushRegistration();
    });
    pushTrouble_.append(pushStatus_);
    pushTrouble_.append(pushRetry_);
    pushTrouble_.append(gatewaySettings_);
    // The trouble box comes first, above the picker, so the reason why joining cannot work is read
    // before the choice of method.
    entryPage_.append(pushTrouble_);
    entryPage_.append(picker_);
    entryPage_.append(qrEntry_);
    entryPage_.append(codeEntry_);
    // These names are the ones refresh() looks up. The gateway rows get no name, as they stand
    // outside the stack.
    pages_.add(comparison_, "comparison");
    pages_.add(failurePage_, "failure");
    pages_.add(joiningPage_, "joining");
    pages_.add(entryPage_, "entry");
    // The stack takes the height of the visible page instead of the tallest one.
    pages_.set_vhomogeneous(false);
    append(pages_);
    // Beside the pages rather than among them: the stack is as wide as its widest page, and the form keeps
    // its width while a gateway is set.
    gatewayRows_.set_visible(false);
    append(gatewayRows_);
    refresh();
}

PushRegistrationForm::~PushRegistrationForm() {
    // `alive_` goes first, so a join that resumes because of the cancel finds the form gone and
    // does not touch it.
    alive_.reset();
    joinTask_.cancel();
}

void PushRegistrationForm::setMethod(KeyRegistrationMethod method) {
    method_ = method;
    refresh();
}

void PushRegistrationForm::submitCode(const std::string& text) {
    auto code = protocol::trimWhitespaceAndNewlines(text);
    // While a submission stands, further codes are ignored, so pressing twice does not join twice.
    // A failed one also stands until reset() clears it.
    if (code.empty() || submission_) return;
    submission_ = Submission{KeyRegistrationMethod::code, code};
    startJoin();
}

void PushRegistrationForm::receiveScanned(const std::string& token) {
    // Replaces the submission without asking whether one stands: the reader exists just while the
    // form has none. The token is kept as scanned, whereas a typed code is trimmed.
    submission_ = Submission{KeyRegistrationMethod::qr, token};
    startJoin();
}

void PushRegistrationForm::reset() {
    failure_.reset();
    // Noted before the submission is cleared, so the task is cancelled just when there was
    // something to join.
    const bool had = submission_.has_value();
    submission_.reset();
    codeInput_.setText("");
    typingCode_ = false;
    if (had) joinTask_.cancel();
    // A fresh reader: the finished one ignores every further code.
    reader_.reset();
    refresh();
}

void PushRegistrationForm::retry() {
    // Ends the exchange in the model first; reset() clears only what the form itself holds, and
    // refresh() would otherwise read the old exchange again.
    model_->registrationExchange().cancel();
    reset();
}

// Needs `submission_` to be set, as it is dereferenced below. The previous task is cancelled and
// its failure cleared first, so refresh() shows the joining page and not the last error. The
// coroutine gets its own copy of the submission and compares it with the form's when it is done.
void PushRegistrationForm::startJoin() {
    joinTask_.cancel();
    failure_.reset();
    joinTask_ = spawn(join(model_, alive_, this, *submission_));
    refresh();
}

Task<void> PushRegistrationForm::join(std::weak_ptr<OwnDevice> model, std::shared_ptr<bool> alive,
                                      PushRegistrationForm* form, Submission submission) {
    // Keeping the strong pointer in the coroutine's frame would hold the flag up after the form
    // had gone, and the check after the wait would always succeed. Only a weak one is kept across
    // it.
    std::weak_ptr<bool> weakAlive = alive;
    alive.reset();
    const std::string token = submission.method == KeyRegistrationMethod::code
                                  ? protocol::trimWhitespaceAndNewlines(submission.token)
                                  : submission.token;
    bool joined = false;
    if (auto owner = model.lock()) {
        // The task is made while the model is locked and awaited after the lock is dropped, so a
        // join that is waiting does not keep the model alive. `token` lives in the frame for the
        // same span.
        Task<bool> joining = owner->joinRegistration(token, submission.method);
        // The join holds the model weakly across its waits; so does this form.
        owner.reset();
        joined = co_await std::move(joining);
    }
    // A result for a submission that was replaced or cleared meanwhile changes nothing.
    if (!weakAlive.lock() || form->submission_ != submission) co_return;
    // The submission stays set on success, so the form goes on showing the joining page until its
    // owner reacts. Nothing of the form is used after the callback.
    if (joined) {
        if (form->didRegister_) form->didRegister_();
        co_return;
    }
    auto strong = model.lock();
    std::optional<std::string> failure;
    // The most specific reason wins: the error of the exchange, then a problem with the identity,
    // then a general text. One of them is set in any case, so a failed join does not stay on the
    // joining page.
    if (strong) failure = strong->registrationExchange().error().get();
    if (!failure && strong) failure = strong->identityProblem().get();
    form->failure_ = failure.value_or(localized("pairing.incomplete"));
    form->refresh();
}

void PushRegistrationForm::refresh() {
    const bool code = method_ == KeyRegistrationMethod::code;
    // The order of the tests decides. A check counts just when this form submitted a typed code,
    // so one that belongs to another registration is not shown here. A failure comes before the
    // submission, because the failed submission is still set and would otherwise show as joining.
    // The gateway matters once neither is there.
    if (model_->registrationExchange().fingerprintCheck().get() && submission_ &&
        submission_->method == KeyRegistrationMethod::code)
        page_ = Page::comparison;
    else if (failure_) page_ = Page::failure;
    else if (submission_) page_ = Page::joining;
    else if (!PushGatewayRows::configured(*model_->gateway())) page_ = Page::noGateway;
    else page_ = Page::entry;
    // The names stand in the order of the Page values that index them. `noGateway` has no entry
    // and must not be looked up, which is what the test below prevents.
    static const char* names[] = {"comparison", "failure", "joining", "entry"};
    const bool noGateway = page_ == Page::noGateway;
    if (!noGateway) pages_.set_visible_child(names[static_cast<int>(page_)]);
    pages_.set_visible(!noGateway);
    gatewayRows_.set_visible(noGateway);
    const auto& status = model_->pushExchange().status().get();
    // A status alone is no trouble: with a device token at hand this computer can join, whatever
    // text was left behind.
    const bool trouble = !model_->pushExchange().deviceTokenAvailable().get() && status.has_value();
    pushStatus_.set_text(trouble ? *status : "");
    pushTrouble_.set_visible(trouble);
    failureText_.set_text(failure_.value_or(""));
    retryButton_.set_label(localized(code ? "exchange.code.paste.again" : "qr.scan.again"));
    picker_.setSelected(method_);
    const bool scanning = page_ == Page::entry && !code;
    // The reader is made when the QR entry comes up and destroyed when it goes, for example on a
    // change to the code method or once a token starts a join. Coming back makes a new one.
    if (scanning && !reader_) {
        reader_ = std::make_unique<SignalQRReader>(
            SignalQR::Kind::keyRegistration, cameraHeight_, "",
            [this](const std::string& token, SignalQR::Kind) { receiveScanned(token); }, camera_, clock_);
        qrEntry_.prepend(*reader_);
    } else if (!scanning && reader_) {
        qrEntry_.remove(*reader_);
        reader_.reset();
    }
    qrEntry_.set_visible(!code);
    codeEntry_.set_visible(code);
    typedGroup_.set_visible(typingCode_);
    manualChevron_.set_from_icon_name(ui::iconForSymbol(typingCode_ ? "chevron.down" : "chevron.forward"));
    ui::accessibleValue(manualToggle_, localized(typingCode_ ? "disclosure.expanded" : "disclosure.collapsed.label"));
    // The field emits no change while the form is being built, so this also gives the button its
    // first state.
    verify_.set_sensitive(!protocol::trimWhitespaceAndNewlines(codeInput_.text()).empty());
    // The page may have changed through `submission_` alone, without a change of the model, so the
    // comparison is brought up to date in the same pass.
    comparison_.refresh();
}

// --- MacDeviceRegistrationSheet ------------------------------------------------------------------------------

namespace {
// The work area of the monitor the sheet is on (before it is shown, the main one): panels and docks left out.
std::optional<VisibleFrame> monitorFrame(Gtk::Window& window) {
    // Gives the size without the position, which is what the width and the side of the QR code are
    // computed from. Without a monitor the callers get an empty value.
    auto monitor = platform::monitors::monitorOfWindow(window.gobj());
    if (!monitor) monitor = platform::monitors::mainMonitor(window.get_display()->gobj());
    if (!monitor) return std::nullopt;
    return VisibleFrame{double(monitor->workArea.width), double(monitor->workArea.height)};
}
}  // namespace

MacDeviceRegistrationSheet::MacDeviceRegistrationSheet(std::shared_ptr<OwnDevice> model,
                                                       std::optional<KeyRegistrationMethod> method,
                                                       std::function<void(const std::string&)> openPermissions,
                                                       std::function<void(const std::string&)> unregister,
                                                       std::shared_ptr<Clock> clock)
    : model_(std::move(model)),
      method_(method),
      openPermissions_(std::move(openPermissions)),
      unregister_(std::move(unregister)),
      clock_(std::move(clock)),
      picker_("QR", std::nullopt, [this](KeyRegistrationMethod m) { pick(m); }),
      comparison_(
          model_,
          [this] {
              // The comparison has already cancelled the exchange. Clearing both fields returns to
              // the choice of method and keeps the refresh from starting a new registration at
              // once.
              method_.reset();
              needsInvitation_ = false;
              refresh();
          },
          clock_),
      busy_(localized("pairing.device.in.progress")),
      preparing_(localized("invitation.preparing")),
      pushRegistering_(localized("push.mac.registering")),
      gatewayRows_([this](const std::string& address, const std::optional<std::string>& authority) {
          // A change that succeeds asks for the push registration again before the page is chosen
          // anew, so refresh() leaves the gateway page with the request already made.
          auto problem =
              PushGatewayRows::applyToDefaults(*model_->cloudPreferences(), *model_->gateway(), address, authority);
          if (!problem) pushRetry();
          if (!problem) refresh();
          return problem;
      }),
      observer_(*model_, [this] { refresh(); }) {
    ui::installStyles();
    set_name("registration.sheet");
    set_title(localized("device.add"));
    set_modal(true);
    set_resizable(false);
    set_hide_on_close(false);
    add_css_class("pairing-sheet");
    auto keys = Gtk::EventControllerKey::create();
    // Connected ahead of the default handlers (the false at the end), so Escape closes the sheet
    // whichever child has the focus. Returning true ends the handling of that key; other keys go
    // on.
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType) {
            if (key != GDK_KEY_Escape) return false;
            close();
            return true;
        },
        false);
    add_controller(keys);

    header_.add_css_class("pairing-sheet-header");
    backButton_.set_icon_name(ui::iconForSymbol("chevron.backward"));
    ui::identify(backButton_, "pairing.method.back", localized("pairing.method.back"));
    backButton_.signal_clicked().connect([this] { back(); });
    title_.set_text(localized("device.add"));
    title_.add_css_class("vexa-title-3");
    title_.add_css_class("vexa-semibold");
    title_.set_hexpand(true);
    title_.set_xalign(0);
    close_.set_label(localized("action.close"));
    ui::identify(close_, "action.close", localized("action.close"));
    close_.signal_clicked().connect([this] { close(); });
    header_.append(backButton_);
    header_.append(headerGlyph_);
    header_.append(title_);
    header_.append(close_);

    // Completion.
    auto* mark = Gtk::make_managed<Gtk::Image>();
    mark->set_from_icon_name(ui::iconForSymbol("checkmark.circle"));
    mark->set_pixel_size(24);
    mark->set_valign(Gtk::Align::START);  // beside the title, not in the middle of the texts
    mark->add_css_class("pairing-success-accent");
    ui::hideFromAccessibility(*mark);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    completionName_.add_css_class("heading");
    completionName_.set_xalign(0);
    completionName_.set_name("registration.completed.name");
    completionDetail_.add_css_class("pairing-secondary-text");
    completionDetail_.set_wrap(true);
    completionDetail_.set_xalign(0);
    auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    actions->set_margin_top(6);
    permissionsButton_.set_label(localized("permissions.set.up"));
    ui::stylePrimary(permissionsButton_, true);
    ui::identify(permissionsButton_, "registration.completed.permissions", localized("permissions.set.up"));
    permissionsButton_.signal_clicked().connect([this] {
        // `registered_` is read at the press, so the button acts on the device the completion
        // names at that time.
        if (registered_ && openPermissions_) openPermissions_(*registered_);
    });
    unregisterButton_.set_label(localized("pairing.unpair.unrecognized"));
    unregisterButton_.add_css_class("flat");
    unregisterButton_.add_css_class("pairing-success-accent");
    ui::identify(unregisterButton_, "registration.completed.unregister", localized("pairing.unpair.unrecognized"));
    unregisterButton_.signal_clicked().connect([this] {
        if (registered_) confirmRemoval(*registered_);
    });
    actions->append(permissionsButton_);
    actions->append(unregisterButton_);
    texts->append(completionName_);
    texts->append(completionDetail_);
    texts->append(*actions);
    texts->set_hexpand(true);
    completion_.append(*mark);
    completion_.append(*texts);
    registeredLabel_.set_text(localized("pairing.device.registered"));
    symbolBeside(registeredRow_, "checkmark.circle.fill", registeredLabel_);
    // The first child is the icon that symbolBeside() put there; the text keeps its normal colour.
    registeredRow_.get_first_child()->add_css_class("pairing-success-accent");

    // Failures and the invitation button.
    failureText_.add_css_class("pairing-failure-text");
    failureText_.set_selectable(true);
    failureText_.set_wrap(true);
    failureText_.set_name("registration.error");
    // The same button is needed on the failure page and on a page of its own, and a widget has one
    // parent. A press sets the wish and leaves it to refresh() to start the registration, so the
    // conditions are tested in one place.
    for (auto* button : {&invitationButton_, &invitationOnlyButton_}) {
        ui::stylePrimary(*button);
        ui::identify(*button, "registration.invitation");
        button->set_halign(Gtk::Align::CENTER);
        button->signal_clicked().connect([this] {
            needsInvitation_ = true;
            refresh();
        });
    }
    failurePage_.append(failureText_);
    failurePage_.append(invitationButton_);
    invitationPage_.append(invitationOnlyButton_);
    identityText_.add_css_class("pairing-failure-text");
    identityText_.set_selectable(true);
    identityText_.set_wrap(true);
    reloadKeys_.set_label(localized("pairing.device.keys.reload"));
    ui::stylePrimary(reloadKeys_);
    ui::identify(reloadKeys_, "pairing.device.keys.reload", localized("pairing.device.keys.reload"));
    reloadKeys_.signal_clicked().connect([this] { model_->refreshIdentity(); });
    identityPage_.append(identityText_);
    identityPage_.append(reloadKeys_);

    // Code page.
    auto* codeScroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    codeScroll->set_min_content_height(68);
    codeScroll->set_max_content_height(68);
    codeText_.add_css_class("monospace");
    codeText_.add_css_class("vexa-footnote");
    codeText_.set_selectable(true);
    codeText_.set_wrap(true);
    // A code has no spaces to break at, so the lines are broken between characters.
    codeText_.set_wrap_mode(Pango::WrapMode::CHAR);
    codeText_.set_xalign(0);
    codeText_.set_name("invitation.code");
    codeScroll->set_child(codeText_);
    copy_ = std::make_unique<ui::CopyButton>(localized("invitation.code.copy"), "", nullptr, clock_);
    ui::identify(*copy_, "invitation.code.copy", localized("invitation.code.copy"));
    copy_->set_halign(Gtk::Align::CENTER);
    codeDeadlineText_.set_text(localized("connection.code.fingerprint.deadline"));
    codeDeadlineText_.add_css_class("vexa-callout");
    codeDeadlineText_.add_css_class("pairing-secondary-text");
    codeDeadlineText_.set_wrap(true);
    codePage_.append(*codeScroll);
    codePage_.append(*copy_);
    codePage_.append(codeDeadlineText_);

    // QR page.
    qrWaiting_.set_text(localized("qr.scan.waiting"));
    symbolBeside(qrWaitingRow_, "clock", qrWaiting_);
    qrWaitingRow_.add_css_class("pairing-secondary-text");
    qrWaitingRow_.set_name("qr.scan.waiting");

    personalText_.set_text(localized("pairing.device.in.progress"));
    disconnectText_.set_text(localized("invitation.disconnect.first"));
    pushStatus_.add_css_class("pairing-failure-text");
    pushStatus_.set_selectable(true);
    // Copyable by mouse, but not the first focus: a focused selectable label shows itself all selected.
    pushStatus_.set_focusable(false);
    pushStatus_.set_wrap(true);
    pushRetry_.set_label(localized("push.registration.retry"));
    ui::stylePrimary(pushRetry_);
    ui::identify(pushRetry_, "push.registration.retry", localized("push.registration.retry"));
    pushRetry_.signal_clicked().connect([this] { pushRetry(); });
    pushFailurePage_.append(pushStatus_);
    pushFailurePage_.append(pushRetry_);
    pushFailurePage_.append(gatewaySettings_);

    // These names must match the table in refresh(), which looks the pages up by them.
    pages_.add(picker_, "method");
    pages_.add(completion_, "completion");
    pages_.add(registeredRow_, "registered");
    pages_.add(comparison_, "comparison");
    pages_.add(failurePage_, "failure");
    busy_.set_name("registration.busy");
    pages_.add(busy_, "busy");
    pages_.add(identityPage_, "identityFailure");
    pages_.add(codePage_, "code");
    pages_.add(qrPage_, "qr");
    pages_.add(personalText_, "personalPairing");
    pages_.add(invitationPage_, "invitationButton");
    pages_.add(preparing_, "preparing");
    pages_.add(disconnectText_, "disconnectFirst");
    pages_.add(pushFailurePage_, "pushFailure");
    pages_.add(pushRegistering_, "pushRegistering");
    pages_.add(gatewayRows_, "noGateway");
    // Neither height nor width is shared between the pages, so the sheet can shrink to a small
    // page. The minimum height below keeps the shortest ones from collapsing it.
    pages_.set_vhomogeneous(false);
    pages_.set_hhomogeneous(false);
    pages_.set_margin(20);
    pages_.set_size_request(-1, 130);

    frame_.append(header_);
    frame_.append(*Gtk::make_managed<Gtk::Separator>());
    frame_.append(pages_);
    set_child(frame_);
    // Taken before the first refresh(), so a registration that was complete when the sheet opened
    // is not mistaken there for one that has just been completed.
    lastComplete_ = model_->registrationExchange().complete().get();
    // Once mapped, the window is on a known monitor, and the side of the QR code and the width are
    // worked out again for it.
    signal_map().connect([this] { refresh(); });
    refresh();
}

MacDeviceRegistrationSheet::~MacDeviceRegistrationSheet() = default;

bool MacDeviceRegistrationSheet::pushEnabled() const {
    return settings::isEnabled(settings::ConnectionRoute::apns, *model_->cloudPreferences());
}

bool MacDeviceRegistrationSheet::canStartRegistration() const {
    // `needsInvitation_` is a wish that waits for the rest. If a method is picked while the device
    // token is missing, this is false and the wish stays set; the refresh that follows the token's
    // arrival then starts the registration without another press.
    return method_ && needsInvitation_ && pushEnabled() && model_->acceptsNewExchange() &&
           model_->pushExchange().deviceTokenAvailable().get() && !model_->identityProblem().get() &&
           !model_->identityBusy().get();
}

std::vector<std::string> MacDeviceRegistrationSheet::pairedFingerprints() const {
    const auto identity = model_->peopleIdentity();
    // Without an identity the list is empty, which reads the same as having no paired devices.
    if (!identity) return {};
    return identity->registeredFingerprints();
}

double MacDeviceRegistrationSheet::currentQRSide() const {
    // monitorFrame() takes a window that is not const because of the accessors it calls; it does
    // not change the window.
    return qrSide(monitorFrame(const_cast<MacDeviceRegistrationSheet&>(*this)));
}

double MacDeviceRegistrationSheet::currentSheetWidth() const {
    const auto& reg = model_->registrationExchange();
    // Collects the state that decides the width, so that the rule itself works on plain values. It
    // reads the model anew and therefore gives the width for the present state, not for the last
    // page shown.
    SheetWidthInput input;
    input.method =
        !method_ ? SheetMethod::none : (*method_ == KeyRegistrationMethod::qr ? SheetMethod::qr : SheetMethod::code);
    input.qrSide = currentQRSide();
    input.hasPushPairingQR = reg.pairingQR().get().has_value();
    input.registrationComplete = reg.complete().get();
    input.hasFingerprintCheck = reg.fingerprintCheck().get().has_value();
    input.registrationBusy = reg.busy().get();
    input.hasRegistrationError = reg.error().get().has_value();
    return sheetWidth(input);
}

void MacDeviceRegistrationSheet::pick(KeyRegistrationMethod method) {
    method_ = method;
    // The pick itself asks for a code: refresh() starts the registration at once if the conditions
    // are met, with no further press.
    needsInvitation_ = true;
    refresh();
}

void MacDeviceRegistrationSheet::back() {
    // Both fields are cleared before the exchange is cancelled, so a refresh caused by the cancel
    // does not find a reason to start again.
    method_.reset();
    needsInvitation_ = false;
    model_->registrationExchange().cancel();
    refresh();
}

void MacDeviceRegistrationSheet::setOpenGatewaySettings(const std::function<void()>& open) {
    gatewayRows_.setOpenSettings(open);
    gatewaySettings_.setOpen(open);
}

void MacDeviceRegistrationSheet::pushRetry() {
    // The same preferences as every other push decision of the sheet.
    if (!pushEnabled()) return;
    DebugLogStore::log("push.registration.requested source=retry types=4");
    if (requestPushRegistration) requestPushRegistration();
}

std::string MacDeviceRegistrationSheet::deviceName(const std::string& fingerprint) const {
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& person : model_->listedTerminalPeople())
        for (const auto& device : person.devices) listed.emplace_back(device.id, device.displayName());
    return registeredDeviceName(fingerprint, model_->customDeviceName(fingerprint), listed);
}

void MacDeviceRegistrationSheet::showCompletion(const std::string& fingerprint) {
    const std::string name = deviceName(fingerprint);
    completionName_.set_text(localizedFormat("pairing.device.registered.named", {name}));
    // Without the callback the completion says that nothing is allowed yet.
    const bool kept = permissionsKept && permissionsKept(fingerprint);
    completionDetail_.set_text(
        localizedFormat(kept ? "pairing.device.registered.kept.allowed" : "pairing.device.registered.none.allowed",
                        {protocol::groupedFingerprint(fingerprint.substr(0, 16))}));
    permissionsButton_.set_visible(static_cast<bool>(openPermissions_));
    // An action without a callback is hidden, as its press would do nothing.
    unregisterButton_.set_visible(static_cast<bool>(unregister_));
}

void MacDeviceRegistrationSheet::confirmRemoval(const std::string& fingerprint) {
    const std::string name = deviceName(fingerprint);
    // Held as a member because the dialog must outlive this call; asking again replaces the
    // earlier question.
    removal_ = std::make_unique<Gtk::MessageDialog>(*this, localizedFormat("pairing.unpair.named.prompt", {name}),
                                                    false, Gtk::MessageType::WARNING, Gtk::ButtonsType::NONE, true);
    removal_->set_name("registration.removal");
    removal_->set_secondary_text(localizedFormat("pairing.unpair.fingerprint.warning", {fingerprint.substr(0, 8)}));
    removal_->add_button(localized("action.cancel"), Gtk::ResponseType::CANCEL);
    auto* remove = removal_->add_button(localized("pairing.unpair"), Gtk::ResponseType::ACCEPT);
    remove->add_css_class("destructive-action");
    ui::identify(*remove, "registration.removal.confirm", localized("pairing.unpair"));
    // The fingerprint is captured by copy, so the answer removes the device the question named,
    // even if `registered_` has changed while the dialog was open.
    removal_->signal_response().connect([this, fingerprint](int response) {
        auto dialog = std::move(removal_);
        if (dialog) dialog->hide();
        if (response == Gtk::ResponseType::ACCEPT && unregister_) unregister_(fingerprint);
        // The dialog goes once its signal has returned.
        MainLoop::post([dialog = std::shared_ptr<Gtk::MessageDialog>(std::move(dialog))] {});
    });
    removal_->present();
}

void MacDeviceRegistrationSheet::refresh() {
    // A call that arrives while the pass below is running returns at once, so the page and the
    // widgets are set by one pass from start to end.
    if (refreshing_) return;
    refreshing_ = true;
    const auto& reg = model_->registrationExchange();
    // Recording the added device when the registration completes (not at first appearance).
    const bool complete = reg.complete().get();
    // Acts on the change, not on the state. When the registration completes, the devices known
    // before, those paired now and the peer's fingerprint tell which one is new; when it is no
    // longer complete, the remembered device is dropped.
    if (complete != lastComplete_) {
        lastComplete_ = complete;
        registered_ = complete ? newlyRegistered(knownDevices_, pairedFingerprints(), model_->peerFingerprint().get())
                               : std::nullopt;
    }
    // One request per pick, per invitation button press and per opening with a method.
    if (canStartRegistration()) {
        // The wish is used up before the start, so further refreshes do not start again. The
        // paired devices are recorded at this point, ahead of the exchange, because the new one is
        // found later by comparing with them.
        needsInvitation_ = false;
        auto paired = pairedFingerprints();
        knownDevices_ = std::set<std::string>(paired.begin(), paired.end());
        model_->registrationExchange().start(*method_, true);
    }

    const bool code = method_ == KeyRegistrationMethod::code;
    backButton_.set_visible(method_.has_value());
    headerGlyph_.set(code ? "doc.on.clipboard" : "qrcode", ui::ConnectionGlyph::Tone::accent);
    // An ended link counts as idle: both leave room for a new registration, while in the other
    // phases the user is asked to disconnect first.
    const bool idle = model_->linkPhase().get() == Phase::idle || model_->linkPhase().get() == Phase::ended;
    const bool canInvite =
        pushEnabled() && model_->acceptsNewExchange() && model_->pushExchange().deviceTokenAvailable().get();
    // Both buttons are kept alike, although at most one of them is on the visible page.
    for (auto* button : {&invitationButton_, &invitationOnlyButton_}) {
        button->set_label(localized(code ? "invitation.code.create" : "qr.code.renew"));
        button->set_sensitive(canInvite);
    }

    // Kept to tell the arrival of the completion page from a later refresh of it, because the
    // focus is moved just once.
    const Page shown = page_;
    // The first test that holds gives the page, so the order is a ranking: results and decisions
    // of the exchange come before the troubles of the identity, and these before the state of the
    // push registration. An error left over from a code, for example, is shown even if the device
    // token has gone since.
    if (!method_) {
        page_ = Page::method;
    } else if (complete) {
        // `registered_` may still be empty, for instance when the sheet opened on a finished
        // registration. The search is then repeated on each pass until a device is found, and kept
        // from there on; until then the plain "registered" row is shown.
        auto fingerprint = registered_
                               ? registered_
                               : newlyRegistered(knownDevices_, pairedFingerprints(), model_->peerFingerprint().get());
        if (fingerprint) {
            registered_ = fingerprint;
            showCompletion(*fingerprint);
            page_ = Page::completion;
        } else {
            page_ = Page::registered;
        }
    } else if (reg.fingerprintCheck().get()) {
        page_ = Page::comparison;
    } else if (reg.error().get()) {
        failureText_.set_text(*reg.error().get());
        page_ = Page::failure;
    } else if (reg.busy().get()) {
        page_ = Page::busy;
    } else if (model_->identityBusy().get() || model_->identityProblem().get()) {
        // While the keyring is locked the identity waits; the reload button would only queue behind it.
        const bool waiting = model_->identityBusy().get();
        identityText_.set_text(waiting ? localized("pairing.keyring.waiting") : *model_->identityProblem().get());
        if (waiting) identityText_.remove_css_class("pairing-failure-text");
        else identityText_.add_css_class("pairing-failure-text");
        reloadKeys_.set_visible(!waiting);
        page_ = Page::identityFailure;
    } else if (model_->pushExchange().deviceTokenAvailable().get()) {
        // With a token at hand, the code or QR code of the chosen method is shown if it exists.
        // Otherwise a personal pairing under way is named; then an idle link offers the button, or
        // "preparing" while a wish is still waiting to start. When a code has run out and the wish
        // is used up, this gives the button for a new one.
        if (code && reg.code().get()) page_ = Page::code;
        else if (!code && reg.pairingQR().get()) page_ = Page::qr;
        else if (model_->personalDirectory().pairing().get()) page_ = Page::personalPairing;
        else if (idle) page_ = canInvite && !needsInvitation_ ? Page::invitationButton : Page::preparing;
        else page_ = Page::disconnectFirst;
    } else if (!PushGatewayRows::configured(*model_->gateway())) {
        // Nothing is registering: a spinner would wait for ever.
        page_ = Page::noGateway;
    } else if (model_->pushExchange().status().get()) {
        pushStatus_.set_text(*model_->pushExchange().status().get());
        page_ = Page::pushFailure;
    } else {
        page_ = Page::pushRegistering;
    }

    // This page was chosen because a code is there, so the value can be read without a further
    // test. The copy button gets the same text as the label.
    if (page_ == Page::code) {
        codeText_.set_text(*reg.code().get());
        copy_->setValue(*reg.code().get());
    }
    // Follows the same three cases as followDeadline() but puts the countdown at the end of its
    // box.
    auto countdownFor = [&](std::unique_ptr<GuestExchangeCountdown>& countdown, Gtk::Box& page) {
        const auto& deadline = reg.deadline().get();
        if (deadline && !countdown) {
            countdown = std::make_unique<GuestExchangeCountdown>(*deadline, "pairing.time.remaining",
                                                                 "registration.remaining", clock_);
            page.append(*countdown);
        } else if (deadline) {
            countdown->setDeadline(*deadline);
        } else if (countdown) {
            page.remove(*countdown);
            countdown.reset();
        }
    };
    countdownFor(codeCountdown_, codePage_);
    if (page_ == Page::qr) {
        const double side = currentQRSide();
        // Built at the first QR code and kept: the code, its numbered steps and the waiting row
        // stay in place. Later passes give the display the current token and a side that may have
        // changed with the monitor.
        if (!qrDisplay_) {
            qrDisplay_ = std::make_unique<SignalQRDisplay>(*reg.pairingQR().get(), SignalQR::Kind::keyRegistration,
                                                           side, clock_);
            auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 20);
            qrDisplay_->set_size_request(static_cast<int>(side), static_cast<int>(side));
            row->append(*qrDisplay_);
            auto* steps = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 11);
            steps->set_hexpand(true);
            int number = 1;
            for (const char* key :
                 {"device.add.open.app.hint", "pairing.scan.add.mac.hint", "pairing.qr.result.hint"}) {
                auto* step = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
                auto* digit = Gtk::make_managed<Gtk::Label>(std::to_string(number++));
                digit->add_css_class("pairing-step-number");
                digit->add_css_class("vexa-caption");
                digit->set_valign(Gtk::Align::START);
                auto* text = Gtk::make_managed<Gtk::Label>(localized(key));
                text->add_css_class("vexa-callout");
                text->set_wrap(true);
                text->set_xalign(0);
                text->set_hexpand(true);
                step->append(*digit);
                step->append(*text);
                steps->append(*step);
            }
            row->append(*steps);
            qrPage_.append(*row);
            qrPage_.append(qrWaitingRow_);
            countdownFor(qrCountdown_, *steps);
        } else {
            qrDisplay_->setToken(*reg.pairingQR().get());
            qrDisplay_->setSide(side);
        }
    }
    // The names stand in the order of the Page values that index them, so a new page needs its
    // entry at the same position here and its name in the stack.
    static const char* names[] = {"method",
                                  "completion",
                                  "registered",
                                  "comparison",
                                  "failure",
                                  "busy",
                                  "identityFailure",
                                  "code",
                                  "qr",
                                  "personalPairing",
                                  "invitationButton",
                                  "preparing",
                                  "disconnectFirst",
                                  "pushFailure",
                                  "pushRegistering",
                                  "noGateway"};
    pages_.set_visible_child(names[static_cast<int>(page_)]);
    // Return presses the permissions button while the completion shows it: it is the default and, when the
    // completion comes, the focus (a focused button would take Return itself).
    if (page_ == Page::completion && openPermissions_) {
        set_default_widget(permissionsButton_);
        if (shown != Page::completion) permissionsButton_.grab_focus();
    } else {
        unset_default_widget();
    }
    // The picker is on view just while no method is chosen, so its segments work as plain buttons
    // and neither stays marked after coming back.
    picker_.setSelected(std::nullopt);
    // The width follows the state just shown, while -1 leaves the height to the content. Setting
    // the requested size and the default size together lets the sheet get narrower as well as
    // wider.
    set_size_request(static_cast<int>(currentSheetWidth()), -1);
    set_default_size(static_cast<int>(currentSheetWidth()), -1);
    comparison_.refresh();
    refreshing_ = false;
}

}  // namespace vexa::pairing::views
