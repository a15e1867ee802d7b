// Terminal sharing itself: made with its session, its state announced and reset, and the terminal channel's
// events, which it hears on the connection's channel registry.
#include "session/terminal_sharing.h"

#include "base/debug_log.h"
#include "base/strings.h"
#include "session/session_model.h"

namespace vexa::session {

namespace {
// A peer that keeps talking before the connection is reported is not held without bound.
constexpr std::size_t kFramesHeldBeforeConnected = 256;
}  // namespace

using Kind = TransportEvent::Kind;

const FeatureKey TerminalSharing::featureKey{"terminal"};

TerminalSharing::TerminalSharing(Tag, SessionModel& model, ExchangeState& exchange)
    : model_(model), exchangeState_(exchange) {}

std::shared_ptr<TerminalSharing> TerminalSharing::create(SessionModel& model, ExchangeState& exchange) {
    auto made = std::make_shared<TerminalSharing>(Tag{}, model, exchange);
    made->makeTerminalSendQueue();
    return made;
}

FeatureFactory TerminalSharing::factory() {
    return [](FeatureHost& host) -> std::shared_ptr<ConnectionFeature> { return host.terminalSharingPointer(); };
}

std::weak_ptr<SessionModel> TerminalSharing::weakModel() const { return model_.weak_from_this(); }

void TerminalSharing::announce(ChangeSignal& signal, std::vector<Subscription>& into) {
    auto& t = state_;
    auto announce = [&](auto& property) {
        into.push_back(property.observe([&signal](const auto&) { signal.emit(); }));
    };
    announce(t.terminalChannelReady);
    announce(t.remoteTerminalAllowed);
    announce(t.remoteTerminalInputAllowed);
    announce(t.remoteTerminalSplitSupported);
    announce(t.remoteAllowsTabCreation);
    announce(t.remoteTerminalTabsAvailable);
    announce(t.remoteTabClosureError);
    announce(t.tabsAwaitingClosure);
    announce(t.authorizedTerminalReturn);
    announce(t.allowRemoteTerminal);
    announce(t.remoteTerminalAttached);
    announce(t.secondaryTerminal);
    announce(t.remoteTerminalTabs);
    announce(t.tabCreationRequest);
    announce(t.remoteTabCreationError);
}

void TerminalSharing::State::reset() {
    pendingTerminalReturn.reset();
    if (authorizedTerminalReturn.get()) authorizedTerminalReturn.set(std::nullopt);
    // A pending remote tab creation ends with the channel.
    tabsAwaitingClosure.set({});
    remoteTabClosureError.set(std::nullopt);
    if (sendQueue) sendQueue->reset();
    terminalChannelReady.set(false);
    terminalOpenedBeforeConnected = false;
    framesBeforeConnected.clear();
    remoteTerminalAllowed.set(false);
    remoteTerminalInputAllowed.set(false);
    guestTerminalConsent = false;
    guestTerminalInputConsent = false;
    remoteAllowsTabCreation.set(false);
    acceptsLiveTerminalAlerts = false;
    acceptsNotificationActions = false;
    liveAlertHistory.clear();
    liveAlertChannel = Uuid::random();
    allowRemoteTerminal.set(false);
    allowRemoteTerminalInput = false;
    remoteRequestedTerminalTabs = false;
    viewerWantsTabDetails = false;
    tabDetailSubscriptions.clear();
    lastPublishedTerminalTabs.reset();
    createdTabsByRequest.clear();
    if (pendingTerminalCatalog) pendingTerminalCatalog->cancel();
    pendingRemoteTerminalTabs.reset();
    if (auto cancel = std::exchange(cancelOpenTimeout, nullptr)) cancel();
    remoteTerminalRequested = false;
    remoteAttachmentLimit = 1;
    remoteTerminalSplitSupported.set(false);
    remoteTerminalTabsAvailable.set(false);
    preferredTerminalTabOnReconnect.reset();
}

std::optional<Uuid> TerminalSharing::liveAlertChannel(bool action) const {
    const auto& t = state_;
    if (!t.terminalChannelReady.get() || !t.acceptsLiveTerminalAlerts) return std::nullopt;
    if (!(action ? t.acceptsNotificationActions : t.allowRemoteTerminal.get())) return std::nullopt;
    return t.liveAlertChannel;
}

TerminalSharing* TerminalSharing::of(const SessionModel& model) { return model.feature<TerminalSharing>().get(); }

void TerminalSharing::attach(SessionCore& core) { core.observeChannels(shared_from_this()); }

// The session ignores every event in these phases and none of the channel's events moves its phase, so
// the phase seen here is the one the event arrived in.
bool TerminalSharing::hears(Phase arrival) {
    return arrival != Phase::idle && arrival != Phase::ended && arrival != Phase::resetting;
}

void TerminalSharing::transportEvent(const TransportEvent& event) {
    auto m = weakModel().lock();
    if (!m || event.kind != Kind::connected) return;
    const Phase arrival = m->phase.get();
    auto& t = state_;
    if (!hears(arrival) || !t.terminalOpenedBeforeConnected || arrival != Phase::connected) return;
    t.terminalOpenedBeforeConnected = false;
    channelOpened(*m);
    // The peer's side may have been connected first and already spoken (the host sends its permission
    // once): what it said is handled now, in order.
    auto held = std::exchange(t.framesBeforeConnected, {});
    for (const auto& frame : held) {
        if (m->phase.get() != Phase::connected || !t.terminalChannelReady.get()) break;
        handleTerminalFrame(frame);
    }
}

void TerminalSharing::terminalFrameReceived(const TerminalFrame& frame) {
    auto m = weakModel().lock();
    if (!m) return;
    const Phase arrival = m->phase.get();
    if (!hears(arrival)) return;
    auto& t = state_;
    if (t.terminalOpenedBeforeConnected) {
        if (t.framesBeforeConnected.size() < kFramesHeldBeforeConnected) t.framesBeforeConnected.push_back(frame);
        else DebugLogStore::log("terminal.frame.dropped.before-connected");
        return;
    }
    if (arrival == Phase::connected && t.terminalChannelReady.get()) handleTerminalFrame(frame);
}

void TerminalSharing::terminalChannelOpened() {
    auto m = weakModel().lock();
    if (!m) return;
    const Phase arrival = m->phase.get();
    if (!hears(arrival)) return;
    if (arrival != Phase::connected) {
        state_.terminalOpenedBeforeConnected = true;
        return;
    }
    channelOpened(*m);
}

void TerminalSharing::terminalChannelClosed() {
    auto m = weakModel().lock();
    if (!m) return;
    const Phase arrival = m->phase.get();
    if (!hears(arrival)) return;
    auto& t = state_;
    t.terminalOpenedBeforeConnected = false;
    t.framesBeforeConnected.clear();
    // The channel's state ends with it; the viewer's main terminal says why, and its hooks are told.
    if (t.terminalChannelReady.get()) {
        reset();
        if (m->isConnectingToPeer().get())
            primaryTerminal()->state.set(protocol::TerminalState::closed(localized("terminal.connection.closed")));
    }
    if (arrival == Phase::connected && m->isConnectingToPeer().get()) m->hooks().terminalChannelClosed();
}

void TerminalSharing::channelOpened(SessionModel& m) {
    auto& t = state_;
    if (t.pendingTerminalReturn) t.pendingTerminalReturn->arm(m.clock()->continuousNow());
    t.terminalChannelReady.set(true);
    if (m.isConnectingToPeer().get()) {
        protocol::frames::RequestPermission request;
        if (m.hooks().showsLiveTerminalAlerts() && !m.isGuestTerminal) {
            request.supportsLiveAlerts = true;
            request.notificationActions = true;
        }
        sendTerminalFrame(request);
    }
    m.applyTerminalPermissions();
    if (!m.isConnectingToPeer().get()) sendTerminalPermission();
}

void TerminalSharing::inputPermissionChanged() {
    auto m = weakModel().lock();
    if (!m) return;
    auto& t = state_;
    const auto [allowed, inputAllowed] = terminalGrant();
    if (allowed == t.allowRemoteTerminal.get() && inputAllowed == t.allowRemoteTerminalInput) return;
    t.allowRemoteTerminal.set(allowed);
    t.allowRemoteTerminalInput = inputAllowed;
    if (!allowed) {
        t.viewerWantsTabDetails = false;
        t.tabDetailSubscriptions.clear();
    }
    if (!m->isConnectingToPeer().get() && t.terminalChannelReady.get()) sendTerminalPermission();
    const auto hosted = t.hostedTerminals;
    for (const auto& [id, attachment] : hosted) {
        if (allowed) {
            attachment->terminal->setRemoteWritable(inputAllowed, attachment->attachmentID);
        } else if (t.hostedTerminals.contains(id)) {
            detachHostedTerminal(id);
            sendTerminalFrame(protocol::frames::Ended{id, "control.remote.permission.revoked"});
        }
    }
    sendTerminalTabs(true);
}

void TerminalSharing::reset() {
    auto m = weakModel().lock();
    if (!m) return;
    auto& t = state_;
    finishTabCreation(std::nullopt);
    t.reset();
    std::vector<Uuid> hosted;
    for (const auto& [id, attachment] : t.hostedTerminals) hosted.push_back(id);
    for (const auto& id : hosted) detachHostedTerminal(id);
    // A guest's terminals end with the shells it was shown, before its own attachments go.
    if (m->isGuestTerminal) m->hooks().endGuestTerminals();
    t.remoteTerminalAttached.setIfChanged(false);
    detachRemoteTerminals(false);
    // The primary attachment forgets the shell of the closed channel, so a new connection can open one, and
    // shows nothing of it any more (the channel is closed by now: no close is sent).
    releaseRemoteTerminal(primaryTerminal());
    closeSecondaryTerminal();
    m->viewedTerminalCompletions.prune({});
}

}  // namespace vexa::session
