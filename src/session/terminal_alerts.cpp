// Live alerts over the terminal channel: the viewer's alert subscription, and a local program event
// turned into a notice for the connected viewers and this Mac.
#include <algorithm>

#include "session/session_model.h"
#include "signaling/terminal_alert.h"
#include "transport/connection_route.h"

namespace vexa::session {

namespace frames = protocol::frames;

namespace {}  // namespace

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

namespace {
// An automatic alert: a valid notice of an active shared tab whose notifications are on and whose status
// is still the event's.
bool alertAllowed(SessionModel& model, const protocol::TerminalNotice& notice) {
    if (model.isGuestTerminal || !notice.isValid() || !notice.tab) return false;
    return std::ranges::any_of(model.terminal.localTerminals, [&](const auto& local) {
        return local->id() == *notice.tab && local->state().get().kind == protocol::TerminalState::Kind::active &&
               local->notificationsEnabled().get() && local->programStatus().get() == notice.status;
    });
}

Task<void> runLocalAlert(std::weak_ptr<SessionModel> weak, protocol::TerminalNotice notice) {
    auto self = weak.lock();
    if (!self || !alertAllowed(*self, notice)) co_return;
    self->deliverLiveTerminalAlert(notice);
    for (const auto& session : self->incoming.incomingRegisteredSessions.get())
        session->deliverLiveTerminalAlert(notice);
    auto shown = shownTerminalNotice(notice);
    auto hooks = self->hasHooks() ? self->hooksPointer() : nullptr;
    self.reset();
    if (hooks) co_await hooks->localTerminalAlert(shown);
}
}  // namespace

bool SessionModel::acceptAlertSubscription(const std::optional<protocol::AlertGrantEnvelope>& grant) {
    const auto peer = authenticatedTerminalPeer();
    auto owner = incomingPeerFingerprint ? deviceListOwner.lock() : nullptr;
    SessionModel& lists = owner ? *owner : *this;
    if (!peer || !identity) return false;
    if (grant) {
        if (!transport::isEnabled(transport::ConnectionRoute::apns, *cloudPreferences_)) return false;
        bool actions = false;
        try {
            auto [verified, subscription] = signaling::APNSGateway::verifyTerminalAlert(
                signaling::Envelope{grant->body, grant->signature}, *identity, *peer);
            (void)subscription;
            actions = verified.notificationActions.value_or(false);
        } catch (...) {
            return false;
        }
        if (!actions && !(terminal.allowRemoteTerminal.get() && lists.receiverPermissions(*peer).terminal))
            return false;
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

void SessionModel::cancelTerminalAlerts(const Uuid& tab) { terminal.terminalAlertSender->cancelPending(tab); }

bool SessionModel::deliverLiveTerminalAlert(const protocol::TerminalNotice& notice) {
    const auto& t = terminal;
    if (phase.get() != Phase::connected || exchange.isConnectingToPeer.get() || !t.terminalChannelReady.get() ||
        !t.acceptsLiveTerminalAlerts || !t.allowRemoteTerminal.get() || !notice.isValid())
        return false;
    if (notice.action && !t.acceptsNotificationActions) return false;
    sendTerminalFrame(frames::LiveAlert{notice});
    return true;
}

void SessionModel::sendLocalTerminalAlert(const Uuid& tab, protocol::TerminalProgramStatus status) {
    auto& t = terminal;
    t.terminalAlertSender->cancelPending(tab);
    protocol::TerminalNotice notice;
    notice.id = Uuid::random();
    notice.tab = tab;
    notice.status = status;
    if (!alertAllowed(*this, notice)) return;
    std::weak_ptr<SessionModel> weak = weak_from_this();
    t.terminalAlertSender->send({tab, std::nullopt}, status, [weak, notice] { return runLocalAlert(weak, notice); });
}

}  // namespace vexa::session
