#include "session/session_state.h"

namespace vexa::session {

void ExchangeState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, connectionProgress, peerDisplayName, peerFingerprint, isConnectingToPeer, error,
                 connectionRejectionReason, incomingProtocolIssue, route, messages, sending, draft, outbound, inbound,
                 manualOfferDeadline, useSTUN, stunAddress);
}

void ExchangeState::reset() {
    incomingProtocolIssue.set(std::nullopt);
    outbound.set("");
    inbound.set("");
    draft.set("");
    route.set("");
    messages.set({});
    sending.set(false);
    offerID.reset();
    isConnectingToPeer.set(false);
    error.set(std::nullopt);
}

void RegistrationState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, registrationBusy, registrationComplete, registrationError, registrationCode,
                 pushPairingQR, registrationDeadline, registrationFingerprintCheck);
}

void RegistrationState::reset() {
    registrationGeneration = Uuid::random();
    // The waiting enrolment ends without a reply.
    if (pendingPushEnrollment) {
        if (pendingPushEnrollment->reply) pendingPushEnrollment->reply->finish();
        pendingPushEnrollment.reset();
    }
    lastEnrollmentReply.reset();
    joiningRegistration = false;
    registrationFingerprintCheck.set(std::nullopt);
    if (registrationApproval) {
        auto approval = std::move(*registrationApproval);
        registrationApproval.reset();
        approval.reject(std::make_exception_ptr(CancellationError()));
    }
    registrationJob.cancel();
    registrationJob = {};
    registrationExpiry.cancel();
    registrationExpiry = {};
    registrationDeadline.set(std::nullopt);
    if (registrationChannel) {
        auto channel = std::move(registrationChannel);
        registrationChannel.reset();
        channel->close(std::make_exception_ptr(CancellationError()));
    }
    registrationInvite.reset();
    pushPairingQR.set(std::nullopt);
    registrationCode.set(std::nullopt);
    registrationBusy.set(false);
    registrationComplete.set(false);
    registrationError.set(std::nullopt);
}

void PersonalState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, personalPairing, personalDiscoveryBusy, personalDiscoveryName, personalDevices,
                 personalDeviceStatus);
}

void TerminalPeopleState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, terminalPeople, remoteTerminalPreference);
}

void ScreenState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, remoteScreenGrant, authorizedScreenReturn, registeredScreenDisplayID,
                 registeredScreenError);
}

void ScreenState::reset() {
    pendingScreenReturn.reset();
    if (authorizedScreenReturn.get()) authorizedScreenReturn.set(std::nullopt);
    remoteScreenGrant.set(std::nullopt);
    localScreenGrant.reset();
    registeredScreenDisplayID.set(std::nullopt);
    registeredScreenError.set(std::nullopt);
    dropped.emit();
}

void IncomingState::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    announceEach(signal, into, incomingRegisteredSessions);
}

}  // namespace vexa::session
