/*
 * Shows one guest connection, for the host or the viewer, as a column that follows the model's
 * phase. When refresh_ calls rebuild, the body is emptied and filled for the current phase; two
 * widgets are kept and put back, the steps of the exchange method and the viewer's connected
 * content. Input goes the other way, as codes and approvals become tasks on the model. A raised
 * isClosing_ stops new joins and approvals, and posted or awaited work checks alive_ before it
 * uses the view. An empty onReturn_ gives the view its own header and Escape key; retained_ leaves
 * the model running when the view goes.
 */
#include "guest/views/guest_connection_view.h"

#include <algorithm>

#include "base/main_loop.h"
#include "base/strings.h"
#include "guest/views/guest_code_input.h"
#include "guest/views/manual_guest_steps.h"
#include "pairing/views/pairing_forms.h"
#include "pairing/views/qr_views.h"
#include "pairing/views/widgets.h"
#include "protocol/text_rules.h"
#include "ui/symbols.h"
#include "ui/widgets.h"
#include "ui/width_clamp.h"

namespace vexa::guest::views {

using Phase = GuestConnectionModel::Phase;

namespace {

void progress(Gtk::Box& into, const std::string& key) { into.append(*Gtk::make_managed<ui::BusyRow>(localized(key))); }

}  // namespace

std::string methodSymbol(GuestExchangeMethod method) {
    switch (method) {
        case GuestExchangeMethod::qr:
            return "qrcode";
        case GuestExchangeMethod::code:
            return "ticket";
        case GuestExchangeMethod::manual:
            return "doc.on.doc";
    }
    return "qrcode";
}

// A host's title depends on the method alone. A viewer's changes on connecting to the peer's name,
// or to a general title while there is none, so the header has to be built again with the phase.
std::string guestScreenTitle(bool hosting, GuestExchangeMethod method, const GuestConnectionModel& model) {
    if (hosting) return method == GuestExchangeMethod::manual ? localized("guest.connect.with.code")
                                                              : inviteActionTitle(method);
    if (model.phase.get() == Phase::connected)
        return model.peerDisplayName.get() ? *model.peerDisplayName.get() : localized("guest.screen.sharing");
    switch (method) {
        case GuestExchangeMethod::qr:
            return localized("guest.connect.with.qr");
        case GuestExchangeMethod::code:
            return startActionTitle(GuestExchangeMethod::code);
        case GuestExchangeMethod::manual:
            return localized("guest.connect.with.code");
    }
    return {};
}

// The method's part is made once here, before the first rebuild, which places it. It stays null
// for a host using qr or code and for a viewer using code; phaseContent builds what those need
// itself.
GuestConnectionView::GuestConnectionView(bool hosting, std::optional<std::string> stunURL, GuestExchangeMethod method,
                                         bool retained, std::shared_ptr<GuestConnectionModel> model,
                                         std::function<void()> onReturn, GuestConnectionParts parts)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0),
      hosting_(hosting),
      stunURL_(std::move(stunURL)),
      method_(method),
      retained_(retained),
      model_(std::move(model)),
      onReturn_(std::move(onReturn)),
      parts_(std::move(parts)),
      refresh_(*model_, [this] { rebuild(); }) {
    set_name("guest.connection");
    add_css_class("vexa-window-background");
    set_hexpand(true);
    set_vexpand(true);
    if (!onReturn_) set_size_request(440, 450);
    if (method_ == GuestExchangeMethod::manual) {
        if (hosting_)
            methodPart_ = std::make_unique<ManualGuestHostSteps>(model_, stunURL_, parts_.clock);
        else
            methodPart_ = std::make_unique<ManualGuestViewerSteps>(model_, stunURL_, parts_.clock);
    } else if (!hosting_ && method_ == GuestExchangeMethod::qr) {
        methodPart_ = std::make_unique<GuestCodeInput>(
            pairing::SignalQR::Kind::keyGuest, localized("guest.scan.mac.invitation"), localized("qr.contents"),
            [this, alive = std::weak_ptr<bool>(alive_)](std::string text,
                                                        GuestConnectionModel::Source source) -> Task<void> {
                // The lambda is no coroutine itself: it reads its captures during the call and
                // returns a task to await, here one that ends at once. So no capture is needed
                // after it has returned.
                if (alive.expired()) return []() -> Task<void> { co_return; }();
                return receiveInvitation(std::move(text), source);
            },
            parts_.camera);
    }
    // A retained view can be shown again after close has raised the flag; without this reset it
    // would ignore further codes and approvals.
    signal_map().connect([this] { isClosing_ = false; });
    signal_unmap().connect([this] {
        isClosing_ = true;
        // Covers a view that goes away without close being called. It runs after close too, so
        // stop can be called twice for one closing.
        if (!retained_) model_->stop();
    });
    if (!onReturn_) {
        // Escape closes, as the close button does.
        auto controller = Gtk::ShortcutController::create();
        // Managed scope hands the shortcut to the window, so Escape works whichever widget in it
        // has the focus.
        controller->set_scope(Gtk::ShortcutScope::MANAGED);
        controller->add_shortcut(Gtk::Shortcut::create(
            Gtk::KeyvalTrigger::create(GDK_KEY_Escape),
            Gtk::CallbackAction::create([this, alive = std::weak_ptr<bool>(alive_)](Gtk::Widget&, const Glib::VariantBase&) {
                MainLoop::post([this, alive] {
                    if (!alive.expired()) close();
                });
                return true;
            })));
        add_controller(controller);
    }
    header();
    append(body_);
    rebuild();
}

