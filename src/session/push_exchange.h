#pragma once
// The push route of one session model: this device's registration with the push gateway, the gate of
// offers that come by push, the answers sent back through the gateway, the offers a link sends and
// re-sends, the declined offers and the stored routes to paired peers.
//
// Owned by its model and made with it; main thread only. Its coroutines are static, take the model
// weakly and give up when the model's exchange generation moved on, as the model's own do; they reach
// the model's exchange state through this object.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/wire.h"
#include "pairing/pairing_identity.h"
#include "session/session_state.h"
#include "session/session_types.h"
#include "signaling/grants.h"
#include "signaling/incoming_push_exchange.h"
#include "signaling/push_progress.h"

namespace vexa::session {

class SessionModel;

class PushExchange {
public:
    using SendPushSignal = std::function<Task<std::optional<std::string>>(
        std::string signal, Date expiry, signaling::APNSRoute route, std::shared_ptr<pairing::PairingIdentity>)>;
    using SendPushAnswer =
        std::function<Task<void>(std::string signal, Uuid session, Date expiry, signaling::APNSRoute route,
                                 std::shared_ptr<pairing::PairingIdentity>)>;

    // An offer that came before this device's push registration, replayed once it has one.
    struct ParkedOffer {
        std::string signal;
        Date receivedAt;
        Uuid progressID;
    };

    // What the exchange keeps; only its own code and the session tests reach it.
    struct State {
        Published<std::optional<std::string>> pushStatus;
        Published<bool> pushDeviceTokenAvailable{false};
        Published<bool> pushBusy{false};
        Published<std::optional<signaling::IncomingPushExchange>> incomingPushExchange;
        std::shared_ptr<signaling::PushProgressStore> pushProgress;
        std::optional<Uuid> activePushProgressID;
        std::optional<PushRegistration> pushRegistration;
        std::optional<Duration> pushSentAt;
        std::optional<Duration> pushConnectStartedAt;
        bool awaitingBilateralAnswer = false;
        TaskHandle pushOfferRetries;
        TaskHandle incomingPushDeadline;
        SendPushSignal sendPushSignal;
        SendPushAnswer sendPushAnswer;
        std::vector<ParkedOffer> pushOffersAwaitingRegistration;
    };

    // `exchange` is the model's, which it writes.
    PushExchange(SessionModel& model, ExchangeState& exchange, SendPushSignal sendSignal, SendPushAnswer sendAnswer);
    ~PushExchange();
    PushExchange(const PushExchange&) = delete;
    PushExchange& operator=(const PushExchange&) = delete;

    // --- what it shows -------------------------------------------------------------------------------------
    // Observers subscribe through the non-const forms.
    const Published<std::optional<std::string>>& status() const { return state_.pushStatus; }
    Published<std::optional<std::string>>& status() { return state_.pushStatus; }
    const Published<bool>& deviceTokenAvailable() const { return state_.pushDeviceTokenAvailable; }
    Published<bool>& deviceTokenAvailable() { return state_.pushDeviceTokenAvailable; }
    const Published<bool>& busy() const { return state_.pushBusy; }
    Published<bool>& busy() { return state_.pushBusy; }
    const Published<std::optional<signaling::IncomingPushExchange>>& incomingExchange() const {
        return state_.incomingPushExchange;
    }
    Published<std::optional<signaling::IncomingPushExchange>>& incomingExchange() {
        return state_.incomingPushExchange;
    }
    // The record of every push attempt; a link and an incoming session share their owner's.
    const std::shared_ptr<signaling::PushProgressStore>& progress() const { return state_.pushProgress; }
    const std::optional<PushRegistration>& registration() const { return state_.pushRegistration; }
    const SendPushSignal& sendSignal() const { return state_.sendPushSignal; }
    const SendPushAnswer& sendAnswer() const { return state_.sendPushAnswer; }
    std::size_t parkedOfferCount() const { return state_.pushOffersAwaitingRegistration.size(); }

    // Out of line: inlined into teardown, g++ 12 warns that the moved text may be uninitialized.
    void setStatus(std::optional<std::string> text);
    void setBusy(bool busy) { state_.pushBusy.set(busy); }
    void setDeviceTokenAvailable(bool available) { state_.pushDeviceTokenAvailable.set(available); }
    void setRegistration(std::optional<PushRegistration> registration) {
        state_.pushRegistration = std::move(registration);
    }
    // Shows why the gateway cannot be used, unless a device token came meanwhile.
    void showGatewayTrouble(std::optional<std::string> text);
    // A link or incoming session records its attempts in its owner's store.
    void shareProgress(const PushExchange& owner) { state_.pushProgress = owner.state_.pushProgress; }
    // Takes `source`'s registration while the push route is on for both.
    void adoptRegistration(const PushExchange& source);

