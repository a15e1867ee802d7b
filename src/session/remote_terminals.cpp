// The viewer's side of terminal sharing: the attachments of a session (primary, split, windows), the
// host's catalogue, opening and creating tabs, typed input and closing the remote terminal.
#include <algorithm>

#include "base/debug_log.h"
#include "base/strings.h"
#include "session/session_model.h"

namespace vexa::session {

namespace frames = protocol::frames;
using Kind = protocol::TerminalState::Kind;

namespace {
constexpr Duration kCatalogueTimeout = std::chrono::seconds(12);
constexpr Duration kTabCreationTimeout = std::chrono::seconds(12);
constexpr std::size_t kMaximumRemoteTabs = 20;

void resetAttachment(RemoteTerminalAttachment& attachment) {
    attachment.tabID.set(std::nullopt);
    attachment.state.set(protocol::TerminalState::idle());
    attachment.stableGrid.reset();
    attachment.display()->reset();
}
}  // namespace

// --- the attachments ------------------------------------------------------------------------------------------

std::shared_ptr<RemoteTerminalAttachment> SessionModel::makeRemoteAttachment() {
    std::weak_ptr<SessionModel> weak = weak_from_this();
    return RemoteTerminalAttachment::create(
        weak,
        [weak](protocol::TerminalFrame frame) {
            if (auto self = weak.lock()) self->sendTerminalFrame(std::move(frame));
        },
        clock_);
}

std::shared_ptr<RemoteTerminalAttachment> SessionModel::primaryTerminal() {
    auto& t = terminal;
    if (!t.primaryTerminal) {
        t.primaryTerminal = makeRemoteAttachment();
        std::weak_ptr<SessionModel> weak = weak_from_this();
        t.primaryTerminalChanges = t.primaryTerminal->objectWillChange().connect([weak] {
            if (auto self = weak.lock()) self->objectWillChange().emit();
        });
    }
    return t.primaryTerminal;
}

void SessionModel::setSecondaryTerminal(std::shared_ptr<RemoteTerminalAttachment> attachment) {
    terminal.secondaryTerminal.set(std::move(attachment));
    observeSecondaryTerminal();
}

void SessionModel::observeSecondaryTerminal() {
    auto& t = terminal;
    if (const auto& secondary = t.secondaryTerminal.get()) {
        std::weak_ptr<SessionModel> weak = weak_from_this();
        t.secondaryTerminalChanges = secondary->objectWillChange().connect([weak] {
            if (auto self = weak.lock()) self->objectWillChange().emit();
        });
    } else {
        t.secondaryTerminalChanges = {};
    }
}

std::vector<std::shared_ptr<RemoteTerminalAttachment>> SessionModel::terminalAttachments() {
    std::vector<std::shared_ptr<RemoteTerminalAttachment>> all{primaryTerminal()};
    if (terminal.secondaryTerminal.get()) all.push_back(terminal.secondaryTerminal.get());
    all.insert(all.end(), terminal.windowTerminals.begin(), terminal.windowTerminals.end());
    return all;
}

std::shared_ptr<RemoteTerminalAttachment> SessionModel::openWindowTerminal() {
    const int count = int(terminal.windowTerminals.size()) + 1 + (terminal.secondaryTerminal.get() ? 1 : 0);
    if (count >= terminal.remoteAttachmentLimit) return nullptr;
    auto attachment = makeRemoteAttachment();
    terminal.windowTerminals.push_back(attachment);
    return attachment;
}

std::shared_ptr<RemoteTerminalAttachment> SessionModel::activeRemoteTerminal(const Uuid& tab) {
    for (const auto& attachment : terminalAttachments())
        if (attachment->tabID.get() == tab && attachment->state.get().kind == Kind::active) return attachment;
    return nullptr;
}

void SessionModel::releaseRemoteTerminal(const std::shared_ptr<RemoteTerminalAttachment>& attachment) {
    if (!attachment) return;
    attachment->detach(terminal.terminalChannelReady.get());
    resetAttachment(*attachment);
    std::erase(terminal.windowTerminals, attachment);
}

void SessionModel::detachRemoteTerminals(bool sendClose) {
    for (const auto& attachment : terminal.windowTerminals) {
        attachment->detach(sendClose);
        resetAttachment(*attachment);
    }
    terminal.windowTerminals.clear();
}

std::shared_ptr<RemoteTerminalAttachment> SessionModel::remoteAttachmentForDisplay(
    const terminal::TerminalDisplay& display) {
    for (const auto& attachment : terminalAttachments())
        if (attachment->display().get() == &display) return attachment;
    return nullptr;
}

// --- asking for the host's terminal ----------------------------------------------------------------------------

void SessionModel::requestRemoteTerminalTabsIfNeeded() {
    if (terminal.remoteTerminalRequested &&
        (terminal.remoteTerminalTabsAvailable.get() || primaryTerminal()->state.get().kind == Kind::opening))
        return;
    openRemoteTerminal(80, 24);
}

Task<void> SessionModel::requestRemoteTerminal(std::weak_ptr<SessionModel> weak, Uuid tab, Date connection) {
    auto self = weak.lock();
    if (!self || !self->isConnectedToPeer() || self->isGuestTerminal) co_return;
    if (!self->exchange.connectedAt || *self->exchange.connectedAt != connection) co_return;
    if (self->terminal.terminalChannelReady.get()) co_return;
    self->terminal.preferredTerminalTabOnReconnect = tab;
    self->terminal.pendingTerminalReturn = PeerToolReturnPermission{connection, std::nullopt};
    auto transport = self->transport_;
    self.reset();
    bool reopened = false;
    try {
        reopened = co_await transport->reopenTerminalChannel();
    } catch (const CancellationError&) {
        co_return;
    } catch (...) {
        reopened = false;
    }
    self = weak.lock();
    if (!self || reopened) co_return;
    if (self->terminal.pendingTerminalReturn && self->terminal.pendingTerminalReturn->source == connection) {
        self->terminal.pendingTerminalReturn.reset();
        self->terminal.preferredTerminalTabOnReconnect.reset();
    }
}

void SessionModel::openRemoteTerminal(int columns, int rows) {
    auto& t = terminal;
    if (!isConnectedToPeer() || !t.terminalChannelReady.get()) return;
    auto primary = primaryTerminal();
    if (primary->id()) return;
    if (isGuestTerminal && !t.remoteTerminalAllowed.get()) return;
    if (columns < 1 || columns > 500 || rows < 1 || rows > 300) return;
    t.remoteTerminalRequested = true;
    primary->resize(columns, rows);
    if (t.remoteTerminalTabsAvailable.get() && !t.remoteTerminalTabs.get().empty()) {
        choosePrimaryRemoteTab(0);
        return;
    }
    t.remoteTerminalTabsAvailable.set(false);
    primary->state.set(protocol::TerminalState{Kind::opening, {}});
    sendTerminalFrame(frames::RequestTabs{});
    if (auto cancel = std::exchange(t.cancelOpenTimeout, nullptr)) cancel();
    std::weak_ptr<SessionModel> weak = weak_from_this();
    t.cancelOpenTimeout = clock_->schedule(kCatalogueTimeout, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->terminal.cancelOpenTimeout = nullptr;
        if (!self->terminal.remoteTerminalRequested || self->terminal.remoteTerminalTabsAvailable.get()) return;
        self->primaryTerminal()->state.set(
            protocol::TerminalState::closed(localized("terminal.remote.tab.list.failed")));
    });
}

