// The workspace's peers: observation and tools, moving and closing tabs, new-tab destinations, remote
// groups kept in step with a peer's catalogue, reconnection and new shells on a peer.
#include <algorithm>

#include "base/main_loop.h"
#include "base/strings.h"
#include "guest/guest_connection_model.h"
#include "platform/net/network_path_monitor.h"
#include "terminal/local_terminal_session.h"
#include "workspace/terminal_workspace.h"

namespace vexa::workspace {

using protocol::TerminalState;
using terminal::LocalTerminalSession;
using Kind = MacPeerToolTab::Kind;

namespace {

// Subscriptions deliver on the main queue, after the change that caused them.
template <typename T>
Subscription deliverLater(Published<T>& value, std::function<void()> handler) {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    std::weak_ptr<std::function<void()>> weak = shared;
    // The observer and the posted task hold the handler weakly. A delivery that is still queued
    // when the handler goes away finds nothing to lock and does nothing, so a late task cannot run
    // against a dropped subscription.
    auto sub = value.observe([weak](const T&) {
        MainLoop::post([weak] {
            if (auto h = weak.lock()) (*h)();
        });
    });
    // The handler lives as long as the subscription.
    return Subscription([shared, s = std::make_shared<Subscription>(std::move(sub))]() mutable { s->cancel(); });
}

bool sameSession(const RemotePeer& a, const PeerSession* b) { return a.session.get() == b; }

}  // namespace

// --- tools -----------------------------------------------------------------------------------------------

bool TerminalWorkspace::toolAvailable(Kind kind, PeerSession& session, const guest::GuestConnectionModel* guest) {
    // The guest connection matters for the screen alone; browser and files are judged by the
    // session even when a guest is given. The return after the switch covers a value outside the
    // three kinds.
    switch (kind) {
        case Kind::screen:
            if (guest)
                return !guest->isHost.get() && guest->phase.get() == guest::GuestConnectionModel::Phase::connected &&
                       guest->screen()->media.remoteScreenAvailable.get();
            return session.canRequestPeerScreen().get();
        case Kind::browser:
            return session.browserAllowed().get();
        case Kind::files:
            return session.filesAvailable().get();
    }
    return false;
}

namespace {

// Each change of a tool's availability, the first value skipped and repeats dropped.
Subscription watchAvailability(Kind kind, const RemotePeer& peer, std::function<void(bool)> changed) {
    // The pair holds the last reported availability and the callback. It starts with the value at
    // this moment, so the caller hears about departures from the state it has just seen and not
    // about that state itself.
    auto state = std::make_shared<std::pair<bool, std::function<void(bool)>>>(
        TerminalWorkspace::toolAvailable(kind, *peer.session, peer.guest.get()), std::move(changed));
    // The check is handed to values that belong to the session or the guest. Strong references in
    // it would let those objects keep themselves alive through their own observers.
    std::weak_ptr<PeerSession> weakSession = peer.session;
    std::weak_ptr<guest::GuestConnectionModel> weakGuest = peer.guest;
    // A null guest after locking can mean that there was none or that it has gone. This flag tells
    // the two apart; without it a guest's screen would be judged by the session's own screen
    // permission once the guest had gone.
    const bool isGuest = static_cast<bool>(peer.guest);
    auto check = [state, kind, weakSession, weakGuest, isGuest] {
        auto session = weakSession.lock();
        auto guest = weakGuest.lock();
        if (!session || (isGuest && !guest)) return;
        const bool now = TerminalWorkspace::toolAvailable(kind, *session, guest.get());
        // For a guest's screen three values are watched but their combination is what counts. If
        // the phase becomes connected while the remote screen is still unavailable, the result
        // stays false and nothing is reported.
        if (now == state->first) return;
        // The new value is stored before the callback runs, so a check started from within the
        // callback compares with it and does not report the same change twice.
        state->first = now;
        state->second(now);
    };
    std::vector<Subscription> subs;
    if (kind == Kind::screen && peer.guest) {
        subs.push_back(peer.guest->phase.observe([check](const auto&) { check(); }));
        subs.push_back(peer.guest->screen()->media.remoteScreenAvailable.observe([check](const auto&) { check(); }));
        subs.push_back(peer.guest->isHost.observe([check](const auto&) { check(); }));
    } else if (kind == Kind::screen) {
        subs.push_back(peer.session->canRequestPeerScreen().observe([check](const auto&) { check(); }));
    } else if (kind == Kind::browser) {
        subs.push_back(peer.session->browserAllowed().observe([check](const auto&) { check(); }));
    } else {
        subs.push_back(peer.session->filesAvailable().observe([check](const auto&) { check(); }));
    }
    auto held = std::make_shared<std::vector<Subscription>>(std::move(subs));
    return Subscription([held] { held->clear(); });
}

}  // namespace

std::shared_ptr<MacPeerToolTab> TerminalWorkspace::showTool(Kind kind, RemotePeer peer) {
    // A tool is open at most once per kind and peer in the family. An existing one is selected in
    // the window that holds it, and that window is activated if it is not this one; otherwise the
    // tool is added here. Null means the tool is not available now.
    if (!toolAvailable(kind, *peer.session, peer.guest.get())) return nullptr;
    for (const auto& w : family_->liveWindows()) {
        for (const auto& tool : w->toolTabs()) {
            if (tool->kind != kind || tool->peer.session != peer.session) continue;
            if (auto holder = workspaceHolding(tool->id)) {
                holder->selectTab(tool->id);
                if (holder.get() != this && holder->onActivate) holder->onActivate();
            }
            return tool;
        }
    }
    auto tool = std::make_shared<MacPeerToolTab>(kind, peer);
    // The tab goes into the list before it is selected, because a selection is looked up by id
    // among the window's tabs.
    tabs.modify([&](std::vector<Tab>& list) { list.push_back(Tab::tool(tool)); });
    selectTab(tool->id);
    // An open tool is no longer offered as a destination in any window of the family, so the
    // others need refreshing too.
    for (const auto& w : family_->liveWindows()) w->refreshDestinations();
    // The callback keeps the family and the tab's id, not this window, because the tab may have
    // moved or this window may have closed by the time the tool becomes unavailable. Any live
    // window can then find the current holder.
    std::weak_ptr<Family> weakFamily = family_;
    const Uuid id = tool->id;
    tool->grantObservation = watchAvailability(kind, peer, [weakFamily, id](bool available) {
        if (available) return;
        auto family = weakFamily.lock();
        if (!family) return;
        auto windows = family->liveWindows();
        if (windows.empty()) return;
        if (auto holder = windows.front()->workspaceHolding(id)) holder->closeTab(id);
    });
    return tool;
}

// --- peer observation ------------------------------------------------------------------------------------

void TerminalWorkspace::observePeers(std::vector<RemotePeer> peers) {
    knownRemotes = std::move(peers);
    // Subscriptions are keyed by the session's address. Those of peers that have left the list go
    // first; peers that remain keep theirs and are skipped in the loop below, so repeated calls do
    // not stack up observers.
    std::erase_if(peerSubscriptions, [&](const auto& entry) {
        return std::none_of(knownRemotes.begin(), knownRemotes.end(),
                            [&](const RemotePeer& p) { return p.session.get() == entry.first; });
    });
    std::weak_ptr<TerminalWorkspace> weak = weak_from_this();
    auto refresh = [weak] {
        if (auto self = weak.lock()) self->refreshDestinations();
    };
    for (const auto& peer : knownRemotes) {
        if (peerSubscriptions.contains(peer.session.get())) continue;
        std::vector<Subscription> subs;
        auto& s = *peer.session;
        // Every change of the connection counts, and so does the value at subscription.
        MainLoop::post(refresh);
        subs.push_back(deliverLater(s.phase(), refresh));
        subs.push_back(deliverLater(s.terminals().terminalChannelReady(), refresh));
        subs.push_back(deliverLater(s.terminals().remoteTerminalAllowed(), refresh));
        for (Kind kind : MacPeerToolTab::kinds)
            subs.push_back(watchAvailability(kind, peer, [refresh](bool) { MainLoop::post(refresh); }));
        peerSubscriptions[peer.session.get()] = std::move(subs);
    }
    // A peer with open tabs is synchronised against its new record, since a tab carries its own
    // copy of the peer and would otherwise keep the old one.
    for (const auto& peer : knownRemotes)
        if (family_->group(peer.session.get())) syncRemoteTabs(peer);
    refreshDestinations();
}

// --- destinations and admission --------------------------------------------------------------------------

void TerminalWorkspace::refreshDestinations() {
    // Known peers come first, then the peers of this window's own tabs, so a peer that has left
    // the known list stays a destination while a tab of it is open here. For a session found in
    // both, the known record wins because the first one is kept.
    std::vector<RemotePeer> candidates = knownRemotes;
    for (auto& p : remoteTabPeers()) candidates.push_back(std::move(p));
    std::vector<RemotePeer> kept;
    for (const auto& c : candidates) {
        if (!peerTerminalUsable(*c.session)) continue;
        if (std::any_of(kept.begin(), kept.end(), [&](const RemotePeer& k) { return k.session == c.session; }))
            continue;
        kept.push_back(c);
    }
    // Peers already listed keep their relative order and new ones go to the end: a list of A, B
    // with candidates C, B, A becomes A, B, C. Tab titles number peers by this position, so a new
    // arrival does not renumber the others.
    std::vector<RemotePeer> ordered;
    for (const auto& current : remoteDestinations.get()) {
        auto it =
            std::find_if(kept.begin(), kept.end(), [&](const RemotePeer& k) { return k.session == current.session; });
        if (it != kept.end()) ordered.push_back(*it);
    }
    for (const auto& k : kept)
        if (std::none_of(ordered.begin(), ordered.end(), [&](const RemotePeer& o) { return o.session == k.session; }))
            ordered.push_back(k);
    remoteDestinations.setIfChanged(std::move(ordered));

    std::vector<ToolDestination> tools;
    const auto windows = family_->liveWindows();
    // Tools are offered for known, connected peers, one entry per available kind, unless a window
    // of the family already has that tool open.
    for (const auto& peer : knownRemotes) {
        if (peer.session->phase().get() != session::Phase::connected) continue;
        for (Kind kind : MacPeerToolTab::kinds) {
            if (!toolAvailable(kind, *peer.session, peer.guest.get())) continue;
            bool open = false;
            for (const auto& w : windows)
                for (const auto& t : w->toolTabs())
                    if (t->kind == kind && t->peer.session == peer.session) open = true;
            if (!open) tools.push_back({peer, kind});
        }
    }
    toolDestinations.setIfChanged(std::move(tools));
    // An open destination list closes when nothing is left to offer.
    if (!hasNewTabDestinations() && showingNewTabDestinations.get()) showingNewTabDestinations.set(false);
}

bool TerminalWorkspace::canOpenPeerTerminal(PeerSession& session) {
    auto& terminals = session.terminals();
    // Being allowed to see the terminal is not enough here: a new shell also needs the channel to
    // be ready and input to be allowed.
    if (!session.isConnectedToPeer() || !terminals.remoteTerminalAllowed().get() ||
        !terminals.terminalChannelReady().get() || !terminals.remoteTerminalInputAllowed().get())
        return false;
    auto group = family_->group(&session);
    // Without a group the peer would take a new place in the family, so the shell limit decides.
    // With a group the place is already taken, and what matters is an attachment for this window
    // and the peer's own readiness.
    if (!group) return hasShellCapacity();
    if (!existingAttachment(session) && !peerHasAttachmentCapacity(session)) return false;
    // The group has room for one waiting request, so a second one would overwrite the first.
    if (group->createWhenReady) return false;
    if (terminals.canCreateRemoteTab()) return true;
    // Until the catalogue arrives, a request can still wait for it.
    return !terminals.remoteTerminalTabsAvailable().get();
}

bool TerminalWorkspace::canAddTab() {
    if (hasShellCapacity()) return true;
    if (!toolDestinations->empty()) return true;
    // At the shell limit a peer that already has a group can still take another shell, because the
    // group counts as one place however many tabs it has.
    for (const auto& peer : remoteDestinations.get())
        if (family_->group(peer.session.get()) && canOpenPeerTerminal(*peer.session)) return true;
    return false;
}

std::pair<bool, std::vector<Kind>> TerminalWorkspace::tabsOfPeer(const PeerSession& session) const {
    bool terminalShown = false;
    // The set lists a kind once, in the order of the enumeration, even if several windows were to
    // hold it.
    std::set<Kind> kinds;
    for (const auto& w : family_->liveWindows()) {
        if (w->holdsTabOf(session)) terminalShown = true;
        for (const auto& t : w->toolTabs())
            if (t->peer.session.get() == &session) kinds.insert(t->kind);
    }
    return {terminalShown, std::vector<Kind>(kinds.begin(), kinds.end())};
}

// --- moving tabs between windows -------------------------------------------------------------------------

std::shared_ptr<TerminalWorkspace> TerminalWorkspace::workspaceHolding(const Uuid& id) const {
    for (const auto& w : family_->liveWindows())
        if (w->position(id)) return w;
    return nullptr;
}

bool TerminalWorkspace::transferTab(const Uuid& id, const std::shared_ptr<TerminalWorkspace>& destination, int index,
                                    bool select) {
    // Both windows must share a family, since the remote groups and the limits used below belong
    // to it. An unknown id also ends the call before anything has changed.
    if (!destination || destination.get() == this || destination->family_ != family_) return false;
    const auto found = position(id);
    if (!found) return false;
    const std::size_t i = *found;
    const Tab tab = tabs.get()[i];
    const bool wasSelected = selectedTabID.get() == id;
    auto self = shared_from_this();

    if (auto remote = tab.remoteTab()) {
        auto& session = *remote->peer.session;
        auto own = existingAttachment(session);
        const std::optional<Uuid> shellID = remote->shell ? std::optional<Uuid>(remote->shell->id) : std::nullopt;
        // Both sides are optional: a placeholder without a shell matches an attachment that shows
        // no shell, so the placeholder counts as shown too.
        const bool showsIt = own && own->tabID().get() == shellID;
        int peerTabs = 0;
        for (const auto& t : tabs.get())
            if (t.isRemoteOf(&session)) ++peerTabs;
        const bool onlyTab = peerTabs == 1;
        // Tells whether this window will still show the peer once the tab is gone, and so still
        // needs its attachment. For a selected tab that depends on the neighbour that will be
        // selected next, otherwise on the current selection.
        bool keepsPeer = false;
        if (wasSelected) {
            const std::size_t n = tabs->size() - 1;
            if (n > 0) {
                // Works out the next selection before the removal. With three tabs, moving
                // position 1 gives n = 2, next = 1 and at = 2, the tab after it; moving position 2
                // gives next = 1 and at = 1, the tab before it.
                const std::size_t next = std::min(i, n - 1);
                const std::size_t at = next >= i ? next + 1 : next;  // in the list that still holds the tab
                keepsPeer = tabs.get()[at].isRemoteOf(&session);
            }
        } else if (auto current = selectedTab()) {
            keepsPeer = current->isRemoteOf(&session);
        }
        const bool destinationHas = static_cast<bool>(destination->existingAttachment(session));
        // A tab that arrives unselected where something is already selected needs no attachment
        // yet. If nothing is selected there, the tab gets selected even when select is false, so
        // that case is not quiet.
        const bool destinationQuiet = !select && destination->selectedTabID.get().has_value();
        const bool capacity = peerHasAttachmentCapacity(session);
        // Pressure means that the destination needs an attachment, has none and cannot get a new
        // one, while this window can spare its own.
        const bool pressure = (destinationQuiet || destinationHas) ? false : (keepsPeer ? false : !capacity);
        // The refusal comes before the first change, so a failed move leaves both windows, their
        // selections and their attachments as they were.
        if (!destinationQuiet && !destinationHas && select && !onlyTab && !capacity && (!own || keepsPeer)) {
            tabCreationError.set(localized("terminal.split.unavailable"));
            return false;
        }
        // The attachment travels with the tab if this was the peer's last tab here, if it shows
        // this very shell, or under pressure. A window keeps one attachment per session, so a
        // different one at the destination is handed back before its entry is replaced.
        if (own && (onlyTab || showsIt || pressure) && (select || !destinationHas)) {
            if (auto previous = destination->existingAttachment(session); previous && previous != own)
                session.terminals().releaseWindowTerminal(previous);
            destination->attachments[&session] = own;
            attachments.erase(&session);
        }
        // New shells are placed in the catalogue window. When its last tab of the peer leaves,
        // that role follows the tab.
        if (onlyTab)
            if (auto group = family_->group(&session); group && group->catalogWindow.lock() == self)
                group->catalogWindow = destination;
    }

    // The attachment has changed hands by now, so the selection in the destination finds it.
    // Removing before inserting also keeps the id from being in two windows at once.
    tabs.modify([&](std::vector<Tab>& list) { list.erase(list.begin() + std::ptrdiff_t(i)); });
    destination->insertTab(tab, std::size_t(std::max(index, 0)));
    if (select || !destination->selectedTabID.get()) destination->selectTab(id);
    if (wasSelected) {
        // The old id no longer names a tab here, so it is cleared before the neighbour is
        // selected. The minimum handles a tab taken from the end: from three tabs, moving position
        // 2 leaves two and selects position 1.
        selectedTabID.set(std::nullopt);
        if (!tabs->empty()) selectTab(tabs.get()[std::min(i, tabs->size() - 1)].id());
    }
    // The release comes after the removal and the new selection, because an attachment is kept
    // while the window still has a tab of the peer.
    if (auto remote = tab.remoteTab()) releaseAttachment(*remote->peer.session);
    else if (tab.localSession()) publishLocalShells();
    return true;
}

void TerminalWorkspace::mergeInto(const std::shared_ptr<TerminalWorkspace>& destination) {
    if (!destination || destination.get() == this || destination->family_ != family_) return;
    auto self = shared_from_this();
    // With the selection cleared first, the moves below treat the tabs as unselected and do not
    // select a neighbour, and perhaps attach its shell, after each one.
    selectedTabID.set(std::nullopt);
    // The ids are copied because each transfer shortens the list that is being walked.
    std::vector<Uuid> ids;
    for (const auto& tab : tabs.get()) ids.push_back(tab.id());
    for (const auto& id : ids) transferTab(id, destination, int(destination->tabs->size()), false);
    // A request for a new shell that this window made is answered in the destination, as this
    // window leaves the family just below.
    for (auto& [key, group] : family_->remoteGroups)
        if (group->requestingWindow.lock() == self) group->requestingWindow = destination;
    peerSubscriptions.clear();
    // Leaving the list ends this window's part in family searches and counts. Entries of windows
    // that no longer exist go in the same pass.
    std::erase_if(family_->windows, [&](const Family::Member& m) {
        auto w = m.workspace.lock();
        return !w || w == self;
    });
}

// --- closing ---------------------------------------------------------------------------------------------

void TerminalWorkspace::closeTab(const Uuid& id) {
    const auto p = position(id);
    if (!p) return;
    const Tab tab = tabs.get()[*p];
    auto self = shared_from_this();
    if (auto local = std::get_if<std::shared_ptr<LocalTerminalSession>>(&tab.value)) {
        auto session = *local;
        // The tab is gone and the shells are published before the session closes, and the exit
        // handler is cleared first, so ending the shell does not come back as an exit of its own.
        // A shell that has already closed is not closed again.
        removeTabs({*p});
        publishLocalShells();
        session->onShellExit = nullptr;
        if (session->state().get().kind != TerminalState::Kind::closed) session->close("terminal.shell.closed", false);
        return;
    }
    if (auto remote = tab.remoteTab()) {
        auto sessionHold = remote->peer.session;
        auto& session = *sessionHold;
        // A placeholder stands for the peer as a whole, so closing it ends the peer's terminal in
        // the whole family.
        if (!remote->shell) {
            removePeerTabs(session);
            return;
        }
        // Tabs are counted over all live windows. With two or more, just this shell's tab goes;
        // with one, closing it takes the same path as the placeholder and removes the group.
        int count = 0;
        for (const auto& w : family_->liveWindows())
            for (const auto& t : w->tabs.get())
                if (t.isRemoteOf(&session)) ++count;
        if (count < 2) {
            removePeerTabs(session);
            return;
        }
        auto group = family_->group(&session);
        // The shell can still be in the peer's catalogue, so without this entry the next
        // synchronisation would add its tab again.
        if (group) group->hiddenShells.insert(remote->shell->id);
        removeTabs({*p});
        releaseAttachment(session);
        // If this window managed the catalogue and has lost its last tab of the peer, the role
        // goes to a window that still has one, as new shells are placed beside an existing tab.
        if (group && group->catalogWindow.lock() == self && !holdsTabOf(session)) {
            group->catalogWindow.reset();
            for (const auto& w : family_->liveWindows())
                if (w->holdsTabOf(session)) {
                    group->catalogWindow = w;
                    break;
                }
        }
        // Another tab of the peer can keep the attachment here. If it still shows the closed shell
        // after the selection was repaired, it is detached from it.
        if (auto attachment = existingAttachment(session); attachment && attachment->tabID().get() == remote->shell->id)
            attachment->detachAndReset(true);
        return;
    }
    auto tool = std::get<std::shared_ptr<MacPeerToolTab>>(tab.value);
    // The availability watch ends before the tool closes, so a change caused by closing cannot ask
    // for the same tab to be closed again.
    tool->grantObservation.cancel();
    tool->close();
    family_->toolViews.erase(tool->id);
    removeTabs({*p});
    for (const auto& w : family_->liveWindows()) w->refreshDestinations();
}

void TerminalWorkspace::closeAllTabs() {
    for (const auto& w : family_->liveWindows()) {
        // Closing one tab can remove others of the same peer, so the ids are copied first. Those
        // that have already gone are ignored by closeTab.
        std::vector<Uuid> ids;
        for (const auto& tab : w->tabs.get()) ids.push_back(tab.id());
        for (const auto& id : ids) w->closeTab(id);
    }
}

bool TerminalWorkspace::hasBusyShell() const {
    // A running shell counts as busy when its title differs from the shell's own title. The
    // question covers the whole family, not just this window.
    for (const auto& w : family_->liveWindows())
        for (const auto& s : w->localSessions())
            if (s->state().get().kind == TerminalState::Kind::active && s->title().get() != s->shellTitle())
                return true;
    return false;
}

void TerminalWorkspace::selectAdjacentTab(bool forward) {
    if (!selectedTabID.get()) return;
    const auto f = position(*selectedTabID.get());
    if (!f) return;
    const std::size_t n = tabs->size();
    if (n < 2) return;
    // Going back adds n - 1 instead of subtracting 1, because the position is unsigned: with three
    // tabs, position 0 gives (0 + 2) % 3 = 2.
    selectTab(tabs.get()[forward ? (*f + 1) % n : (*f + n - 1) % n].id());
}

// --- reconnection ----------------------------------------------------------------------------------------

void TerminalWorkspace::beginPeerReconnect(PeerSession& session, std::function<void(const Uuid&)> reconnect) {
    auto group = family_->group(&session);
    if (!group) return;
    std::optional<RemotePeer> peer;
    for (const auto& w : family_->liveWindows()) {
        for (const auto& p : w->remoteTabPeers())
            if (sameSession(p, &session)) {
                peer = p;
                break;
            }
        if (peer) break;
    }
    // Both the peer's record and the shell to return to come from open tabs. If either is missing,
    // the call ends before the group or an attachment is touched.
    if (!peer) return;
    const auto shell = preferredReconnectShell(session);
    if (!shell) return;
    // A set reconnect function marks the group as reconnecting: synchronisation then leaves the
    // tabs as they are until a new catalogue arrives. A new shell that was still waiting belongs
    // to the old connection and is given up.
    group->reconnect = std::move(reconnect);
    group->createWhenReady = nullptr;
    group->requestingWindow.reset();
    // The old connection's attachments are dropped, not handed back.
    for (const auto& w : family_->liveWindows()) {
        w->attachments.erase(&session);
        w->objectWillChange.emit();
    }
    // The network is watched once per group, and just when the session has ended. A repeated call
    // finds the observation in place and does not start a second one.
    if (session.phase().get() == session::Phase::ended && !group->recoveryPathObservation) {
        std::weak_ptr<TerminalWorkspace> weak = weak_from_this();
        RemotePeer held = *peer;
        std::weak_ptr<PeerSession> weakSession = peer->session;
        auto update = [weak, name = held.name, weakSession](bool satisfied) {
            auto self = weak.lock();
            auto s = weakSession.lock();
            if (!self || !s) return;
            self->recoveryPathChanged(satisfied, RemotePeer{s, name, nullptr});
        };
        group->recoveryPathObservation =
            family_->pathMonitor ? family_->pathMonitor(update) : platform::net::NetworkPathMonitor::start(update);
    }
    // The copy keeps the function alive while it runs, since a synchronisation that it brings
    // about may clear the group's own one.
    auto action = group->reconnect;
    action(*shell);
}

void TerminalWorkspace::abandonPeerReconnect(const PeerSession& session) {
    auto group = family_->group(&session);
    if (!group || !group->reconnect) return;
    for (const auto& w : family_->liveWindows())
        if (w->holdsTabOf(session)) {
            // This one call removes the peer's tabs from the whole family, so the loop ends here
            // and does not go on with windows that have just changed.
            removePeerTabs(session);
            return;
        }
}

void TerminalWorkspace::recoveryPathChanged(bool satisfied, const RemotePeer& peer) {
    if (!satisfied) return;
    std::weak_ptr<Family> weakFamily = family_;
    std::weak_ptr<PeerSession> weakSession = peer.session;
    // The attempt runs later on the main queue, so everything it depends on is looked up again
    // there. It goes through the window that manages the catalogue by then, which may be a
    // different one from the window that started watching.
    MainLoop::post([weakFamily, weakSession] {
        auto family = weakFamily.lock();
        auto session = weakSession.lock();
        if (!family || !session) return;
        auto group = family->group(session.get());
        if (!group) return;
        auto catalog = group->catalogWindow.lock();
        if (!catalog) return;
        // A peer that refused for capacity or as a duplicate is not retried.
        if (!group->reconnect || session->phase().get() != session::Phase::ended ||
            session->hasConnectionRejectionReason())
            return;
        catalog->reconnectPeer(*session);
    });
}

void TerminalWorkspace::reconnectPeer(const PeerSession& session) {
    const auto shell = preferredReconnectShell(session);
    if (!shell) return;
    auto group = family_->group(&session);
    if (!group || !group->reconnect) return;
    auto action = group->reconnect;
    action(*shell);
}

std::optional<Uuid> TerminalWorkspace::preferredReconnectShell(const PeerSession& session) const {
    const auto windows = family_->liveWindows();
    // A selected tab of the peer comes first, in window order. If the first such tab is a
    // placeholder, the search falls through to the peer's first tab in the family, which may again
    // have no shell to offer.
    for (const auto& w : windows) {
        auto selected = w->selectedTab();
        if (!selected || !selected->isRemoteOf(&session)) continue;
        if (selected->remoteTab()->shell) return selected->remoteTab()->shell->id;
        break;
    }
    for (const auto& w : windows)
        for (const auto& t : w->tabs.get())
            if (t.isRemoteOf(&session)) {
                if (t.remoteTab()->shell) return t.remoteTab()->shell->id;
                return std::nullopt;
            }
    return std::nullopt;
}

// --- opening a peer's terminal ---------------------------------------------------------------------------

bool TerminalWorkspace::openRemoteTab(const std::shared_ptr<PeerSession>& sessionHold, const std::string& name) {
    auto& session = *sessionHold;
    auto group = ensureRemoteGroup(RemotePeer{sessionHold, name, nullptr});
    if (!group) return false;
    // Opening the peer again brings back the shells whose tabs were closed one by one; the
    // synchronisation that follows rebuilds them from the catalogue.
    group->hiddenShells.clear();
    syncRemoteTabs(RemotePeer{sessionHold, name, nullptr});
    if (holdsTabOf(session)) {
        selectPeerTab(session);
    } else if (auto catalog = group->catalogWindow.lock()) {
        // This window has no tab of the peer, so it takes over one that its own window is not
        // showing, looking in the catalogue window first. If each window has its tab selected,
        // nothing is moved and the catalogue window is activated instead.
        std::vector<std::shared_ptr<TerminalWorkspace>> order{catalog};
        for (const auto& w : family_->liveWindows())
            if (w != catalog) order.push_back(w);
        for (const auto& w : order)
            for (const auto& t : w->tabs.get())
                if (t.isRemoteOf(&session) && w->selectedTabID.get() != t.id())
                    return w->transferTab(t.id(), shared_from_this(), int(tabs->size()), true);
        catalog->selectPeerTab(session);
        if (catalog->onActivate) catalog->onActivate();
    }
    auto& terminals = session.terminals();
    // A terminal that was already requested is left alone if its catalogue is there or the primary
    // is still opening. Otherwise the request is made again, which covers an earlier one that has
    // ended.
    if (terminals.remoteTerminalRequested()) {
        if (terminals.remoteTerminalTabsAvailable().get()) return true;
        if (terminals.primaryTerminal()->state().get().kind == TerminalState::Kind::opening) return true;
    }
    terminals.openRemoteTerminal(kRemoteGridColumns, kRemoteGridRows);
    return true;
}

bool TerminalWorkspace::showsPeerShell(const RemoteTab& tab, const PeerSession& session) const {
    auto attachment = existingAttachment(session);
    const std::optional<Uuid> shown = attachment ? attachment->tabID().get() : std::nullopt;
    const std::optional<Uuid> shell = tab.shell ? std::optional<Uuid>(tab.shell->id) : std::nullopt;
    return shown == shell;
}

void TerminalWorkspace::selectPeerTab(const PeerSession& session) {
    std::vector<RemoteTab> peerTabs;
    for (const auto& t : tabs.get())
        if (t.isRemoteOf(&session)) peerTabs.push_back(*t.remoteTab());
    if (peerTabs.empty()) return;
    // The tab whose shell the attachment already shows is preferred, so that coming back to the
    // peer does not switch shells; failing that, its first tab is taken.
    auto it =
        std::find_if(peerTabs.begin(), peerTabs.end(), [&](const RemoteTab& t) { return showsPeerShell(t, session); });
    selectTab(it != peerTabs.end() ? it->id : peerTabs.front().id);
}

void TerminalWorkspace::removePeerTabs(const PeerSession& constSession) {
    auto it = family_->remoteGroups.find(&constSession);
    if (it == family_->remoteGroups.end()) return;
    // The group leaves the map before anything else happens, so a nested call for the same peer
    // returns at once. The local pointer keeps it alive while its subscriptions are cleared, which
    // stops the closing below from being reported back to it.
    auto group = it->second;
    family_->remoteGroups.erase(it);
    group->subscriptions.clear();
    group->recoveryPathObservation.reset();
    // The session outlives this call: a tab of the peer holds it.
    std::shared_ptr<PeerSession> sessionHold;
    for (const auto& w : family_->liveWindows())
        for (const auto& t : w->tabs.get())
            if (t.isRemoteOf(&constSession)) sessionHold = t.remoteTab()->peer.session;
    PeerSession& session = const_cast<PeerSession&>(constSession);
    session.terminals().setWorkspaceManagesTerminalSelection(false);
    for (const auto& w : family_->liveWindows()) {
        w->attachments.erase(&session);
        // A window's tabs of the peer are removed in one step, so the selection is repaired once
        // and cannot land on another tab that is about to go.
        std::set<std::size_t> positions;
        for (std::size_t i = 0; i < w->tabs->size(); ++i)
            if (w->tabs.get()[i].isRemoteOf(&session)) positions.insert(i);
        if (!positions.empty()) w->removeTabs(positions);
        w->refreshDestinations();
    }
    session.terminals().closeRemoteTerminal();
    refreshDestinations();
    publishLocalShells();
}

// --- remote groups ---------------------------------------------------------------------------------------

RemotePeer TerminalWorkspace::knownPeer(const RemotePeer& peer) const {
    // Callers may pass a bare record without its guest, as openRemoteTab does. The known record
    // for the same session is preferred, so the tabs get the fuller one.
    for (const auto& known : knownRemotes)
        if (known.session == peer.session) return known;
    return peer;
}

std::shared_ptr<TerminalWorkspace::RemoteGroup> TerminalWorkspace::ensureRemoteGroup(const RemotePeer& peer) {
    auto& session = *peer.session;
    if (!peerTerminalUsable(session)) return nullptr;
    // An existing group is returned before the capacity check, since it already has its place in
    // the family.
    if (auto existing = family_->group(&session)) return existing;
    if (!hasShellCapacity()) return nullptr;
    auto group = std::make_shared<RemoteGroup>();
    group->catalogWindow = weak_from_this();
    // The group is registered before the attachment, the tab and the synchronisation, which look
    // it up by session. The placeholder tab gives the peer a tab until its catalogue lists shells.
    family_->remoteGroups[&session] = group;
    session.terminals().setWorkspaceManagesTerminalSelection(true);
    (void)windowAttachment(session);
    tabs.modify([&](std::vector<Tab>& list) {
        list.push_back(Tab::remote(RemoteTab{group->placeholderID, peer, std::nullopt}));
    });

    // The group owns the subscriptions made below, so their handlers refer to it weakly; a strong
    // reference would keep both alive for good.
    std::weak_ptr<RemoteGroup> weakGroup = group;
    std::weak_ptr<PeerSession> weakSession = peer.session;
    const std::string name = peer.name;
    auto guest = peer.guest;
    auto changed = [weakGroup, weakSession, name, guest] {
        if (auto s = weakSession.lock()) peerTerminalChanged(weakGroup, RemotePeer{s, name, guest});
    };
    auto& terminals = session.terminals();
    group->subscriptions.push_back(deliverLater(terminals.remoteTerminalTabs(), changed));
    group->subscriptions.push_back(deliverLater(terminals.remoteTerminalTabsAvailable(), changed));
    group->subscriptions.push_back(deliverLater(terminals.remoteTerminalAllowed(), changed));
    group->subscriptions.push_back(deliverLater(terminals.terminalChannelReady(), changed));
    auto primary = terminals.primaryTerminal();
    std::weak_ptr<PeerAttachment> weakPrimary = primary;
    group->subscriptions.push_back(primary->state().observe([weakGroup, weakSession](const TerminalState& state) {
        MainLoop::post([weakGroup, weakSession, state] {
            if (auto s = weakSession.lock()) primaryTerminalStateChanged(state, weakGroup, s);
        });
    }));
    group->subscriptions.push_back(
        terminals.remoteTabCreationError().observe([weakGroup](const std::optional<std::string>& text) {
            // A cleared error is a change as well, but there is nothing to show for it.
            if (!text || text->empty()) return;
            MainLoop::post([weakGroup, text = *text] { remoteTabCreationFailed(text, weakGroup); });
        }));

    // The catalogue may already be there from before the subscriptions. This call turns the
    // placeholder into the shells' tabs without waiting for a change.
    syncRemoteTabs(peer);
    refreshDestinations();
    publishLocalShells();
    return group;
}

bool TerminalWorkspace::remoteTabNeedsUpdate(const RemoteTab& tab, const std::map<Uuid, RemoteTab>& desired) {
    auto it = desired.find(tab.id);
    // A tab that is no longer wanted counts as needing an update as well, since it has to be
    // removed.
    if (it == desired.end()) return true;
    return it->second.shell != tab.shell;
}

void TerminalWorkspace::syncRemoteTabs(const RemotePeer& given) {
    auto& session = *given.session;
    auto group = family_->group(&session);
    if (!group) return;
    const RemotePeer peer = knownPeer(given);
    bool reconnected = false;
    // While reconnecting, the tabs stay until the new connection has its catalogue. The preferred
    // shell is set before the catalogue is requested, and the call returns; a later change of the
    // catalogue brings it back here to finish.
    if (group->reconnect) {
        if (!peerTerminalUsable(session)) return;
        if (!session.terminals().remoteTerminalTabsAvailable().get()) {
            session.terminals().setPreferredTerminalTabOnReconnect(preferredReconnectShell(session));
            session.terminals().requestRemoteTerminalTabsIfNeeded();
            return;
        }
        group->reconnect = nullptr;
        group->recoveryPathObservation.reset();
        reconnected = true;
    }
    const auto catalogue = session.terminals().remoteTerminalTabs().get();
    std::set<Uuid> ids;
    for (const auto& s : catalogue) ids.insert(s.id);
    // Records of shells that have left the catalogue are dropped, so the tab ids and the hidden
    // set do not grow with shells that are gone.
    std::erase_if(group->tabIDs, [&](const auto& e) { return !ids.contains(e.first); });
    std::erase_if(group->hiddenShells, [&](const Uuid& id) { return !ids.contains(id); });

    std::vector<RemoteTab> desired;
    for (const auto& shell : catalogue) {
        if (group->hiddenShells.contains(shell.id)) continue;
        // A shell gets a random tab id when it is first seen and keeps it in later passes, which
        // lets a selection survive a change of title or status.
        auto [it, inserted] = group->tabIDs.try_emplace(shell.id, Uuid());
        if (inserted) it->second = Uuid::random();
        desired.push_back(RemoteTab{it->second, peer, shell});
    }
    // When the catalogue is empty or its shells are all hidden, the placeholder keeps one tab for
    // the peer.
    if (desired.empty()) desired.push_back(RemoteTab{group->placeholderID, peer, std::nullopt});
    std::map<Uuid, RemoteTab> byID;
    for (const auto& d : desired) byID.emplace(d.id, d);

    const auto windows = family_->liveWindows();
    std::vector<RemoteTab> existing;
    for (const auto& w : windows)
        for (const auto& t : w->tabs.get())
            if (t.isRemoteOf(&session)) existing.push_back(*t.remoteTab());
    // Equal counts together with a match for each existing tab mean that nothing has to be
    // rebuilt. The order of the tabs is not compared, so an order chosen by dragging does not
    // cause an update.
    const bool same =
        existing.size() == desired.size() && std::none_of(existing.begin(), existing.end(), [&](const RemoteTab& t) {
            return remoteTabNeedsUpdate(t, byID) || !(t.peer == peer);
        });

    if (!same) {
        std::set<Uuid> existingIDs;
        for (const auto& t : existing) existingIDs.insert(t.id);
        std::vector<RemoteTab> added;
        for (const auto& d : desired)
            if (!existingIDs.contains(d.id)) added.push_back(d);
        auto catalog = group->catalogWindow.lock();
        // With no tab of the peer left in the catalogue window, it moves first to a window that holds one,
        // so that new shells are placed in this same pass.
        if (!catalog || !catalog->holdsTabOf(session)) {
            for (const auto& w : windows)
                if (w->holdsTabOf(session)) {
                    group->catalogWindow = w;
                    catalog = w;
                    break;
                }
        }
        for (const auto& w : windows) {
            const auto& list = w->tabs.get();
            // New tabs go right after the place of the peer's last tab in the catalogue window,
            // even if that tab itself is dropped. With L, R1, R2, M, losing R2 and gaining R3
            // gives L, R1, R3, M, and a placeholder is replaced where it stood.
            std::optional<std::size_t> last;
            for (std::size_t i = list.size(); i-- > 0;)
                if (list[i].isRemoteOf(&session)) {
                    last = i;
                    break;
                }
            if (!last) continue;
            const auto before = w->selectedTabID.get();
            std::vector<Tab> rebuilt;
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i].isRemoteOf(&session)) {
                    if (auto d = byID.find(list[i].remoteTab()->id); d != byID.end())
                        rebuilt.push_back(Tab::remote(d->second));
                } else {
                    rebuilt.push_back(list[i]);
                }
                if (i == *last && w == catalog)
                    for (const auto& a : added) rebuilt.push_back(Tab::remote(a));
            }
            w->tabs.set(std::move(rebuilt));
            // The selected tab may have been dropped. The selection then goes to another tab of
            // the peer in this window, else to the window's first tab, else to none.
            if (before && !w->position(*before)) {
                w->selectedTabID.set(std::nullopt);
                if (w->holdsTabOf(session)) w->selectPeerTab(session);
                else if (!w->tabs->empty()) w->selectTab(w->tabs.get().front().id());
            }
            if (!w->holdsTabOf(session)) w->releaseAttachment(session);
        }
        // The rebuild may have taken the last tab of the peer from the catalogue window, so the
        // role is checked again and given to a window that still has one.
        auto repaired = group->catalogWindow.lock();
        if (!repaired || !repaired->holdsTabOf(session)) {
            group->catalogWindow.reset();
            for (const auto& w : family_->liveWindows())
                if (w->holdsTabOf(session)) {
                    group->catalogWindow = w;
                    break;
                }
        }
    }
    if (reconnected) {
        // The attachments were dropped when the reconnection began. Selecting the current tab
        // again gives a window that shows this peer the chance to attach over the new connection.
        for (const auto& w : family_->liveWindows()) {
            if (auto selected = w->selectedTab(); selected && selected->isRemoteOf(&session))
                w->selectTab(selected->id());
            w->objectWillChange.emit();
        }
    }
    if (group->createWhenReady && session.terminals().remoteTerminalTabsAvailable().get()) {
        // The waiting request is taken out of the group before it runs, because it can lead back
        // to this method and would otherwise run twice.
        auto run = std::move(group->createWhenReady);
        group->createWhenReady = nullptr;
        run();
    }
}

