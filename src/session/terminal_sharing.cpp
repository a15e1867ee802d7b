// The terminal channel's events, heard by the feature after the session took the same event.
#include "session/terminal_sharing.h"

#include "session/session_model.h"

namespace vexa::session {

using Kind = TransportEvent::Kind;

TerminalSharing::TerminalSharing(Tag, SessionModel& model) : model_(model.weak_from_this()) {}

std::shared_ptr<TerminalSharing> TerminalSharing::create(SessionModel& model) {
    return std::make_shared<TerminalSharing>(Tag{}, model);
}

FeatureFactory TerminalSharing::factory() {
    return [](SessionModel& model) -> std::shared_ptr<ConnectionFeature> { return create(model); };
}

TerminalSharing* TerminalSharing::of(const SessionModel& model) { return model.feature<TerminalSharing>().get(); }

void TerminalSharing::transportEvent(const TransportEvent& event) {
    auto m = model_.lock();
    if (!m) return;
    // The session ignores every event in these phases and none of the channel's events moves its phase,
    // so the phase seen here is the one the event arrived in.
    const Phase arrival = m->phase.get();
    if (arrival == Phase::idle || arrival == Phase::ended || arrival == Phase::resetting) return;
    auto& t = m->terminal;
    switch (event.kind) {
        case Kind::connected:
            if (t.terminalOpenedBeforeConnected && arrival == Phase::connected) {
                t.terminalOpenedBeforeConnected = false;
                channelOpened(*m);
            }
            return;

        case Kind::terminal:
            if (arrival == Phase::connected && t.terminalChannelReady.get() && event.terminal)
                m->handleTerminalFrame(*event.terminal);
            return;

        case Kind::terminalReady:
            if (arrival != Phase::connected) {
                t.terminalOpenedBeforeConnected = true;
                return;
            }
            channelOpened(*m);
            return;

        case Kind::terminalClosed:
            t.terminalOpenedBeforeConnected = false;
            // The channel's state ends with it; a viewer is told through its hooks.
            if (t.terminalChannelReady.get()) reset();
            if (arrival == Phase::connected && m->exchange.isConnectingToPeer.get()) m->hooks().terminalChannelClosed();
            return;

        default:
            return;
    }
}

void TerminalSharing::channelOpened(SessionModel& m) {
    auto& t = m.terminal;
    if (t.pendingTerminalReturn) t.pendingTerminalReturn->arm(m.clock()->continuousNow());
    t.terminalChannelReady.set(true);
    if (m.exchange.isConnectingToPeer.get()) {
        protocol::frames::RequestPermission request;
        if (m.hooks().showsLiveTerminalAlerts() && !m.isGuestTerminal) {
            request.supportsLiveAlerts = true;
            request.notificationActions = true;
        }
        m.sendTerminalFrame(request);
    }
    m.applyTerminalPermissions();
    if (!m.exchange.isConnectingToPeer.get()) m.sendTerminalPermission();
}

void TerminalSharing::inputPermissionChanged() {
    auto m = model_.lock();
    if (!m) return;
    auto& t = m->terminal;
    const auto [allowed, inputAllowed] = m->terminalGrant();
    if (allowed == t.allowRemoteTerminal.get() && inputAllowed == t.allowRemoteTerminalInput) return;
    t.allowRemoteTerminal.set(allowed);
    t.allowRemoteTerminalInput = inputAllowed;
    if (!allowed) {
        t.viewerWantsTabDetails = false;
        t.tabDetailSubscriptions.clear();
    }
    if (!m->exchange.isConnectingToPeer.get() && t.terminalChannelReady.get()) m->sendTerminalPermission();
    const auto hosted = t.hostedTerminals;
    for (const auto& [id, attachment] : hosted) {
        if (allowed) {
            attachment->terminal->setRemoteWritable(inputAllowed, attachment->attachmentID);
        } else if (t.hostedTerminals.contains(id)) {
            m->detachHostedTerminal(id);
            m->sendTerminalFrame(protocol::frames::Ended{id, "control.remote.permission.revoked"});
        }
    }
    m->sendTerminalTabs(true);
}

void TerminalSharing::reset() {
    auto m = model_.lock();
    if (!m) return;
    auto& t = m->terminal;
    m->finishTabCreation(std::nullopt);
    t.reset();
    std::vector<Uuid> hosted;
    for (const auto& [id, attachment] : t.hostedTerminals) hosted.push_back(id);
    for (const auto& id : hosted) m->detachHostedTerminal(id);
    t.remoteTerminalAttached.setIfChanged(false);
    m->detachRemoteTerminals(false);
    // The primary attachment forgets the shell of the closed channel, so a new connection can open one.
    if (t.primaryTerminal) t.primaryTerminal->detach(false);
    m->closeSecondaryTerminal();
    m->viewedTerminalCompletions.prune({});
    if (m->isGuestTerminal) m->hooks().endGuestTerminals();
}

}  // namespace vexa::session