void SessionModel::choosePrimaryRemoteTab(std::size_t preferredIndex) {
    auto& t = terminal;
    const auto tabs = t.remoteTerminalTabs.get();
    auto primary = primaryTerminal();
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
    t.preferredTerminalTabOnReconnect.reset();
    if (available.empty()) {
        primary->state.set(protocol::TerminalState::closed(localized(
            t.remoteTerminalAllowed.get() ? "terminal.mac.sessions.empty" : "terminal.shared.sessions.unavailable")));
        return;
    }
    Uuid chosen = available[std::min(preferredIndex, available.size() - 1)];
    if (primary->tabID.get() && std::ranges::find(available, *primary->tabID.get()) != available.end())
        chosen = *primary->tabID.get();
    else if (preferred) chosen = *preferred;
    openRemoteTab(chosen);
}

void SessionModel::openRemoteTab(const Uuid& tab) {
    auto& t = terminal;
    if (!isConnectedToPeer() || !t.terminalChannelReady.get()) return;
    if (t.secondaryTerminal.get() && t.secondaryTerminal.get()->tabID.get() == tab) return;
    for (const auto& window : t.windowTerminals)
        if (window->tabID.get() == tab) return;
    if (std::ranges::none_of(t.remoteTerminalTabs.get(), [&](const auto& entry) { return entry.id == tab; })) return;
    t.remoteTerminalRequested = true;
    if (auto cancel = std::exchange(t.cancelOpenTimeout, nullptr)) cancel();
    primaryTerminal()->open(tab);
}

void SessionModel::closeSecondaryTerminal() {
    auto secondary = terminal.secondaryTerminal.get();
    if (!secondary) return;
    secondary->detach(terminal.terminalChannelReady.get());
    resetAttachment(*secondary);
    setSecondaryTerminal(nullptr);
}

// --- tab creation -------------------------------------------------------------------------------------------------

bool SessionModel::canCreateRemoteTab() const {
    const auto& t = terminal;
    return isConnectedToPeer() && t.terminalChannelReady.get() && t.remoteTerminalRequested &&
           t.remoteTerminalTabsAvailable.get() && t.remoteTerminalInputAllowed.get() &&
           t.remoteAllowsTabCreation.get() && !isTabCreationPending() &&
           t.remoteTerminalTabs.get().size() < kMaximumRemoteTabs;
}

