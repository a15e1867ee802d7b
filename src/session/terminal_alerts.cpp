// Terminal alerts: the viewer's alert subscription, the route by which a notice reaches each paired
// device, and a local program event turned into a notice for the connected Macs, this Mac and each phone.
#include <algorithm>

#include "session/session_model.h"
#include "settings/connection_routes.h"
#include "signaling/terminal_alert.h"

namespace vexa::session {

namespace frames = protocol::frames;

notifications::TerminalNotice shownTerminalNotice(const protocol::TerminalNotice& notice) {
    notifications::TerminalNotice shown;
    shown.id = notice.id;
    shown.tab = notice.tab;
    if (notice.action)
        shown.action = notifications::NotificationDestination{
            notifications::NotificationDestination::Kind(int(notice.action->kind)), notice.action->address};
    shown.status = std::string(protocol::rawValue(notice.status));
    shown.message = notice.message.value_or("");
    return shown;
}

bool TerminalSharing::acceptAlertSubscription(const std::optional<protocol::AlertGrantEnvelope>& grant) {
    const auto peer = model().authenticatedTerminalPeer();
    auto owner = model().incomingPeerFingerprint ? model().deviceListOwner.lock() : nullptr;
    SessionModel& lists = owner ? *owner : model();
    if (!peer || !model().identity) return false;
    if (grant) {
        if (!settings::isEnabled(settings::ConnectionRoute::apns, *model().cloudPreferences())) return false;
        bool actions = false;
        try {
            auto [verified, subscription] = signaling::APNSGateway::verifyTerminalAlert(
                signaling::Envelope{grant->body, grant->signature}, *model().identity, *peer);
            (void)subscription;
            actions = verified.notificationActions.value_or(false);
        } catch (...) {
            return false;
        }
        if (!actions && !(state_.allowRemoteTerminal.get() && lists.receiverPermissions(*peer).terminal)) return false;
    }
    bool changed = false;
    const auto next = grant;
    const bool stored = lists.updateTerminalPeople(*peer, [&](notifications::TerminalPerson::Device& device) {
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

bool sharesAFolder(const notifications::TerminalPerson::Device& device) {
    return std::ranges::any_of(device.fileShares(), [](const notifications::SharedFolderGrant& grant) {
        const auto access = grant.value.find("access");
        return access != grant.value.end() && access->is_string() && access->get<std::string>() != "off";
    });
}

}  // namespace

bool TerminalNotificationRoute::operator==(const TerminalNotificationRoute& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::phone) return envelope == other.envelope && previewRegistered == other.previewRegistered;
    return channel == other.channel;
}

bool TerminalSharing::allowsAutomaticTerminalAlert(const protocol::TerminalNotice& notice) const {
    if (model().isGuestTerminal || !notice.isValid() || notice.action || !notice.tab) return false;
    return std::ranges::any_of(state_.localTerminals, [&](const auto& local) {
        return local->id() == *notice.tab && local->hasTrustRegistry() &&
               local->state().get().kind == protocol::TerminalState::Kind::active &&
               local->notificationsEnabled().get() && local->programStatus().get() == notice.status;
    });
}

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
    auto owner = incomingPeerFingerprint ? deviceListOwner.lock() : nullptr;
    const auto& people = (owner ? *owner : *this).terminalAccess.terminalPeople.get();
    const notifications::TerminalPerson* person = notifications::terminalPerson(people, device, registration);
    if (!person) return std::nullopt;
    const auto record = std::ranges::find_if(person->devices, [&](const auto& d) { return d.id == device; });
    if (record == person->devices.end() || record->isListed != true || !notificationsEnabled(*record))
        return std::nullopt;

    using Kind = protocol::NotificationDestination::Kind;
    bool permitted = false;
    if (!action) permitted = receiverPermissions(device).terminal;
    else if (action->kind == Kind::home) permitted = true;
    else if (action->kind == Kind::screen) permitted = record->screenDisplayUUID.has_value();
    else if (action->kind == Kind::files) permitted = sharesAFolder(*record);
    else permitted = record->browserAllowed == true && action->isValid();
    if (!permitted) return std::nullopt;

    auto serving = incomingRegisteredSession(device);
    const SessionModel& live = serving ? *serving : *this;
    if (live.authenticatedTerminalPeer() == device)
        if (auto channel = live.terminalSharing().liveAlertChannel(action.has_value())) {
            Route route;
            route.kind = Route::Kind::mac;
            route.channel = *channel;
            return route;
        }

    if (!record->terminalAlertGrant || !settings::isEnabled(settings::ConnectionRoute::apns, *cloudPreferences_))
        return std::nullopt;
    const auto& grant = *record->terminalAlertGrant;
    try {
        auto [verified, subscription] = signaling::APNSGateway::verifyTerminalAlert(
            signaling::Envelope{grant.body, grant.signature}, *identity, device);
        (void)subscription;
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

SessionModel::NotificationRoutes SessionModel::notificationRoutes(
    const std::optional<protocol::NotificationDestination>& action) const {
    NotificationRoutes routes;
    if (isGuestTerminal) return routes;
    auto owner = incomingPeerFingerprint ? deviceListOwner.lock() : nullptr;
    for (const auto& person : (owner ? *owner : *this).listedTerminalPeople())
        for (const auto& device : person.devices) {
            if (!notificationsEnabled(device)) continue;
            if (auto route = notificationRoute(device.id, action)) routes[device.id] = *route;
            else routes.erase(device.id);
        }
    return routes;
}

bool SessionModel::setTerminalNotificationsEnabled(bool enabled, const std::string& device) {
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

bool SessionModel::sendLiveTerminalNotice(const protocol::TerminalNotice& notice, const std::string& device,
                                          const Uuid& channel) {
    const auto route = notificationRoute(device, notice.action);
    if (!route || route->kind != Route::Kind::mac || route->channel != channel) return false;
    auto serving = incomingRegisteredSession(device);
    SessionModel& session = serving ? *serving : *this;
    auto& sharing = session.terminalSharing();
    sharing.sendTerminalFrame(frames::LiveAlert{notice});
    return sharing.terminalChannelReady().get();
}

Task<void> TerminalSharing::deliverLiveTerminalAlert(std::weak_ptr<SessionModel> weak, protocol::TerminalNotice notice,
                                                     NotificationRoutes routes) {
    auto self = weak.lock();
    if (!self || !self->terminalSharing().allowsAutomaticTerminalAlert(notice)) co_return;
    for (const auto& [device, route] : routes)
        if (route.kind == Route::Kind::mac) self->sendLiveTerminalNotice(notice, device, route.channel);
    auto shown = shownTerminalNotice(notice);
    auto hooks = self->hasHooks() ? self->hooksPointer() : nullptr;
    self.reset();
    if (hooks) co_await hooks->localTerminalAlert(shown);
}

std::optional<signaling::PreparedRequest> TerminalSharing::pushTerminalAlertRequest(
    const std::weak_ptr<SessionModel>& weak, const protocol::TerminalNotice& notice, const std::string& device,
    const TerminalNotificationRoute& route) {
    auto self = weak.lock();
    if (!self || !self->identity || route.kind != Route::Kind::phone ||
        !self->terminalSharing().allowsAutomaticTerminalAlert(notice))
        return std::nullopt;
    if (self->notificationRoute(device, notice.action) != route) return std::nullopt;
    try {
        return signaling::APNSGateway::terminalAlertRequest(
            self->gateway()->settings(), notice.tab, notice.status, device,
            signaling::Envelope{route.envelope.body, route.envelope.signature}, *self->identity, notice.message,
            notice.action);
    } catch (...) {
        return std::nullopt;
    }
}

void TerminalSharing::sendLocalTerminalAlert(const Uuid& tab, protocol::TerminalProgramStatus status) {
    auto& t = state_;
    t.terminalAlertSender->cancelPending(tab);
    protocol::TerminalNotice notice;
    notice.id = Uuid::random();
    notice.tab = tab;
    notice.status = status;
    if (!allowsAutomaticTerminalAlert(notice)) return;
    const auto routes = model().notificationRoutes(std::nullopt);
    std::weak_ptr<SessionModel> weak = weakModel();
    t.terminalAlertSender->send({tab, std::nullopt}, status,
                                [weak, notice, routes] { return deliverLiveTerminalAlert(weak, notice, routes); });
    std::weak_ptr<notifications::TerminalAlertSender> sender = t.terminalAlertSender;
    for (const auto& [device, route] : routes) {
        if (route.kind != Route::Kind::phone) continue;
        const notifications::TerminalAlertSender::Target target{tab, device};
        auto post = model().postTerminalAlert;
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

}  // namespace vexa::session
