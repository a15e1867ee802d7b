#include "pairing/views/pairing_forms.h"

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "pairing/views/pairing_layout.h"
#include "pairing/views/symbols.h"
#include "protocol/connection_keys.h"
#include "transport/connection_route.h"

namespace vexa::pairing::views {

using session::Phase;
using session::SessionModel;

// --- ModelObserver -----------------------------------------------------------------------------------------

ModelObserver::ModelObserver(SessionModel& model, std::function<void()> refresh) {
    subscription_ = model.objectWillChange().connect(
        [alive = std::weak_ptr<bool>(alive_), pending = pending_, refresh = std::move(refresh)] {
            if (*pending) return;
            *pending = true;
            MainLoop::post([alive, pending, refresh] {
                *pending = false;
                if (alive.lock()) refresh();
            });
        });
}

ModelObserver::~ModelObserver() {
    subscription_.cancel();
    alive_.reset();
}

// --- RegistrationMethodPicker --------------------------------------------------------------------------------

namespace {
void segmentLabel(Gtk::Button& button, const std::string& title, const std::string& symbol) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    box->set_halign(Gtk::Align::CENTER);
    box->append(*Gtk::make_managed<Gtk::Image>(Glib::ustring(iconForSymbol(symbol))));
    box->append(*Gtk::make_managed<Gtk::Label>(title));
    button.set_child(*box);
}
}  // namespace

RegistrationMethodPicker::RegistrationMethodPicker(const std::string& qrTitle,
                                                   std::optional<KeyRegistrationMethod> selected,
                                                   std::function<void(KeyRegistrationMethod)> select)
    : Gtk::Box(isAccessibilitySize(textScalingFactor()) ? Gtk::Orientation::VERTICAL : Gtk::Orientation::HORIZONTAL, 3),
      select_(std::move(select)) {
    installPairingStyles();
    add_css_class("pairing-segments");
    segmentLabel(qr_, qrTitle, "qrcode.viewfinder");
    segmentLabel(code_, localized("invitation.code.title"), "doc.on.clipboard");
    identify(qr_, "push.registration.method.qr", qrTitle);
    identify(code_, "push.registration.method.code", localized("invitation.code.title"));
    for (auto* button : {&qr_, &code_}) {
        button->add_css_class("pairing-segment");
        button->set_hexpand(true);
        append(*button);
    }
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
    selected_ = selected;
    for (auto method : {KeyRegistrationMethod::qr, KeyRegistrationMethod::code}) {
        auto& button = segment(method);
        const bool on = selected_ == method;
        if (on) button.add_css_class("selected");
        else button.remove_css_class("selected");
        gtk_accessible_update_state(GTK_ACCESSIBLE(button.gobj()), GTK_ACCESSIBLE_STATE_SELECTED, on ? TRUE : FALSE, -1);
    }
}

// --- PairingDecisionButtons -------------------------------------------------------------------------------------

PairingDecisionButtons::PairingDecisionButtons(const std::string& title, const std::string& confirmIdentifier,
                                               const std::string& cancelIdentifier, std::function<void()> confirm,
                                               std::function<void()> cancel) {
    for (auto* button : {&rowConfirm_, &columnConfirm_}) {
        button->set_label(title);
        stylePrimary(*button);
        identify(*button, confirmIdentifier, title);
        button->signal_clicked().connect(confirm);
    }
    for (auto* button : {&rowCancel_, &columnCancel_}) {
        button->set_label(localized("pairing.codes.mismatch"));
        styleSecondary(*button);
        identify(*button, cancelIdentifier, localized("pairing.codes.mismatch"));
        button->signal_clicked().connect(cancel);
    }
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
    for (auto* button : {&rowConfirm_, &rowCancel_, &columnConfirm_, &columnCancel_}) button->set_sensitive(sensitive);
}

// --- Fingerprint ------------------------------------------------------------------------------------------------

Fingerprint::Fingerprint(const std::string& label, const std::string& value)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 4), label_(label) {
    label_.add_css_class("caption");
    label_.add_css_class("pairing-secondary-text");
    label_.set_xalign(0);
    value_.add_css_class("monospace");
    value_.set_selectable(true);
    value_.set_wrap(true);
    value_.set_xalign(0);
    append(label_);
    append(value_);
    setValue(value);
}

void Fingerprint::setValue(const std::string& value) { value_.set_text(protocol::groupedFingerprint(value)); }