// The two parts belong to the unique pointers, so they leave their boxes before the members are
// destroyed. They may be placed directly in a Gtk::Box only: the cast gives null for any other
// parent.
GuestConnectionView::~GuestConnectionView() {
    for (Gtk::Widget* kept : {methodPart_.get(), static_cast<Gtk::Widget*>(connectedPart_.get())})
        if (kept && kept->get_parent()) dynamic_cast<Gtk::Box*>(kept->get_parent())->remove(*kept);
}

void GuestConnectionView::header() {
    if (onReturn_) return;
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    row->set_margin(12);
    row->append(*Gtk::make_managed<ui::ConnectionGlyph>(methodSymbol(method_), 32, ui::ConnectionGlyph::Tone::accent));
    auto* title = Gtk::make_managed<Gtk::Label>(guestScreenTitle(hosting_, method_, *model_));
    title->add_css_class("vexa-title-3");
    title->add_css_class("vexa-semibold");
    title->set_hexpand(true);
    title->set_xalign(0);
    ui::identify(*title, "guest.title");
    row->append(*title);
    const auto phase = model_->phase.get();
    // Only a retained viewer gets this button, and only while there is a session to end: its back
    // button leaves the model running, so ending needs an action of its own.
    if (retained_ && !hosting_ && method_ != GuestExchangeMethod::manual && phase != Phase::idle &&
        phase != Phase::ended) {
        auto* end = Gtk::make_managed<Gtk::Button>(localized("action.end"));
        ui::styleSecondary(*end, true);
        ui::identify(*end, "guest.end", localized("guest.session.end"));
        // Posted, since endSession can lead to a rebuild that removes this button while its click
        // is still being handled.
        end->signal_clicked().connect([this] { MainLoop::post([this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) endSession();
        }); });
        row->append(*end);
    }
    auto* close = Gtk::make_managed<Gtk::Button>(localized(retained_ ? "action.back" : "action.close"));
    ui::identify(*close, "guest.close");
    close->signal_clicked().connect([this] { MainLoop::post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) this->close();
    }); });
    row->append(*close);
    append(*row);
    append(*Gtk::make_managed<Gtk::Separator>());
}

// The height left for the code once the column's top margin is taken off, kept between 1 and 448.
// A height of 400 gives 392 on the host's invitation and 380 otherwise, 700 gives 448, and 5 gives
// 1 instead of a negative side. Before the first height report it is 448.
double GuestConnectionView::qrSide() const {
    if (scrollHeight_ <= 0) return 448;
    const bool invitationTop = hosting_ && method_ == GuestExchangeMethod::qr &&
                               model_->phase.get() == Phase::hostInvitation;
    return std::clamp(double(scrollHeight_) - (invitationTop ? 8 : 20), 1.0, 448.0);
}

