// Terminal sharing itself: made with its session, its state announced and reset, and the terminal channel's
// events, which it hears on the connection's channel registry.
#include "session/terminal_sharing.h"

#include "base/debug_log.h"
#include "base/strings.h"
#include "session/session_hooks.h"

namespace vexa::session {

namespace {
// A peer that keeps talking before the connection is reported is not held without bound.
constexpr std::size_t kFramesHeldBeforeConnected = 256;
}  // namespace

using Kind = TransportEvent::Kind;

const FeatureKey TerminalSharing::featureKey{"terminal"};

TerminalSharing::TerminalSharing(Tag, FeatureHost& host) : host_(host) {}

std::shared_ptr<TerminalSharing> TerminalSharing::create(FeatureHost& host) {
    auto made = std::make_shared<TerminalSharing>(Tag{}, host);
    // Held the way the session is: a callback that locks it holds the session, which owns the feature.
    made->self_ = std::shared_ptr<TerminalSharing>(host.weakHost().lock(), made.get());
    made->makeTerminalSendQueue();
    made->face_ = makeFace(*made);
    made->announce();
    return made;
}

FeatureFactory TerminalSharing::factory() {
    return [](FeatureHost& host) -> std::shared_ptr<ConnectionFeature> { return create(host); };
}

TerminalSharing* TerminalSharing::of(const FeatureHost& host) { return featureOf<TerminalSharing>(host); }

std::shared_ptr<TerminalSharing> TerminalSharing::lockedIn(const std::weak_ptr<FeatureHost>& session) {
    auto host = session.lock();
    auto* sharing = host ? of(*host) : nullptr;
    if (!sharing) return nullptr;
    return std::shared_ptr<TerminalSharing>(std::move(host), sharing);
}

void TerminalSharing::announce() {
    auto& t = state_;
    auto announce = [&signal = host_.changed(), this](auto& property) {
        announcements_.push_back(property.observe([&signal](const auto&) { signal.emit(); }));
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

void TerminalSharing::attach(SessionCore& core) { core.observeChannels(shared_from_this()); }

// The session ignores every event in these phases and none of the channel's events moves its phase, so
// the phase seen here is the one the event arrived in.
bool TerminalSharing::hears(Phase arrival) {
    return arrival != Phase::idle && arrival != Phase::ended && arrival != Phase::resetting;
}

void TerminalSharing::transportEvent(const TransportEvent& event) {
    auto keep = weakSelf().lock();
    if (!keep || event.kind != Kind::connected) return;
    auto& t = state_;
    if (host_.sessionPhase() != Phase::connected || !t.terminalOpenedBeforeConnected) return;
    t.terminalOpenedBeforeConnected = false;
    channelOpened();
    // The peer's side may have been connected first and already spoken (the host sends its permission
    // once): what it said is handled now, in order.
    auto held = std::exchange(t.framesBeforeConnected, {});
    for (const auto& frame : held) {
        if (host_.sessionPhase() != Phase::connected || !t.terminalChannelReady.get()) break;
        handleTerminalFrame(frame);
    }
}

void TerminalSharing::terminalFrameReceived(const TerminalFrame& frame) {
    auto keep = weakSelf().lock();
    const Phase arrival = host_.sessionPhase();
    if (!keep || !hears(arrival)) return;
    auto& t = state_;
    if (t.terminalOpenedBeforeConnected) {
        if (t.framesBeforeConnected.size() < kFramesHeldBeforeConnected) t.framesBeforeConnected.push_back(frame);
        else DebugLogStore::log("terminal.frame.dropped.before-connected");
        return;
    }
    if (arrival == Phase::connected && t.terminalChannelReady.get()) handleTerminalFrame(frame);
}

void TerminalSharing::terminalChannelOpened() {
    auto keep = weakSelf().lock();
    const Phase arrival = host_.sessionPhase();
    if (!keep || !hears(arrival)) return;
    if (arrival != Phase::connected) {
        state_.terminalOpenedBeforeConnected = true;
        return;
    }
    channelOpened();
}

void TerminalSharing::terminalChannelClosed() {
    auto keep = weakSelf().lock();
    const Phase arrival = host_.sessionPhase();
    if (!keep || !hears(arrival)) return;
    auto& t = state_;
    t.terminalOpenedBeforeConnected = false;
    t.framesBeforeConnected.clear();
    // The channel's state ends with it; the viewer's main terminal says why, and its hooks are told.
    if (t.terminalChannelReady.get()) {
        reset();
        if (host_.isConnectingToPeer().get())
            primaryTerminal()->state.set(protocol::TerminalState::closed(localized("terminal.connection.closed")));
    }
    if (arrival == Phase::connected && host_.isConnectingToPeer().get()) host_.hooks().terminalChannelClosed();
}

void TerminalSharing::channelOpened() {
    auto& t = state_;
    if (t.pendingTerminalReturn) t.pendingTerminalReturn->arm(host_.clock()->continuousNow());
    t.terminalChannelReady.set(true);
    if (host_.isConnectingToPeer().get()) {
        protocol::frames::RequestPermission request;
        if (host_.hooks().showsLiveTerminalAlerts() && !host_.isGuestSession()) {
            request.supportsLiveAlerts = true;
            request.notificationActions = true;
        }
        sendTerminalFrame(request);
    }
    host_.applyTerminalPermissions();
    if (!host_.isConnectingToPeer().get()) sendTerminalPermission();
}

void TerminalSharing::armPendingReturn(Duration now) {
    if (state_.pendingTerminalReturn) state_.pendingTerminalReturn->arm(now);
}

void TerminalSharing::inputPermissionChanged() {
    auto keep = weakSelf().lock();
    if (!keep) return;
    auto& t = state_;
    const auto [allowed, inputAllowed] = terminalGrant();
    if (allowed == t.allowRemoteTerminal.get() && inputAllowed == t.allowRemoteTerminalInput) return;
    t.allowRemoteTerminal.set(allowed);
    t.allowRemoteTerminalInput = inputAllowed;
    if (!allowed) {
        t.viewerWantsTabDetails = false;
        t.tabDetailSubscriptions.clear();
    }
    if (!host_.isConnectingToPeer().get() && t.terminalChannelReady.get()) sendTerminalPermission();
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
    auto keep = weakSelf().lock();
    if (!keep) return;
    auto& t = state_;
    finishTabCreation(std::nullopt);
    t.reset();
    std::vector<Uuid> hosted;
    for (const auto& [id, attachment] : t.hostedTerminals) hosted.push_back(id);
    for (const auto& id : hosted) detachHostedTerminal(id);
    // A guest's terminals end with the shells it was shown, before its own attachments go.
    if (host_.isGuestSession()) host_.hooks().endGuestTerminals();
    t.remoteTerminalAttached.setIfChanged(false);
    detachRemoteTerminals(false);
    // The primary attachment forgets the shell of the closed channel, so a new connection can open one, and
    // shows nothing of it any more (the channel is closed by now: no close is sent).
    releaseRemoteTerminal(primaryTerminal());
    closeSecondaryTerminal();
    viewedCompletions_.prune({});
}

}  // namespace vexa::session