    // --- the attempt under way ---------------------------------------------------------------------------------
    // Records a stage of the attempt this model runs now (none recorded without one).
    void advanceAttempt(signaling::PushProgressStage stage);
    // The answer to this model's offer passed its checks: the attempt records it, busy ends, timings log.
    void logAnswerVerified();
    // True while the offer `offer` awaits its answer by push.
    bool isAwaitingBilateralAnswer(const Uuid& offer) const;
    void setAwaitingBilateralAnswer(bool awaiting) { state_.awaitingBilateralAnswer = awaiting; }
    // The attempt ends as cancelled; an incoming exchange not yet settled records its cancellation.
    void cancelIncoming();
    // The phase moved from `previous` to `now`: re-sends stop once the answer is no longer awaited, the
    // incoming deadline once connected or ending.
    void phaseChanged(Phase previous, Phase now);
    // The push route was switched off: no registration, and the parked offers end as cancelled.
    void routeTurnedOff();
    // A concurrent session's answer no longer ends at the offer's deadline.
    void stopIncomingDeadline() { state_.incomingPushDeadline.cancel(); }
    // What an ended connection leaves: not busy, no timings.
    void reset();
    void announce(ChangeSignal& signal, std::vector<Subscription>& into);

    // --- stored routes -----------------------------------------------------------------------------------------
    // The stored route to a paired peer in that direction, checked to be the peer's and this device's
    // current registration's; none when push is off, the peer unpaired or no route stored.
    std::optional<signaling::APNSRoute> route(const std::string& peer, signaling::RouteDirection direction) const;
    // The route an offer to the peer goes out on, or the reason there is none.
    signaling::APNSRoute outgoingRoute(const std::string& peer) const;
    bool hasOnlyIncomingRoute(const std::string& peer) const;

    // --- registration with the gateway ---------------------------------------------------------------------------
    // The device token (bytes) and environment from the application: "push.device.token.changed".
    void updateDeviceToken(const Bytes& token, const std::string& environment);
    // The system could not register for pushes: parked offers fail, "push.registration.failed" shows.
    void handleRegistrationError(std::exception_ptr error);

    // --- offers that come by push --------------------------------------------------------------------------------
    // A remote notification from the application; an offer ("s" without a "kind") goes through the gate.
    static Task<bool> handlePayload(std::weak_ptr<SessionModel> weak, wire::Json payload);
    // An offer that came as a notification, through the gate.
    static Task<bool> receiveOffer(std::weak_ptr<SessionModel> weak, std::string signal, Date receivedAt);
    // The user declined an offer: its re-sends are dropped and an answer under way ends.
    static Task<void> respondToOffer(std::weak_ptr<SessionModel> weak, std::string signal);
    // Whether the user declined this offer and its re-sends are still dropped.
    bool isDeclinedOffer(const std::string& signal);
    // The gate of an offer that came by push: true when it was answered and the gateway took the answer.
    static Task<bool> handleIncomingOffer(std::weak_ptr<SessionModel> weak, std::string signal, Date receivedAt,
                                          Uuid progressID);
    static Task<void> replayParkedOffers(std::weak_ptr<SessionModel> weak, std::vector<ParkedOffer> offers);
    static Task<bool> answerOffer(std::weak_ptr<SessionModel> weak, pairing::VerifiedOffer offer, std::string peer,
                                  std::shared_ptr<pairing::PairingIdentity> identity, signaling::APNSRoute route,
                                  Date receivedAt, Bytes signalDigest, Uuid progressID);
    // Declined offers by the standard base64 text of their digest, still in force at `now`.
    std::map<std::string, Date> loadDeclinedOfferDigests(Date now);
    // Remembers for 330 s that the user declined this offer, so that its re-sends are dropped.
    void recordDeclinedOffer(const std::string& signal);

    // --- offers a link sends -------------------------------------------------------------------------------------
    // On a link model: offers by push, re-sending on `retryDelays` while the answer is awaited.
    static Task<void> connect(std::weak_ptr<SessionModel> weak, std::string peer, Duration started,
                              std::vector<Duration> retryDelays, std::optional<LocalDirectRoute> fallbackFrom);
    // The answer that came back by push for `offer`; true when this model took it.
    static Task<bool> receiveAnswer(std::weak_ptr<SessionModel> weak, std::string answer, Uuid offer);
    struct Retry {
        std::vector<Duration> delays;
        Uuid generation;
        Uuid offer;
        Date expiry;
        std::string peer;
        std::string signal;
        signaling::APNSRoute route;
        std::shared_ptr<pairing::PairingIdentity> identity;
        Uuid attempt;
    };
    static Task<void> retryOffer(std::weak_ptr<SessionModel> weak, Retry retry);
    // The re-sends of a push offer: 6, 12 and 20 s for a background link, none otherwise.
    static std::vector<Duration> retryDelays(bool backgroundLink);

private:
    friend struct PushExchangeAccess;  // the session tests' view of the state
    static Task<void> watchIncomingDeadline(std::weak_ptr<SessionModel> weak, Uuid generation, Date deadline);
    static Task<bool> sendRejection(std::weak_ptr<SessionModel> weak, pairing::VerifiedOffer offer,
                                    signaling::APNSRoute route, std::shared_ptr<pairing::PairingIdentity> identity);
    bool routeIsOn() const;

    SessionModel& model_;
    ExchangeState& exchangeState_;
    State state_;
};

}  // namespace vexa::session
