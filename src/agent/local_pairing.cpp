// The tools that pair this computer: its invitation as QR frames or a typed code, and joining another
// computer's invitation. The pairing itself is the session model's; these only start, read and join it.
#include <algorithm>

#include "agent/mcp_failure.h"
#include "agent/mcp_service.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "pairing/qr_matrix.h"
#include "pairing/signal_qr.h"
#include "protocol/text_rules.h"
#include "session/own_device.h"
#include "settings/connection_routes.h"

namespace vexa::agent {

using Json = nlohmann::json;
using keyexchange::KeyRegistrationMethod;

namespace {

// One text serves both refusals in requireFreeForPairing, so the caller cannot tell which of the
// two conditions held.
constexpr const char* pairingBusy = "Pairing is busy or the push route is disabled.";
// Used by joinPairing both when an invitation is already on offer here and when no usable code was
// given.
constexpr const char* finishOrEnter = "Finish the current pairing or enter a code.";

}  // namespace

// Whole pixels per module, as many as keep the side within 448: a width of 41 gives 10 and a side
// of 410. A width of 500 divides to 0 and is raised to 1, so a large code is never shrunk. Zero or
// less gives 1 without dividing.
int qrImageScale(int width) { return width > 0 ? std::max(1, 448 / width) : 1; }

// Turns one frame into modules, grey pixels, a PNG and then base64. Each step that can yield
// nothing throws its own MCPFailure, so no partial image item is returned.
Json qrImageContent(const std::string& frame) {
    const auto matrix = pairing::qrMatrix(frame);
    if (!matrix || matrix->side <= 0) throw MCPFailure("Invalid QR frame.");
    const int width = matrix->side;
    const int scale = qrImageScale(width);
    const auto pixels = pairing::renderGray(*matrix, scale);
    if (pixels.empty()) throw MCPFailure("Unable to render the QR image.");
    const auto png = pairing::encodeGrayPNG(pixels, width * scale, width * scale);
    if (!png) throw MCPFailure("Unable to encode the QR image.");
    return {{"type", "image"}, {"mimeType", "image/png"}, {"data", base64Encode(*png)}};
}

Json invitationContent(const std::string& payload, InvitationKind kind, Date expires,
                       const std::optional<std::string>& sessionID) {
    // The first item is always this text object; session_id appears in it only when the caller
    // passes one.
    Json result{{"expires_at", isoDateUTC(expires, false)}};
    if (sessionID) result["session_id"] = *sessionID;
    if (kind == InvitationKind::code) {
        result["code"] = payload;
        return mcpJSONContent(result);
    }
    // Only a guest invitation also carries its payload as text. A pairing QR is given as pictures
    // alone.
    if (kind == InvitationKind::guestQR) result["qr_payload"] = payload;
    const auto frames = pairing::SignalQR::frames(
        payload, kind == InvitationKind::pairingQR ? pairing::SignalQR::Kind::keyRegistration
                                                   : pairing::SignalQR::Kind::keyGuest);
    // Pictures follow the text item in frame order, so frame i is item i + 1.
    Json content = mcpJSONContent(result);
    for (const auto& frame : frames) content.push_back(qrImageContent(frame));
    return content;
}

void MCPCommonOperations::requireFreeForPairing() {
    auto& exchange = setup_->registrationExchange();
    if (!settings::isEnabled(settings::ConnectionRoute::apns, *setup_->cloudPreferences()) ||
        !setup_->acceptsNewExchange())
        throw MCPFailure(pairingBusy);
    // An expired registration is cleared here so that callers checking for a code or QR afterwards
    // do not take it for one on offer. A deadline equal to the present moment counts as expired.
    if (const auto deadline = exchange.deadline().get(); deadline && *deadline <= setup_->clock()->now())
        exchange.cancel();
}

Json MCPCommonOperations::pairingInvitation(bool qr) {
    requireFreeForPairing();
    auto& exchange = setup_->registrationExchange();
    // A completed registration does not count as on offer, even if its code or QR can still be
    // read. Either kind counts, so asking for a QR while a code is out starts nothing and ends in
    // the failure below.
    const bool onOffer = !exchange.complete().get() && (exchange.code().get() || exchange.pairingQR().get());
    if (!onOffer) exchange.start(qr ? KeyRegistrationMethod::qr : KeyRegistrationMethod::code, true);
    const auto payload = qr ? exchange.pairingQR().get() : exchange.code().get();
    const auto deadline = exchange.deadline().get();
    if (payload && deadline && *deadline > setup_->clock()->now()) {
        // Only a registration started by this call is presented; repeated calls return the same
        // invitation without presenting it again.
        if (!onOffer && present_) present_(Pairing{exchange.generation()});
        return invitationContent(*payload, qr ? InvitationKind::pairingQR : InvitationKind::code, *deadline,
                                 std::nullopt);
    }
    const auto error = exchange.error().get();
    throw MCPFailure(error && !error->empty() ? *error
                                              : "Another pairing method is in use or push registration is unavailable.");
}

Task<Json> MCPCommonOperations::joinPairing(std::weak_ptr<MCPCommonOperations> weak, Json arguments) {
    std::weak_ptr<session::OwnDevice> model;
    std::string code;
    // The generation of the registration this call started, once it started one.
    auto started = std::make_shared<std::optional<Uuid>>();
    {
        // The strong reference ends with this block, so waiting for the other computer does not
        // keep the operations alive.
        auto self = weak.lock();
        if (!self) throw CancellationError();
        self->requireFreeForPairing();
        auto& exchange = self->setup_->registrationExchange();
        if (!exchange.complete().get() && (exchange.code().get() || exchange.pairingQR().get()))
            throw MCPFailure(finishOrEnter);
        const auto given = arguments.find("code");
        // Only a missing, non-string or empty code is refused here. One made of blanks passes, is
        // trimmed to nothing below and is left for the join to reject.
        if (given == arguments.end() || !given->is_string() || given->get<std::string>().empty())
            throw MCPFailure(finishOrEnter);
        code = protocol::trimWhitespaceAndNewlines(given->get<std::string>());
        model = self->setup_;
    }
    // A cancelled call abandons the registration it started, never a newer one.
    const auto abandon = [model, started] {
        // Without a recorded generation this call started nothing, and with a different one the
        // registration belongs to someone else; both are left running.
        auto m = model.lock();
        if (m && *started && m->registrationExchange().generation() == **started) m->registrationExchange().cancel();
    };
    std::function<void(const Uuid&)> onGeneration = [weak, started](const Uuid& generation) {
        *started = generation;
        // The generation is recorded before this, so abandon knows it even when the operations are
        // gone and nothing can be presented.
        if (auto self = weak.lock(); self && self->present_) self->present_(Pairing{generation});
    };
    bool paired = false;
    try {
        // A model gone before the join leaves it unpaired, as a join that finds it gone does.
        if (auto m = model.lock()) {
            auto joining = m->joinRegistration(code, KeyRegistrationMethod::code, onGeneration);
            // The model is released before the wait, so this coroutine does not hold it while
            // suspended.
            m.reset();
            paired = co_await std::move(joining);
        }
    } catch (const CancellationError&) {
        abandon();
        throw;
    }
    // A join may return normally although the call was cancelled. Cancellation is then still
    // reported, even if the join returned true.
    if (co_await isCancelled()) {
        abandon();
        throw CancellationError();
    }
    if (paired) co_return mcpJSONContent({{"state", "paired"}});
    auto m = model.lock();
    const auto error = m ? m->registrationExchange().error().get() : std::nullopt;
    throw MCPFailure(error && !error->empty() ? *error : "Pairing did not complete.");
}

}  // namespace vexa::agent
