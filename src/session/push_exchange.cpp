// The push exchange's own state: what it shows, the attempt under way, its part in the phase changes and
// the stored routes it checks.
#include "session/push_exchange.h"

#include "base/debug_log.h"
#include "base/display_name.h"
#include "session/session_model.h"
#include "signaling/client.h"
#include "signaling/gateway.h"
#include "signaling/post.h"

namespace vexa::session {

using pairing::APNSGatewayError;
using settings::ConnectionRoute;
using Failure = pairing::APNSGatewayFailure;
using signaling::RouteDirection;

namespace {

Task<std::optional<std::string>> postOffer(std::shared_ptr<signaling::PushGateway> gateway, std::string signal,
                                           Date expiry, signaling::APNSRoute route,
                                           std::shared_ptr<pairing::PairingIdentity> identity) {
    auto request = signaling::APNSGateway::offerRequest(gateway->settings(), signal, expiry, route, *identity,
                                                        identity->now(), deviceDisplayName());
    auto session = gateway->session();
    auto response = co_await signaling::APNSGateway::post(request, std::move(session));
    co_return signaling::APNSGateway::diagnosticsHeader(response, request);
}

Task<void> postAnswer(std::shared_ptr<signaling::PushGateway> gateway, std::string signal, Uuid session, Date expiry,
                      signaling::APNSRoute route, std::shared_ptr<pairing::PairingIdentity> identity) {
    auto request = signaling::APNSGateway::replyRequest(gateway->settings(), signal, session, expiry, route, *identity,
                                                        std::nullopt, identity->now());
    auto posting = gateway->session();
    co_await signaling::APNSGateway::post(request, std::move(posting));
}

// The text a route names this device's push registration by.
std::optional<std::string> registrationText(const std::optional<PushRegistration>& registration) {
    if (!registration) return std::nullopt;
    return signaling::APNSGateway::base64URL(
        signaling::APNSGateway::registrationDigest(registration->token, registration->environment));
}

}  // namespace

PushExchange::PushExchange(SessionModel& model, ExchangeState& exchange, SendPushSignal sendSignal,
                           SendPushAnswer sendAnswer)
    : model_(model), exchangeState_(exchange) {
    state_.pushProgress = std::make_shared<signaling::PushProgressStore>(DebugLogStore::shared(), model.clock());
    const auto& gateway = model_.gateway();
    state_.sendPushSignal =
        sendSignal ? std::move(sendSignal)
                   : SendPushSignal([gateway](std::string signal, Date expiry, signaling::APNSRoute route,
                                              std::shared_ptr<pairing::PairingIdentity> identity) {
                         return postOffer(gateway, std::move(signal), expiry, std::move(route), std::move(identity));
                     });
    state_.sendPushAnswer =
        sendAnswer
            ? std::move(sendAnswer)
            : SendPushAnswer([gateway](std::string signal, Uuid session, Date expiry, signaling::APNSRoute route,
                                       std::shared_ptr<pairing::PairingIdentity> identity) {
                  return postAnswer(gateway, std::move(signal), session, expiry, std::move(route), std::move(identity));
              });
}

PushExchange::~PushExchange() { stopIncomingDeadline(); }

bool PushExchange::routeIsOn() const { return settings::isEnabled(ConnectionRoute::apns, *model_.cloudPreferences()); }

void PushExchange::setStatus(std::optional<std::string> text) { state_.pushStatus.set(std::move(text)); }

void PushExchange::showGatewayTrouble(std::optional<std::string> text) {
    if (state_.pushDeviceTokenAvailable.get()) return;
    state_.pushStatus.set(std::move(text));
}

void PushExchange::adoptRegistration(const PushExchange& source) {
    std::optional<PushRegistration> value;
    if (routeIsOn() && source.routeIsOn()) value = source.state_.pushRegistration;
    if (value == state_.pushRegistration) return;
    state_.pushRegistration = value;
    state_.pushDeviceTokenAvailable.set(value.has_value());
}

// --- the attempt under way -------------------------------------------------------------------------------

void PushExchange::advanceAttempt(signaling::PushProgressStage stage) {
    state_.pushProgress->advance(stage, state_.activePushProgressID, model_.clock()->now());
}

void PushExchange::logAnswerVerified() {
    advanceAttempt(signaling::PushProgressStage::Plain::answerVerified);
    if (!state_.pushSentAt || !state_.pushConnectStartedAt) return;
    const Duration now = model_.clock()->continuousNow();
    const auto sent = std::chrono::duration_cast<std::chrono::milliseconds>(now - *state_.pushSentAt).count();
    const auto connecting =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *state_.pushConnectStartedAt).count();
    state_.pushSentAt.reset();
    state_.pushConnectStartedAt.reset();
    state_.pushBusy.set(false);
    state_.pushStatus.set(std::nullopt);
    DebugLogStore::log("push.answer.notification-verified durationMs=" + std::to_string(sent));
    DebugLogStore::log("push.connect.verified durationMs=" + std::to_string(connecting));
}

