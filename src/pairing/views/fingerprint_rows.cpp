/*
 * Shows this computer's fingerprint and runs the removal of the pairings, both redrawn from the
 * OwnDevice model through a ModelObserver. A press on the remove button opens a modal question;
 * its accept answer calls startReset(), which disables the button and spawns the reset()
 * coroutine. When that ends, its failures are stored and refresh() shows them. The coroutine may
 * outlive the section, so it checks a weak `alive` before it touches the section again.
 */
#include "pairing/views/fingerprint_rows.h"

#include "base/main_loop.h"
#include "base/strings.h"
#include "pairing/views/pairing_layout.h"
#include "protocol/connection_keys.h"

namespace vexa::pairing::views {

OwnFingerprintRow::OwnFingerprintRow(std::shared_ptr<session::OwnDevice> model)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      model_(std::move(model)),
      fingerprint_(localized("pairing.fingerprint.local"), ""),
      observer_(*model_, [this] { refresh(); }) {
    append(fingerprint_);
    ui::identify(*this, "settings.device.fingerprint", localized("pairing.fingerprint.local"));
    refresh();
}

void OwnFingerprintRow::refresh() {
    const auto& own = model_->fingerprint().get();
    // Waiting for the keyring comes first, then a problem or an empty fingerprint, so a
    // fingerprint is shown just when there is one and nothing stands against it.
    if (model_->identityBusy().get()) value_ = localized("pairing.keyring.waiting");
    else value_ = model_->identityProblem().get() || own.empty() ? localized("status.unavailable") : own;
    fingerprint_.setValue(value_);
    ui::accessibleValue(*this, protocol::groupedFingerprint(value_));
}

PairingResetSection::PairingResetSection(std::shared_ptr<session::OwnDevice> setup, Unregister unregister)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8),
      setup_(std::move(setup)),
      unregister_(std::move(unregister)),
      observer_(*setup_, [this] { refresh(); }) {
    remove_.set_label(localized("pairing.remove.all"));
    remove_.add_css_class("destructive-action");
    ui::identify(remove_, "pairing.remove.all", localized("pairing.remove.all"));
    remove_.signal_clicked().connect([this] {
        confirmation_ = std::make_unique<Gtk::MessageDialog>(localized("pairing.remove.all.prompt"), false,
                                                             Gtk::MessageType::WARNING, Gtk::ButtonsType::NONE, true);
        if (auto* window = dynamic_cast<Gtk::Window*>(get_root())) confirmation_->set_transient_for(*window);
        confirmation_->set_secondary_text(localized("pairing.remove.all.warning"));
        confirmation_->add_button(localized("action.cancel"), Gtk::ResponseType::CANCEL);
        confirmation_->add_button(localized("pairing.remove.all"), Gtk::ResponseType::ACCEPT)
            ->add_css_class("destructive-action");
        confirmation_->signal_response().connect([this](int response) {
            // The dialog is still emitting this signal, so it must not be destroyed here. The
            // posted empty closure holds the last reference and lets go of it in a later turn of
            // the main loop.
            auto dialog = std::shared_ptr<Gtk::MessageDialog>(std::move(confirmation_));
            dialog->hide();
            if (response == Gtk::ResponseType::ACCEPT) startReset();
            MainLoop::post([dialog] {});
        });
        confirmation_->present();
    });
    failures_.add_css_class("error");
    failures_.set_wrap(true);
    failures_.set_xalign(0);
    failures_.set_selectable(true);
    failures_.set_name("pairing.remove.all.error");
    append(remove_);
    append(failures_);
    refresh();
}

PairingResetSection::~PairingResetSection() { alive_.reset(); }

void PairingResetSection::refresh() {
    // A removal under way or an open personal pairing disables the button, and so does an empty
    // list of peers below.
    bool disabled = resetting_ || setup_->personalDirectory().pairing().get().has_value();
    // A list that cannot be loaded does not disable the button: the removal still ends every session.
    try {
        if (setup_->pairedPeers().empty()) disabled = true;
    } catch (...) {
    }
    remove_.set_sensitive(!disabled);
    failures_.set_text(joinedFailures(resetFailures_));
    failures_.set_visible(!resetFailures_.empty());
}

void PairingResetSection::startReset() {
    // Set before refresh(), so the button is already off when the removal starts.
    resetting_ = true;
    resetFailures_.clear();
    refresh();
    task_ = spawn(reset(alive_, this, unregister_));
}

Task<void> PairingResetSection::reset(std::weak_ptr<bool> alive, PairingResetSection* section, Unregister unregister) {
    // `unregister` is a by-value parameter and lives in the coroutine's frame, so the callable
    // stays valid while its task is awaited, even if the section goes away.
    auto removal = unregister();
    auto failures = co_await std::move(removal);
    // Past this wait `section` may dangle; it is used only once the lock has succeeded.
    if (!alive.lock()) co_return;
    section->resetFailures_ = std::move(failures);
    section->resetting_ = false;
    section->refresh();
}

}  // namespace vexa::pairing::views