void TerminalWorkspace::peerTerminalChanged(const std::weak_ptr<RemoteGroup>& weakGroup, const RemotePeer& peer) {
    auto group = weakGroup.lock();
    if (!group) return;
    auto catalog = group->catalogWindow.lock();
    if (!catalog) return;
    // Losing the terminal removes the peer's tabs, except during a reconnection, where they wait
    // for the connection to return.
    if (peerTerminalUsable(*peer.session)) catalog->syncRemoteTabs(peer);
    else if (!group->reconnect) catalog->removePeerTabs(*peer.session);
}

// --- new shells on a peer --------------------------------------------------------------------------------

struct TerminalWorkspace::NewShellRequest {
    // The request can be stored in the group's createWhenReady, so it refers to the group weakly
    // to avoid a cycle.
    std::weak_ptr<RemoteGroup> group;
    RemotePeer peer;
    std::weak_ptr<TerminalWorkspace> asking;
    // The selection of the asking window at the time of the request. If it differs when the shell
    // arrives, the user has moved on and the new tab does not take over the selection.
    std::optional<Uuid> selection;
    std::function<void(const Uuid&)> completion;
};

namespace {
std::shared_ptr<TerminalWorkspace> targetWindow(const TerminalWorkspace::RemoteGroup& group) {
    // An answer or an error goes to the window that asked. If that one has closed, or no request
    // is pending, the catalogue window takes it.
    if (auto w = group.requestingWindow.lock()) return w;
    return group.catalogWindow.lock();
}
}  // namespace

