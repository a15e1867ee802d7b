// What the application shell hands the model from push delivery: a failed registration, an offer that
// came as a notification, and the user's decline of one.
#include "base/debug_log.h"
#include "base/strings.h"
#include "session/session_model.h"
#include "transport/connection_route.h"

namespace vexa::session {

using Failure = signaling::PushProgressStage::Failure;

void SessionModel::handlePushRegistrationError(std::exception_ptr error) {
    if (!transport::isEnabled(ConnectionRoute::apns, *cloudPreferences_)) {
        push.pushRegistration.reset();
        push.pushDeviceTokenAvailable.set(false);
        return;
    }
    push.pushProgress->recordRegistration(signaling::PushProgressStage::failed(Failure::registration), std::nullopt);
    push.pushRegistration.reset();
    // Offers parked for the registration can no longer be answered.
    const Date now = clock_->now();
    for (const auto& parked : push.pushOffersAwaitingRegistration)
        push.pushProgress->advance(signaling::PushProgressStage::failed(Failure::registration), parked.progressID, now);
    push.pushOffersAwaitingRegistration.clear();
    push.pushDeviceTokenAvailable.set(false);
    if (!registration.joiningRegistration) abandonPendingRegistration();
    push.pushStatus.set(localizedFormat("push.registration.failed", {describeError(error).text}));
}

Task<bool> SessionModel::receivePushOffer(std::weak_ptr<SessionModel> weak, std::string signal, Date receivedAt) {
    Uuid attempt;
    {
        auto self = weak.lock();
        if (!self || self->role != Role::mac || self->isGuestTerminal ||
            !transport::isEnabled(ConnectionRoute::apns, *self->cloudPreferences_))
            co_return false;
        attempt = self->push.pushProgress->beginAttempt(signaling::PushDirection::incoming, receivedAt);
    }
    auto gate = handleIncomingPushOffer(weak, std::move(signal), receivedAt, attempt);
    co_return co_await std::move(gate);
}

Task<void> SessionModel::respondToPushOffer(std::weak_ptr<SessionModel> weak, std::string signal) {
    auto self = weak.lock();
    if (!self || self->role != Role::mac || self->isGuestTerminal ||
        !transport::isEnabled(ConnectionRoute::apns, *self->cloudPreferences_) ||
        signal.size() > maximumPushSignalBytes || !signal.starts_with("GTS1."))
        co_return;
    self->recordDeclinedOffer(signal);
    const Date now = self->clock_->now();
    auto& parked = self->push.pushOffersAwaitingRegistration;
    for (const auto& offer : parked)
        if (offer.signal == signal)
            self->push.pushProgress->advance(signaling::PushProgressStage::Plain::cancelled, offer.progressID, now);
    std::erase_if(parked, [&signal](const PushState::ParkedOffer& offer) { return offer.signal == signal; });

    if (auto session = self->incomingSessionAnsweringPushOffer(signal)) {
        std::weak_ptr<SessionModel> weakSession = session;
        const bool cancelled = session->cancelExchange();
        session.reset();
        if (cancelled) {
            auto closing = disconnect(weakSession);
            co_await std::move(closing);
        }
        auto owner = weak.lock();
        if (auto ended = weakSession.lock(); owner && ended) owner->removeIncomingRegisteredSession(ended);
        co_return;
    }
    if (self->isAnsweringPushOffer(signal) && self->cancelExchange()) {
        self.reset();
        auto closing = disconnect(weak);
        co_await std::move(closing);
    }
}

}  // namespace vexa::session