bool PushExchange::isAwaitingBilateralAnswer(const Uuid& offer) const {
    return routeIsOn() && state_.awaitingBilateralAnswer && model_.phase.get() == Phase::awaitingAnswer &&
           model_.offerID() == offer;
}

void PushExchange::cancelIncoming() {
    const Date now = model_.clock()->now();
    state_.pushProgress->advance(signaling::PushProgressStage::Plain::cancelled, state_.activePushProgressID, now);
    state_.activePushProgressID.reset();
    auto& incoming = state_.incomingPushExchange;
    if (incoming.get() && !incoming.get()->isSettled()) incoming.modify([&](auto& exchange) { exchange->cancel(now); });
}

void PushExchange::phaseChanged(Phase previous, Phase now) {
    if (previous == Phase::awaitingAnswer && now != Phase::awaitingAnswer) {
        state_.pushOfferRetries.cancel();
        state_.pushOfferRetries = {};
    }
    if (now == Phase::connected || now == Phase::ended || now == Phase::resetting) {
        state_.incomingPushDeadline.cancel();
        state_.incomingPushDeadline = {};
    }
}

void PushExchange::routeTurnedOff() {
    state_.pushRegistration.reset();
    state_.pushDeviceTokenAvailable.set(false);
    const Date now = model_.clock()->now();
    for (const auto& parked : state_.pushOffersAwaitingRegistration)
        state_.pushProgress->advance(signaling::PushProgressStage::Plain::cancelled, parked.progressID, now);
    state_.pushOffersAwaitingRegistration.clear();
    state_.pushStatus.set(std::nullopt);
}

void PushExchange::reset() {
    state_.pushBusy.set(false);
    state_.pushSentAt.reset();
    state_.pushConnectStartedAt.reset();
}

void PushExchange::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    auto emit = [&signal](const auto&) { signal.emit(); };
    into.push_back(state_.pushStatus.observe(emit));
    into.push_back(state_.pushDeviceTokenAvailable.observe(emit));
    into.push_back(state_.pushBusy.observe(emit));
    into.push_back(state_.incomingPushExchange.observe(emit));
}

// --- stored routes ---------------------------------------------------------------------------------------

std::optional<signaling::APNSRoute> PushExchange::route(const std::string& peer, RouteDirection direction) const {
    if (!routeIsOn()) return std::nullopt;
    if (!model_.registeredFingerprints().contains(peer)) return std::nullopt;
    auto route = model_.pushRouteStore()->route(peer, direction);
    if (!route) return std::nullopt;
    if (route->peerFingerprint != peer) throw APNSGatewayError(Failure::wrongDevice);
    if (signaling::APNSGateway::grantDirection(route->grant.body) != direction)
        throw APNSGatewayError(Failure::wrongDevice);
    if (direction == RouteDirection::outgoing) return route;
    const auto current = registrationText(state_.pushRegistration);
    if (!current) throw APNSGatewayError(Failure::invalidToken);
    if (route->localRegistration != current) throw APNSGatewayError(Failure::wrongDevice);
    return route;
}

signaling::APNSRoute PushExchange::outgoingRoute(const std::string& peer) const {
    auto found = route(peer, RouteDirection::outgoing);
    if (!found) throw APNSGatewayError(Failure::unpaired);
    if (found->bilateral != true) throw APNSGatewayError(Failure::requiresReregistration);
    const auto current = registrationText(state_.pushRegistration);
    if (!current) throw APNSGatewayError(Failure::invalidToken);
    if (found->localRegistration != current) throw APNSGatewayError(Failure::wrongDevice);
    return *found;
}

bool PushExchange::hasOnlyIncomingRoute(const std::string& peer) const {
    try {
        const auto& store = model_.pushRouteStore();
        if (!store->route(peer, RouteDirection::incoming)) return false;
        return !store->route(peer, RouteDirection::outgoing);
    } catch (...) {
        return false;
    }
}

}  // namespace vexa::session
