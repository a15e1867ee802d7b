// What the model does with its transport's events and the peer's display name.
#include "base/debug_log.h"
#include "base/display_name.h"
#include "base/settled.h"
#include "base/strings.h"
#include "session/session_model.h"

namespace vexa::session {

using Kind = TransportEvent::Kind;
using settings::ConnectionRoute;

// Runs the connection's transitions. The first connected event moves the phase to connected and
// starts the peer features, a repeated one refreshes the route and permissions, and a failure or
// disconnect tears down to ended.
void SessionModel::handleTransportEvent(const TransportEvent& event) {
    // Read once, before any transition, because the branches below compare against the phase the
    // event found and not the one they set.
    const Phase arrival = phase.get();
    if (arrival == Phase::idle || arrival == Phase::ended || arrival == Phase::resetting) return;

    switch (event.kind) {
        case Kind::connecting:
            return;

        case Kind::connected: {
            const bool wasConnected = arrival == Phase::connected;
            if (!wasConnected) DebugLogStore::log("connection.transport.connected");
            exchange.route.set(event.text);
            // Only an empty time is filled, so a repeated connected event, such as one that
            // changes the route from relay to direct, keeps the original start.
            if (!exchange.connectedAt) exchange.connectedAt = clock_->now();
            if (!wasConnected) {
                const Duration now = clock_->continuousNow();
                eachFeature([now](ConnectionFeature& f) { f.armPendingReturn(now); });
            }
            setPhase(Phase::connected);
            advanceConnectionStage(ConnectionProgress::Stage::connected);
            if (wasConnected) {
                applyTerminalPermissions();
            } else {
                if (exchange.signalingKeys) {
                    transport_->startSharingDisplayName();
                    const std::string peer = exchange.signalingKeys->peer.fingerprint;
                    if (!isGuestTerminal && registeredFingerprints().contains(peer))
                        spawn(enablePeerChannels(weak_from_this(), peer));
                }
                const bool direct = exchange.registeredConnectionRoute == ConnectionRoute::hotspot ||
                                    exchange.registeredConnectionRoute == ConnectionRoute::lan;
                // Busy has to be tested before end() below finishes the exchange. On a hotspot or
                // LAN route an idle exchange qualifies too, but only on the side that is not
                // connecting to the peer.
                if ((cloudExchange_->busy().get() || (direct && !exchange.isConnectingToPeer.get())) &&
                    exchange.signalingKeys) {
                    // The device lists may belong to another model; without a live owner this
                    // model refreshes its own.
                    auto owner = deviceListOwner.lock();
                    (owner ? *owner : *this).refreshListedTerminalDevices({exchange.signalingKeys->peer.fingerprint});
                }
                applyTerminalPermissions();
                if (auto peer = authenticatedTerminalPeer()) followPeerChoices(*peer);
            }
            exchange.error.set(std::nullopt);
            if (cloudExchange_->busy().get()) cloudExchange_->end(exchange.isConnectingToPeer.get());
            return;
        }

        case Kind::message:
            if (arrival == Phase::connected) appendReceivedMessage(event.text);
            return;

        case Kind::failed:
        case Kind::disconnected: {
            const bool failed = event.kind == Kind::failed;
            DebugLogStore::log(failed ? "connection.transport.failed" : "connection.transport.disconnected");
            // Asked before the teardown below. A disconnected event, or a failure before the
            // connection was up, does not count as an interruption.
            const bool interrupted = failed && arrival == Phase::connected && transport_->connectionWasInterrupted();
            if (exchange.registeredConnectionRoute == ConnectionRoute::apns && arrival == Phase::awaitingAnswer) {
                push_->advanceAttempt(
                    signaling::PushProgressStage::failed(signaling::PushProgressStage::Failure::connectionEnded));
                push_->setStatus(localized("transport.connection.ended.status"));
            }
            dropSharedScreen();
            clearManualOfferDeadline();
            resetTerminalState();
            // A plain disconnect leaves an earlier error in place.
            if (failed) exchange.error.set(event.text);
            setPhase(Phase::ended);
            if (cloudExchange_->busy().get()) cloudExchange_->end(true);
            cloudExchange_->refreshListening();
            // Reported last, so the hook finds the phase ended and listening already refreshed.
            if (interrupted) hooks().connectionInterrupted();
            return;
        }
    }
}

void SessionModel::appendReceivedMessage(const std::string& text) {
    // The list keeps the latest 50 messages.
    exchange.messages.modify([&](std::vector<Message>& list) {
        // Room is made before the push: with 50 entries one is erased, leaving 49, and the new
        // message makes 50 again.
        if (list.size() > 49) list.erase(list.begin(), list.end() - 49);
        list.push_back({Uuid::random(), text, false});
    });
}

// Takes a weak pointer and its own copy of the fingerprint because the model, its connection or
// its peer can be gone by the time an await resumes.
Task<void> SessionModel::enablePeerChannels(std::weak_ptr<SessionModel> weak, std::string fingerprint) {
    // Yields the transport only while the model lives, is connected and has the same peer. The
    // shared pointer then keeps the transport alive across the await.
    auto stillConnected = [&]() -> std::shared_ptr<SessionTransport> {
        auto self = weak.lock();
        if (!self || self->phase.get() != Phase::connected || !self->exchange.signalingKeys ||
            self->exchange.signalingKeys->peer.fingerprint != fingerprint)
            return nullptr;
        return self->transport_;
    };
    // Files come first and browser waits for that outcome, so the check above runs anew before
    // each request.
    for (const auto enable : {&SessionTransport::enableFiles, &SessionTransport::enableBrowser}) {
        auto transport = stillConnected();
        if (!transport) co_return;
        auto enabling = ((*transport).*enable)();
        // A failure still asks for the other channel.
        const auto enabled = co_await settled(std::move(enabling));
        // Cancellation ends the whole sequence, unlike other failures.
        if (enabled.failedWith<CancellationError>()) co_return;
    }
}

// Takes a name only from a registered peer on a live connection that is not a guest terminal, then
// stores it under the peer's fingerprint and updates the device list.
void SessionModel::handlePeerDisplayName(const std::string& text) {
    if (phase.get() != Phase::connected || isGuestTerminal || !exchange.signalingKeys) return;
    const std::string peer = exchange.signalingKeys->peer.fingerprint;
    if (!registeredFingerprints().contains(peer)) return;
    const auto name = sanitizedDisplayName(text);
    // A name that sanitizes to nothing, or equals the current one, writes no preference and
    // renames nothing.
    if (!name || exchange.peerDisplayName.get() == name) return;
    cloudPreferences_->set(keyPrefix(role) + ".deviceName." + peer, *name);
    exchange.peerDisplayName.set(name);
    auto owner = deviceListOwner.lock();
    SessionModel& lists = owner ? *owner : *this;
    // The owner has registrations of its own, so the peer is looked up there again before the
    // rename.
    if (lists.registeredFingerprints().contains(peer)) lists.renameTerminalDevice(peer, *name);
}

}  // namespace vexa::session