bool TerminalWorkspace::openPeerTerminal(const RemotePeer& peer, std::function<void(const Uuid&)> completion) {
    auto& session = *peer.session;
    if (!canOpenPeerTerminal(session)) return false;
    auto group = ensureRemoteGroup(peer);
    if (!group) return false;
    group->requestingWindow = weak_from_this();
    auto request = std::make_shared<NewShellRequest>(
        NewShellRequest{group, peer, weak_from_this(), selectedTabID.get(), std::move(completion)});
    auto& terminals = session.terminals();
    if (terminals.canCreateRemoteTab()) {
        newRemoteTab(request);
        return true;
    }
    // The request waits in the group until the catalogue arrives. The terminal is opened if it was
    // not requested yet, or again if it has no catalogue and is not opening. The synchronisation
    // at the end runs the request at once if the catalogue is already there.
    group->createWhenReady = [request] { newRemoteTab(request); };
    if (!terminals.remoteTerminalRequested()) {
        terminals.openRemoteTerminal(kRemoteGridColumns, kRemoteGridRows);
    } else if (!terminals.remoteTerminalTabsAvailable().get()) {
        if (terminals.primaryTerminal()->state().get().kind != TerminalState::Kind::opening)
            terminals.openRemoteTerminal(kRemoteGridColumns, kRemoteGridRows);
    }
    syncRemoteTabs(peer);
    return true;
}