void GuestConnectionView::rebuild() {
    // A widget has one parent at a time, so the kept parts leave their old boxes before they are
    // appended to new ones.
    for (Gtk::Widget* kept : {methodPart_.get(), static_cast<Gtk::Widget*>(connectedPart_.get())})
        if (kept && kept->get_parent()) dynamic_cast<Gtk::Box*>(kept->get_parent())->remove(*kept);
    // Points to a child of the body, which is about to go; the height report must not resize a
    // removed code.
    qr_ = nullptr;
    clearBox(body_);
    // The header's title and end button follow the phase too.
    if (!onReturn_) {
        while (get_first_child() && get_first_child() != &body_) remove(*get_first_child());
        // header only appends, so the body is taken out and added again to stay below it. Being a
        // member, it survives the removal.
        remove(body_);
        header();
        append(body_);
    }
    const auto& m = *model_;
    const auto phase = m.phase.get();
    if (phase == Phase::connected && !m.isHost.get()) {
        if (retained_ && !hosting_ && method_ != GuestExchangeMethod::manual) {
            auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
            row->set_margin(12);
            auto* icon = Gtk::make_managed<Gtk::Image>();
            icon->set_from_icon_name(ui::iconForSymbol("checkmark.circle"));
            row->append(*icon);
            appendLabel(*row, localized("guest.connection.established"), "pairing-success-accent");
            ui::identify(*row, "guest.established");
            body_.append(*row);
            return;
        }
        const auto& terminal = m.connection.terminalSession.get();
        // The content is kept over refreshes and made again only when the terminal session is
        // another one, for example when it arrives after a screen was already shown. The test for
        // null covers the first pass, where both sessions can be empty and so equal.
        if (!connectedPart_ || connectedTerminal_ != terminal) {
            connectedPart_ = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
            connectedPart_->set_vexpand(true);
            connectedTerminal_ = terminal;
            Gtk::Widget* shown = nullptr;
            // The tools need both a terminal session and terminalOf; otherwise the plain screen is
            // used, and with no maker for that the box stays empty.
            if (terminal && parts_.viewerPanes.terminalOf)
                shown = Gtk::make_managed<MacGuestViewerTools>(terminal, model_, std::nullopt, parts_.viewerPanes);
            else if (parts_.viewerPanes.makeScreen)
                shown = parts_.viewerPanes.makeScreen(model_, nullptr);
            if (shown) connectedPart_->append(*shown);
        }
        auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
        column->append(*connectedPart_);
        comparisonSection(*column);
        body_.append(*column);
        return;
    }
    // Off the viewer's connected screen its content is dropped, so a later connection starts with
    // new widgets even if its terminal session is again empty.
    connectedPart_.reset();
    connectedTerminal_.reset();
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroll->set_vexpand(true);
    // Asks for its content's height: placed at its natural height (the hosted section is top-aligned), it
    // would otherwise show a strip of the steps and hide the paste field and the approval below it.
    scroll->set_propagate_natural_height(true);
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 20);
    column->set_name("guest.column");
    column->set_margin_start(20);
    column->set_margin_end(20);
    column->set_margin_bottom(20);
    // The same condition and margins as in qrSide; the two have to change together, or the code
    // gets a side that does not fit the space.
    column->set_margin_top(hosting_ && method_ == GuestExchangeMethod::qr && phase == Phase::hostInvitation ? 8 : 20);
    column->set_size_request(-1, -1);
    // The manual steps stay on screen in each phase but the connected one, so phaseContent is not
    // asked until then.
    if (method_ == GuestExchangeMethod::manual && phase != Phase::connected)
        column->append(*methodPart_);
    else
        phaseContent(*column);
    // Depends on the message and not on the phase, so an error can stand below whatever the phase
    // shows. A viewer using the manual method gets no panel here.
    if (const auto& error = m.exchange.errorMessage.get();
        error && !(method_ == GuestExchangeMethod::manual && !hosting_)) {
        auto* panel = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
        panel->add_css_class("pairing-failure-text");
        auto* title = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
        auto* icon = Gtk::make_managed<Gtk::Image>();
        icon->set_from_icon_name(ui::iconForSymbol("exclamationmark.circle"));
        title->append(*icon);
        appendLabel(*title, localized("connection.failed.title"), "vexa-headline");
        panel->append(*title);
        appendErrorDetails(*panel, *error);
        column->append(*panel);
    }
    // At most 600 wide and centred: on a wide window the texts keep a readable line length.
    scroll->set_child(*Gtk::make_managed<ui::WidthClamp>(*column, kColumnMaximumWidth));
    // The column's height, which the host's QR code follows.
    auto* report = Gtk::make_managed<HeightReport>(*scroll, [this, alive = std::weak_ptr<bool>(alive_)](int height) {
        // An unchanged height is ignored, so a layout pass that alters nothing does not resize the
        // code again. A new one changes only the code's side, without a rebuild.
        if (alive.expired() || height <= 0 || height == scrollHeight_) return;
        scrollHeight_ = height;
        if (qr_) qr_->setSide(qrSide());
    });
    report->set_vexpand(true);
    body_.append(*report);
}

