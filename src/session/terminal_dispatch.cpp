// The terminal channel of a session: its one outbox and the routing of every received frame by side and
// case. A frame a guard refuses is dropped without an answer; the one refusal answered is `closeTab`.
#include <algorithm>

#include "base/debug_log.h"
#include "base/error.h"
#include "base/stage_trace.h"
#include "base/strings.h"
#include "session/session_hooks.h"
#include "session/terminal_sharing.h"
#include "transport/transport_errors.h"

namespace vexa::session {

namespace frames = protocol::frames;
using Kind = protocol::TerminalState::Kind;

namespace {
// Carries terminal frames both ways over one session's transport. Outgoing frames go through
// sendTerminalFrame into the send queue, which calls back through the hooks built in
// makeTerminalSendQueue, so that method must run before anything is sent. Incoming frames enter at
// handleTerminalFrame: on the connecting side the attachments are offered each one before
// handleViewerFrame, and on the other side handleHostFrame acts on the hosted terminals. Both
// directions share `state_`, where permissions, pending tab creation and hosted attachments live.
// A channel failure resets that state first and closes the transport channel afterwards in a
// spawned task.
Task<bool> sendOnTransport(std::weak_ptr<FeatureHost> weak, protocol::TerminalFrame frame) {
    auto self = weak.lock();
    if (!self || !self->transport()) co_return false;
    auto transport = self->transport();
    self.reset();
    co_return co_await transport->sendTerminal(std::move(frame));
}

// Only while the session is still in the exchange `generation`.
Task<void> closeChannel(std::weak_ptr<FeatureHost> weak, Uuid generation, bool allowRecovery) {
    auto self = weak.lock();
    // The generation was captured when failTerminalChannel ran. If another exchange has begun
    // since, its channel must stay open, so a late task ends here without touching it.
    if (!self || self->exchangeGeneration() != generation || !self->transport()) co_return;
    auto transport = self->transport();
    // The strong reference is given up before the await, so a slow close does not keep the session
    // alive.
    self.reset();
    co_await transport->closeTerminalChannel(allowRecovery);
}
}  // namespace

// --- the outbox ------------------------------------------------------------------------------------------

void TerminalSharing::makeTerminalSendQueue() {
    // The hooks are stored in the queue, which `state_` holds, so they capture weak references
    // only; strong ones would form a cycle that keeps the sharing alive. Every hook therefore has
    // to cope with its target being gone.
    const auto session = host_.weakHost();
    const auto weak = weakSelf();
    terminal::TerminalSendQueue::Hooks hooks;
    hooks.send = [session](protocol::TerminalFrame frame) { return sendOnTransport(session, std::move(frame)); };
    // Rethrowing is the way to learn the type behind an exception_ptr. Only a TerminalSendError
    // counts as recoverable; any other exception, even one not derived from std::exception, yields
    // false.
    hooks.isRecoverable = [](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const transport::TerminalSendError&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    hooks.describe = [](std::exception_ptr error) { return describeError(error).text; };
    hooks.failChannel = [weak](const std::string& message, bool allowRecovery) {
        if (auto self = weak.lock()) self->failTerminalChannel(message, allowRecovery);
    };
    // Only detaches. Going through endHostedTerminal instead would put an Ended frame back into
    // the queue that is reporting the end.
    hooks.attachmentEnded = [weak](const Uuid& attachment, const std::string&) {
        if (auto self = weak.lock()) self->detachHostedTerminal(attachment);
    };
    hooks.outputPauseChanged = [weak](const Uuid& attachment, bool paused) {
        auto self = weak.lock();
        if (!self) return;
        const auto& hosted = self->state_.hostedTerminals;
        auto it = hosted.find(attachment);
        // The attachment may have been detached before the queue reports a pause change; there is
        // then no terminal left to pause.
        if (it == hosted.end()) return;
        it->second->terminal->setRemoteOutputPaused(paused, it->second->attachmentID);
    };
    hooks.sharesTabDetails = [weak](const Uuid& tab) {
        auto self = weak.lock();
        // Asked anew at each call, so a withdrawn permission or subscription takes effect on the
        // next question. Both the general sharing and the subscription of this very tab are
        // required.
        return self && self->sharesTabDetails() && self->state_.tabDetailSubscriptions.contains(tab);
    };
    hooks.tabCreationRefused = [weak](const Uuid& request) {
        auto self = weak.lock();
        // A refusal counts only for the request still pending. If request A was given up and B is
        // now pending, a late refusal of A must not end B.
        if (self && self->state_.tabCreationRequest.get() == request)
            self->finishTabCreation(localized("terminal.tab.reconnect.hint"));
    };
    state_.sendQueue = terminal::TerminalSendQueue::create(std::move(hooks), host_.clock());
    state_.terminalAlertSender = notifications::TerminalAlertSender::create(host_.clock());
    // One refresh covers this session and the incoming ones, since they offer the same local
    // terminals. A session without terminal sharing gives null from `of` and is passed over.
    state_.pendingTerminalCatalog = std::make_unique<terminal::CoalescedRefresh>(host_.clock(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->sendTerminalTabs(false);
        for (const auto& session : self->host_.incomingHosts())
            if (auto* sharing = of(*session)) sharing->sendTerminalTabs(false);
    });
}

void TerminalSharing::sendTerminalFrame(protocol::TerminalFrame frame) {
    // Readiness is handed over before the frame, so that enqueue works with the channel's present
    // state and not with the one at the previous send.
    state_.sendQueue->setReady(state_.terminalChannelReady.get());
    state_.sendQueue->enqueue(std::move(frame));
}

void TerminalSharing::endHostedTerminal(const Uuid& attachment, const std::string& reason) {
    // An unknown attachment gets no Ended frame, so callers may pass an id that has already been
    // detached.
    if (!state_.hostedTerminals.contains(attachment)) return;
    detachHostedTerminal(attachment);
    sendTerminalFrame(frames::Ended{attachment, reason});
}

void TerminalSharing::failTerminalChannel(const std::string& message, bool allowRecovery) {
    // The reset comes before the message is published, so the closed state or exchange error is
    // the last thing written here and is what the user sees. The connecting side shows it in its
    // primary terminal, the other side as the session's error.
    reset();
    if (host_.isConnectingToPeer().get()) primaryTerminal()->state.set(protocol::TerminalState::closed(message));
    else host_.setExchangeError(message);
    spawn(closeChannel(host_.weakHost(), host_.exchangeGeneration(), allowRecovery));
}

bool TerminalSharing::viewerConnected() const {
    return host_.sessionPhase() == Phase::connected && host_.isConnectingToPeer().get();
}

bool TerminalSharing::isConnectedToPairedPeer() const {
    const auto& keys = host_.signalingKeys();
    // `keys` is tested here because the peer's fingerprint is read through it below. Guest
    // sessions are ruled out whatever their keys say.
    if (host_.isGuestSession() || !viewerConnected() || !state_.terminalChannelReady.get() || !keys) return false;
    // The verified peer must be the one this session was opened for, and still paired.
    const auto& expected = host_.outgoingPeer() ? host_.outgoingPeer() : host_.peerFingerprint().get();
    const std::string& peer = keys->peer.fingerprint;
    // Being paired once is not enough: the fingerprint must still be registered when asked, and
    // the application must be showing live alerts. handleViewerFrame relies on this before it
    // accepts an alert.
    return expected == peer && host_.registeredFingerprints().contains(peer) && host_.hooks().showsLiveTerminalAlerts();
}

// --- routing -------------------------------------------------------------------------------------------

void TerminalSharing::handleTerminalFrame(const protocol::TerminalFrame& frame) {
    if (host_.isConnectingToPeer().get()) {
        // The first attachment that handles the frame ends the routing. Only frames which no
        // attachment claims, such as permissions, tab lists and alerts, go on to
        // handleViewerFrame.
        for (const auto& attachment : terminalAttachments())
            if (attachment->handle(frame)) return;
    }
    if (host_.isConnectingToPeer().get()) handleViewerFrame(frame);
    else handleHostFrame(frame);
}

void TerminalSharing::handleViewerFrame(const protocol::TerminalFrame& frame) {
    auto& t = state_;
    if (auto f = frame.as<frames::Permission>()) {
        const bool allowed = f->allowed;
        // A denial puts the limit back to 1. An explicit maximum is kept within 1 to 20, so 0
        // becomes 1 and 50 becomes 20. Without a maximum, split support alone decides between 2
        // and 1.
        if (!allowed) t.remoteAttachmentLimit = 1;
        else if (f->maximumAttachments)
            t.remoteAttachmentLimit = int(std::clamp<std::int64_t>(*f->maximumAttachments, 1, 20));
        else t.remoteAttachmentLimit = f->supportsSplit.value_or(false) ? 2 : 1;
        const bool split = allowed && f->supportsSplit.value_or(false);
        // Acts on a change only. When split support is withdrawn the secondary terminal is closed
        // at once, because the host no longer admits it.
        if (split != t.remoteTerminalSplitSupported.get()) {
            t.remoteTerminalSplitSupported.set(split);
            if (!split) closeSecondaryTerminal();
        }
        // The exchange empties the pending return whatever the answer is, so it can be used for
        // one permission frame at most. It becomes authorized only if access is allowed and
        // `allows` still accepts it at the present time.
        if (auto pending = std::exchange(t.pendingTerminalReturn, std::nullopt)) {
            if (allowed && pending->allows(pending->source, host_.clock()->continuousNow()))
                t.authorizedTerminalReturn.set(*pending);
        }
        if (!allowed) {
            if (t.authorizedTerminalReturn.get()) t.authorizedTerminalReturn.set(std::nullopt);
            if (!host_.isGuestSession()) host_.hooks().viewerToolDenied(ViewerTool::terminal);
        }
        t.remoteTerminalAllowed.setIfChanged(allowed);
        // A missing `allowsInput` means input is allowed, but never without terminal access:
        // allowed=false gives false whatever the frame says.
        const bool input = allowed && f->allowsInput.value_or(true);
        t.remoteTerminalInputAllowed.setIfChanged(input);
        // A guest that had asked for the terminal has it closed on denial. The new permissions are
        // already published by then, so observers of the closing read the refused state.
        if (!allowed && host_.isGuestSession() && t.remoteTerminalRequested) {
            closeRemoteTerminal();
            return;
        }
        // Creating a tab needs input permission, so a request still waiting is ended with a
        // message instead of being left pending.
        if (!input && isTabCreationPending()) finishTabCreation(localized("terminal.input.disabled"));
        return;
    }
    if (auto f = frame.as<frames::LiveAlert>()) {
        const auto& notice = f->notice;
        if (!notice.isValid()) return;
        if (!isConnectedToPairedPeer()) return;
        // An alert that carries an action passes without terminal access; a plain one needs that
        // access.
        if (!notice.action && !t.remoteTerminalAllowed.get()) return;
        const Duration now = host_.clock()->continuousNow();
        // The history is a sliding window of 60 seconds. Expired entries go first, so they count
        // neither against the limit of 24 nor as duplicates. With 24 alerts accepted in the last
        // minute the next is dropped, and it is not recorded, so the same id may be accepted later
        // once there is room.
        std::erase_if(t.liveAlertHistory,
                      [&](const auto& entry) { return now - entry.second >= std::chrono::seconds(60); });
        if (t.liveAlertHistory.size() >= 24) return;
        if (std::ranges::any_of(t.liveAlertHistory, [&](const auto& entry) { return entry.first == notice.id; }))
            return;
        t.liveAlertHistory.emplace_back(notice.id, now);
        host_.hooks().liveTerminalAlert(shownTerminalNotice(notice));
        return;
    }
    if (auto f = frame.as<frames::Tabs>()) {
        receiveTerminalTabs(f->tabs, f->more, f->allowsCreation);
        return;
    }
    if (auto f = frame.as<frames::TabCreated>()) {
        // An answer to an earlier or abandoned request must not finish the present one.
        if (!t.tabCreationRequest.get() || *t.tabCreationRequest.get() != f->requestID) return;
        const auto& tabs = t.remoteTerminalTabs.get();
        // The new tab has to be in the received tab list already, so the host must send the list
        // before this answer. A missing id or an unlisted tab ends the creation as failed.
        if (!f->tabID || std::ranges::none_of(tabs, [&](const auto& tab) { return tab.id == *f->tabID; })) {
            finishTabCreation(localized("terminal.tab.create.failed"));
            return;
        }
        // The destination is taken out before finishTabCreation ends the request, and called last,
        // so its callback runs when no creation is pending and may start another.
        auto destination = std::move(t.createdTabDestination);
        finishTabCreation(std::nullopt);
        if (destination && destination->workspace) destination->workspace(*f->tabID);
        return;
    }
    if (auto f = frame.as<frames::TabCloseRejected>()) {
        // Only a tab this viewer is waiting to see closed can be rejected; a stray or repeated
        // rejection shows no error.
        if (!t.tabsAwaitingClosure.get().contains(f->tabID)) return;
        t.tabsAwaitingClosure.modify([&](auto& tabs) { tabs.erase(f->tabID); });
        t.remoteTabClosureError.set(localized("terminal.tab.close.permission.error"));
        return;
    }
}

void TerminalSharing::handleHostFrame(const protocol::TerminalFrame& frame) {
    auto& t = state_;
    // Gives null for an id that is not hosted. The pointer belongs to the map entry, so it must
    // not be used after that attachment is detached.
    auto hosted = [&](const Uuid& id) -> HostedTerminalAttachment* {
        auto it = t.hostedTerminals.find(id);
        return it == t.hostedTerminals.end() ? nullptr : it->second.get();
    };
    if (auto f = frame.as<frames::AlertSubscription>()) {
        const bool accepted = acceptAlertSubscription(f->grant);
        sendTerminalFrame(frames::AlertResult{f->id, accepted});
        return;
    }
    if (auto f = frame.as<frames::RequestPermission>()) {
        // This frame has two uses. Without `wantsTabDetails` it asks for permission and sets the
        // alert options; with it, only the tab detail subscription changes and no permission is
        // sent from here.
        if (!f->wantsTabDetails) {
            if (host_.isGuestSession() || !f->supportsLiveAlerts) {
                t.acceptsLiveTerminalAlerts = false;
                t.acceptsNotificationActions = false;
            } else {
                t.acceptsLiveTerminalAlerts = *f->supportsLiveAlerts;
                // Actions depend on live alerts: a viewer that reports actions but declines alerts
                // gets neither.
                t.acceptsNotificationActions = *f->supportsLiveAlerts && f->notificationActions.value_or(false);
            }
            sendTerminalPermission();
        } else {
            t.viewerWantsTabDetails =
                *f->wantsTabDetails && t.allowRemoteTerminal.get() && host_.authenticatedPeer().has_value();
            updateTabDetailSubscriptions();
        }
        return;
    }
    if (auto f = frame.as<frames::CreateTab>()) {
        answerTabCreation(f->requestID);
        return;
    }
    if (auto f = frame.as<frames::CloseTab>()) {
        if (canServeTabCreation()) {
            for (const auto& tab : t.localTerminals) {
                // A tab that is not active is treated like an unknown one: the loop runs out and
                // the rejection below is sent. A close that is carried out gets no answer from
                // here.
                if (tab->id() != f->tabID || tab->state().get().kind != Kind::active) continue;
                host_.hooks().closeLocalTerminal(f->tabID);
                return;
            }
        }
        sendTerminalFrame(frames::TabCloseRejected{f->tabID});
        return;
    }
    if (auto f = frame.as<frames::OpenTab>()) {
        DebugLogStore::log("host.terminal.attach-request");
        attachHostedTerminal(f->id, f->tabID, f->columns, f->rows, f->supportsSharedSize.value_or(false),
                             f->supportsOutputFlow.value_or(false));
        return;
    }
    if (auto f = frame.as<frames::Input>()) {
        stagetrace::mark("host.input");
        if (!t.allowRemoteTerminalInput) return;
        auto a = hosted(f->id);
        // An attachment takes input only once it is `ready`; bytes that arrive earlier are
        // dropped, not kept for later.
        if (!a || !a->ready) return;
        auto tab = a->terminal;
        tab->remoteInput(f->bytes, a->attachmentID);
        return;
    }
    if (auto f = frame.as<frames::OutputConsumed>()) {
        auto a = hosted(f->id);
        // Does not ask for input permission, because a read-only viewer must also report what it
        // consumed. Counts below 1 are ignored, so a frame cannot take credit away.
        if (!a || !a->usesOutputFlow || f->bytes < 1) return;
        t.sendQueue->outputConsumed(f->id, f->bytes);
        return;
    }
    if (auto f = frame.as<frames::Resize>()) {
        // Resizing needs input permission as well, since it changes the terminal itself and not
        // just the viewer's picture of it.
        if (!t.allowRemoteTerminalInput) return;
        auto a = hosted(f->id);
        if (!a || !a->ready) return;
        auto tab = a->terminal;
        tab->remoteResize(a->attachmentID, int(f->columns), int(f->rows));
        return;
    }
    if (auto f = frame.as<frames::TakeSizeControl>()) {
        if (!t.allowRemoteTerminalInput) return;
        auto a = hosted(f->id);
        if (!a || !a->ready) return;
        auto tab = a->terminal;
        tab->remoteTakeSizeControl(a->attachmentID, int(f->columns), int(f->rows));
        return;
    }
    if (auto f = frame.as<frames::Close>()) {
        detachHostedTerminal(f->id);
        return;
    }
    if (frame.as<frames::RequestAlertTabs>()) {
        if (host_.isGuestSession() || !t.allowRemoteTerminal.get()) return;
        t.remoteRequestedTerminalTabs = true;
        sendTerminalTabs(true);
        return;
    }
    if (frame.as<frames::RequestTabs>()) {
        DebugLogStore::log("host.terminal.catalog-request");
        // The flag is down while the local terminal is prepared, so code that reads it meanwhile
        // sees no list request. It goes up again before the list is sent.
        t.remoteRequestedTerminalTabs = false;
        prepareLocalTerminal();
        t.remoteRequestedTerminalTabs = true;
        sendTerminalTabs(true);
        return;
    }
}

}  // namespace vexa::session