void TerminalWorkspace::newRemoteTab(const std::shared_ptr<NewShellRequest>& request) {
    auto group = request->group.lock();
    if (!group) return;
    auto target = targetWindow(*group);
    if (!target) return;
    auto& terminals = request->peer.session->terminals();
    // Readiness is checked again because the request may have waited. If the peer cannot create a
    // tab now, the window that asked shows the error and the request is forgotten.
    if (terminals.canCreateRemoteTab()) {
        terminals.createRemoteTab([request](const Uuid& shell) { finishNewRemoteTab(shell, request); });
        return;
    }
    target->tabCreationError.set(localized("terminal.tab.create.failed"));
    group->requestingWindow.reset();
}

void TerminalWorkspace::finishNewRemoteTab(const Uuid& shell, const std::shared_ptr<NewShellRequest>& request) {
    auto group = request->group.lock();
    if (!group) return;
    auto target = targetWindow(*group);
    if (!target) return;
    auto& session = *request->peer.session;
    // The peer may have been removed and opened again in the meantime. The answer then belongs to
    // the old group and must not touch the tabs of the new one.
    if (target->family_->group(&session) != group) return;
    group->requestingWindow.reset();
    // The synchronisation gives the new shell its tab and tab id. A shell that is not in the
    // catalogue has no id afterwards, and the call ends there.
    target->syncRemoteTabs(request->peer);
    auto tabID = group->tabIDs.find(shell);
    if (tabID == group->tabIDs.end()) return;
    const Uuid id = tabID->second;
    auto asking = request->asking.lock();
    const bool stillThere = asking && asking == target && asking->selectedTabID.get() == request->selection;
    auto holder = target->workspaceHolding(id);
    // New tabs are placed in the catalogue window, which need not be the one that asked. The tab
    // is moved over in either case, but it is selected, and the completion called, just when the
    // user has stayed where they were.
    if (holder && holder != target) {
        const bool moved = holder->transferTab(id, target, int(target->tabs->size()), stillThere);
        if (moved && stillThere && request->completion) request->completion(id);
        return;
    }
    if (!stillThere) return;
    target->selectTab(id);
    if (request->completion) request->completion(id);
}

