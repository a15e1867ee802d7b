// Terminal alerts: the viewer's alert subscription, the route by which a notice reaches each paired
// device, and a local program event turned into a notice for the connected Macs, this Mac and each phone.
#include <algorithm>
#include <exception>

#include "base/settled.h"
#include "base/strings.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"
#include "settings/connection_routes.h"
#include "signaling/terminal_alert.h"

namespace vexa::session {

namespace frames = protocol::frames;

// Turns a notice of the protocol into the form that the local alert hook takes. A missing message
// becomes an empty one, so the hook cannot tell the two apart.
notifications::TerminalNotice shownTerminalNotice(const protocol::TerminalNotice& notice) {
    notifications::TerminalNotice shown;
    shown.id = notice.id;
    shown.tab = notice.tab;
    // The kind is carried over by its number, so both enumerations must keep their kinds in the
    // same order.
    if (notice.action)
        shown.action = notifications::NotificationDestination{
            notifications::NotificationDestination::Kind(int(notice.action->kind)), notice.action->address};
    shown.status = std::string(protocol::rawValue(notice.status));
    shown.message = notice.message.value_or("");
    return shown;
}

// Stores the peer's alert grant, or removes it when `grant` is none. Returns true only when the
// device's record was found and stored; false also stands for a grant that was refused. Sending
// the same grant again still counts as a change.
bool TerminalSharing::acceptAlertSubscription(const std::optional<protocol::AlertGrantEnvelope>& grant) {
    const auto peer = host_.authenticatedPeer();
    const auto& identity = host_.sessionIdentity();
    // An incoming session keeps the people of the device list's owner.
    DeviceTrust& lists = host_.trust();
    if (!peer || !identity) return false;
    // A withdrawal skips all the checks below, so a peer can end its subscription even when push
    // is switched off or it has lost its permissions.
    if (grant) {
        if (!settings::isEnabled(settings::ConnectionRoute::apns, host_.preferences())) return false;
        bool actions = false;
        try {
            auto [verified, subscription] = signaling::APNSGateway::verifyTerminalAlert(
                signaling::Envelope{grant->body, grant->signature}, *identity, *peer);
            (void)subscription;
            // An absent value counts as a grant without actions.
            actions = verified.notificationActions.value_or(false);
        } catch (...) {
            return false;
        }
        // A grant without actions serves only terminal notices, so it needs both the general
        // switch for remote terminals and this peer's own terminal permission. One with actions is
        // stored without them, and `notificationRoute` checks the permission for each notice.
        if (!actions && !(state_.allowRemoteTerminal.get() && lists.receiverPermissions(*peer).terminal)) return false;
    }
    bool changed = false;
    const auto next = grant;
    const bool stored = lists.updateTerminalPeople(*peer, [&](notifications::TerminalPerson::Device& device) {
        // Writes down the state that held before this change, and so has to come before the grant
        // is replaced. For a device never switched that held a grant, a withdrawal leaves the
        // switch on; read from the grant alone, it would turn off with it, and the next grant
        // would find no setting.
        if (!device.terminalNotificationsEnabled)
            device.terminalNotificationsEnabled = device.terminalAlertGrant.has_value();
        device.terminalAlertGrant = next;
        changed = true;
    });
    return stored && changed;
}

void TerminalSharing::cancelTerminalAlerts(const Uuid& tab) { state_.terminalAlertSender->cancelPending(tab); }

namespace {

using Route = TerminalNotificationRoute;

// Notifications are on when switched on, or, never switched, while the device holds an alert grant.
bool notificationsEnabled(const notifications::TerminalPerson::Device& device) {
    return device.terminalNotificationsEnabled.value_or(device.terminalAlertGrant.has_value());
}

// A folder counts only when its `access` is a string other than "off". A missing value or one of
// another type counts as not shared.
bool sharesAFolder(const notifications::TerminalPerson::Device& device) {
    return std::ranges::any_of(device.fileShares(), [](const notifications::SharedFolderGrant& grant) {
        const auto access = grant.value.find("access");
        return access != grant.value.end() && access->is_string() && access->get<std::string>() != "off";
    });
}

}  // namespace

// Compares only what matters for the kind: the grant and its preview flag for a phone, the channel
// for a Mac. `phoneAlertRequest` relies on this to notice that a grant was replaced between
// choosing the route and using it.
bool TerminalNotificationRoute::operator==(const TerminalNotificationRoute& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::phone) return envelope == other.envelope && previewRegistered == other.previewRegistered;
    return channel == other.channel;
}

