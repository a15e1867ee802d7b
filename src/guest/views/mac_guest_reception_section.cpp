/*
 * Shows a GTK panel that invites a guest by QR, code or manual exchange, switching between a start
 * card and the live connection view. Its display follows `method_`, `showing_` and `error_`: the
 * actions change these and then call `rebuild`, which empties `body_` and lays it out again.
 * Reception changes and route setting changes reach the same path through one posted callback,
 * which also hands a connected entry to the owner. Work that could destroy the widget whose signal
 * is running is posted to the main loop, and posted lambdas check a weak pointer to `alive_`
 * before they touch the section.
 */
#include "guest/views/mac_guest_reception_section.h"

#include <algorithm>

#include "base/main_loop.h"
#include "base/notification_center.h"
#include "base/strings.h"
#include "guest/guest_exchange_text.h"
#include "guest/guest_session_channels.h"
#include "pairing/errors.h"
#include "pairing/views/pairing_forms.h"
#include "session/own_device.h"
#include "settings/connection_routes.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::guest::views {

using Phase = GuestConnectionModel::Phase;

namespace {

std::string hostIdentifier(GuestExchangeMethod method) {
    switch (method) {
        case GuestExchangeMethod::qr:
            return "guest.host";
        case GuestExchangeMethod::code:
            return "guest.code.host";
        case GuestExchangeMethod::manual:
            return "guest.manual.receive";
    }
    // Reached only for a value outside the three enumerators; it falls back to the QR identifier.
    return "guest.host";
}

}  // namespace

MacGuestReceptionSection::MacGuestReceptionSection(std::shared_ptr<MacGuestReception> reception,
                                                   std::shared_ptr<session::OwnDevice> setup,
                                                   std::optional<GuestExchangeMethod> initialMethod,
                                                   ShowConnected showConnected, GuestConnectionParts parts)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      reception_(std::move(reception)),
      setup_(std::move(setup)),
      initialMethod_(initialMethod),
      showConnected_(std::move(showConnected)),
      parts_(std::move(parts)),
      method_(initialMethod.value_or(GuestExchangeMethod::qr)) {
    set_name("guest.reception");
    // The section takes the height it is given, which decides the compact layout, and fills it with the
    // entry's screen.
    set_valign(Gtk::Align::FILL);
    set_hexpand(true);
    set_vexpand(true);
    body_.set_vexpand(true);
    // With the push route off only the manual exchange is offered, so this overrides even an
    // `initialMethod` of qr or code. It must run before the first `rebuild`, which reads
    // `method_`.
    if (!pushRouteOn()) method_ = GuestExchangeMethod::manual;
    // Shared by both observers below. Posting lets the notifying code finish before the section
    // reads the reception or replaces widgets, so a change raised inside `start` or `cancel` is
    // handled after that method has completed.
    auto later = [this, alive = std::weak_ptr<bool>(alive_)] {
        MainLoop::post([this, alive] {
            if (alive.expired()) return;
            // Turning the route off while qr or code is selected moves the section to manual;
            // `selectMethod` rebuilds by itself, hence the early return. Turning the route on
            // again brings the picker back but leaves manual selected.
            if (!pushRouteOn() && method_ != GuestExchangeMethod::manual) return selectMethod(GuestExchangeMethod::manual);
            // The shown entry hands over once it connected, once per change of the connected ids.
            std::vector<std::int64_t> connected;
            for (const auto& e : reception_->connectedEntries()) connected.push_back(e.id);
            if (connected != connectedShown_) {
                // Stored before the callback so that the same ids do not hand over twice. With
                // entry 4 shown, a change from {} to {4} calls `showConnected_`, and a further
                // notification with {4} only rebuilds. If {4, 5} follows while 4 is still shown,
                // the list differs and the callback runs again.
                connectedShown_ = connected;
                if (showing_ && std::ranges::find(connected, showing_->id) != connected.end() && showConnected_) {
                    // A copy, because the callback may destroy this section and `showing_` with
                    // it.
                    const auto entry = *showing_;
                    showConnected_(entry);
                    // The owner may have replaced this section with the guest's page.
                    if (alive.expired()) return;
                }
            }
            rebuild();
        });
    };
    observations_.push_back(reception_->objectWillChange().connect(later));
    // The same choice as in `pushRouteOn`: the setup's preferences win over the reception's. Both
    // must agree, or the section would observe one object and read its route from another.
    const auto* preferences = setup_ && setup_->cloudPreferences() ? setup_->cloudPreferences().get()
                                                                   : reception_->preferences().get();
    observations_.push_back(preferences->notifications().observe(
        settings::kConnectionRoutesChanged, preferences, [later](const Notification&) { later(); }));
    // The height the section is given decides the compact layout; the hint follows it once it changes.
    append(*Gtk::make_managed<HeightReport>(body_, [this, alive = std::weak_ptr<bool>(alive_)](int height) {
        // Only the hint's visibility changes here. A full rebuild is not needed for a resize, and
        // `hint_` is null while the card is shown.
        if (alive.expired()) return;
        givenHeight_ = height;
        if (hint_) hint_->set_visible(!compact(method_, givenHeight_));
    }));
    rebuild();
    // A method given by the owner skips the card and starts at once, but only after the
    // constructor has returned.
    if (initialMethod_)
        MainLoop::post([this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) start();
        });
}

