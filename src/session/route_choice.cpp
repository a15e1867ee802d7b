// Which route carries an offer when no direct route is used, and what a model does when the user
// switches routes.
#include "base/display_name.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::session {

using settings::ConnectionRoute;
using signaling::RouteDirection;

// --- route choice ----------------------------------------------------------------------------------------------

bool SessionModel::canSignalThroughCloud(const std::string& peer) const {
    // Three conditions must hold together: the iCloud switch is on, the peer's fingerprint is
    // registered here, and the personal roster lists that fingerprint as a Mac.
    if (!settings::isEnabled(ConnectionRoute::icloud, *cloudPreferences_)) return false;
    if (!registeredFingerprints().contains(peer)) return false;
    // The search goes on past an entry of another kind because one id may be listed twice: a phone
    // entry followed by a Mac entry for the same peer still gives true.
    for (const auto& device : personal_->devices().get())
        if (device.id == peer && device.kind == PersonalDevice::Kind::mac) return true;
    return false;
}

// A peer reachable through the cloud gets a method in every case, since a failed push lookup falls
// back to cloud. Without cloud, push is the last choice and the result may be empty.
std::optional<OutgoingSignalingMethod> SessionModel::outgoingSignalingMethod(const std::string& peer) {
    if (canSignalThroughCloud(peer)) {
        if (!preferPush()) return OutgoingSignalingMethod::cloud();
        try {
            // Called only to see whether it throws. The error is dropped because cloud can still
            // carry the offer.
            push_->outgoingRoute(peer);
            return OutgoingSignalingMethod::push();
        } catch (...) {
            return OutgoingSignalingMethod::cloud();
        }
    }
    try {
        // A peer with no stored route gives an empty result and no error. A route that can't be
        // read throws, and that text is shown because nothing else is left to try.
        if (push_->route(peer, RouteDirection::outgoing)) return OutgoingSignalingMethod::push();
    } catch (...) {
        exchange.error.set(describeError(std::current_exception()).text);
    }
    return std::nullopt;
}

bool SessionModel::preferPush() const { return cloudPreferences_->boolValue("connection.preferPush"); }

void SessionModel::setPreferPush(bool value) {
    // Setting the value already in effect neither notifies observers nor writes the key, so an
    // unset preference stays unset.
    if (value == preferPush()) return;
    objectWillChange_.emit();
    cloudPreferences_->set("connection.preferPush", value);
}

std::optional<std::string> SessionModel::customDeviceName(const std::string& device) const {
    const auto value = cloudPreferences_->string(keyPrefix(role) + ".deviceName." + device);
    if (!value) return std::nullopt;
    return sanitizedDisplayName(*value);
}

// --- changed switches -------------------------------------------------------------------------------------------

namespace {
// Only a switch stored as the Boolean false drops a session: a value of another kind keeps it.
bool switchedOff(const UserDefaults& preferences, const char* key) { return preferences.boolean(key) == false; }

// A session without a recorded route is never dropped by a switch. LAN alone asks isEnabled
// instead of looking for a stored Boolean false.
bool routeSwitchedOff(const UserDefaults& preferences, std::optional<ConnectionRoute> route) {
    if (!route) return false;
    switch (*route) {
        case ConnectionRoute::apns:
            return switchedOff(preferences, "connection.apns");
        case ConnectionRoute::guest:
            return switchedOff(preferences, "connection.guest");
        case ConnectionRoute::hotspot:
            return switchedOff(preferences, "connection.hotspotDirect");
        case ConnectionRoute::icloud:
            return switchedOff(preferences, "connection.iCloud");
        case ConnectionRoute::lan:
            return !settings::isEnabled(ConnectionRoute::lan, preferences);
    }
    return false;
}
}  // namespace

void SessionModel::applyRouteSettings() {
    objectWillChange_.emit();
    personal_->applyRoute();
    cloudExchange_->followListening();
    if (!settings::isEnabled(ConnectionRoute::apns, *cloudPreferences_)) {
        push_->routeTurnedOff();
        // A kept enrolment reply is a registration too: it would be sent again to a repeated hello.
        if (registration_->isUnderWay() || registration_->hasEnrollmentReply() || registration_->pairingQR().get())
            registration_->cancel();
    }
    if (auto* sharing = TerminalSharing::of(*this);
        sharing && !exchange.isConnectingToPeer.get() && sharing->terminalChannelReady().get())
        sharing->sendTerminalPermission();
    // The loop runs over a copy because removing a session changes the list.
    for (const auto& session : std::vector(incoming.incomingRegisteredSessions.get())) {
        if (!session) continue;
        if (routeSwitchedOff(*cloudPreferences_, session->exchange.registeredConnectionRoute))
            removeIncomingRegisteredSession(session);
        session->applyRouteSettings();
    }
    const auto route = exchange.registeredConnectionRoute;
    // The order matters: cancelExchange has effects, so it runs only once the route is known to be
    // off and the phase is not ended. The disconnect follows only if it returns true.
    if (route && !settings::isEnabled(*route, *cloudPreferences_) && phase.get() != Phase::ended && cancelExchange())
        spawn(disconnect(weak_from_this()));
}

}  // namespace vexa::session
