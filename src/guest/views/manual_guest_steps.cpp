/*
 * Guides the two sides of a connection made by passing codes by hand: the viewer hands over an
 * offer, the host hands back an answer, and both compare a code before approving. Both views
 * redraw their whole content from the model's phase and exchange values, through refresh_ or a
 * direct rebuild(). What must outlast a redraw, such as whether a code was copied, is kept in the
 * view's own fields. The coroutines hold the model and the view's alive_ weakly, and use the raw
 * self pointer only after finding alive_ still there.
 */
#include "guest/views/manual_guest_steps.h"

#include "base/strings.h"
#include "pairing/views/pairing_forms.h"
#include "pairing/views/widgets.h"
#include "protocol/text_rules.h"
#include "ui/symbols.h"
#include "ui/widgets.h"

namespace vexa::guest::views {

using Phase = GuestConnectionModel::Phase;
using pairing::views::ExchangeStep;
using StepState = ExchangeStep::State;

// The name is read afresh at each redraw, so the fallback text gives way once the model has a
// name.
std::string peerName(const GuestConnectionModel& model, const std::string& fallbackKey) {
    const auto& name = model.peerDisplayName.get();
    return name ? *name : localized(fallbackKey);
}

namespace {

void iconLabel(Gtk::Box& into, const std::string& text, const std::string& symbol, const char* cssClass) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(ui::iconForSymbol(symbol));
    row->append(*icon);
    appendLabel(*row, text);
    if (cssClass) row->add_css_class(cssClass);
    into.append(*row);
}

// The column is a managed widget: the container it is appended to takes ownership, so a caller
// must place it somewhere.
Gtk::Box& column(int spacing = 8) { return *Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, spacing); }

}  // namespace

// --- viewer

