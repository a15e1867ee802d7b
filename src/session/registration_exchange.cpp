// The registration exchange's own state: what it shows, how it is abandoned, and the stand-ins of the
// tests. The flow is in registration_flow.cpp, the invite, channel and comparison in
// session_registration.cpp.
#include "session/registration_exchange.h"

#include "session/session_model.h"
#include "settings/connection_routes.h"

namespace vexa::session {

RegistrationExchange::RegistrationExchange(SessionModel& model, ExchangeState& exchange, SendRegistrationPush send,
                                           OpenRegistration open, ChangeSignal& signal,
                                           std::vector<Subscription>& announcements)
    : model_(model), exchangeState_(exchange) {
    installHooks(std::move(send), std::move(open));
    auto& s = state_;
    auto emit = [&signal](const auto&) { signal.emit(); };
    announcements.push_back(s.registrationBusy.observe(emit));
    announcements.push_back(s.registrationComplete.observe(emit));
    announcements.push_back(s.registrationError.observe(emit));
    announcements.push_back(s.registrationCode.observe(emit));
    announcements.push_back(s.pushPairingQR.observe(emit));
    announcements.push_back(s.registrationDeadline.observe(emit));
    announcements.push_back(s.registrationFingerprintCheck.observe(emit));
}

RegistrationExchange::State& RegistrationExchange::stateOf(SessionModel& model) {
    return model.registrationExchange().state_;
}

bool RegistrationExchange::pushRouteIsOn() const {
    return settings::isEnabled(settings::ConnectionRoute::apns, *model_.cloudPreferences());
}

void RegistrationExchange::reset() {
    auto& s = state_;
    s.registrationGeneration = Uuid::random();
    // The waiting enrolment ends without a reply.
    if (s.pendingPushEnrollment) {
        if (s.pendingPushEnrollment->reply) s.pendingPushEnrollment->reply->finish();
        s.pendingPushEnrollment.reset();
    }
    s.lastEnrollmentReply.reset();
    s.joiningRegistration = false;
    s.registrationFingerprintCheck.set(std::nullopt);
    if (s.registrationApproval) {
        auto approval = std::move(*s.registrationApproval);
        s.registrationApproval.reset();
        approval.reject(std::make_exception_ptr(CancellationError()));
    }
    s.registrationJob.cancel();
    s.registrationJob = {};
    s.registrationExpiry.cancel();
    s.registrationExpiry = {};
    s.registrationDeadline.set(std::nullopt);
    if (s.registrationChannel) {
        auto channel = std::move(s.registrationChannel);
        s.registrationChannel.reset();
        channel->close(std::make_exception_ptr(CancellationError()));
    }
    s.registrationInvite.reset();
    s.pushPairingQR.set(std::nullopt);
    s.registrationCode.set(std::nullopt);
    s.registrationBusy.set(false);
    s.registrationComplete.set(false);
    s.registrationError.set(std::nullopt);
}

void RegistrationExchange::cancel() {
    reset();
    model_.cloudExchange().refreshListening();
}

void RegistrationExchange::abandonPending() {
    if (state_.registrationInvite || state_.registrationBusy.get() || state_.lastEnrollmentReply) cancel();
    state_.pushPairingQR.set(std::nullopt);
}

// --- test-visible ----------------------------------------------------------------------------------------

void RegistrationExchange::showInviteForTesting(keyexchange::KeyExchangeInvite invite) {
    auto& shown =
        invite.method == keyexchange::KeyRegistrationMethod::code ? state_.registrationCode : state_.pushPairingQR;
    shown.set(invite.qr);
    state_.registrationInvite = std::move(invite);
}

void RegistrationExchange::beginRunForTesting(bool joining) {
    state_.registrationBusy.set(true);
    state_.joiningRegistration = joining;
}

void RegistrationExchange::endRunForTesting(bool complete) {
    state_.registrationBusy.set(false);
    state_.registrationChannel.reset();
    state_.registrationComplete.set(complete);
}

}  // namespace vexa::session