// Whether the notice may still be delivered. Without `requireLiveStatus` an active shell is
// enough; with it the shell must also have its notifications on and still show the status that the
// notice reports.
bool TerminalSharing::isTerminalNoticeCurrent(const protocol::TerminalNotice& notice, bool requireLiveStatus) const {
    if (host_.isGuestSession() || !notice.isValid()) return false;
    // A notice with a destination does not depend on a shell, so there is no live status it could
    // be checked against.
    if (notice.action) return !requireLiveStatus;
    if (!notice.tab) return false;
    return std::ranges::any_of(state_.localTerminals, [&](const auto& local) {
        if (local->id() != *notice.tab || !local->hasTrustRegistry() ||
            local->state().get().kind != protocol::TerminalState::Kind::active)
            return false;
        return !requireLiveStatus ||
               (local->notificationsEnabled().get() && local->programStatus().get() == notice.status);
    });
}

// Chooses how one device is reached for this notice. The device must be paired, listed and
// switched on, and must be allowed to open the destination. An open live channel to it is then
// preferred, and push is used only when there is none. Any check that fails, or that throws, gives
// no route.
std::optional<Route> SessionModel::notificationRoute(
    const std::string& device, const std::optional<protocol::NotificationDestination>& action) const {
    if (isGuestTerminal || !identity) return std::nullopt;
    std::optional<Uuid> registration;
    try {
        const auto paired = identity->registrationIDsByFingerprint();
        if (auto it = paired.find(device); it != paired.end()) registration = it->second;
    } catch (...) {
        return std::nullopt;
    }
    if (!registration) return std::nullopt;
    // An incoming session uses the people of the device list's owner, and falls back to its own
    // when it has no owner or the owner is gone.
    auto owner = incomingPeerFingerprint ? deviceListOwner.lock() : nullptr;
    const auto& people = (owner ? *owner : *this).terminalAccess.terminalPeople.get();
    const notifications::TerminalPerson* person = notifications::terminalPerson(people, device, registration);
    if (!person) return std::nullopt;
    const auto record = std::ranges::find_if(person->devices, [&](const auto& d) { return d.id == device; });
    if (record == person->devices.end() || record->isListed != true || !notificationsEnabled(*record))
        return std::nullopt;

    using Kind = protocol::NotificationDestination::Kind;
    // Each destination asks for the access it would open: a plain notice the terminal permission,
    // `home` nothing further, `screen` a display set for the device, `files` at least one shared
    // folder, and the remaining kind browser access together with a valid address.
    bool permitted = false;
    if (!action) permitted = receiverPermissions(device).terminal;
    else if (action->kind == Kind::home) permitted = true;
    else if (action->kind == Kind::screen) permitted = record->screenDisplayUUID.has_value();
    else if (action->kind == Kind::files) permitted = sharesAFolder(*record);
    else permitted = record->browserAllowed == true && action->isValid();
    if (!permitted) return std::nullopt;

    // The device may be connected through an incoming session of its own, and then the live
    // channel belongs to that session and not to this model.
    auto serving = incomingRegisteredSession(device);
    const SessionModel& live = serving ? *serving : *this;
    const auto* sharing = TerminalSharing::of(live);
    // The connected peer has to be this very device, or the notice would go out on a channel that
    // leads to another one.
    if (sharing && live.authenticatedTerminalPeer() == device)
        if (auto channel = sharing->liveAlertChannel(action.has_value())) {
            Route route;
            route.kind = Route::Kind::mac;
            route.channel = *channel;
            return route;
        }

    // Reached only when no live channel can be used. A phone needs both a stored grant and the
    // push route switched on.
    if (!record->terminalAlertGrant || !settings::isEnabled(settings::ConnectionRoute::apns, *cloudPreferences_))
        return std::nullopt;
    const auto& grant = *record->terminalAlertGrant;
    try {
        // The stored grant is verified each time a route is chosen, so one that no longer verifies
        // gives no route.
        auto [verified, subscription] = signaling::APNSGateway::verifyTerminalAlert(
            signaling::Envelope{grant.body, grant.signature}, *identity, device);
        (void)subscription;
        // A grant without actions still carries plain notices, but none that opens a destination.
        if (action && !verified.notificationActions.value_or(false)) return std::nullopt;
        Route route;
        route.kind = Route::Kind::phone;
        route.envelope = grant;
        route.previewRegistered = verified.previewKey.has_value();
        return route;
    } catch (...) {
        return std::nullopt;
    }
}