ManualGuestViewerSteps::ManualGuestViewerSteps(std::shared_ptr<GuestConnectionModel> model,
                                               std::optional<std::string> stunURL, std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      model_(std::move(model)),
      stunURL_(std::move(stunURL)),
      clock_(std::move(clock)),
      refresh_(*model_, [this] { rebuild(); }) {
    set_hexpand(true);
    append(content_);
    rebuild();
    // An offer is started from idle alone. A view created over a model that is already at
    // viewerOffer, for instance, draws that offer and does not begin a second one.
    if (model_->phase.get() == Phase::idle) startUp_ = spawn(startUp(model_, stunURL_, this, alive_));
}

ManualGuestViewerSteps::~ManualGuestViewerSteps() = default;

Task<void> ManualGuestViewerSteps::startUp(std::weak_ptr<GuestConnectionModel> model,
                                           std::optional<std::string> stunURL, ManualGuestViewerSteps* self,
                                           std::weak_ptr<bool> alive) {
    auto offering = GuestConnectionModel::startManualOffer(model, stunURL);
    co_await std::move(offering);
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
    auto m = model.lock();
    // While the offer was being made the view or the model may have gone, or the exchange may have
    // moved on. Checking all three keeps self from dangling and leaves the clipboard alone unless
    // there is an offer to hand over.
    if (alive.expired() || !m || m->phase.get() != Phase::viewerOffer) co_return;
    // The result of the copy is stored, not assumed: if it fails, step 1 stays active and still
    // asks for the code to be copied. copied_ is not part of the model, hence the explicit rebuild
    // afterwards.
    self->copied_ = ui::copyToPasteboard(m->exchange.outboundCode.get());
    self->rebuild();
}

// Both the paste button and the typed entry end here, so trimming happens in one place. A text of
// nothing but spaces and newlines becomes empty and is dropped without reaching the model.
void ManualGuestViewerSteps::acceptAnswer(const std::string& text) {
    const auto answer = protocol::trimWhitespaceAndNewlines(text);
    if (!answer.empty()) model_->acceptManualAnswer(answer);
}

void ManualGuestViewerSteps::rebuild() {
    clearBox(content_);
    const auto& m = *model_;
    const auto phase = m.phase.get();
    const auto deadline = m.expiresAt();
    // The deadline governs two parts of the page: without one there is neither this header with
    // its countdown nor the cancel button at the bottom.
    if (deadline) {
        auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
        appendLabel(*header, localized("connection.manual.connect"), "vexa-headline").set_hexpand(true);
        header->append(*Gtk::make_managed<pairing::views::GuestExchangeCountdown>(
            *deadline, "guest.connection.time.remaining", "offer.remaining", clock_));
        content_.append(*header);
    }
    // Handlers that act on the model alone capture it weakly, so a button does not keep it alive,
    // and take the STUN address by value.
    std::weak_ptr<GuestConnectionModel> weak = model_;
    const auto stun = stunURL_;
    switch (phase) {
        case Phase::idle:
        case Phase::preparing:
            content_.append(*Gtk::make_managed<ui::BusyRow>(localized("exchange.code.preparing")));
            break;
        case Phase::viewerOffer: {
            appendLabel(content_, localized("exchange.codes.hint"), "pairing-secondary-text")
                .add_css_class("vexa-footnote");
            auto& first = column();
            // copied_ moves the steps along together. While false, step 1 is active, step 2
            // pending and the button offers a first copy; once true, step 1 is complete, step 2
            // active and the button offers another copy.
            if (copied_)
                appendLabel(first, localized("clipboard.copied.message"), "pairing-secondary-text")
                    .add_css_class("vexa-footnote");
            auto* copy = Gtk::make_managed<ui::CopyButton>(
                localized(copied_ ? "action.copy.again" : "exchange.copy.code"), m.exchange.outboundCode.get(),
                [this] {
                    // The callback belongs to a button that rebuild() would clear away, so the
                    // redraw is requested through refresh_ instead of being made here.
                    copied_ = true;
                    refresh_.schedule();
                },
                clock_);
            ui::identify(*copy, "signal.copy");
            first.append(*copy);
            content_.append(*Gtk::make_managed<ExchangeStep>(
                1, localizedFormat("exchange.send.code.from", {localized("device.this.mac")}),
                copied_ ? StepState::complete : StepState::active, first));

            auto& second = column();
            second.append(*Gtk::make_managed<pairing::views::ExchangePasteButton>(
                "answer.paste", [this](const std::string& text) { acceptAnswer(text); }));
            auto* enter = Gtk::make_managed<Gtk::Expander>(localized("exchange.code.enter"));
            ui::accessibleLabel(*enter, localized("exchange.code.enter"));
            auto& entry = column();
            pairing::views::CodeEntry code;
            code.title = localized("exchange.code.from.mac");
            code.buttonID = "answer.accept";
            // pastedAnswer_ is a field of the view, not of the entry, so it outlives the widgets a
            // redraw discards; the accept handler reads it when it runs.
            pairing::views::appendCodeEntry(entry, code, pastedAnswer_, [this] { acceptAnswer(pastedAnswer_); });
            enter->set_child(entry);
            second.append(*enter);
            content_.append(*Gtk::make_managed<ExchangeStep>(2, localized("exchange.code.paste.from.mac"),
                                                             copied_ ? StepState::active : StepState::pending, second));
            // Step 3 is a preview here, pending and with an empty body. The comparison itself
            // replaces the steps once the phase is viewerApproval.
            content_.append(*Gtk::make_managed<ExchangeStep>(3, localized("exchange.codes.compare"), StepState::pending,
                                                             column()));
            break;
        }
        case Phase::viewerApproval:
            // The decision buttons are drawn together with the code they are about, so nobody is
            // asked to approve before there is something to compare.
            if (const auto& code = m.exchange.comparisonCode.get()) {
                content_.append(*Gtk::make_managed<pairing::views::PairingCodePanel>(
                    *code, peerName(m, "device.remote.mac"), "desktopcomputer", "guest.comparison", false, false, true));
                content_.append(*Gtk::make_managed<pairing::views::PairingDecisionButtons>(
                    localized("guest.codes.match.connect"), "guest.approve.viewer", "guest.approve.reject",
                    [weak, stun] { spawn(GuestConnectionModel::approve(weak, stun)); },
                    [weak] {
                        if (auto model = weak.lock()) model->stop();
                    }));
            }
            break;
        case Phase::connecting:
            content_.append(*Gtk::make_managed<ui::DeviceConnectionDiagram>(
                localized("device.this.mac"), peerName(m, "device.remote.mac"), "desktopcomputer",
                ui::DeviceConnectionDiagram::State::waiting));
            content_.append(*Gtk::make_managed<ui::BusyRow>(localized("connection.mac.approval.pending")));
            break;
        case Phase::connected:
            iconLabel(content_, localized("guest.connection.established"), "checkmark.circle", "pairing-success-accent");
            break;
        case Phase::ended:
            appendLabel(content_, localized("guest.session.ended.title"), "vexa-headline");
            break;
        // These phases belong to the host's view and draw nothing here. Naming them instead of
        // using a default lets a compiler that checks enum switches point here when a phase is
        // added.
        case Phase::hostInvitation:
        case Phase::hostApproval:
        case Phase::hostAnswer:
            break;
    }
    // Placed after the switch, so an error is shown whatever the phase, for example below the
    // title of an ended session.
    if (const auto& error = m.exchange.errorMessage.get())
        appendErrorDetails(content_, *error).add_css_class("pairing-failure-text");
    // During approval the reject button already stops the model, so a second button doing the same
    // is left out.
    if (deadline && phase != Phase::viewerApproval) {
        auto* cancel = Gtk::make_managed<Gtk::Button>(localized("exchange.cancel"));
        ui::styleSecondary(*cancel, true);
        ui::identify(*cancel, "guest.exchange.cancel");
        cancel->signal_clicked().connect([weak] {
            if (auto model = weak.lock()) model->stop();
        });
        content_.append(*cancel);
    }
}

// --- host

ManualGuestHostSteps::ManualGuestHostSteps(std::shared_ptr<GuestConnectionModel> model,
                                           std::optional<std::string> stunURL, std::shared_ptr<Clock> clock)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      model_(std::move(model)),
      stunURL_(std::move(stunURL)),
      clock_(std::move(clock)),
      refresh_(*model_, [this] { rebuild(); }) {
    set_hexpand(true);
    append(content_);
    // Unlike the viewer, the host starts no work on its own: it shows the idle step and waits for
    // a pasted offer.
    rebuild();
}

ManualGuestHostSteps::~ManualGuestHostSteps() = default;

void ManualGuestHostSteps::acceptOffer(const std::string& text) {
    // Not tied to the view: the answer is made even when the view goes away meanwhile.
    spawn(answer(model_, text, stunURL_, this, alive_));
}

Task<void> ManualGuestHostSteps::answer(std::weak_ptr<GuestConnectionModel> model, std::string text,
                                        std::optional<std::string> stunURL, ManualGuestHostSteps* self,
                                        std::weak_ptr<bool> alive) {
    auto answering = GuestConnectionModel::acceptManualOffer(model, text, stunURL);
    co_await std::move(answering);
    auto m = model.lock();
    // Unless the offer led to hostApproval there is no answer to send, and the clipboard keeps
    // what it had.
    if (!m || m->phase.get() != Phase::hostApproval) co_return;
    // The copy comes before the check on the view because it needs just the model: the answer
    // reaches the clipboard even if the page was closed meanwhile. The lines after the check touch
    // self and must stay behind it.
    const bool copied = ui::copyToPasteboard(m->exchange.outboundCode.get());
    if (alive.expired()) co_return;
    self->copiedAnswer_ = copied;
    self->rebuild();
}

void ManualGuestHostSteps::rebuild() {
    clearBox(content_);
    const auto& m = *model_;
    const auto phase = m.phase.get();
    if (const auto deadline = m.expiresAt())
        content_.append(*Gtk::make_managed<pairing::views::GuestExchangeCountdown>(
            *deadline, "guest.connection.time.remaining", "guest.manual.remaining", clock_));
    if (phase == Phase::ended) {
        appendLabel(content_, localized("guest.connection.ended"));
        return;
    }
    // Phases outside this list, such as connected or viewerOffer, get no steps; at most the
    // countdown added above remains.
    if (phase != Phase::idle && phase != Phase::preparing && phase != Phase::hostApproval &&
        phase != Phase::hostAnswer && phase != Phase::connecting)
        return;
    // This relies on the filter above: what is left besides idle and preparing is hostApproval,
    // hostAnswer and connecting, which all come after an accepted offer. Without the filter,
    // connected would count too.
    const bool accepted = phase != Phase::idle && phase != Phase::preparing;
    std::weak_ptr<GuestConnectionModel> weak = model_;
    const auto stun = stunURL_;

    // Once the offer is accepted neither branch applies, and step 1 stays as a completed heading
    // with an empty body.
    auto& first = column();
    if (phase == Phase::idle) {
        first.append(*Gtk::make_managed<pairing::views::InvitationPastePanel>(
            localized("guest.code.from.guest"), localized("guest.offer.code.required"), "guest.manual.acceptOffer",
            [this](const std::string& text) { acceptOffer(text); }));
    } else if (phase == Phase::preparing) {
        first.append(*Gtk::make_managed<ui::BusyRow>(localized("exchange.reply.preparing")));
    }
    content_.append(*Gtk::make_managed<ExchangeStep>(1, localized("guest.paste.code"),
                                                     accepted ? StepState::complete : StepState::active, first));

    auto& second = column();
    if (accepted) {
        auto* copy = Gtk::make_managed<ui::CopyButton>(localized("exchange.copy.code"), m.exchange.outboundCode.get(),
                                                       nullptr, clock_);
        copy->set_name("guest.manual.copyAnswer");
        second.append(*copy);
    }
    // While preparing, step 2 is pending. At hostApproval it is active until answer() has recorded
    // a successful copy, then complete; answer() redraws for this because the model knows nothing
    // of copiedAnswer_.
    content_.append(*Gtk::make_managed<ExchangeStep>(
        2, localized("guest.send.host.code"),
        accepted ? (copiedAnswer_ ? StepState::complete : StepState::active) : StepState::pending, second));

    auto& third = column();
    if (const auto& code = m.exchange.comparisonCode.get()) {
        third.append(*Gtk::make_managed<pairing::views::PairingCodePanel>(
            *code, peerName(m, "guest.title"), "iphone", "guest.comparison", false, phase != Phase::hostApproval, true));
        // The code stays visible after the host has decided, but the buttons give way to a waiting
        // row, so the approval is not offered twice.
        if (phase == Phase::hostApproval) {
            third.append(*Gtk::make_managed<pairing::views::PairingDecisionButtons>(
                localized("guest.codes.match.allow"), "guest.approve.host", "guest.exchange.cancel",
                [weak, stun] { spawn(GuestConnectionModel::approve(weak, stun)); },
                [weak] {
                    if (auto model = weak.lock()) model->stop();
                }));
        } else {
            third.append(*Gtk::make_managed<ui::BusyRow>(localized("connection.peer.approval.waiting")));
        }
    }
    // Step 3 follows the phase, not the presence of a code: active at hostApproval, complete at
    // connecting, otherwise pending, as in idle.
    const auto thirdState = phase == Phase::hostApproval ? StepState::active
                            : phase == Phase::connecting ? StepState::complete
                                                         : StepState::pending;
    content_.append(*Gtk::make_managed<ExchangeStep>(3, localized("exchange.codes.compare"), thirdState, third));
}

}  // namespace vexa::guest::views