MacGuestReceptionSection::~MacGuestReceptionSection() {
    // `screen_` and `body_` are owned by this object and not by their GTK parents, so both are
    // taken out of the widget tree before their members are destroyed.
    if (screen_ && screen_->get_parent()) dynamic_cast<Gtk::Box*>(screen_->get_parent())->remove(*screen_);
    if (body_.get_parent()) body_.unparent();
}

// True only when a gateway object exists and is not configured. The manual exchange does not need
// one, and a missing `setup_` or gateway counts as not lacking, so `start` goes ahead in those
// cases.
bool MacGuestReceptionSection::lacksGateway() const {
    return method_ != GuestExchangeMethod::manual && setup_ && setup_->gateway() &&
           !pairing::views::PushGatewayRows::configured(*setup_->gateway());
}

bool MacGuestReceptionSection::pushRouteOn() const {
    const auto& preferences =
        setup_ && setup_->cloudPreferences() ? setup_->cloudPreferences() : reception_->preferences();
    return settings::isEnabled(settings::ConnectionRoute::apns, *preferences);
}

// The entry of the method being left is neither stopped nor removed, so choosing that method again
// can pick it up through `pendingEntry`.
void MacGuestReceptionSection::selectMethod(GuestExchangeMethod method) {
    method_ = method;
    // The method's entry under way (a hosted manual exchange waits idle for the offer) is shown again;
    // otherwise its card, without the other method's failure.
    error_.reset();
    showing_ = reception_->pendingEntry(method);
    rebuild();
}

void MacGuestReceptionSection::start() {
    // No invitation can go out: the card offers the gateway instead.
    if (lacksGateway()) return rebuild();
    try {
        // Without `setup_` the entry is created with STUN off.
        MacGuestReception::Setup setup{false, ""};
        if (setup_) setup = {setup_->usesSTUN(), setup_->stunAddress()};
        auto entry = reception_->addEntry(method_, setup);
        const auto phase = entry.model->phase.get();
        // Only an idle or ended model gets a new key invitation; one in another phase keeps the
        // exchange it has. A manual entry is shown without an invitation.
        if (method_ != GuestExchangeMethod::manual && (phase == Phase::idle || phase == Phase::ended)) {
            const auto keyMethod = method_ == GuestExchangeMethod::code ? keyexchange::KeyRegistrationMethod::code
                                                                        : keyexchange::KeyRegistrationMethod::qr;
            entry.model->prepareKeyInvitation(sessionInviteMaker(setup_, keyMethod));
        }
        // Assigned only after the invitation was prepared. If that throws, `showing_` keeps its
        // earlier value, and when it is empty the rebuild shows the card with the error.
        showing_ = entry;
        error_.reset();
    } catch (const pairing::APNSGatewayError& e) {
        reception_->removeFinished();
        error_ = e.which() == pairing::APNSGatewayFailure::unpaired ? localized("guest.invitation.reload.keys.hint")
                                                                    : errorText(e);
    } catch (const std::exception& e) {
        reception_->removeFinished();
        error_ = errorText(e);
    }
    rebuild();
}

