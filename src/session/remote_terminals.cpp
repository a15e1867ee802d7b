// The viewer's side of terminal sharing: the attachments of a session (primary, split, windows), the
// host's catalogue, opening and creating tabs, typed input and closing the remote terminal.
#include <algorithm>

#include "base/debug_log.h"
#include "base/settled.h"
#include "base/stage_trace.h"
#include "base/strings.h"
#include "session/terminal_sharing.h"

namespace vexa::session {

namespace frames = protocol::frames;
using Kind = protocol::TerminalState::Kind;

namespace {
// Limits the wait for the list of tabs. Once a tab is being opened, the attachment's own
// openTimeout takes over.
constexpr Duration kCatalogueTimeout = std::chrono::seconds(12);
constexpr Duration kTabCreationTimeout = std::chrono::seconds(12);
// Checked before asking for a new tab: with 19 listed one more may be requested, with 20 none.
constexpr std::size_t kMaximumRemoteTabs = 20;

// Returns an attachment to idle and blank. Call detach() first, as this leaves the id, the timers
// and the size control alone. The visible grid is kept, so the next opening asks for the last
// known size.
void resetAttachment(RemoteTerminalAttachment& attachment) {
    attachment.tabID.set(std::nullopt);
    attachment.state.set(protocol::TerminalState::idle());
    attachment.stableGrid.reset();
    attachment.display()->reset();
}
}  // namespace

// --- the attachments ------------------------------------------------------------------------------------------

std::shared_ptr<RemoteTerminalAttachment> TerminalSharing::makeRemoteAttachment() {
    // The attachment is kept in this object's state and holds the send function, so a strong
    // pointer here would keep both alive for good. Frames sent after this object is gone are
    // dropped.
    const auto weak = weakSelf();
    return RemoteTerminalAttachment::create(
        host_.weakHost(),
        [weak](protocol::TerminalFrame frame) {
            if (auto self = weak.lock()) self->sendTerminalFrame(std::move(frame));
        },
        host_.clock(), host_.terminalProfiles());
}

// Made on first use and never null, so callers do not check. Its changes are passed on as changes
// of the host.
std::shared_ptr<RemoteTerminalAttachment> TerminalSharing::primaryTerminal() {
    auto& t = state_;
    if (!t.primaryTerminal) {
        t.primaryTerminal = makeRemoteAttachment();
        const auto weak = weakSelf();
        t.primaryTerminalChanges = t.primaryTerminal->objectWillChange().connect([weak] {
            if (auto self = weak.lock()) self->host_.changed().emit();
        });
    }
    return t.primaryTerminal;
}

// The way to replace the split's attachment: setting the property alone would leave the change
// subscription on the former one.
void TerminalSharing::setSecondaryTerminal(std::shared_ptr<RemoteTerminalAttachment> attachment) {
    state_.secondaryTerminal.set(std::move(attachment));
    observeSecondaryTerminal();
}

void TerminalSharing::observeSecondaryTerminal() {
    auto& t = state_;
    if (const auto& secondary = t.secondaryTerminal.get()) {
        const auto weak = weakSelf();
        t.secondaryTerminalChanges = secondary->objectWillChange().connect([weak] {
            if (auto self = weak.lock()) self->host_.changed().emit();
        });
    } else {
        // With no split, the old subscription is dropped by assigning an empty one.
        t.secondaryTerminalChanges = {};
    }
}

// Primary first, then the split, then the windows. The list holds its own shared pointers, so it
// stays valid if the state changes while a caller walks it.
std::vector<std::shared_ptr<RemoteTerminalAttachment>> TerminalSharing::terminalAttachments() {
    std::vector<std::shared_ptr<RemoteTerminalAttachment>> all{primaryTerminal()};
    if (state_.secondaryTerminal.get()) all.push_back(state_.secondaryTerminal.get());
    all.insert(all.end(), state_.windowTerminals.begin(), state_.windowTerminals.end());
    return all;
}

std::shared_ptr<RemoteTerminalAttachment> TerminalSharing::openWindowTerminal() {
    // The primary counts even before it is made. Two windows and a split make 4, so a limit of 4
    // gives null rather than a third window.
    const int count = int(state_.windowTerminals.size()) + 1 + (state_.secondaryTerminal.get() ? 1 : 0);
    if (count >= state_.remoteAttachmentLimit) return nullptr;
    auto attachment = makeRemoteAttachment();
    state_.windowTerminals.push_back(attachment);
    return attachment;
}

// An attachment still opening the tab does not count.
std::shared_ptr<RemoteTerminalAttachment> TerminalSharing::activeRemoteTerminal(const Uuid& tab) {
    for (const auto& attachment : terminalAttachments())
        if (attachment->tabID.get() == tab && attachment->state.get().kind == Kind::active) return attachment;
    return nullptr;
}

// Close is sent only while the channel is ready. Any attachment may be passed: a window's leaves
// the list, while the primary or the split stays in place, idle.
void TerminalSharing::releaseRemoteTerminal(const std::shared_ptr<RemoteTerminalAttachment>& attachment) {
    if (!attachment) return;
    attachment->detach(state_.terminalChannelReady.get());
    resetAttachment(*attachment);
    std::erase(state_.windowTerminals, attachment);
}

// Covers the windows alone; closeRemoteTerminal() deals with the split and the primary itself.
void TerminalSharing::detachRemoteTerminals(bool sendClose) {
    for (const auto& attachment : state_.windowTerminals) {
        attachment->detach(sendClose);
        resetAttachment(*attachment);
    }
    state_.windowTerminals.clear();
}

// --- asking for the host's terminal ----------------------------------------------------------------------------

void TerminalSharing::requestRemoteTerminalTabsIfNeeded() {
    // Nothing to do while a list is known or on its way. After a failed request the primary is
    // closed instead of opening, so a new call asks again.
    if (state_.remoteTerminalRequested &&
        (state_.remoteTerminalTabsAvailable.get() || primaryTerminal()->state.get().kind == Kind::opening))
        return;
    openRemoteTerminal(80, 24);
}

Task<void> TerminalSharing::requestRemoteTerminal(std::weak_ptr<FeatureHost> session, Uuid tab, Date connection) {
    auto self = lockedIn(session);
    if (!self || !self->viewerConnected() || self->host_.isGuestSession()) co_return;
    // The connection date tells which connection the request belongs to; one made for an earlier
    // connection is dropped.
    const auto& connectedAt = self->host_.connectedAt();
    if (!connectedAt || *connectedAt != connection) co_return;
    auto& before = self->state_;
    if (before.terminalChannelReady.get()) co_return;
    // Both are set before the channel reopens, because the list may arrive during the wait and
    // choosePrimaryRemoteTab() reads the preferred tab then.
    before.preferredTerminalTabOnReconnect = tab;
    before.pendingTerminalReturn = PeerToolReturnPermission{connection, std::nullopt};
    auto transport = self->host_.transport();
    // Nothing may hold the object across the wait, so the session can go away meanwhile. The
    // reference named before must not be used from here on.
    self.reset();
    auto reopening = transport->reopenTerminalChannel();
    const auto reopened = co_await settled(std::move(reopening));
    // A cancelled wait ends here, ahead of the clean-up below.
    if (reopened.failedWith<CancellationError>()) co_return;
    self = lockedIn(session);
    // A failed reopening counts as not reopened.
    if (!self || (reopened && *reopened)) co_return;
    auto& t = self->state_;
    // After a failure, only marks of this same connection are withdrawn; a newer connection may
    // have set its own during the wait. On success they stay for the reopened channel to use.
    if (t.pendingTerminalReturn && t.pendingTerminalReturn->source == connection) {
        t.pendingTerminalReturn.reset();
        t.preferredTerminalTabOnReconnect.reset();
    }
}

void TerminalSharing::openRemoteTerminal(int columns, int rows) {
    auto& t = state_;
    if (!viewerConnected() || !t.terminalChannelReady.get()) return;
    auto primary = primaryTerminal();
    // An id means a tab is attached or being opened, which this must not disturb.
    if (primary->id()) return;
    if (host_.isGuestSession() && !t.remoteTerminalAllowed.get()) return;
    // The same limits as the attachment's, checked before anything changes, since resize() would
    // drop a bad size without a word.
    if (columns < 1 || columns > 500 || rows < 1 || rows > 300) return;
    t.remoteTerminalRequested = true;
    // Without an id, resize() just stores the size for the OpenTab frame to come.
    primary->resize(columns, rows);
    // A known list is used at once. An empty one is asked for again.
    if (t.remoteTerminalTabsAvailable.get() && !t.remoteTerminalTabs.get().empty()) {
        choosePrimaryRemoteTab(0);
        return;
    }
    // Marks the list as awaited: the timer below tests this, and receiveTerminalTabs() then treats
    // the next list as a first one and chooses a tab.
    t.remoteTerminalTabsAvailable.set(false);
    // Shows the wait on the primary though it has no id yet. Its own timer is not running at this
    // point, hence the one below.
    primary->state.set(protocol::TerminalState{Kind::opening, {}});
    sendTerminalFrame(frames::RequestTabs{});
    if (auto cancel = std::exchange(t.cancelOpenTimeout, nullptr)) cancel();
    const auto weak = weakSelf();
    t.cancelOpenTimeout = host_.clock()->schedule(kCatalogueTimeout, [weak] {
        auto self = weak.lock();
        if (!self) return;
        auto& t = self->state_;
        t.cancelOpenTimeout = nullptr;
        // Closed in the meantime, or the list has come.
        if (!t.remoteTerminalRequested || t.remoteTerminalTabsAvailable.get()) return;
        self->primaryTerminal()->state.set(protocol::TerminalState::closed(localized("terminal.remote.tab.list.failed")));
    });
}

// Picks the primary's tab in this order: the one it already has, the one preferred after a
// reconnect, then the one at preferredIndex. Tabs shown in the split or a window are left out.
void TerminalSharing::choosePrimaryRemoteTab(std::size_t preferredIndex) {
    auto& t = state_;
    const auto tabs = t.remoteTerminalTabs.get();
    auto primary = primaryTerminal();
    // When the only tab is in the split, the split gives it up; otherwise the primary would have
    // nothing to show.
    if (tabs.size() == 1 && t.secondaryTerminal.get() && t.secondaryTerminal.get()->tabID.get() == tabs.front().id)
        closeSecondaryTerminal();
    std::set<Uuid> shownElsewhere;
    if (const auto& secondary = t.secondaryTerminal.get(); secondary && secondary->tabID.get())
        shownElsewhere.insert(*secondary->tabID.get());
    for (const auto& window : t.windowTerminals)
        if (window->tabID.get()) shownElsewhere.insert(*window->tabID.get());
    std::vector<Uuid> available;
    for (const auto& tab : tabs)
        if (!shownElsewhere.contains(tab.id)) available.push_back(tab.id);
    std::optional<Uuid> preferred;
    if (t.preferredTerminalTabOnReconnect &&
        std::ranges::find(available, *t.preferredTerminalTabOnReconnect) != available.end())
        preferred = t.preferredTerminalTabOnReconnect;
    // Cleared whether or not it could be used, so a preference counts for one choice only.
    t.preferredTerminalTabOnReconnect.reset();
    if (available.empty()) {
        primary->state.set(protocol::TerminalState::closed(localized(
            t.remoteTerminalAllowed.get() ? "terminal.mac.sessions.empty" : "terminal.shared.sessions.unavailable")));
        return;
    }
    // The index is clamped to the free tabs: index 3 with two of them gives the second.
    Uuid chosen = available[std::min(preferredIndex, available.size() - 1)];
    if (primary->tabID.get() && std::ranges::find(available, *primary->tabID.get()) != available.end())
        chosen = *primary->tabID.get();
    else if (preferred) chosen = *preferred;
    openRemoteTab(chosen);
}

// Refuses a tab that the split or a window shows, and one that the current list does not have.
void TerminalSharing::openRemoteTab(const Uuid& tab) {
    auto& t = state_;
    if (!viewerConnected() || !t.terminalChannelReady.get()) return;
    if (t.secondaryTerminal.get() && t.secondaryTerminal.get()->tabID.get() == tab) return;
    for (const auto& window : t.windowTerminals)
        if (window->tabID.get() == tab) return;
    if (std::ranges::none_of(t.remoteTerminalTabs.get(), [&](const auto& entry) { return entry.id == tab; })) return;
    t.remoteTerminalRequested = true;
    // From here the attachment's own timer covers the wait.
    if (auto cancel = std::exchange(t.cancelOpenTimeout, nullptr)) cancel();
    primaryTerminal()->open(tab);
}

void TerminalSharing::closeSecondaryTerminal() {
    // A copy of the pointer, so the attachment outlives its removal from the state below.
    auto secondary = state_.secondaryTerminal.get();
    if (!secondary) return;
    secondary->detach(state_.terminalChannelReady.get());
    resetAttachment(*secondary);
    setSecondaryTerminal(nullptr);
}

// --- tab creation -------------------------------------------------------------------------------------------------

bool TerminalSharing::canCreateRemoteTab() const {
    const auto& t = state_;
    return viewerConnected() && t.terminalChannelReady.get() && t.remoteTerminalRequested &&
           t.remoteTerminalTabsAvailable.get() && t.remoteTerminalInputAllowed.get() &&
           t.remoteAllowsTabCreation.get() && !isTabCreationPending() &&
           t.remoteTerminalTabs.get().size() < kMaximumRemoteTabs;
}

void TerminalSharing::createRemoteTab(TabCreationDestination destination) {
    auto& t = state_;
    if (!canCreateRemoteTab()) return;
    const Uuid request = Uuid::random();
    // The id is kept so that the timer, when it fires, can tell this request from a later one.
    t.tabCreationRequest.set(request);
    t.createdTabDestination = std::move(destination);
    t.remoteTabCreationError.set(std::nullopt);
    sendTerminalFrame(frames::CreateTab{request});
    if (auto cancel = std::exchange(t.cancelTabCreationTimeout, nullptr)) cancel();
    const auto weak = weakSelf();
    t.cancelTabCreationTimeout = host_.clock()->schedule(kTabCreationTimeout, [weak, request] {
        auto self = weak.lock();
        if (!self) return;
        self->state_.cancelTabCreationTimeout = nullptr;
        // This request has already been settled, or another has taken its place.
        if (self->state_.tabCreationRequest.get() != request) return;
        self->finishTabCreation(localized("terminal.tab.create.timeout"));
    });
}

// Ends a pending creation, with an error to show or, given none, with the last error cleared.
// Without a pending request it still clears the timer and the destination.
void TerminalSharing::finishTabCreation(std::optional<std::string> error) {
    auto& t = state_;
    if (auto cancel = std::exchange(t.cancelTabCreationTimeout, nullptr)) cancel();
    // Must come before the id is cleared below, as the queue finds the request by it.
    if (auto request = t.tabCreationRequest.get()) t.sendQueue->withdrawTabCreation(*request);
    if (t.tabCreationRequest.get()) t.tabCreationRequest.set(std::nullopt);
    t.createdTabDestination.reset();
    t.remoteTabCreationError.setIfChanged(std::move(error));
}

// --- input and closing ------------------------------------------------------------------------------------------

void TerminalSharing::sendRemoteTerminalInput(const Bytes& bytes,
                                              const std::shared_ptr<RemoteTerminalAttachment>& attachment) {
    const auto all = terminalAttachments();
    // A released window's attachment may still be held by its view; input from it is ignored.
    if (!attachment || std::ranges::find(all, attachment) == all.end()) return;
    if (attachment->state.get().kind != Kind::active || !state_.remoteTerminalInputAllowed.get() || !attachment->id())
        return;
    // Copied once, so that all pieces of one input carry the same id.
    const Uuid id = *attachment->id();
    stagetrace::mark("viewer.input");
    constexpr std::size_t piece = protocol::TerminalFrame::kMaximumDataBytes;
    // Splits input into frames of at most piece bytes, in order: 2 * piece + 1 bytes make two full
    // frames and one of a single byte. Empty input sends nothing.
    for (std::size_t start = 0; start < bytes.size(); start += piece) {
        // Checked before each piece, as the channel may close between them; the rest is then
        // dropped.
        if (!state_.terminalChannelReady.get()) return;
        const std::size_t end = std::min(bytes.size(), start + piece);
        sendTerminalFrame(
            frames::Input{id, Bytes(bytes.begin() + std::ptrdiff_t(start), bytes.begin() + std::ptrdiff_t(end))});
    }
}

void TerminalSharing::closeRemoteTerminal() {
    auto& t = state_;
    if (!t.remoteTerminalRequested) return;
    finishTabCreation(std::nullopt);
    t.tabsAwaitingClosure.set({});
    t.remoteTabClosureError.set(std::nullopt);
    // A list that arrives later is still stored, but no tab is opened from it.
    t.remoteTerminalRequested = false;
    if (auto cancel = std::exchange(t.cancelOpenTimeout, nullptr)) cancel();
    detachRemoteTerminals(t.terminalChannelReady.get());
    closeSecondaryTerminal();
    auto primary = primaryTerminal();
    primary->detach(true);
    // The primary is not reset, so it keeps its tabID. Opening the terminal again returns to that
    // tab if it is still free.
    primary->state.set(protocol::TerminalState::closed(localized("control.remote.ended")));
}

void TerminalSharing::closeRemoteTab(const Uuid& tab) {
    auto& t = state_;
    if (!viewerConnected() || !t.terminalChannelReady.get()) return;
    if (std::ranges::none_of(t.remoteTerminalTabs.get(), [&](const auto& entry) { return entry.id == tab; })) return;
    // The tab stays listed and is merely marked; the mark goes when a list arrives without it.
    t.tabsAwaitingClosure.modify([&](auto& tabs) { tabs.insert(tab); });
    t.remoteTabClosureError.set(std::nullopt);
    sendTerminalFrame(frames::CloseTab{tab});
}

// --- the host's catalogue ------------------------------------------------------------------------------------------

void TerminalSharing::receiveTerminalTabs(const std::vector<protocol::TerminalTabInfo>& tabs, bool more,
                                          bool allowsCreation) {
    auto& t = state_;
    // A list may come in several parts. Until the last one is in, nothing visible changes; a part
    // that does not fit fails the channel.
    auto complete = t.pendingRemoteTerminalTabs.add(frames::Tabs{tabs, more, allowsCreation});
    if (!complete) {
        failTerminalChannel(localized(complete.error()), false);
        return;
    }
    if (!complete->has_value()) return;
    auto catalogue = std::move(**complete);
    // Read before the flag is set below, to tell a first list from an update.
    const bool hadCatalogue = t.remoteTerminalTabsAvailable.get();
    auto primary = primaryTerminal();
    // The primary's place in the old list, taken before that list is replaced. If its tab goes,
    // the one now at that place follows: of A, B, C with B shown, losing B leads to C. Losing C
    // instead, when C is shown, leads to B, as the index is clamped.
    std::size_t previousIndex = 0;
    if (primary->tabID.get()) {
        const auto& old = t.remoteTerminalTabs.get();
        for (std::size_t i = 0; i < old.size(); ++i)
            if (old[i].id == *primary->tabID.get()) previousIndex = i;
    }
    std::set<Uuid> listed;
    for (const auto& tab : catalogue) listed.insert(tab.id);
    viewedCompletions_.prune(catalogue);
    t.remoteTerminalTabs.set(catalogue);
    // Tabs no longer listed count as closed. The test comes first so that modify() runs only when
    // there is something to remove.
    if (std::ranges::any_of(t.tabsAwaitingClosure.get(), [&](const Uuid& id) { return !listed.contains(id); }))
        t.tabsAwaitingClosure.modify(
            [&](auto& ids) { std::erase_if(ids, [&](const Uuid& id) { return !listed.contains(id); }); });
    t.remoteAllowsTabCreation.setIfChanged(allowsCreation);
    t.remoteTerminalTabsAvailable.setIfChanged(true);
    auto gone = [&](const std::shared_ptr<RemoteTerminalAttachment>& a) {
        return a->tabID.get() && !listed.contains(*a->tabID.get());
    };
    for (const auto& window : t.windowTerminals)
        if (gone(window)) {
            window->detach(true);
            // The window keeps its place in the list, idle, until it is released.
            resetAttachment(*window);
        }
    if (gone(primary)) {
        primary->detach(true);
        // This also clears the primary's tabID, which lets the choice at the end run.
        resetAttachment(*primary);
    }
    if (t.secondaryTerminal.get() && gone(t.secondaryTerminal.get())) closeSecondaryTerminal();
    if (!t.remoteTerminalRequested) return;
    // On an update the primary keeps its tab, and a workspace that manages the selection is not
    // overruled. A first list always leads to a choice.
    if (hadCatalogue && (t.workspaceManagesTerminalSelection || primary->tabID.get())) return;
    DebugLogStore::log("viewer.terminal.catalog");
    if (auto cancel = std::exchange(t.cancelOpenTimeout, nullptr)) cancel();
    choosePrimaryRemoteTab(previousIndex);
}

}  // namespace vexa::session
