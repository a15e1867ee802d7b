/*
 * Gates input frames by a single grant id: grant sets it, guestInput compares each frame's id with
 * it, and endGrant or a revoking result clears it.
 */
#include "screen/guest_input_events.h"

namespace vexa::screen {

bool GuestInputEvents::grant(const Uuid& grant, const GuestScreenDisplay& display) {
    if (!input_) input_ = makeInput_();
    // Cleared before applyGrant, so a refusal leaves no grant at all, not the previous one.
    grant_.reset();
    if (!input_->applyGrant(display)) return false;
    grant_ = grant;
    return true;
}

void GuestInputEvents::endGrant() {
    grant_.reset();
    if (input_) input_->releaseAll();
}

void GuestInputEvents::guestInput(const Uuid& grant, const protocol::GuestInputFrame& frame) {
    // A wake is the display's business, not the input's.
    if (!input_ || grant_ != grant || frame.kind == protocol::GuestInputFrame::Kind::wakeDisplay) return;
    const auto result = input_->handle(frame);
    // Cleared first, so onResult already finds currentGrant empty.
    if (result.kind == Result::Kind::revoked) grant_.reset();
    if (onResult) onResult(result);
}

void GuestInputEvents::guestInputInterrupted(const Uuid& grant) {
    if (input_ && grant_ == grant) input_->releaseHeld();
}

}  // namespace vexa::screen
