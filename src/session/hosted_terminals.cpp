// The host's side of terminal sharing: the shared list of local tabs, the catalogue sent to the viewer,
// the tabs created on its request, and the viewer's attachments to local tabs.
#include <algorithm>

#include "base/debug_log.h"
#include "base/stage_trace.h"
#include "session/session_hooks.h"
#include "session/terminal_sharing.h"
#include "settings/connection_routes.h"
#include "terminal/terminal_appearance.h"

namespace vexa::session {

namespace frames = protocol::frames;
using Kind = protocol::TerminalState::Kind;
using terminal::LocalTerminalSession;

namespace {
// The permission frame tells the viewer this limit as its own literal 20, so both must change
// together.
constexpr std::size_t kMaximumHostedAttachments = 20;
constexpr std::size_t kMaximumLocalTabs = 20;
constexpr std::size_t kOutputSlice = protocol::TerminalFrame::kMaximumDataBytes;
}  // namespace

// --- the shared local tabs --------------------------------------------------------------------------------

void TerminalSharing::setLocalTerminals(std::vector<std::shared_ptr<LocalTerminalSession>> terminals,
                                        bool workspaceHasCapacity) {
    auto& t = state_;
    // The tab limit overrides the caller: with 19 tabs the workspace may still have capacity, with
    // 20 it has none even if `workspaceHasCapacity` is true. The comparison with the old value has
    // to come before the assignment below.
    const bool capacity = workspaceHasCapacity && terminals.size() < kMaximumLocalTabs;
    const bool capacityChanged = capacity != t.workspaceHasCapacity;
    t.workspaceHasCapacity = capacity;
    std::set<Uuid> ids;
    for (const auto& tab : terminals) ids.insert(tab->id());
    // The tab objects are shared with the incoming sessions, and each callback slot holds one
    // handler. An incoming session that set them would displace the owner's, so it skips this
    // block and hears of changes through the owner's forwarding instead.
    if (!host_.incomingPeer()) {
        // Tabs that left the list may outlive it elsewhere, so their callbacks are cleared and
        // their waiting alerts cancelled while the old list is still at hand.
        for (const auto& tab : t.localTerminals) {
            if (ids.contains(tab->id())) continue;
            tab->onStateChange = nullptr;
            tab->onTitleChange = nullptr;
            tab->onProgramEvent = nullptr;
            tab->onNotificationsDisabled = nullptr;
            t.terminalAlertSender->cancelPending(tab->id());
        }
        // The handlers hold this object weakly, so a tab that lives longer neither keeps it alive
        // nor calls into a destroyed one.
        const auto weak = weakSelf();
        for (const auto& tab : terminals) {
            const Uuid id = tab->id();
            tab->onStateChange = [weak, id](const protocol::TerminalState& state) {
                if (auto self = weak.lock()) self->localTerminalStateChanged(id, state);
            };
            tab->onTitleChange = [weak] {
                if (auto self = weak.lock()) self->scheduleTerminalCatalog();
            };
            tab->onNotificationsDisabled = [weak, id] {
                if (auto self = weak.lock()) self->cancelTerminalAlerts(id);
            };
            tab->onProgramEvent = [weak, id](terminal::TerminalProgramStatus status) {
                if (auto self = weak.lock()) self->sendLocalTerminalAlert(id, status);
            };
        }
    }
    t.localTerminals = terminals;
    // The ids are gathered first because detaching erases from the map being walked. The lookup in
    // the second loop skips an attachment that disappeared while an earlier one was being ended.
    std::vector<Uuid> gone;
    for (const auto& [id, attachment] : t.hostedTerminals)
        if (!ids.contains(attachment->terminal->id())) gone.push_back(id);
    for (const auto& id : gone) {
        if (!t.hostedTerminals.contains(id)) continue;
        detachHostedTerminal(id);
        sendTerminalFrame(frames::Ended{id, "terminal.remote.closed"});
    }
    // Forced when capacity changed, because the check for an unchanged catalogue compares the tabs
    // alone and would otherwise hold back a new answer on whether tabs may be created.
    sendTerminalTabs(capacityChanged);
    // The incoming sessions receive the capacity already limited above, and run this same method
    // to end their own viewers' attachments to missing tabs.
    for (const auto& session : host_.incomingHosts())
        if (auto* sharing = of(*session)) sharing->setLocalTerminals(terminals, capacity);
}

// --- the catalogue ------------------------------------------------------------------------------------------

bool TerminalSharing::isTerminalHost() const {
    // A guest session counts as host without a fingerprint; any other session needs a known peer.
    // The side that is connecting to the peer is never the host.
    return host_.sessionRole() == Role::mac && !host_.isConnectingToPeer().get() &&
           (host_.isGuestSession() || host_.peerFingerprint().get().has_value());
}

bool TerminalSharing::canServeTabCreation() const {
    return host_.sessionPhase() == Phase::connected && state_.terminalChannelReady.get() && isTerminalHost() &&
           state_.allowRemoteTerminalInput && state_.remoteRequestedTerminalTabs;
}

// Sends the tab list once the viewer has asked for it. When terminal permission is off the list is
// sent empty rather than withheld, so a viewer that had tabs learns that they are gone. Without
// `force`, a list equal to the last one published sends nothing.
void TerminalSharing::sendTerminalTabs(bool force) {
    auto& t = state_;
    if (host_.sessionRole() != Role::mac || host_.isConnectingToPeer().get() || !t.terminalChannelReady.get() ||
        !t.remoteRequestedTerminalTabs)
        return;
    std::vector<protocol::TerminalTabInfo> tabs;
    if (t.allowRemoteTerminal.get() && isTerminalHost())
        for (const auto& tab : t.localTerminals)
            if (auto entry = terminal::catalogueEntry(*tab)) tabs.push_back(std::move(*entry));
    const bool allowsCreation = canServeTabCreation() && t.workspaceHasCapacity;
    if (!force && t.lastPublishedTerminalTabs && *t.lastPublishedTerminalTabs == tabs) return;
    t.lastPublishedTerminalTabs = tabs;
    for (auto& part : terminal::catalogueFrames(tabs, allowsCreation)) sendTerminalFrame(std::move(part));
    updateTabDetailSubscriptions();
}

void TerminalSharing::prepareLocalTerminal() {
    const auto& t = state_;
    if (!t.workspaceHasCapacity || host_.sessionRole() != Role::mac || host_.isConnectingToPeer().get()) return;
    // A guest session needs either the terminal or the input permission, while a paired one needs
    // a known peer and the input permission. The terminal permission alone therefore prepares a
    // tab for a guest but not for a paired viewer.
    const bool may = host_.isGuestSession()
                         ? (t.allowRemoteTerminalInput || t.allowRemoteTerminal.get())
                         : (host_.peerFingerprint().get().has_value() && t.allowRemoteTerminalInput);
    if (!may) return;
    if (std::ranges::any_of(t.localTerminals, [](const auto& tab) { return tab->state().get().kind == Kind::active; }))
        return;
    host_.hooks().prepareLocalTerminal();
}

// Passes the request id, the current permission and capacity, and two callbacks to the record of
// earlier requests, which yields the tab to report. The reply repeats the request id so that the
// viewer can match it, and goes out even when there is no tab.
void TerminalSharing::answerTabCreation(const Uuid& request) {
    auto& t = state_;
    auto isActive = [&](const Uuid& id) {
        return std::ranges::any_of(t.localTerminals, [&](const auto& tab) {
            return tab->id() == id && tab->state().get().kind == Kind::active;
        });
    };
    auto create = [this] { return host_.hooks().createLocalTerminal(); };
    const auto tab =
        t.createdTabsByRequest.answer(request, canServeTabCreation(), t.workspaceHasCapacity, isActive, create);
    sendTerminalFrame(frames::TabCreated{request, tab});
}

void TerminalSharing::scheduleTerminalCatalog() {
    // A burst of title changes shares one pending send: while one is waiting, further calls leave
    // it as it is and do not restart it.
    if (!state_.pendingTerminalCatalog->isPending()) state_.pendingTerminalCatalog->schedule();
}

// Asks more than the catalogue does: the viewer must have requested details, and the peer must be
// authenticated as well as being served by a terminal host.
bool TerminalSharing::sharesTabDetails() const {
    const auto& t = state_;
    return t.viewerWantsTabDetails && t.remoteRequestedTerminalTabs && t.terminalChannelReady.get() &&
           t.allowRemoteTerminal.get() && isTerminalHost() && host_.authenticatedPeer().has_value();
}

void TerminalSharing::updateTabDetailSubscriptions() {
    auto& t = state_;
    if (!sharesTabDetails()) {
        t.tabDetailSubscriptions.clear();
        return;
    }
    std::set<Uuid> active;
    for (const auto& tab : t.localTerminals)
        if (tab->state().get().kind == Kind::active) active.insert(tab->id());
    // Subscriptions of tabs no longer active are dropped, and those of tabs still active are kept,
    // so the loop below adds observers only for newly active tabs and no tab is observed twice.
    std::erase_if(t.tabDetailSubscriptions, [&](const auto& entry) { return !active.contains(entry.first); });
    const auto weak = weakSelf();
    for (const auto& tab : t.localTerminals) {
        const Uuid id = tab->id();
        if (!active.contains(id) || t.tabDetailSubscriptions.contains(id)) continue;
        t.tabDetailSubscriptions.emplace(id, tab->detailUpdates().observe([weak, id](const auto& details) {
            auto self = weak.lock();
            // Permission is asked again at delivery, since it may have been withdrawn after the
            // subscription was made.
            if (self && self->sharesTabDetails()) self->sendTerminalFrame(frames::TabDetails{id, details});
        }));
    }
}

// --- hosted attachments --------------------------------------------------------------------------------------

void TerminalSharing::attachHostedTerminal(const Uuid& id, const Uuid& tabID, std::int64_t columns, std::int64_t rows,
                                           bool supportsSharedSize, bool supportsOutputFlow) {
    auto& t = state_;
    // A repeated attachment id is ignored without a reply, as an Ended frame would carry the id of
    // the attachment already running. The refusals below do answer with Ended and a reason.
    if (t.hostedTerminals.contains(id)) return;
    auto refuse = [&](const char* reason) { sendTerminalFrame(frames::Ended{id, reason}); };
    if (!t.allowRemoteTerminal.get() || !isTerminalHost()) return refuse("terminal.remote.control.permission.hint");
    // With 19 attachments one more is accepted; with 20 the next is refused. The check after it
    // also refuses a second attachment of this session to the same tab, even under a different id.
    if (t.hostedTerminals.size() >= kMaximumHostedAttachments) return refuse("terminal.split.unavailable");
    if (std::ranges::any_of(t.hostedTerminals,
                            [&](const auto& entry) { return entry.second->terminal->id() == tabID; }))
        return refuse("terminal.split.unavailable");
    std::shared_ptr<LocalTerminalSession> tab;
    for (const auto& candidate : t.localTerminals)
        if (candidate->id() == tabID && candidate->state().get().kind == Kind::active) {
            tab = candidate;
            break;
        }
    if (!tab) return refuse("terminal.remote.not.open");
    if (!tab->attachmentsSupportSharedSize(supportsSharedSize)) return refuse("terminal.tab.protocol.update");

    auto attachment = std::make_shared<HostedTerminalAttachment>();
    attachment->terminal = tab;
    attachment->usesOutputFlow = supportsOutputFlow;
    attachment->supportsSharedSize = supportsSharedSize;
    // Registered before the tab is told, because `forwardHostedTerminalUpdate` drops updates for
    // an attachment that the map does not hold, including any that arrive while
    // `addRemoteAttachment` is still running.
    t.hostedTerminals.emplace(id, attachment);
    t.sendQueue->addAttachment(id, supportsOutputFlow);

    const auto weak = weakSelf();
    std::weak_ptr<HostedTerminalAttachment> weakAttachment = attachment;
    const bool added =
        tab->addRemoteAttachment(attachment->attachmentID, supportsSharedSize, t.allowRemoteTerminalInput,
                                 LocalTerminalSession::Grid{int(columns), int(rows)},
                                 [weak, weakAttachment, id](const LocalTerminalSession::RemoteUpdate& update) {
                                     if (auto self = weak.lock())
                                         self->forwardHostedTerminalUpdate(id, weakAttachment, update);
                                 });
    // An update delivered during the call above may have ended this attachment, or its id may now
    // belong to another. In both cases there is nothing left to finish here, not even a failure to
    // report.
    auto current = t.hostedTerminals.find(id);
    if (current == t.hostedTerminals.end() || current->second != attachment) return;
    if (!added) {
        endHostedTerminal(id, "terminal.mac.connect.failed");
        return;
    }
    // The viewer sees the shared tab as its own page shows it.
    auto& profile = tab->profiles()->profile();
    // Remembers the last appearance seen, shared by the calls of the observer, so that a profile
    // change which leaves the appearance equal sends no frame.
    auto last = std::make_shared<std::optional<protocol::TerminalAppearance>>();
    attachment->profileChanges = profile.observeInitial([weak, weakAttachment, id, last](const auto& appearance) {
        if (*last == appearance) return;
        *last = appearance;
        auto self = weak.lock();
        auto a = weakAttachment.lock();
        if (!self || !a) return;
        const auto& t = self->state_;
        auto it = t.hostedTerminals.find(id);
        if (it == t.hostedTerminals.end() || it->second != a || !t.allowRemoteTerminal.get()) return;
        self->sendTerminalFrame(frames::Appearance{id, appearance});
    });
}

void TerminalSharing::forwardHostedTerminalUpdate(const Uuid& id, const std::weak_ptr<HostedTerminalAttachment>& weak,
                                                  const LocalTerminalSession::RemoteUpdate& update) {
    auto attachment = weak.lock();
    auto& t = state_;
    // Comparing the attachment as well as the id matters because an id can be detached and used
    // again: a late update of the old attachment must not reach the new one.
    auto current = [&] {
        auto it = t.hostedTerminals.find(id);
        return attachment && it != t.hostedTerminals.end() && it->second == attachment;
    };
    if (!current()) return;
    using UpdateKind = LocalTerminalSession::RemoteUpdate::Kind;
    switch (update.kind) {
        case UpdateKind::ownership:
            if (attachment->supportsSharedSize)
                sendTerminalFrame(frames::SizeControl{id, update.ownership.canResize, update.ownership.shared});
            return;
        case UpdateKind::grid:
            sendTerminalFrame(frames::Grid{id, update.grid.columns, update.grid.rows});
            return;
        case UpdateKind::opened:
            // The order is flow notice, Opened, then the output the tab already had, so the viewer
            // knows the terminal is open before bytes arrive. Sending may end the attachment,
            // hence the check after each frame.
            attachment->ready = true;
            t.remoteTerminalAttached.setIfChanged(true);
            if (attachment->usesOutputFlow) sendTerminalFrame(frames::OutputFlow{id});
            if (!current()) return;
            sendTerminalFrame(frames::Opened{id});
            if (!current()) return;
            sendHostedOutput(id, update.bytes);
            return;
        case UpdateKind::output:
            sendHostedOutput(id, update.bytes);
            return;
        case UpdateKind::failed:
            endHostedTerminal(id, update.message);
            return;
    }
}

void TerminalSharing::sendHostedOutput(const Uuid& id, const Bytes& bytes) {
    stagetrace::mark("host.output");
    // Cuts output into frames of at most `kOutputSlice` bytes: two and a half slices of data
    // become three frames, the last one half full, and empty data sends none. The channel is
    // checked before each slice because it can close midway.
    for (std::size_t start = 0; start < bytes.size(); start += kOutputSlice) {
        if (!state_.terminalChannelReady.get()) return;
        const std::size_t end = std::min(bytes.size(), start + kOutputSlice);
        sendTerminalFrame(
            frames::Output{id, Bytes(bytes.begin() + std::ptrdiff_t(start), bytes.begin() + std::ptrdiff_t(end))});
    }
}

void TerminalSharing::detachHostedTerminal(const Uuid& id) {
    auto& t = state_;
    auto it = t.hostedTerminals.find(id);
    if (it == t.hostedTerminals.end()) return;
    // This copy keeps the attachment alive after the erase, as the tab must still be told which
    // attachment to remove. Erasing first means that updates arriving during the removal are
    // dropped.
    auto attachment = it->second;
    t.hostedTerminals.erase(it);
    attachment->profileChanges = {};
    // Recomputed from what remains: detaching one of two ready attachments leaves the flag true,
    // and detaching the last ready one clears it.
    t.remoteTerminalAttached.setIfChanged(
        std::ranges::any_of(t.hostedTerminals, [](const auto& entry) { return entry.second->ready; }));
    t.sendQueue->removeAttachment(id);
    attachment->terminal->removeRemoteAttachment(attachment->attachmentID);
}

void TerminalSharing::localTerminalStateChanged(const Uuid& tab, const protocol::TerminalState& state) {
    auto& t = state_;
    if (state.kind == Kind::closed) {
        std::vector<Uuid> showing;
        for (const auto& [id, attachment] : t.hostedTerminals)
            if (attachment->terminal->id() == tab) showing.push_back(id);
        for (const auto& id : showing) {
            if (!t.hostedTerminals.contains(id)) continue;
            // Detached before Ended is sent, so no further output for this id follows the message
            // that closes it.
            detachHostedTerminal(id);
            sendTerminalFrame(frames::Ended{id, state.message});
        }
    }
    sendTerminalTabs(false);
    // The tab's callback reaches the owner alone, so the owner passes the change on for the
    // incoming sessions to end their attachments and refresh their catalogues.
    for (const auto& session : host_.incomingHosts())
        if (auto* sharing = of(*session)) sharing->localTerminalStateChanged(tab, state);
}

void TerminalSharing::setGuestTerminalConsent(bool terminalConsent, bool inputConsent) {
    auto& t = state_;
    if (!host_.isGuestSession() || host_.isConnectingToPeer().get() || host_.sessionPhase() != Phase::connected ||
        !t.terminalChannelReady.get())
        return;
    // Input consent counts only together with terminal consent: consent of false for the terminal
    // and true for input is stored as false for both.
    const bool input = inputConsent && terminalConsent;
    if (terminalConsent == t.guestTerminalConsent && input == t.guestTerminalInputConsent) return;
    // Taken before the stored consent is overwritten. The hook that ends guest terminals runs
    // after the permissions have been applied, and only on the change from consent to none.
    const bool withdrawn = t.guestTerminalConsent && !terminalConsent;
    t.guestTerminalConsent = terminalConsent;
    t.guestTerminalInputConsent = input;
    host_.applyTerminalPermissions();
    if (withdrawn) host_.hooks().endGuestTerminals();
}

void TerminalSharing::sendTerminalPermission() {
    frames::Permission permission;
    permission.allowed = state_.allowRemoteTerminal.get();
    permission.allowsInput = state_.allowRemoteTerminalInput;
    permission.supportsSplit = true;
    permission.maximumAttachments = 20;
    // Alerts are offered only to an authenticated peer while the push route is enabled in the
    // preferences; otherwise the field keeps its default.
    if (host_.authenticatedPeer() &&
        settings::isEnabled(settings::ConnectionRoute::apns, host_.preferences()))
        permission.supportsAlerts = true;
    sendTerminalFrame(permission);
}

}  // namespace vexa::session