// Gathers the routes of all listed devices by device id. A device that cannot be reached has no
// entry, so an empty result means that nobody can get the notice.
SessionModel::NotificationRoutes SessionModel::notificationRoutes(
    const std::optional<protocol::NotificationDestination>& action) const {
    NotificationRoutes routes;
    if (isGuestTerminal) return routes;
    auto owner = incomingPeerFingerprint ? deviceListOwner.lock() : nullptr;
    for (const auto& person : (owner ? *owner : *this).listedTerminalPeople())
        for (const auto& device : person.devices) {
            if (!notificationsEnabled(device)) continue;
            // Should a device be listed under more than one person, the last lookup decides, and
            // for that reason a lookup without a route also removes an earlier entry.
            if (auto route = notificationRoute(device.id, action)) routes[device.id] = *route;
            else routes.erase(device.id);
        }
    return routes;
}

// Returns true only when the switch was stored and its value differs. A device never switched
// counts as different from both values: setting it to off returns true the first time and false
// the second.
bool SessionModel::setTerminalNotificationsEnabled(bool enabled, const std::string& device) {
    // An incoming session passes the change on to the owner of the list, where `notificationRoute`
    // will look for it.
    if (incomingPeerFingerprint)
        if (auto owner = deviceListOwner.lock()) return owner->setTerminalNotificationsEnabled(enabled, device);
    const bool listed = std::ranges::any_of(terminalAccess.terminalPeople.get(), [&](const auto& person) {
        return std::ranges::any_of(person.devices, [&](const auto& d) { return d.id == device && d.isListed == true; });
    });
    if (!listed) return false;
    bool changed = false;
    const bool stored = updateTerminalPeople(device, [&](notifications::TerminalPerson::Device& d) {
        changed = d.terminalNotificationsEnabled != enabled;
        d.terminalNotificationsEnabled = enabled;
    });
    return stored && changed;
}

// Sends the notice to a connected Mac. The route is looked up again, and the notice goes out only
// if it still leads to the channel chosen earlier; after a reconnect that channel has been renewed
// and the notice is dropped.
bool SessionModel::sendLiveTerminalNotice(const protocol::TerminalNotice& notice, const std::string& device,
                                          const Uuid& channel) {
    const auto route = notificationRoute(device, notice.action);
    if (!route || route->kind != Route::Kind::mac || route->channel != channel) return false;
    auto serving = incomingRegisteredSession(device);
    SessionModel& session = serving ? *serving : *this;
    auto* sharing = TerminalSharing::of(session);
    if (!sharing) return false;
    sharing->sendTerminalFrame(frames::LiveAlert{notice});
    // Read after the send, so a channel that is not ready by then counts as not delivered.
    return sharing->terminalChannelReady().get();
}