// Fills the column for the phases that rebuild has not dealt with: a connected viewer, and the
// manual method outside the connected phase, do not get here.
void GuestConnectionView::phaseContent(Gtk::Box& into) {
    const auto& m = *model_;
    switch (m.phase.get()) {
        case Phase::idle:
            if (hosting_) {
                progress(into, "guest.invitation.preparing");
            } else if (method_ == GuestExchangeMethod::code) {
                codeForm(into);
            } else if (methodPart_) {
                // Placed only while idle: once joining moves the phase on, the code input leaves
                // the screen, and its unmap handler ends an image import under way.
                into.append(*methodPart_);
            }
            return;
        case Phase::hostInvitation:
            // The phase can be reached before the invitation is there, and hostInvitation reads it
            // unchecked.
            if (!m.keyInvitation.get()) return progress(into, "guest.connection.waiting");
            return hostInvitation(into);
        case Phase::preparing:
            return progress(into, "connection.code.preparing");
        case Phase::viewerOffer:
            progress(into, "exchange.mac.waiting");
            if (m.exchange.requiresComparison.get() && m.exchange.comparisonCode.get()) comparisonPanel(into, false);
            return;
        case Phase::hostApproval:
            appendLabel(into, localized("guest.approve.connection"), "heading");
            if (m.exchange.comparisonCode.get()) comparisonPanel(into, true);
            return decision(into, "guest.codes.match.allow", "guest.approve.host");
        case Phase::hostAnswer:
            progress(into, "guest.connecting");
            if (m.exchange.requiresComparison.get() && m.exchange.comparisonCode.get()) comparisonPanel(into, true);
            return;
        case Phase::viewerApproval:
            appendLabel(into, localized("connection.mac.confirm"), "heading");
            if (m.exchange.comparisonCode.get()) comparisonPanel(into, true);
            return decision(into, "guest.codes.match.connect", "guest.approve.viewer");
        case Phase::connecting:
            into.append(*Gtk::make_managed<ui::DeviceConnectionDiagram>(
                localized("device.this.mac"), peerName(m, "device.remote.mac"), "desktopcomputer",
                ui::DeviceConnectionDiagram::State::waiting));
            progress(into, "connection.mac.connecting");
            return comparisonSection(into);
        case Phase::connected:
            // Reached by the host only, as rebuild returns earlier for a connected viewer. A maker
            // that returns null leads to the fallback panel, just as a missing one does.
            if (Gtk::Widget* services = parts_.makeServices ? parts_.makeServices(model_) : nullptr) {
                into.append(*services);
            } else {
                // Until the settings' own panel of a guest's services is composed here: who is connected.
                auto* panel = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
                ui::identify(*panel, "guest.services");
                appendLabel(*panel, peerName(m, "guest.device"), "heading");
                appendLabel(*panel, localized("guest.connection.established"), "pairing-success-accent");
                into.append(*panel);
            }
            if (parts_.makeDetails) {
                auto make = parts_.makeDetails;
                auto model = model_;
                // The button's callback outlives this call, so it takes copies of the maker and
                // the shared model instead of the view.
                into.append(*Gtk::make_managed<ui::ConnectionDetailsButton>(
                    localized("connection.info"),
                    [make, model](std::function<void()> dismiss) { return make(model, std::move(dismiss)); }));
            }
            return comparisonSection(into);
        case Phase::ended: {
            auto& title = appendLabel(into, localized("guest.session.ended.title"), "heading");
            ui::identify(title, "guest.ended");
            return;
        }
    }
}

