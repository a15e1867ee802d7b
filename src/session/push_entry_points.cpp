// What the application shell hands the push exchange: the device token and a failed registration, an
// offer that came as a notification, the user's decline of one, and an answer that came back by push.
#include "base/debug_log.h"
#include "base/strings.h"
#include "session/session_model.h"
#include "settings/connection_routes.h"
#include "signaling/client.h"
#include "signaling/gateway.h"

namespace vexa::session {

using settings::ConnectionRoute;
using Failure = signaling::PushProgressStage::Failure;

void PushExchange::updateDeviceToken(const Bytes& token, const std::string& environment) {
    if (!routeIsOn()) return;
    const std::string text = signaling::APNSGateway::hexString(token);
    if (text.empty() || (environment != "sandbox" && environment != "production")) {
        handleRegistrationError(
            std::make_exception_ptr(pairing::APNSGatewayError(pairing::APNSGatewayError::Case::invalidToken)));
        return;
    }
    const PushRegistration current{text, environment};
    if (state_.pushRegistration == current) return;
    state_.pushRegistration = current;
    state_.pushDeviceTokenAvailable.set(true);
    // An invite names this device's registration; a new one makes it useless, unless this device is
    // the one joining.
    if (!model_.registrationExchange().isJoining()) model_.registrationExchange().abandonPending();

    // A route made for another token of this device can no longer reach it.
    const std::string expected =
        signaling::APNSGateway::base64URL(signaling::APNSGateway::registrationDigest(text, environment));
    const Role role = model_.role;
    std::vector<signaling::RouteDirection> directions = {signaling::RouteDirection::outgoing};
    if (role == Role::mac) directions = {signaling::RouteDirection::incoming, signaling::RouteDirection::outgoing};
    bool stale = false;
    for (const auto& peer : model_.registeredFingerprints()) {
        for (auto direction : directions) {
            std::optional<signaling::APNSRoute> route;
            try {
                route = model_.pushRouteStore()->route(peer, direction);
            } catch (...) {
                continue;
            }
            if (!route) continue;
            if (direction == signaling::RouteDirection::outgoing && route->bilateral != true) continue;
            if (route->localRegistration != expected) {
                stale = true;
                break;
            }
        }
        if (stale) break;
    }
    using Plain = signaling::PushProgressStage::Plain;
    state_.pushProgress->recordRegistration(stale ? Plain::tokenRegisteredWithStaleRoute : Plain::tokenRegistered,
                                            signaling::APNSGateway::destinationID(text, environment));
    DebugLogStore::log(
        "push.registration.route topic=" +
        signaling::APNSGateway::pushTopic(role == Role::mac ? signaling::Role::mac : signaling::Role::phone) +
        " environment=" + environment);
    if (!stale) {
        if (!model_.registrationExchange().busy().get()) state_.pushStatus.set(std::nullopt);
    } else {
        state_.pushStatus.set(localized(role == Role::mac ? "push.mac.token.changed" : "push.device.token.changed"));
    }
    // Offers that came before the registration are judged again, one after another, now that it is in place.
    auto parked = std::exchange(state_.pushOffersAwaitingRegistration, {});
    if (!parked.empty()) spawn(replayParkedOffers(model_.weak_from_this(), std::move(parked)));
}

void PushExchange::handleRegistrationError(std::exception_ptr error) {
    if (!routeIsOn()) {
        state_.pushRegistration.reset();
        state_.pushDeviceTokenAvailable.set(false);
        return;
    }
    state_.pushProgress->recordRegistration(signaling::PushProgressStage::failed(Failure::registration), std::nullopt);
    state_.pushRegistration.reset();
    // Offers parked for the registration can no longer be answered.
    const Date now = model_.clock()->now();
    for (const auto& parked : state_.pushOffersAwaitingRegistration)
        state_.pushProgress->advance(signaling::PushProgressStage::failed(Failure::registration), parked.progressID,
                                     now);
    state_.pushOffersAwaitingRegistration.clear();
    state_.pushDeviceTokenAvailable.set(false);
    if (!model_.registrationExchange().isJoining()) model_.registrationExchange().abandonPending();
    state_.pushStatus.set(localizedFormat("push.registration.failed", {describeError(error).text}));
}

Task<bool> PushExchange::receiveOffer(std::weak_ptr<SessionModel> weak, std::string signal, Date receivedAt) {
    Uuid attempt;
    {
        auto self = weak.lock();
        if (!self || self->role != Role::mac || self->isGuestTerminal || !self->pushExchange().routeIsOn())
            co_return false;
        attempt =
            self->pushExchange().state_.pushProgress->beginAttempt(signaling::PushDirection::incoming, receivedAt);
    }
    auto gate = handleIncomingOffer(weak, std::move(signal), receivedAt, attempt);
    co_return co_await std::move(gate);
}

Task<void> PushExchange::respondToOffer(std::weak_ptr<SessionModel> weak, std::string signal) {
    auto self = weak.lock();
    if (!self || self->role != Role::mac || self->isGuestTerminal || !self->pushExchange().routeIsOn() ||
        signal.size() > maximumPushSignalBytes || !signal.starts_with("GTS1."))
        co_return;
    auto& push = self->pushExchange();
    push.recordDeclinedOffer(signal);
    const Date now = self->clock()->now();
    auto& parked = push.state_.pushOffersAwaitingRegistration;
    for (const auto& offer : parked)
        if (offer.signal == signal)
            push.state_.pushProgress->advance(signaling::PushProgressStage::Plain::cancelled, offer.progressID, now);
    std::erase_if(parked, [&signal](const ParkedOffer& offer) { return offer.signal == signal; });

    if (auto session = self->incomingSessionAnsweringPushOffer(signal)) {
        std::weak_ptr<SessionModel> weakSession = session;
        const bool cancelled = session->cancelExchange();
        session.reset();
        if (cancelled) {
            auto closing = SessionModel::disconnect(weakSession);
            co_await std::move(closing);
        }
        auto owner = weak.lock();
        if (auto ended = weakSession.lock(); owner && ended) owner->removeIncomingRegisteredSession(ended);
        co_return;
    }
    if (self->isAnsweringPushOffer(signal) && self->cancelExchange()) {
        self.reset();
        auto closing = SessionModel::disconnect(weak);
        co_await std::move(closing);
    }
}

Task<bool> PushExchange::receiveAnswer(std::weak_ptr<SessionModel> weak, std::string answer, Uuid offer) {
    auto self = weak.lock();
    if (!self || !self->pushExchange().isAwaitingBilateralAnswer(offer) || answer.size() > maximumPushSignalBytes)
        co_return false;
    self.reset();
    co_return co_await SessionModel::handlePushAnswerNotification(weak, std::move(answer), ConnectionRoute::apns);
}

}  // namespace vexa::session