Task<void> TerminalSharing::deliverLiveTerminalAlert(std::weak_ptr<TerminalSharing> weak, protocol::TerminalNotice notice,
                                                     NotificationRoutes routes) {
    auto self = weak.lock();
    // Checked at the moment the sender runs this, which may be later than the event: the shell may
    // have moved on by then.
    if (!self || !self->allowsAutomaticTerminalAlert(notice)) co_return;
    // The results are not used, so a Mac that has gone away keeps neither the other Macs nor the
    // local alert from being served.
    for (const auto& [device, route] : routes)
        if (route.kind == Route::Kind::mac) self->host_.sendLiveTerminalNotice(notice, device, route.channel);
    auto shown = shownTerminalNotice(notice);
    auto hooks = self->host_.hooksPointer();
    // Only the hooks are held during the wait, so an alert that takes long to show does not keep
    // the terminal feature alive.
    self.reset();
    if (hooks) co_await hooks->localTerminalAlert(shown);
}

// The request is made while the phone is still reached by the route chosen earlier (a grant withdrawn or
// replaced since then gets nothing).
std::optional<signaling::PreparedRequest> SessionModel::phoneAlertRequest(const protocol::TerminalNotice& notice,
                                                                          const std::string& device,
                                                                          const Route& route) const {
    if (!identity || route.kind != Route::Kind::phone) return std::nullopt;
    // Looks the route up once more and compares it with the one chosen earlier by
    // `TerminalNotificationRoute::operator==`. A missing route differs from any route, so a device
    // that lost its access stops here too.
    if (notificationRoute(device, notice.action) != route) return std::nullopt;
    try {
        return signaling::APNSGateway::terminalAlertRequest(
            gateway()->settings(), notice.tab, notice.status, device,
            signaling::Envelope{route.envelope.body, route.envelope.signature}, *identity, notice.message,
            notice.action);
    } catch (...) {
        return std::nullopt;
    }
}

// Makes the request when it is about to be posted and not when the event happened. Gives none when
// the feature is gone, the notice is no longer allowed or the route has changed.
std::optional<signaling::PreparedRequest> TerminalSharing::pushTerminalAlertRequest(
    const std::weak_ptr<TerminalSharing>& weak, const protocol::TerminalNotice& notice, const std::string& device,
    const TerminalNotificationRoute& route) {
    auto self = weak.lock();
    if (!self || !self->allowsAutomaticTerminalAlert(notice)) return std::nullopt;
    return self->host_.phoneAlertRequest(notice, device, route);
}

// Turns a program event of a local shell into alerts: one delivery for this Mac and the connected
// Macs together, and one for each phone. They are handed to the sender, and each checks the notice
// again when it runs.
void TerminalSharing::sendLocalTerminalAlert(const Uuid& tab, protocol::TerminalProgramStatus status) {
    auto& t = state_;
    // Comes before the check below, so that an older alert of this shell that still waits is
    // withdrawn even when the new status gives no alert.
    t.terminalAlertSender->cancelPending(tab);
    protocol::TerminalNotice notice;
    notice.id = Uuid::random();
    notice.tab = tab;
    notice.status = status;
    if (!allowsAutomaticTerminalAlert(notice)) return;
    const auto routes = host_.notificationRoutes(std::nullopt);
    const auto weak = weakSelf();
    // The target without a device stands for this Mac and all connected Macs; each phone below
    // gets a target of its own.
    t.terminalAlertSender->send({tab, std::nullopt}, status,
                                [weak, notice, routes] { return deliverLiveTerminalAlert(weak, notice, routes); });
    // Weak because the sender is given functions that hold this pointer: a strong one would let
    // the sender keep itself alive through them.
    std::weak_ptr<notifications::TerminalAlertSender> sender = t.terminalAlertSender;
    for (const auto& [device, route] : routes) {
        if (route.kind != Route::Kind::phone) continue;
        const notifications::TerminalAlertSender::Target target{tab, device};
        auto post = host_.postTerminalAlert();
        // Captures the notice and the chosen route, but builds the request only when called.
        // Without a request or a way to post, it gives none.
        notifications::TerminalAlertSender::RequestBuilder build =
            [weak, notice, device, route, post]() -> std::optional<notifications::TerminalAlertSender::Post> {
            auto request = pushTerminalAlertRequest(weak, notice, device, route);
            if (!request || !post) return std::nullopt;
            return notifications::TerminalAlertSender::Post(
                [post, request = std::move(*request)] { return post(request); });
        };
        t.terminalAlertSender->send(target, status, [sender, build, target, status] {
            return notifications::TerminalAlertSender::deliverRequest(sender, build, target, status);
        });
    }
}