// keyInvitation has to be set. The form follows the invitation's own method, not method_, and in
// both forms invite.qr is the text to copy.
void GuestConnectionView::hostInvitation(Gtk::Box& into) {
    const auto& invite = *model_->keyInvitation.get();
    if (invite.method == keyexchange::KeyRegistrationMethod::code) {
        appendLabel(into, localized("guest.invitation.code.field"), "vexa-headline");
        auto* copy = Gtk::make_managed<ui::CopyButton>(localized("invitation.code.copy"), invite.qr, nullptr, parts_.clock);
        copy->set_name("guest.code.copy");
        into.append(*copy);
        appendLabel(into, localized("guest.share.code.hint"), "pairing-secondary-text").add_css_class("vexa-callout");
        auto* show = Gtk::make_managed<Gtk::Expander>(localized("invitation.code.show"));
        ui::accessibleLabel(*show, localized("invitation.code.show"));
        auto* text = Gtk::make_managed<Gtk::Label>(invite.qr);
        text->set_selectable(true);
        text->set_wrap(true);
        text->set_wrap_mode(Pango::WrapMode::CHAR);
        text->set_xalign(0);
        text->add_css_class("monospace");
        text->add_css_class("vexa-footnote");
        show->set_child(*text);
        into.append(*show);
        into.append(*Gtk::make_managed<pairing::views::GuestExchangeCountdown>(
            invite.expires, "invitation.code.expires.in", "guest.code.host.remaining", parts_.clock));
        return;
    }
    // The code follows its container's height, up to what still scans well.
    auto* qr = Gtk::make_managed<pairing::views::SignalQRDisplay>(invite.qr, pairing::SignalQR::Kind::keyGuest,
                                                                  qrSide(), parts_.clock);
    ui::identify(*qr, "guest.qr");
    qr_ = qr;
    into.append(*qr);
    auto* copy = Gtk::make_managed<ui::CopyButton>(localized("qr.contents.copy"), invite.qr, nullptr, parts_.clock);
    copy->set_name("guest.qr.copy");
    into.append(*copy);
    appendLabel(into, localized("guest.scan.on.device.hint"), "pairing-secondary-text").add_css_class("vexa-callout");
    into.append(*Gtk::make_managed<pairing::views::GuestExchangeCountdown>(invite.expires, "qr.code.expires.in",
                                                                          "guest.qr.host.remaining", parts_.clock));
}

// Callers check that there is a code before they call. It counts as confirmed in hostAnswer,
// connecting and connected; while an approval is still open, as in hostApproval or viewerApproval,
// it does not.
void GuestConnectionView::comparisonPanel(Gtk::Box& into, bool mismatchHint) {
    const auto& m = *model_;
    const auto phase = m.phase.get();
    const bool confirmed = phase == Phase::hostAnswer || phase == Phase::connecting || phase == Phase::connected;
    into.append(*Gtk::make_managed<pairing::views::PairingCodePanel>(
        m.exchange.comparisonCode.get().value_or(""), peerName(m, hosting_ ? "guest.device" : "device.remote.mac"),
        hosting_ ? "rectangle.connected.to.line.below" : "desktopcomputer", "guest.comparison", false, confirmed,
        mismatchHint));
}

// Keeps the code folded away but within reach once the decision is made; without a code there is
// no section.
void GuestConnectionView::comparisonSection(Gtk::Box& into) {
    if (!model_->exchange.comparisonCode.get()) return;
    auto* expander = Gtk::make_managed<Gtk::Expander>(localized("pairing.verification.code.show"));
    ui::accessibleLabel(*expander, localized("pairing.verification.code.show"));
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
    box->set_margin_top(6);
    comparisonPanel(*box, true);
    expander->set_child(*box);
    into.append(*expander);
}

void GuestConnectionView::decision(Gtk::Box& into, const std::string& titleKey, const std::string& confirmID) {
    // Makes a click handler from a method. The call is posted, since both actions can change the
    // phase and so remove the buttons being clicked. Rejecting the codes ends the whole session.
    auto post = [this](void (GuestConnectionView::*action)()) {
        return [this, action, alive = std::weak_ptr<bool>(alive_)] {
            MainLoop::post([this, action, alive] {
                if (!alive.expired()) (this->*action)();
            });
        };
    };
    auto* buttons = Gtk::make_managed<pairing::views::PairingDecisionButtons>(
        localized(titleKey), confirmID, "guest.approve.reject", post(&GuestConnectionView::approveComparison),
        post(&GuestConnectionView::endSession));
    // No answer can be given before there is a code to compare.
    buttons->setSensitive(model_->exchange.comparisonCode.get().has_value());
    into.append(*buttons);
}

