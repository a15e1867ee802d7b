// The offering side of a direct route: the offer and answer travel over one connection to the peer's
// advertised service instead of through a relay.
#include <algorithm>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "session/direct_connection.h"
#include "session/session_model.h"

namespace vexa::session {

using settings::ConnectionRoute;
using Stage = ConnectionProgress::Stage;

namespace {

// Every route other than the hotspot falls under the lan switch, so sameNetwork is turned on and
// off with lan.
ConnectionRoute switchOf(LocalDirectRoute route) {
    return route == LocalDirectRoute::hotspot ? ConnectionRoute::hotspot : ConnectionRoute::lan;
}

// Waits until the published phase is no longer `connecting`.
struct PhaseLeavesConnecting {
    // Must be set before the wait begins; connectDirectly creates the awaiter with null and fills
    // this in just before co_await.
    Published<Phase>* phase;
    Subscription watch;
    bool await_ready() const noexcept { return phase->get() != Phase::connecting; }
    void await_suspend(std::coroutine_handle<> h) {
        // The phase can change again before the posted resume runs. Going from connecting to
        // connected and then to ended would post two resumes of one coroutine; the shared flag
        // lets only the first through.
        auto resumed = std::make_shared<bool>(false);
        watch = phase->observe([h, resumed](const Phase& p) {
            if (*resumed || p == Phase::connecting) return;
            *resumed = true;
            // Resuming is left to the main loop because await_resume cancels this very
            // subscription, which must not happen from inside its own callback.
            MainLoop::post([h] { h.resume(); });
        });
    }
    void await_resume() { watch.cancel(); }
};

}  // namespace

// Returns true when the exchange is no longer the caller's: cancelled, replaced by a newer
// generation, or its model gone. Otherwise it logs and aborts the exchange and returns false, so
// another route may be tried.
Task<bool> SessionModel::failDirectExchange(std::weak_ptr<SessionModel> weak, Uuid saved, std::string route, int code,
                                            std::exception_ptr failure) {
    const bool stale = co_await isCancelled();
    auto self = weak.lock();
    if (!self || self->generation != saved || stale) co_return true;
    DebugLogStore::log("direct.exchange.failed route=" + route + " code=" + std::to_string(code));
    // The strong reference is dropped before the wait, so this coroutine does not keep the model
    // alive.
    self.reset();
    co_await abortExchange(weak, failure, true);
    co_return false;
}

// True ends the search for a route: the peer connected, it gave a final refusal, or the attempt is
// stale or not permitted. False lets the caller fall back to another route. After each longer wait
// the model is locked again and its generation compared with the saved one, because the exchange
// may have been cancelled meanwhile.
Task<bool> SessionModel::connectDirectly(std::weak_ptr<SessionModel> weak, std::string peer,
                                         std::optional<HotspotICEAddresses> addresses, LocalDirectRoute route,
                                         std::shared_ptr<DirectConnection> connection) {
    const std::string routeText(rawValue(route));
    std::string answer;
    std::string sdp;
    std::string offerText;
    std::exception_ptr failure;
    Task<void> preparing;
    Task<std::string> exchanging;
    Task<void> accepting;
    Task<bool> ending;
    std::shared_ptr<pairing::PairingIdentity> identity;
    Uuid saved;
    std::optional<Uuid> offer;
    PhaseLeavesConnecting leaves{nullptr, {}};
    bool stale = false;

    auto self = weak.lock();
    if (!self) co_return true;
    if (!settings::isEnabled(switchOf(route), *self->cloudPreferences_)) co_return false;
    if (co_await isCancelled()) co_return true;
    // The hotspot route is for the phone role only. Any other role may offer over the same
    // network.
    if (!(self->role == Role::phone || route == LocalDirectRoute::sameNetwork)) co_return true;
    if (!self->isReadyForExchange() || self->isGuestTerminal) co_return true;
    // The attempt must still be for the peer this session was set up to call, and below that peer
    // must still be registered.
    if (!self->outgoingPeerFingerprint || *self->outgoingPeerFingerprint != peer || !self->identity) co_return true;
    {
        const auto known = self->registeredFingerprints();
        if (std::find(known.begin(), known.end(), peer) == known.end()) co_return true;
    }
    saved = self->generation;
    self->exchange.registeredConnectionRoute = switchOf(route);
    self->exchange.connectionProgress.set(
        ConnectionProgress{OutgoingSignalingMethod::local(route), false, std::nullopt, Stage::preparing});
    self.reset();

    preparing = prepareOffer(weak, addresses);
    co_await std::move(preparing);
    self = weak.lock();
    stale = co_await isCancelled();
    if (!self || self->generation != saved || stale) co_return true;
    // Whether an offer came about is read from the model: it must await an answer and have an
    // offer id.
    if (self->phase.get() != Phase::awaitingAnswer || !self->exchange.offerID) {
        DebugLogStore::log("direct.offer.failed route=" + routeText);
        co_return false;
    }
    // Asked again, since the switch may have been turned off while the offer was prepared.
    if (!settings::isEnabled(switchOf(route), *self->cloudPreferences_)) co_return false;
    self->advanceConnectionStage(Stage::sendingOffer);
    // The text and id are copied out because the model is released during the exchange.
    offerText = self->exchange.outbound.get();
    offer = self->exchange.offerID;
    self.reset();

    try {
        exchanging = connection->exchange(offerText, [weak, offerText] {
            if (auto s = weak.lock()) s->directOfferSent(offerText);
        });
        answer = co_await std::move(exchanging);
    } catch (...) {
        // The exception is kept and handled below, since co_await is not allowed inside a catch
        // block.
        failure = std::current_exception();
    }
    if (failure) {
        ending = failDirectExchange(weak, saved, routeText, connection->errorCode(failure), failure);
        co_return co_await std::move(ending);
    }
    self = weak.lock();
    stale = co_await isCancelled();
    if (!self || self->generation != saved || stale) co_return true;
    if (!settings::isEnabled(switchOf(route), *self->cloudPreferences_)) co_return true;
    if (self->phase.get() != Phase::awaitingAnswer) co_return false;

    DebugLogStore::log("direct.answer.received session=" + offer->string());
    identity = self->identity;
    try {
        // The answer must verify against the id of the offer sent; only the description that comes
        // out of this is passed on to be accepted.
        sdp = identity->verifyAnswer(answer, *offer, false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        bool settled = false;
        try {
            std::rethrow_exception(failure);
        } catch (const pairing::ConnectionRejection& rejection) {
            // A signed refusal or a protocol version mismatch is the peer's final word, which
            // another route would not change, so the search ends. Any other failure, such as a
            // forged answer, goes through failDirectExchange and allows a fallback.
            self->exchange.connectionRejectionReason.set(rejection.reason());
            settled = true;
        } catch (const protocol::VEXAProtocolVersion::Failure&) {
            settled = true;
        } catch (...) {}
        self.reset();
        if (settled) {
            co_await abortExchange(weak, failure, true);
            co_return true;
        }
        ending = failDirectExchange(weak, saved, routeText, connection->errorCode(failure), failure);
        co_return co_await std::move(ending);
    }
    self.reset();
    try {
        accepting = acceptVerifiedAnswer(exchangeOwner(weak.lock()), sdp, identity);
        co_await std::move(accepting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        ending = failDirectExchange(weak, saved, routeText, connection->errorCode(failure), failure);
        co_return co_await std::move(ending);
    }
    self = weak.lock();
    stale = co_await isCancelled();
    if (!self || self->generation != saved || stale) co_return true;
    if (self->phase.get() == Phase::connecting) {
        // Bounds the wait below: when time runs out the phase leaves connecting, which resumes
        // this coroutine.
        self->startLocalICEDeadline();
        leaves.phase = &self->phase;
        co_await leaves;
    }
    self = weak.lock();
    if (!self) co_return true;
    const bool cancelled = co_await isCancelled();
    // An exchange that was replaced or cancelled logs no result, as the phase would no longer
    // speak for it.
    if (self->generation == saved && !cancelled)
        DebugLogStore::log(
            std::string(self->phase.get() == Phase::connected ? "direct.ice.connected" : "direct.ice.failed") +
            " route=" + routeText + " session=" + offer->string());
    // A connection that is up counts as success even if the task was cancelled meanwhile. Without
    // one, a newer generation or a cancellation ends the search, and only a plain failure returns
    // false.
    if (self->phase.get() == Phase::connected) co_return true;
    if (self->generation != saved) co_return true;
    co_return cancelled;
}

// Called from the connection, possibly late, so it acts only while this same offer is still the
// one being sent over a direct route.
void SessionModel::directOfferSent(const std::string& text) {
    const auto route = exchange.registeredConnectionRoute;
    if (route != ConnectionRoute::hotspot && route != ConnectionRoute::lan) return;
    if (phase.get() != Phase::awaitingAnswer || exchange.outbound.get() != text) return;
    const auto& progress = exchange.connectionProgress.get();
    // Requiring this stage means a repeated call cannot advance or log twice.
    if (!progress || progress->stage != Stage::sendingOffer) return;
    advanceConnectionStage(Stage::waitingForAnswer);
    if (exchange.offerID) DebugLogStore::log("direct.offer.sent session=" + exchange.offerID->string());
}

}  // namespace vexa::session