// --- RegistrationFingerprintConfirmation -----------------------------------------------------------------------

RegistrationFingerprintConfirmation::RegistrationFingerprintConfirmation(std::shared_ptr<SessionModel> model,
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
              if (const auto& check = model_->registration.registrationFingerprintCheck.get())
                  model_->confirmRegistrationFingerprint(check->id);
          },
          [this] { cancel(); }),
      waiting_(localized("pairing.peer.confirmation.waiting")),
      observer_(*model_, [this] { refresh(); }) {
    fingerprints_.set_label(localized("pairing.fingerprints.show"));
    fingerprints_.set_expanded(false);
    fingerprintRows_.append(local_);
    fingerprintRows_.append(remote_);
    fingerprints_.set_child(fingerprintRows_);
    waitingCancel_.set_label(localized("pairing.cancel"));
    styleSecondary(waitingCancel_);
    identify(waitingCancel_, "registration.fingerprint.cancel", localized("pairing.cancel"));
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
    model_->cancelRegistration();
    if (onCancel_) onCancel_();
}

void RegistrationFingerprintConfirmation::refresh() {
    const auto& check = model_->registration.registrationFingerprintCheck.get();
    set_visible(check.has_value());
    if (!check) return;
    const auto& deadline = model_->registration.registrationDeadline.get();
    if (deadline && !countdown_) {
        countdown_ = std::make_unique<GuestExchangeCountdown>(*deadline, "pairing.time.remaining",
                                                              "registration.fingerprint.remaining", clock_);
        prepend(*countdown_);
        countdown_->set_hexpand(true);
    } else if (deadline) {
        countdown_->setDeadline(*deadline);
    } else if (countdown_) {
        remove(*countdown_);
        countdown_.reset();
    }
    const bool owner = check->ownerFingerprint == model_->ownFingerprint.get();
    const std::string peerName = localized(owner ? "device.remote.title" : "device.remote.mac");
    const std::string peerSymbol = owner ? "rectangle.connected.to.line.below" : "desktopcomputer";
    const std::string remote = owner ? check->requesterFingerprint : check->ownerFingerprint;
    if (!panel_) {
        panel_ = std::make_unique<PairingCodePanel>(check->comparisonCode, peerName, peerSymbol,
                                                    "registration.fingerprint.comparison", true, check->approved, true);
        if (countdown_) insert_child_after(*panel_, *countdown_);
        else prepend(*panel_);
    }
    panel_->update(check->comparisonCode, peerName, peerSymbol, check->approved);
    local_.setValue(model_->ownFingerprint.get());
    remote_.setValue(remote);
    decision_.set_visible(!check->approved);
    waiting_.set_visible(check->approved);
    waitingCancel_.set_visible(check->approved);
}

// --- PushRegistrationForm ------------------------------------------------------------------------------------

