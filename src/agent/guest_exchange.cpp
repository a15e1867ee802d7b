// The guest exchange tools: an agent hosts or joins a pairing-free screen exchange by QR, typed code or
// the manual offer and answer. The person still confirms every comparison in the app; these only
// create, read and fill in the exchange, and take the result from the model after each wait.
#include "agent/mcp_failure.h"
#include "agent/mcp_service.h"
#include "base/main_loop.h"
#include "guest/guest_exchange_text.h"
#include "guest/guest_session_channels.h"
#include "guest/mac_guest_reception.h"
#include "guest/outgoing_guests.h"
#include "protocol/text_rules.h"
#include "session/own_device.h"
#include "settings/connection_routes.h"

namespace vexa::agent {

using Json = nlohmann::json;
using guest::GuestConnectionModel;
using guest::GuestExchangeMethod;
using Phase = GuestConnectionModel::Phase;

namespace {

// A missing key and a value of another type both give nullopt, so {"session_id": 5} counts as a
// call without session_id. An empty string is kept, so a caller that needs real text has to test
// for empty too.
std::optional<std::string> textArgument(const Json& arguments, const char* key) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

Json stateContent(const std::string& sessionID, std::string_view state) {
    return mcpJSONContent(Json{{"session_id", sessionID}, {"state", std::string(state)}});
}

// The model's own error wins when it has one that is not empty; the given text is the fallback.
// Being noreturn, it can stand as the last statement of a function or branch that must return a
// value.
[[noreturn]] void failWithModelError(const GuestConnectionModel& model, const char* otherwise) {
    const auto error = model.exchange.errorMessage.get();
    throw MCPFailure(error && !error->empty() ? *error : otherwise);
}

}  // namespace

// The viewer asks for viewerOffer and the host for hostAnswer. The code is given out only in
// exactly that phase, when it is not empty and its expiry is later than the model's clock; an
// expiry equal to now already fails. A host still in hostApproval therefore gets the failure, not
// a code.
Json MCPCommonOperations::manualCodeContent(const GuestConnectionModel& model, Phase phase,
                                            const std::string& sessionID) const {
    const auto expires = model.expiresAt();
    if (model.phase.get() == phase && !model.exchange.outboundCode.get().empty() && expires && *expires > model.clock()->now())
        return mcpJSONContent(Json{{"expires_at", isoDateUTC(*expires, false)},
                                   {"session_id", sessionID},
                                   {"code", model.exchange.outboundCode.get()}});
    failWithModelError(model, "The manual guest code is not ready. Complete any comparison in VEXA.");
}

// The two routes are read here, once for each started session, while the STUN address is asked for
// anew whenever the function below is called.
guest::OutgoingGuests::StartSettings MCPCommonOperations::outgoingSettings() const {
    const auto& preferences = setup_->cloudPreferences();
    guest::OutgoingGuests::StartSettings settings;
    settings.guestRoute = settings::isEnabled(settings::ConnectionRoute::guest, *preferences);
    settings.pushRoute = settings::isEnabled(settings::ConnectionRoute::apns, *preferences);
    settings.preferences = preferences;
    // The weak pointer keeps these settings from holding the device alive. A device that is gone
    // and one with STUN switched off both give no address.
    settings.stunURL = [setup = std::weak_ptr<session::OwnDevice>(setup_)]() -> std::optional<std::string> {
        auto m = setup.lock();
        if (!m || !m->usesSTUN()) return std::nullopt;
        return m->stunAddress();
    };
    return settings;
}

// The number is read before the step runs and counts on the step raising the generation by one.
// With generation 4 before the call, started is 5; if another exchange has begun since, the
// generation is 6 and stopIfOurs leaves it alone.
Task<void> MCPCommonOperations::awaitGuestStep(std::shared_ptr<GuestConnectionModel> model, Task<void> step) {
    // A cancelled call stops the exchange it began, never one that started after it.
    const auto started = model->generation() + 1;
    const auto stopIfOurs = [model, started] {
        // A connected exchange is kept even when the call that began it is cancelled.
        if (model->generation() == started && model->phase.get() != Phase::connected) model->stop();
    };
    // Nothing has begun yet, so a call cancelled this early leaves the model as it is.
    if (co_await isCancelled()) throw CancellationError();
    try {
        co_await std::move(step);
    } catch (const CancellationError&) {
        stopIfOurs();
        throw;
    }
    // A step can also return normally after the call was cancelled, so the cancellation is looked
    // for again here. Other exceptions from the step pass through without stopping the model.
    if (co_await isCancelled()) {
        stopIfOurs();
        throw CancellationError();
    }
}

// The arguments are taken by value because the coroutine outlives its caller's expression. Once
// locked, self is held through every wait; an owner that is already gone ends the call as
// cancelled.
Task<Json> MCPCommonOperations::guestExchange(std::weak_ptr<MCPCommonOperations> weak, MCPTool tool, Json arguments) {
    auto self = weak.lock();
    if (!self) throw CancellationError();
    const auto kind = textArgument(arguments, "kind").value_or("");
    const auto sessionID = textArgument(arguments, "session_id");
    const auto value = textArgument(arguments, "value");
    // Invitations need the push route as well as the guest route; the manual offer and answer need
    // only the guest route.
    const bool invitation = kind == "qr" || kind == "code";
    const auto method = kind == "qr" ? GuestExchangeMethod::qr
                        : kind == "code" ? GuestExchangeMethod::code
                                         : GuestExchangeMethod::manual;
    const auto& preferences = *self->setup_->cloudPreferences();
    // The routes come before the argument checks, so a call with a route off reports that even if
    // its session_id is wrong too.
    if (!settings::isEnabled(settings::ConnectionRoute::guest, preferences) ||
        (invitation && !settings::isEnabled(settings::ConnectionRoute::apns, preferences)))
        throw guest::GuestExchangeDisabled();
    // This refuses both an answer without session_id and another kind with one. The answer
    // branches below dereference sessionID on the strength of it.
    if ((kind == "answer") != sessionID.has_value()) throw MCPFailure("Supply session_id only for a manual answer.");
    if (!self->reception_ || !self->guests_) throw MCPFailure("Unknown local operation.");
    const auto present = [&self](const Presentation& p) {
        if (self->present_) self->present_(p);
    };
    const guest::MacGuestReception::Setup setup{self->setup_->usesSTUN(), self->setup_->stunAddress()};

    if (tool == MCPTool::guestGet) {
        if (invitation) {
            auto entry = self->reception_->addEntry(method, setup, false);
            // Only an idle entry is given an invitation. One that is already under way is left as
            // it is and judged by the check that follows.
            if (entry.model->phase.get() == Phase::idle)
                entry.model->prepareKeyInvitation(guest::sessionInviteMaker(
                    self->setup_, method == GuestExchangeMethod::code ? keyexchange::KeyRegistrationMethod::code
                                                                      : keyexchange::KeyRegistrationMethod::qr));
            // The invitation must be in place and expire later than now. The host screen is shown
            // only after this check, so a refused call shows nothing.
            const auto& invite = entry.model->keyInvitation.get();
            if (entry.model->phase.get() != Phase::hostInvitation || !invite ||
                invite->expires <= entry.model->clock()->now())
                throw MCPFailure("The guest invitation is already in use or expired.");
            present(Host{guest::methodName(method)});
            co_return invitationContent(invite->qr, kind == "qr" ? InvitationKind::guestQR : InvitationKind::code,
                                        invite->expires, entry.exchangeID.string());
        }
        if (kind == "offer") {
            const auto joined = self->guests_->start(GuestExchangeMethod::manual, self->outgoingSettings(), false);
            // Shown on the next turn, so that an offer that fails or is cancelled is still shown: by then this
            // call's offer is under way, and the session's screen, which makes an offer of its own for an
            // idle session, finds it busy.
            MainLoop::post([show = self->present_, joined] {
                // The function holds its own copies of the callback and the session, since it may
                // run after this call has ended.
                if (show) show(Join{joined});
            });
            if (joined.model->phase.get() == Phase::idle) {
                auto offering = GuestConnectionModel::startManualOffer(joined.model, joined.stunURL);
                auto waiting = awaitGuestStep(joined.model, std::move(offering));
                co_await std::move(waiting);
            }
            // Whatever the step did, the result is read from the model: a session no longer in
            // viewerOffer fails here instead of returning an old code.
            co_return self->manualCodeContent(*joined.model, Phase::viewerOffer, joined.id.string());
        }
        // Identifiers are compared as exact text, including case, and only among manual entries,
        // so the identifier of a QR or code invitation is not found.
        for (const auto& entry : self->reception_->entries())
            if (entry.method == GuestExchangeMethod::manual && entry.exchangeID.string() == *sessionID)
                co_return self->manualCodeContent(*entry.model, Phase::hostAnswer, *sessionID);
        throw MCPFailure("Unknown incoming manual guest session.");
    }

    if (!value || value->empty()) throw MCPFailure("Missing guest exchange value.");
    // The pasted offer makes this computer the host. Success means hostApproval, and the agent
    // fetches the answer later with guestGet and the identifier returned here.
    if (kind == "offer") {
        auto entry = self->reception_->addEntry(GuestExchangeMethod::manual, setup, false);
        if (entry.model->phase.get() != Phase::idle) throw MCPFailure("A manual guest exchange is already in progress.");
        present(Host{guest::methodName(GuestExchangeMethod::manual)});
        auto accepting = GuestConnectionModel::acceptManualOffer(entry.model, *value, entry.stunURL);
        auto waiting = awaitGuestStep(entry.model, std::move(accepting));
        co_await std::move(waiting);
        if (entry.model->phase.get() == Phase::hostApproval)
            co_return stateContent(entry.exchangeID.string(), "awaiting_approval");
        failWithModelError(*entry.model, "Invalid guest offer.");
    }
    if (kind == "answer") {
        // Only a session still in viewerOffer can take an answer. Accepting moves it to
        // viewerApproval, so entering the same answer twice fails the second time as unknown or
        // expired.
        for (const auto& joined : self->guests_->sessions.get()) {
            if (joined.id.string() != *sessionID || joined.method != guest::methodName(GuestExchangeMethod::manual) ||
                joined.model->phase.get() != Phase::viewerOffer)
                continue;
            joined.model->acceptManualAnswer(*value);
            if (joined.model->phase.get() != Phase::viewerApproval) failWithModelError(*joined.model, "Invalid guest answer.");
            present(Join{joined});
            co_return stateContent(*sessionID, "awaiting_approval");
        }
        throw MCPFailure("Unknown or expired outgoing offer.");
    }
    // A host's invitation, entered here as its viewer.
    const auto text = protocol::trimWhitespaceAndNewlines(*value);
    const bool isQR = kind == "qr";
    // The text is read once here, before a session is started, so an unreadable or expired
    // invitation leaves no session behind. The same reader is then handed to the join.
    auto reader = guest::sessionInviteReader(self->setup_);
    try {
        reader(text, isQR);
    } catch (const std::exception& e) {
        throw MCPFailure(guest::errorText(e));
    }
    const auto joined = self->guests_->start(method, self->outgoingSettings(), false);
    if (joined.model->phase.get() != Phase::idle) throw MCPFailure("A guest exchange is already in progress.");
    // Shown before the wait, because the join may stay on its way to the host for some time.
    present(Join{joined});
    auto joining = GuestConnectionModel::joinKeyInvitation(joined.model, text, GuestConnectionModel::Source::transferred,
                                                           joined.stunURL, isQR, reader,
                                                           guest::sessionViewerChannel(self->setup_, joined.stunURL));
    auto waiting = awaitGuestStep(joined.model, std::move(joining));
    co_await std::move(waiting);
    // The model's reason is checked before the phase; otherwise a refused offer would be reported
    // only as an ended exchange.
    if (const auto error = joined.model->exchange.errorMessage.get(); error && !error->empty()) throw MCPFailure(*error);
    const auto phase = joined.model->phase.get();
    if (phase == Phase::idle || phase == Phase::ended) throw MCPFailure("The guest exchange ended.");
    co_return stateContent(joined.id.string(), GuestConnectionModel::phaseName(phase));
}

}  // namespace vexa::agent