void TerminalWorkspace::primaryTerminalStateChanged(const TerminalState& state,
                                                    const std::weak_ptr<RemoteGroup>& weakGroup,
                                                    const std::shared_ptr<PeerSession>& session) {
    auto group = weakGroup.lock();
    if (!group || !group->createWhenReady) return;
    if (state.kind != TerminalState::Kind::closed || state.message.empty()) return;
    // The state was captured when the task was posted. If the terminal has changed since, for
    // instance by opening again, an old closure must not cancel the waiting request.
    if (!(session->terminals().primaryTerminal()->state().get() == state)) return;
    group->createWhenReady = nullptr;
    if (auto target = targetWindow(*group)) target->tabCreationError.set(state.message);
    group->requestingWindow.reset();
}

void TerminalWorkspace::remoteTabCreationFailed(const std::string& text, const std::weak_ptr<RemoteGroup>& weakGroup) {
    auto group = weakGroup.lock();
    if (!group) return;
    if (auto target = targetWindow(*group)) target->tabCreationError.set(text);
    group->requestingWindow.reset();
}

// --- a peer's notification -------------------------------------------------------------------------------

Task<bool> TerminalWorkspace::openAlertShell(std::weak_ptr<TerminalWorkspace> weak, Uuid shell,
                                             std::shared_ptr<PeerSession> session, Uuid channel, std::string name) {
    // The conditions are read from the session each time, as the alert channel, the pairing or the
    // permission can change during any wait.
    auto stillWanted = [&] {
        auto& terminals = session->terminals();
        return terminals.liveAlertChannel() == channel && terminals.isConnectedToPairedPeer() &&
               terminals.remoteTerminalAllowed().get();
    };
    if (co_await isCancelled()) co_return false;
    if (!stillWanted()) co_return false;
    std::shared_ptr<Clock> clock;
    // Just the clock is kept across the waits. The window itself is locked again later, so waiting
    // for a peer does not hold a closed window open.
    if (auto self = weak.lock()) clock = self->family_->clock;
    if (!clock) co_return false;
    if (!session->terminals().remoteTerminalTabsAvailable().get()) {
        if (stillWanted()) session->terminals().requestAlertTabs();
        const Duration deadline = clock->continuousNow() + kAlertShellWait;
        // The catalogue is polled until it arrives. Cancellation, a lost alert channel or
        // permission and the deadline each end the wait with false, and a cancelled sleep is
        // turned into the same result.
        while (!session->terminals().remoteTerminalTabsAvailable().get()) {
            if (co_await isCancelled()) co_return false;
            if (!stillWanted() || clock->continuousNow() >= deadline) co_return false;
            try {
                co_await sleepFor(*clock, kAlertShellPoll);
            } catch (const CancellationError&) {
                co_return false;
            }
        }
    }
    if (co_await isCancelled()) co_return false;
    if (!stillWanted()) co_return false;
    const auto& catalogue = session->terminals().remoteTerminalTabs().get();
    if (std::none_of(catalogue.begin(), catalogue.end(), [&](const auto& s) { return s.id == shell; })) co_return false;
    // From here on the coroutine does not suspend again, so the group, the tab id and the holder
    // cannot be changed by other main-queue work between these steps.
    auto self = weak.lock();
    if (!self) co_return false;
    const RemotePeer peer{session, name, nullptr};
    auto group = self->ensureRemoteGroup(peer);
    if (!group) co_return false;
    // A shell whose tab was closed earlier is hidden, and the synchronisation would leave it out.
    // It has to be revealed first for its tab id to exist.
    group->hiddenShells.erase(shell);
    self->syncRemoteTabs(peer);
    auto tabID = group->tabIDs.find(shell);
    if (tabID == group->tabIDs.end()) co_return false;
    auto holder = self->workspaceHolding(tabID->second);
    if (!holder) co_return false;
    holder->selectTab(tabID->second);
    // Asking for a selection does not prove that the shell is shown. Success needs both the tab to
    // be selected and the window's attachment to be on this shell; the window is activated after
    // that.
    if (holder->selectedTabID.get() != tabID->second) co_return false;
    auto attachment = holder->existingAttachment(*session);
    if (!attachment || attachment->tabID().get() != shell) co_return false;
    if (holder->onActivate) holder->onActivate();
    co_return true;
}

}  // namespace vexa::workspace