PushRegistrationForm::PushRegistrationForm(std::shared_ptr<SessionModel> model, int cameraHeight,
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
      comparison_(model_, [this] { reset(); }, clock),
      failureDiagram_(thisMacName(), localized("device.remote.mac"), "desktopcomputer",
                      DeviceConnectionDiagram::State::failed),
      joiningDiagram_(thisMacName(), localized("device.remote.mac"), "desktopcomputer",
                      DeviceConnectionDiagram::State::waiting),
      joiningRow_(localized("pairing.mac.in.progress")),
      picker_(localized("qr.scan.action"), method_, [this](KeyRegistrationMethod m) { setMethod(m); }),
      qrInstructions_({localized("pairing.open.remote.app.hint"), localized("pairing.show.qr.hint"),
                       localized("qr.scan.on.this.device")}),
      pastePanel_(localized("invitation.code.paste"), localized("exchange.mac.paste.to.verify"),
                  "registration.code.paste", [this](const std::string& text) { submitCode(text); }),
      codeInput_(localized("invitation.code.title"), "token.input", false),
      observer_(*model_, [this] { refresh(); }) {
    set_name("push.registration.form");
    failureTitle_.set_text(localized("pairing.mac.failed"));
    failureTitle_.add_css_class("heading");
    failureDetails_.set_label(localized("error.details"));
    failureText_.set_selectable(true);
    failureText_.set_wrap(true);
    failureText_.set_name("push.registration.failure");
    failureDetails_.set_child(failureText_);
    stylePrimary(retryButton_);
    identify(retryButton_, "push.registration.retry.join");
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
    manualToggle_.signal_clicked().connect([this] {
        typingCode_ = !typingCode_;
        refresh();
    });
    identify(manualToggle_, "registration.code.manual", localized("exchange.code.enter"));
    verify_.set_label(localized("pairing.code.verify"));
    styleSecondary(verify_);
    identify(verify_, "registration.code.submit", localized("pairing.code.verify"));
    verify_.signal_clicked().connect([this] { submitCode(codeInput_.text()); });
    codeInput_.buffer()->signal_changed().connect([this] { verify_.set_sensitive(!trimmed(codeInput_.text()).empty()); });
    typedGroup_.append(codeInput_);
    typedGroup_.append(verify_);
    codeEntry_.append(pastePanel_);
    codeEntry_.append(manualToggle_);
    codeEntry_.append(typedGroup_);
    entryPage_.append(picker_);
    entryPage_.append(qrEntry_);
    entryPage_.append(codeEntry_);
    pages_.add(comparison_, "comparison");
    pages_.add(failurePage_, "failure");
    pages_.add(joiningPage_, "joining");
    pages_.add(entryPage_, "entry");
    pages_.set_vhomogeneous(false);
    append(pages_);
    refresh();
}

PushRegistrationForm::~PushRegistrationForm() {
    alive_.reset();
    joinTask_.cancel();
}

void PushRegistrationForm::setMethod(KeyRegistrationMethod method) {
    method_ = method;
    refresh();
}

void PushRegistrationForm::submitCode(const std::string& text) {
    auto code = trimmed(text);
    if (code.empty() || submission_) return;
    submission_ = Submission{KeyRegistrationMethod::code, code};
    startJoin();
}

void PushRegistrationForm::receiveScanned(const std::string& token) {
    submission_ = Submission{KeyRegistrationMethod::qr, token};
    startJoin();
}

void PushRegistrationForm::reset() {
    failure_.reset();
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
    model_->cancelRegistration();
    reset();
}

void PushRegistrationForm::startJoin() {
    joinTask_.cancel();
    failure_.reset();
    joinTask_ = spawn(join(model_, alive_, this, *submission_));
    refresh();
}

Task<void> PushRegistrationForm::join(std::weak_ptr<SessionModel> model, std::shared_ptr<bool> alive,
                                      PushRegistrationForm* form, Submission submission) {
    std::weak_ptr<bool> weakAlive = alive;
    alive.reset();
    const std::string token = submission.method == KeyRegistrationMethod::code ? trimmed(submission.token)
                                                                                : submission.token;
    std::function<void(const Uuid&)> noObserver;
    auto joining = SessionModel::joinRegistration(model, token, submission.method, noObserver);
    const bool joined = co_await std::move(joining);
    // A result for a submission that was replaced or cleared meanwhile changes nothing.
    if (!weakAlive.lock() || form->submission_ != submission) co_return;
    if (joined) {
        if (form->didRegister_) form->didRegister_();
        co_return;
    }
    auto strong = model.lock();
    std::optional<std::string> failure;
    if (strong) failure = strong->registration.registrationError.get();
    if (!failure && strong) failure = strong->identityError.get();
    form->failure_ = failure.value_or(localized("pairing.incomplete"));
    form->refresh();
}

void PushRegistrationForm::refresh() {
    const bool code = method_ == KeyRegistrationMethod::code;
    if (model_->registration.registrationFingerprintCheck.get() && submission_ &&
        submission_->method == KeyRegistrationMethod::code)
        page_ = Page::comparison;
    else if (failure_)
        page_ = Page::failure;
    else if (submission_)
        page_ = Page::joining;
    else
        page_ = Page::entry;
    static const char* names[] = {"comparison", "failure", "joining", "entry"};
    pages_.set_visible_child(names[static_cast<int>(page_)]);
    failureText_.set_text(failure_.value_or(""));
    retryButton_.set_label(localized(code ? "exchange.code.paste.again" : "qr.scan.again"));
    picker_.setSelected(method_);
    const bool scanning = page_ == Page::entry && !code;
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
    manualToggle_.set_icon_name(iconForSymbol(typingCode_ ? "chevron.down" : "chevron.forward"));
    manualToggle_.set_label(localized("exchange.code.enter"));
    accessibleValue(manualToggle_, localized(typingCode_ ? "disclosure.expanded" : "disclosure.collapsed.label"));
    verify_.set_sensitive(!trimmed(codeInput_.text()).empty());
    comparison_.refresh();
}

}  // namespace vexa::pairing::views