namespace {

// How a delivery started as a task of its own ended, for the sender that awaits them in order.
struct DeliveryEnd {
    // Set last by `runDelivery` before it wakes the waiter, so `error` is final once this is true.
    bool done = false;
    std::exception_ptr error;
    // Room for one waiter only: each delivery is awaited once, by `sendTerminalNotification`.
    std::optional<Resolver<void>> waiter;
};

// Runs one delivery to its end and keeps its exception in `end`, so that a failure does not escape
// from the spawned task but is counted by whoever awaits it.
Task<void> runDelivery(Task<void> work, std::shared_ptr<DeliveryEnd> end) {
    auto ran = settled(std::move(work));
    auto outcome = co_await std::move(ran);
    end->error = outcome.error;
    end->done = true;
    if (end->waiter) end->waiter->resolve();
}

// The delivery's failure once it has ended; none when it succeeded.
Task<std::exception_ptr> deliveryFailure(std::shared_ptr<DeliveryEnd> end) {
    // A delivery may have ended before anyone awaits it. Suspending then would wait for ever, as
    // `runDelivery` resolves only a waiter that was there when it ended.
    if (!end->done) {
        std::function<void(Resolver<void>)> wait = [end](Resolver<void> resolver) { end->waiter.emplace(resolver); };
        co_await suspendWith<void>(std::move(wait));
    }
    co_return end->error;
}

// The text of an exception, empty for one not derived from `std::exception`.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

TerminalNotificationFailure revoked() { return TerminalNotificationFailure(localized("command.revoked")); }

Task<void> deliverLocally(std::weak_ptr<SessionModel> weak, protocol::TerminalNotice notice,
                          std::function<void()> check) {
    // `check` returns nothing, so it can stop the delivery only by throwing. It runs again here
    // because time may have passed since the caller's own check.
    if (check) check();
    std::shared_ptr<SessionHooks> hooks;
    // The model is locked for this statement only; the hooks alone are held while the alert is
    // shown.
    if (auto self = weak.lock())
        if (const auto* sharing = TerminalSharing::of(*self); sharing && sharing->isTerminalNoticeCurrent(notice, false))
            hooks = self->hooksPointer();
    if (!hooks) throw TerminalNotificationFailure("Local terminal notifications are unavailable.");
    const auto shown = shownTerminalNotice(notice);
    co_await hooks->localTerminalAlert(shown);
}

// Delivers an explicit notice to one device. A route that no longer holds is reported as revoked,
// not skipped as for automatic alerts, because the caller counts failures.
Task<void> deliverByRoute(std::weak_ptr<SessionModel> weak, protocol::TerminalNotice notice, std::string device,
                          Route route, std::function<void()> check) {
    if (check) check();
    std::optional<signaling::PreparedRequest> request;
    SessionModel::PostTerminalAlert post;
    std::shared_ptr<notifications::TerminalAlertSender> sender;
    {
        // The lock ends with this block, so the model is not held while the request is posted.
        auto self = weak.lock();
        const auto* sharing = self ? TerminalSharing::of(*self) : nullptr;
        if (!sharing || !sharing->isTerminalNoticeCurrent(notice, false)) throw revoked();
        if (route.kind == Route::Kind::mac) {
            if (!self->sendLiveTerminalNotice(notice, device, route.channel)) throw revoked();
            co_return;
        }
        // Made before the sender is asked to admit it, so a withdrawn grant is reported as revoked
        // and not as too many notifications.
        request = self->phoneAlertRequest(notice, device, route);
        if (!request) throw revoked();
        post = self->postTerminalAlert();
        sender = sharing->terminalAlertSender();
    }
    // Explicit notifications are not held back: one that the pacing would delay is refused instead.
    if (!sender || !post || !sender->admitNow({notice.tab, device}))
        throw TerminalNotificationFailure("Too many recent terminal notifications. Try again shortly.");
    auto posting = post(std::move(*request));
    co_await std::move(posting);
}

}  // namespace