// Ends the exchange for good, unlike the view's back action, which only hides it. The copy keeps
// the model and id at hand through `stop` and `remove`, whatever happens to `showing_`.
void MacGuestReceptionSection::cancel() {
    if (!showing_) return;
    const auto entry = *showing_;
    entry.model->stop();
    reception_->remove(entry.id);
    showing_.reset();
    rebuild();
}

void MacGuestReceptionSection::rebuild() {
    // The connection view outlives a rebuild, so it is detached before `clearBox` empties the box
    // around it, and appended again at the end if its entry is still shown.
    if (screen_ && screen_->get_parent()) dynamic_cast<Gtk::Box*>(screen_->get_parent())->remove(*screen_);
    // The label goes away with the old contents; a height report arriving later must not reach it
    // through this pointer.
    hint_ = nullptr;
    clearBox(body_);
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    header->set_size_request(-1, 48);
    header->set_margin_start(18);
    header->set_margin_end(18);
    auto* heading = Gtk::make_managed<Gtk::Label>(localized("guest.invite.action"));
    heading->add_css_class("vexa-headline");
    heading->set_hexpand(true);
    heading->set_xalign(0);
    header->append(*heading);
    if (showing_) {
        auto* cancel = Gtk::make_managed<Gtk::Button>(localized("invitation.cancel"));
        ui::styleSecondary(*cancel, true);
        ui::identify(*cancel, "guest.invitation.cancel");
        cancel->signal_clicked().connect([this, alive = std::weak_ptr<bool>(alive_)] {
            MainLoop::post([this, alive] {
                if (!alive.expired()) this->cancel();
            });
        });
        header->append(*cancel);
    }
    body_.append(*header);
    body_.append(*Gtk::make_managed<Gtk::Separator>());
    // No picker when the owner fixed the method, or when manual is the only choice.
    if (pushRouteOn() && !initialMethod_) {
        auto* picker = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
        picker->add_css_class("linked");
        picker->set_margin_start(16);
        picker->set_margin_end(16);
        picker->set_margin_top(16);
        picker->set_halign(Gtk::Align::START);
        ui::identify(*picker, "guest.method", localized("invitation.method"));
        for (const auto method : {GuestExchangeMethod::qr, GuestExchangeMethod::code, GuestExchangeMethod::manual}) {
            auto* segment = Gtk::make_managed<Gtk::ToggleButton>(
                method == GuestExchangeMethod::manual ? localized("exchange.method.manual") : title(method));
            // Set from `method_` on each rebuild, so clicking the segment that is already active,
            // which toggles it off, ends with it active again.
            segment->set_active(method == method_);
            ui::identify(*segment, "guest.method." + methodName(method));
            segment->signal_clicked().connect([this, method, alive = std::weak_ptr<bool>(alive_)] {
                MainLoop::post([this, method, alive] {
                    if (!alive.expired()) selectMethod(method);
                });
            });
            picker->append(*segment);
        }
        body_.append(*picker);
    }
    if (!showing_) {
        // Nothing is shown, so the old view is dropped with its id; returning to the same entry
        // later builds a new view.
        screen_.reset();
        screenEntry_.reset();
        auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
        card->add_css_class("vexa-card");
        card->set_margin(16);
        auto* label = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        auto* icon = Gtk::make_managed<Gtk::Image>();
        icon->set_from_icon_name(ui::iconForSymbol(methodSymbol(method_)));
        label->append(*icon);
        auto* text = Gtk::make_managed<Gtk::Label>(inviteActionTitle(method_));
        text->add_css_class("vexa-title-3");
        text->add_css_class("vexa-semibold");
        label->append(*text);
        card->append(*label);
        // The gateway rows take the place of the start button, and the early return also leaves
        // out `error_`.
        if (lacksGateway()) {
            auto* rows = Gtk::make_managed<pairing::views::PushGatewayRows>(
                [this, alive = std::weak_ptr<bool>(alive_)](const std::string& address,
                                                            const std::optional<std::string>& authority) {
                    auto problem = pairing::views::PushGatewayRows::applyToDefaults(
                        *setup_->cloudPreferences(), *setup_->gateway(), address, authority);
                    // A problem goes back to the rows and the card stays as it is. On success push
                    // registration is requested if the owner supplied that part, and the posted
                    // rebuild asks `lacksGateway` again, so the start button can replace the rows.
                    if (problem) return problem;
                    if (parts_.requestPushRegistration) parts_.requestPushRegistration();
                    // The rows are rebuilt away: not from inside their own click.
                    MainLoop::post([this, alive] {
                        if (!alive.expired()) rebuild();
                    });
                    return problem;
                });
            ui::identify(*rows, "guest.invitation.gateway");
            rows->setIntro(localized("guest.invite.gateway.needed"));
            if (parts_.openGatewaySettings)
                rows->setOpenSettings([this, alive = std::weak_ptr<bool>(alive_)] {
                    MainLoop::post([this, alive] {
                        if (!alive.expired()) parts_.openGatewaySettings(*this);
                    });
                });
            card->append(*rows);
            body_.append(*card);
            return;
        }
        // The label says continue when this method still has a pending entry, for example after
        // going back from its view.
        auto* start = Gtk::make_managed<Gtk::Button>(reception_->pendingEntry(method_) ? localized("invitation.continue")
                                                                                     : inviteActionTitle(method_));
        ui::stylePrimary(*start);
        ui::identify(*start, hostIdentifier(method_));
        start->signal_clicked().connect([this, alive = std::weak_ptr<bool>(alive_)] {
            MainLoop::post([this, alive] {
                if (!alive.expired()) this->start();
            });
        });
        card->append(*start);
        if (error_) {
            auto* error = Gtk::make_managed<Gtk::Label>(*error_);
            error->set_wrap(true);
            error->set_xalign(0);
            error->add_css_class("vexa-callout");
            ui::identify(*error, "guest.reception.error");
            card->append(*error);
        }
        body_.append(*card);
        return;
    }
    {
        auto* hint = Gtk::make_managed<Gtk::Label>(localized("guest.permissions.after.connect.hint"));
        hint->set_name("guest.permissions.hint");
        hint->set_wrap(true);
        hint->set_xalign(0);
        hint->set_margin_start(16);
        hint->set_margin_end(16);
        hint->set_margin_top(10);
        hint->add_css_class("pairing-secondary-text");
        hint->add_css_class("vexa-callout");
        // Until a positive height has been reported, 600 stands in for it. A reported 420 is kept
        // in `givenHeight_` and used by later rebuilds.
        hint->set_visible(!compact(method_, givenHeight_ > 0 ? givenHeight_ : 600));
        body_.append(*hint);
        hint_ = hint;
    }
    // The view is reused while the entry stays the same, so a notification does not reset it. With
    // entry 7 shown, a rebuild finds `screenEntry_` equal to 7 and appends the existing view;
    // showing entry 8 creates another.
    if (!screen_ || screenEntry_ != showing_->id) {
        auto back = [this, alive = std::weak_ptr<bool>(alive_)] {
            MainLoop::post([this, alive] {
                if (alive.expired()) return;
                // Leaves the model running and the entry in the reception. It is posted because
                // `rebuild` then destroys the very view that called back.
                showing_.reset();
                rebuild();
            });
        };
        screen_ = std::make_unique<GuestConnectionView>(true, showing_->stunURL, method_, true, showing_->model,
                                                        std::move(back), parts_);
        screenEntry_ = showing_->id;
    }
    body_.append(*screen_);
}

}  // namespace vexa::guest::views
