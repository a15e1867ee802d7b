// How a start of a link is signalled: the direct routes first, in the discovery's order, then the push
// or cloud route the Mac's own model chooses; each attempt, skip and fallback is logged.
#include <system_error>

#include "base/debug_log.h"
#include "lan/lan_connection_rules.h"
#include "routes/direct_signaling.h"
#include "routes/outgoing_connections.h"
#include "session/session_model.h"
#include "settings/connection_routes.h"

namespace vexa::routes {

using session::Phase;
using session::SessionModel;
using settings::ConnectionRoute;

namespace {

std::string routeWord(LocalDirectRoute route) { return std::string(session::rawValue(route)); }

// The numeric code a failed attempt logs.
int errorCode(std::exception_ptr error) {
    // Rethrowing is how the type behind an exception_ptr is recovered. The pointer must not be
    // null; attemptDirectRoutes calls this only once it holds a failure. Cancellation logs -999
    // and an exception of no listed type logs -1.
    try {
        std::rethrow_exception(error);
    } catch (const URLError& e) {
        return e.number();
    } catch (const CancellationError&) {
        return -999;
    } catch (const std::system_error& e) {
        return e.code().value();
    } catch (...) {
        return -1;
    }
}

bool isIdle(const SessionModel& m) { return m.phase.get() == Phase::idle; }
// An ended model may also be started again, but it has to pass through resetEnded first, because
// the attempts themselves require idle.
bool isIdleOrEnded(const SessionModel& m) { return m.phase.get() == Phase::idle || m.phase.get() == Phase::ended; }

}  // namespace

// --- the method and the direct routes ---------------------------------------------------------------------

std::vector<LocalDirectRoute> OutgoingConnections::enabledDirectRoutes() const {
    // Without a discovery, or without its route callback, there are no direct routes, and callers
    // move on to push or cloud.
    if (!localDiscovery_ || !localDiscovery_->availableRoutes) return {};
    const auto& preferences = *setup_->cloudPreferences();
    std::vector<LocalDirectRoute> enabled;
    for (const auto route : localDiscovery_->availableRoutes()) {
        // The same-network route follows its own stored rules; any other route follows the hotspot
        // setting. The discovery's order is kept, so the first enabled entry is the preferred one.
        const bool on = route == LocalDirectRoute::sameNetwork
                            ? lan::LANConnectionRules::load(preferences).isEnabled
                            : settings::isEnabled(ConnectionRoute::hotspot, preferences);
        if (on) enabled.push_back(route);
    }
    return enabled;
}

std::optional<LocalDirectRoute> OutgoingConnections::preferredDirectRoute() const {
    const auto enabled = enabledDirectRoutes();
    if (!enabled.empty()) return enabled.front();
    if (!localDiscovery_ || !settings::isEnabled(ConnectionRoute::lan, *setup_->cloudPreferences()))
        return std::nullopt;
    // No route is enabled at this point, yet the same network can still be named when the LAN
    // setting is on and the discovery wants a recheck. attemptDirectRoutes then refreshes the LAN
    // and tests the route again before using it, so this result is a candidate, not a promise.
    if (localDiscovery_->shouldRecheckLAN && localDiscovery_->shouldRecheckLAN()) return LocalDirectRoute::sameNetwork;
    return std::nullopt;
}

std::optional<OutgoingConnections::Method> OutgoingConnections::signalingMethod(const std::string& peerID) {
    // An unregistered peer gets no method at all, not even a direct one.
    if (!registeredIDs().contains(peerID)) return std::nullopt;
    if (auto route = preferredDirectRoute()) return Method::local(*route);
    DebugLogStore::log("direct.skipped reason=no-eligible-interface");
    return setup_->outgoingSignalingMethod(peerID);
}

// True only while the link still holds this very model, is registered and is not being
// disconnected. The start coroutines ask again after their waits, since any of these can change
// meanwhile.
bool OutgoingConnections::isCurrentLink(const std::string& peerID, const std::shared_ptr<SessionModel>& model) const {
    if (disconnecting_.contains(peerID) || !linkHasModel(peerID, model.get())) return false;
    return registeredIDs().contains(peerID);
}

// --- the start rules and the start task ------------------------------------------------------------------

void OutgoingConnections::applyStartRules(const Link& link, Method method, std::optional<BackgroundLink> background) {
    // One start per link: an entry here blocks a second one until finishStart removes it.
    if (scheduledStarts->contains(link.id)) return;
    auto& model = *link.model;
    if (model.cloudExchange().busy().get() || model.pushExchange().busy().get() || !isIdleOrEnded(model)) return;
    // An idle model can go to the cloud at once, with no task and no scheduled entry. An ended
    // model takes the task path below even for the cloud, because it must be reset first.
    if (method.kind == Method::Kind::cloud && isIdle(model)) {
        if (background) applyBackgroundLink(model, *background);
        startThroughCloud(link.id, link.model, std::nullopt);
        return;
    }
    scheduledStarts.modify([&](auto& starts) { starts[link.id] = method; });
    const Duration requested = setup_->clock()->continuousNow();
    startTasks_[link.id] = spawn(runStart(weak_from_this(), link, std::move(background), method, requested));
}

Task<void> OutgoingConnections::resetEnded(std::weak_ptr<SessionModel> weak) {
    auto m = weak.lock();
    if (!m || m->phase.get() != Phase::ended) co_return;
    // The disconnect runs only if cancelExchange reports true. The strong reference is dropped
    // before the wait, so this coroutine does not keep the model alive.
    const bool reset = m->cancelExchange();
    m.reset();
    if (!reset) co_return;
    Task<void> closing = SessionModel::disconnect(weak);
    co_await std::move(closing);
}

Task<void> OutgoingConnections::runStart(std::weak_ptr<OutgoingConnections> weak, Link link,
                                         std::optional<BackgroundLink> background, Method method, Duration requested) {
    const std::string peer = link.id;
    std::weak_ptr<SessionModel> weakModel = link.model;
    // From here on only the weak pointer is kept, so a waiting start does not hold on to a model
    // that its link has dropped.
    link.model.reset();
    auto cancel = co_await currentCancellation();
    // Gives the model only if the owner and model are alive, the task is not cancelled and the
    // link is still current. Call it again after every co_await; an earlier answer is stale by
    // then.
    auto wanted = [&]() -> std::shared_ptr<SessionModel> {
        auto self = weak.lock();
        auto m = weakModel.lock();
        if (!self || !m || (cancel && cancel->isCancelled()) || !self->isCurrentLink(peer, m)) return nullptr;
        return m;
    };
    auto finish = [&] {
        auto self = weak.lock();
        auto m = weakModel.lock();
        if (self && m) self->finishStart(peer, m);
    };
    try {
        // The task's handle is stored before it begins.
        co_await yieldToMainLoop();
        if (!weak.lock()) co_return;
        if (!wanted()) {
            finish();
            co_return;
        }
        Task<void> resetting = resetEnded(weakModel);
        co_await std::move(resetting);
        auto m = wanted();
        // Something else may have moved the model on during the reset, so a phase other than idle
        // ends this start.
        if (!m || !isIdle(*m)) {
            finish();
            co_return;
        }
        std::optional<LocalDirectRoute> fallbackFrom;
        Method run = method;
        if (method.kind == Method::Kind::local) {
            Link current{peer, link.fallbackName, m};
            m.reset();
            Task<Attempts> attempting = attemptDirectRoutes(weak, current, *method.localRoute, background);
            // The callee took its own copy of the link, so this one lets go of the model before
            // the wait.
            current.model.reset();
            const Attempts attempts = co_await std::move(attempting);
            m = wanted();
            if (attempts.outcome == AttemptOutcome::finished || !m || !isIdle(*m)) {
                finish();
                co_return;
            }
            // The fallback method is set whenever the outcome is not finished, so the dereference
            // holds. Keep the two tied together in attemptDirectRoutes.
            run = *attempts.fallback;
            fallbackFrom = attempts.from;
            // The request time moves forward to the fallback, so push is not handed a moment from
            // before the direct attempts.
            requested = m->clock()->continuousNow();
            if (auto self = weak.lock()) self->scheduledStarts.modify([&](auto& starts) { starts[peer] = run; });
        }
        if (background) applyBackgroundLink(*m, *background);
        auto self = weak.lock();
        if (!self) co_return;
        if (run.kind == Method::Kind::cloud) {
            self->startThroughCloud(peer, m, fallbackFrom);
        } else {
            m->adoptSTUNSettings(*self->setup_);
            m->pushExchange().adoptRegistration(self->setup_->pushExchange());
            // Both strong references go before the push wait, which may span several retries; the
            // exchange gets the weak pointer instead.
            self.reset();
            m.reset();
            Task<void> pushing = session::PushExchange::connect(
                weakModel, peer, requested, session::PushExchange::retryDelays(background.has_value()), fallbackFrom);
            co_await std::move(pushing);
        }
    } catch (...) {
        // Cancelled, or the push exchange failed (the model published what it could): either way the
        // start's entries go, so that a later start can begin.
    }
    finish();
}

Task<OutgoingConnections::Attempts> OutgoingConnections::attemptDirectRoutes(std::weak_ptr<OutgoingConnections> weak,
                                                                             Link link, LocalDirectRoute preferred,
                                                                             std::optional<BackgroundLink> background) {
    const std::string peer = link.id;
    const std::string fallbackName = link.fallbackName;
    std::weak_ptr<SessionModel> weakModel = link.model;
    link.model.reset();
    auto cancel = co_await currentCancellation();
    auto wanted = [&]() -> std::shared_ptr<SessionModel> {
        auto self = weak.lock();
        auto m = weakModel.lock();
        if (!self || !m || (cancel && cancel->isCancelled()) || !self->isCurrentLink(peer, m)) return nullptr;
        return m;
    };
    // Returned wherever no push or cloud start should follow: connected, cancelled, no longer
    // wanted, or failed with no other method.
    const Attempts finished;
    std::optional<LocalDiscovery> discovery;
    std::vector<LocalDirectRoute> list;
    {
        auto self = weak.lock();
        if (!self || !self->localDiscovery_) co_return finished;
        discovery = self->localDiscovery_;
    }
    // The refresh must precede the reading of enabled routes below, or a route named only for a
    // recheck would be judged on old state.
    if (preferred == LocalDirectRoute::sameNetwork && discovery->refreshLAN) {
        Task<void> refreshing = discovery->refreshLAN();
        co_await std::move(refreshing);
    }
    {
        auto self = weak.lock();
        if (!self) co_return finished;
        // The preferred route goes first and is not repeated. With sameNetwork preferred and
        // hotspot, sameNetwork enabled, the list becomes sameNetwork, hotspot.
        list.push_back(preferred);
        for (const auto route : self->enabledDirectRoutes())
            if (route != preferred) list.push_back(route);
    }
    std::exception_ptr lastError;
    std::optional<LocalDirectRoute> lastAttempted;
    for (const auto route : list) {
        if (!wanted()) co_return finished;
        {
            // Eligibility is read again for each route, as earlier attempts take time. A skipped
            // route sets lastError but not lastAttempted, so it is never reported as the origin of
            // a fallback.
            auto self = weak.lock();
            const auto enabled = self->enabledDirectRoutes();
            if (std::find(enabled.begin(), enabled.end(), route) == enabled.end()) {
                lastError = std::make_exception_ptr(URLError(URLErrorCode::notConnectedToInternet));
                DebugLogStore::log("direct.skipped route=" + routeWord(route) + " reason=network-not-eligible");
                continue;
            }
        }
        // A failed attempt can leave the model ended; it is brought back to idle before the next
        // route.
        if (auto m = wanted(); m && m->phase.get() == Phase::ended) {
            m.reset();
            Task<void> resetting = resetEnded(weakModel);
            co_await std::move(resetting);
        }
        auto m = wanted();
        if (!m || !isIdle(*m)) co_return finished;
        if (background) applyBackgroundLink(*m, *background);
        // The scheduled entry follows the route in use, for example from sameNetwork to hotspot,
        // and runStart later replaces it with the fallback method.
        if (auto self = weak.lock())
            self->scheduledStarts.modify([&](auto& starts) { starts[peer] = Method::local(route); });
        DebugLogStore::log("direct.attempt route=" + routeWord(route));
        Link current{peer, fallbackName, m};
        m.reset();
        std::exception_ptr failure;
        bool connected = false;
        try {
            Task<bool> connecting = discovery->connect(current, route);
            current.model.reset();
            connected = co_await std::move(connecting);
        } catch (...) {
            failure = std::current_exception();
        }
        // A failure after cancellation is neither logged nor followed by another route.
        if (failure && cancel && cancel->isCancelled()) co_return finished;
        if (connected) co_return finished;
        // A plain false counts as an attempt too: the loop goes on, but no failure is logged and
        // lastError keeps its earlier value.
        lastAttempted = route;
        if (failure) {
            DebugLogStore::log("direct.attempt.failed route=" + routeWord(route) +
                               " code=" + std::to_string(errorCode(failure)));
            lastError = failure;
        }
    }
    auto m = wanted();
    if (!m || !isIdleOrEnded(*m)) co_return finished;
    auto self = weak.lock();
    // The method is asked for only now, after the direct routes, so it reflects the current setup.
    const auto method = self->setup_->outgoingSignalingMethod(peer);
    self.reset();
    if (!method) {
        // With nowhere left to go, the last error is shown on the model. If every attempt merely
        // returned false, there is no error to show.
        if (lastError) m->failConnection(lastError);
        co_return finished;
    }
    if (m->phase.get() == Phase::ended) {
        m.reset();
        Task<void> resetting = resetEnded(weakModel);
        co_await std::move(resetting);
    }
    // If every route was skipped, nothing is logged here and the fallback carries no origin.
    if (lastAttempted)
        DebugLogStore::log("direct.fallback from=" + routeWord(*lastAttempted) +
                           " to=" + (method->kind == Method::Kind::push ? "apns" : "icloud"));
    Attempts fallback;
    fallback.outcome = AttemptOutcome::fallback;
    fallback.fallback = method;
    fallback.from = lastAttempted;
    co_return fallback;
}

void OutgoingConnections::startThroughCloud(const std::string& peerID, const std::shared_ptr<SessionModel>& model,
                                            std::optional<LocalDirectRoute> fallbackFrom) {
    // Both callers rely on these checks: a link that changed, is busy or cannot use the cloud is
    // left untouched, without an error.
    if (disconnecting_.contains(peerID) || !linkHasModel(peerID, model.get())) return;
    if (!registeredIDs().contains(peerID) || !isIdle(*model) || model->cloudExchange().busy().get()) return;
    if (!setup_->canSignalThroughCloud(peerID)) return;
    model->adoptSTUNSettings(*setup_);
    model->cloudExchange().connect(fallbackFrom);
}

void OutgoingConnections::finishStart(const std::string& peerID, const std::shared_ptr<SessionModel>& model) {
    // A link that has since been given another model keeps its entries, so a late finish cannot
    // erase a newer start.
    if (!linkHasModel(peerID, model.get())) return;
    if (scheduledStarts->contains(peerID)) scheduledStarts.modify([&](auto& starts) { starts.erase(peerID); });
    startTasks_.erase(peerID);
}

}  // namespace vexa::routes