// Sends a notice that was asked for explicitly, to `device` or, without one, to everybody it can
// reach. Returns how many deliveries were made. A single failed delivery makes it throw, even
// though the others went out.
Task<std::size_t> SessionModel::sendTerminalNotification(std::weak_ptr<SessionModel> weak,
                                                         protocol::TerminalNotice notice,
                                                         std::optional<std::string> device,
                                                         std::function<void()> check) {
    co_await checkCancellation();
    if (check) check();
    NotificationRoutes routes;
    {
        auto self = weak.lock();
        const auto* sharing = self ? TerminalSharing::of(*self) : nullptr;
        if (!sharing || !sharing->isTerminalNoticeCurrent(notice, false))
            throw TerminalNotificationFailure("The source tab is unavailable.");
        routes = self->notificationRoutes(notice.action);
    }
    // Narrowed after the lookup, so a named device passes the same checks as any other and simply
    // has no route when it fails them.
    if (device) std::erase_if(routes, [&](const auto& entry) { return entry.first != *device; });
    // This Mac is included only when no device was named and the notice is plain or leads to
    // `home`. A notice without a device that opens a screen, for example, goes to the peers alone.
    const bool local =
        !device && (!notice.action || notice.action->kind == protocol::NotificationDestination::Kind::home);
    // When this Mac takes part, having no route is no failure: the local alert is then the only
    // delivery and the result is 1.
    if (!local && routes.empty())
        throw TerminalNotificationFailure(
            "No matching device can open this notification. Check access, notification settings, app version and "
            "connection.");

    // Each delivery runs as a task of its own so that a slow one does not hold back the others; they are
    // cancelled with this one.
    std::vector<std::shared_ptr<DeliveryEnd>> ends;
    std::vector<ScopedTask> deliveries;
    auto start = [&](Task<void> work) {
        // Shared between the running delivery and the loop below, which reads it after the task
        // has ended.
        auto end = std::make_shared<DeliveryEnd>();
        ends.push_back(end);
        auto running = runDelivery(std::move(work), end);
        deliveries.emplace_back(spawn(std::move(running)));
    };
    if (local) start(deliverLocally(weak, notice, check));
    for (const auto& [id, route] : routes) start(deliverByRoute(weak, notice, id, route, check));

    std::size_t failures = 0;
    std::exception_ptr first;
    // Awaited one after another, though they run side by side. The loop goes on after a failure,
    // so the count is complete and no delivery is cut off by the error of another.
    for (const auto& end : ends) {
        auto ended = deliveryFailure(end);
        auto failure = co_await std::move(ended);
        if (!failure) continue;
        ++failures;
        // Only the first failure in starting order is reported, with the local alert before the
        // devices.
        if (!first) first = failure;
    }
    const std::size_t queued = ends.size();
    if (!failures) co_return queued;
    // With the local alert and two devices, one of which fails, the text begins "Queued 2 of 3
    // notifications." and ends with the reason of that failure.
    throw TerminalNotificationFailure("Queued " + std::to_string(ends.size() - failures) + " of " +
                                      std::to_string(ends.size()) + " notifications. " + describe(first));
}

}  // namespace vexa::session