void GuestConnectionView::codeForm(Gtk::Box& into) {
    auto* form = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 14);
    // submittingCode_ disables the whole form while a code is being joined; join lowers it and
    // schedules the rebuild that enables the form again.
    form->set_sensitive(!submittingCode_);
    form->append(*Gtk::make_managed<pairing::views::InvitationPastePanel>(
        localized("invitation.code.paste"), localized("exchange.mac.paste.to.verify"), "guest.code.paste",
        [this](const std::string& text) { submitCode(text); }));
    form->append(*Gtk::make_managed<pairing::views::ExchangeInstructions>(std::vector<std::string>{
        localized("guest.remote.open.invitation.hint"), localized("exchange.received.code.placeholder"),
        localized("pairing.compare.codes.hint")}));
    auto* enter = Gtk::make_managed<Gtk::Expander>(localized("exchange.code.enter"));
    ui::accessibleLabel(*enter, localized("exchange.code.enter"));
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    pairing::views::CodeEntry entry;
    entry.title = localized("guest.invitation.code.title");
    entry.fieldID = "guest.code.input";
    entry.buttonID = "guest.code.submit";
    pairing::views::appendCodeEntry(*box, entry, guestCode_, [this] { submitCode(guestCode_); });
    enter->set_child(*box);
    form->append(*enter);
    into.append(*form);
}

void GuestConnectionView::submitCode(const std::string& text) {
    const auto code = protocol::trimWhitespaceAndNewlines(text);
    // Blank text, such as a lone line break, is trimmed to nothing and ignored. So is a second
    // press while the first code is still being joined.
    if (code.empty() || isClosing_ || submittingCode_) return;
    submittingCode_ = true;
    refresh_.schedule();
    spawn(join(model_, code, GuestConnectionModel::Source::transferred, stunURL_, true, parts_, this, alive_));
}

// Serves both the typed and the scanned code. It takes the model weakly and parts by value, so its
// own argument does not keep the model alive during the wait, while the functions it passes on
// stay valid. The view is reached only after a check of alive.
Task<void> GuestConnectionView::join(std::weak_ptr<GuestConnectionModel> model, std::string text,
                                     GuestConnectionModel::Source source, std::optional<std::string> stunURL,
                                     bool typed, GuestConnectionParts parts, GuestConnectionView* self,
                                     std::weak_ptr<bool> alive) {
    if (alive.expired()) co_return;
    // A closing view starts no join but still goes on to the reset below, so the form is not left
    // disabled if the view is shown again.
    if (!self->isClosing_) {
        auto joining = GuestConnectionModel::joinKeyInvitation(model, text, source, stunURL, !typed, parts.parseInvite,
                                                               parts.openChannel);
        co_await std::move(joining);
    }
    // Checked again because the view can go during the wait. A scanned code has no submittingCode_
    // to lower; GuestCodeInput keeps its own flag.
    if (alive.expired() || !typed) co_return;
    self->submittingCode_ = false;
    self->refresh_.schedule();
}

// Returns the task instead of spawning it: GuestCodeInput awaits it and so takes no other payload
// until the join has ended.
Task<void> GuestConnectionView::receiveInvitation(std::string text, GuestConnectionModel::Source source) {
    if (isClosing_) return []() -> Task<void> { co_return; }();
    return join(model_, std::move(text), source, stunURL_, false, parts_, this, alive_);
}

void GuestConnectionView::approveComparison() {
    if (isClosing_) return;
    spawn(GuestConnectionModel::approve(model_, stunURL_));
}

// Leaving goes through onReturn_ if there is one, else through dismiss. Either may destroy the
// view, so it comes last and nothing after it may use a member.
void GuestConnectionView::close() {
    isClosing_ = true;
    if (!retained_) model_->stop();
    if (onReturn_) return onReturn_();
    if (dismiss) dismiss();
}

// Unlike close, it stops the model even when retained. For one that is not, close then calls stop
// a second time.
void GuestConnectionView::endSession() {
    isClosing_ = true;
    model_->stop();
    close();
}

}  // namespace vexa::guest::views