void SessionModel::createRemoteTab(TabCreationDestination destination) {
    auto& t = terminal;
    if (!canCreateRemoteTab()) return;
    const Uuid request = Uuid::random();
    t.tabCreationRequest.set(request);
    t.createdTabDestination = std::move(destination);
    t.remoteTabCreationError.set(std::nullopt);
    sendTerminalFrame(frames::CreateTab{request});
    if (auto cancel = std::exchange(t.cancelTabCreationTimeout, nullptr)) cancel();
    std::weak_ptr<SessionModel> weak = weak_from_this();
    t.cancelTabCreationTimeout = clock_->schedule(kTabCreationTimeout, [weak, request] {
        auto self = weak.lock();
        if (!self) return;
        self->terminal.cancelTabCreationTimeout = nullptr;
        if (self->terminal.tabCreationRequest.get() != request) return;
        self->finishTabCreation(localized("terminal.tab.create.timeout"));
    });
}

void SessionModel::finishTabCreation(std::optional<std::string> error) {
    auto& t = terminal;
    if (auto cancel = std::exchange(t.cancelTabCreationTimeout, nullptr)) cancel();
    if (auto request = t.tabCreationRequest.get()) t.sendQueue->withdrawTabCreation(*request);
    if (t.tabCreationRequest.get()) t.tabCreationRequest.set(std::nullopt);
    t.createdTabDestination.reset();
    t.remoteTabCreationError.setIfChanged(std::move(error));
}

// --- input and closing ------------------------------------------------------------------------------------------

void SessionModel::sendRemoteTerminalInput(const Bytes& bytes,
                                           const std::shared_ptr<RemoteTerminalAttachment>& attachment) {
    const auto all = terminalAttachments();
    if (!attachment || std::ranges::find(all, attachment) == all.end()) return;
    if (attachment->state.get().kind != Kind::active || !terminal.remoteTerminalInputAllowed.get() || !attachment->id())
        return;
    const Uuid id = *attachment->id();
    constexpr std::size_t piece = protocol::TerminalFrame::kMaximumDataBytes;
    for (std::size_t start = 0; start < bytes.size(); start += piece) {
        if (!terminal.terminalChannelReady.get()) return;
        const std::size_t end = std::min(bytes.size(), start + piece);
        sendTerminalFrame(
            frames::Input{id, Bytes(bytes.begin() + std::ptrdiff_t(start), bytes.begin() + std::ptrdiff_t(end))});
    }
}

void SessionModel::closeRemoteTerminal() {
    auto& t = terminal;
    if (!t.remoteTerminalRequested) return;
    finishTabCreation(std::nullopt);
    t.tabsAwaitingClosure.set({});
    t.remoteTabClosureError.set(std::nullopt);
    t.remoteTerminalRequested = false;
    if (auto cancel = std::exchange(t.cancelOpenTimeout, nullptr)) cancel();
    detachRemoteTerminals(t.terminalChannelReady.get());
    closeSecondaryTerminal();
    auto primary = primaryTerminal();
    primary->detach(true);
    primary->state.set(protocol::TerminalState::closed(localized("control.remote.ended")));
}

void SessionModel::closeRemoteTab(const Uuid& tab) {
    auto& t = terminal;
    if (!isConnectedToPeer() || !t.terminalChannelReady.get()) return;
    if (std::ranges::none_of(t.remoteTerminalTabs.get(), [&](const auto& entry) { return entry.id == tab; })) return;
    t.tabsAwaitingClosure.modify([&](auto& tabs) { tabs.insert(tab); });
    t.remoteTabClosureError.set(std::nullopt);
    sendTerminalFrame(frames::CloseTab{tab});
}

// --- the host's catalogue ------------------------------------------------------------------------------------------

void SessionModel::receiveTerminalTabs(const std::vector<protocol::TerminalTabInfo>& tabs, bool more,
                                       bool allowsCreation) {
    auto& t = terminal;
    auto complete = t.pendingRemoteTerminalTabs.add(frames::Tabs{tabs, more, allowsCreation});
    if (!complete) {
        failTerminalChannel(localized(complete.error()), false);
        return;
    }
    if (!complete->has_value()) return;
    auto catalogue = std::move(**complete);
    const bool hadCatalogue = t.remoteTerminalTabsAvailable.get();
    auto primary = primaryTerminal();
    std::size_t previousIndex = 0;
    if (primary->tabID.get()) {
        const auto& old = t.remoteTerminalTabs.get();
        for (std::size_t i = 0; i < old.size(); ++i)
            if (old[i].id == *primary->tabID.get()) previousIndex = i;
    }
    std::set<Uuid> listed;
    for (const auto& tab : catalogue) listed.insert(tab.id);
    viewedTerminalCompletions.prune(catalogue);
    t.remoteTerminalTabs.set(catalogue);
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
            resetAttachment(*window);
        }
    if (gone(primary)) {
        primary->detach(true);
        resetAttachment(*primary);
    }
    if (t.secondaryTerminal.get() && gone(t.secondaryTerminal.get())) closeSecondaryTerminal();
    if (!t.remoteTerminalRequested) return;
    if (hadCatalogue && (t.workspaceManagesTerminalSelection || primary->tabID.get())) return;
    DebugLogStore::log("viewer.terminal.catalog");
    if (auto cancel = std::exchange(t.cancelOpenTimeout, nullptr)) cancel();
    choosePrimaryRemoteTab(previousIndex);
}

}  // namespace vexa::session
