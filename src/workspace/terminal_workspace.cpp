// The workspace model: creation, its own queries, the tab queries, local shells, selection, peers and
// tools, tab order. Moving, closing, destinations and remote groups are in workspace_peers.cpp.
#include "workspace/terminal_workspace.h"

#include <algorithm>

#include "base/strings.h"
#include "guest/guest_connection_model.h"
#include "terminal/local_terminal_session.h"
#include "workspace/trusted_terminals.h"

namespace vexa::workspace {

using protocol::TerminalState;
using terminal::LocalTerminalSession;

// --- tabs ------------------------------------------------------------------------------------------------

Uuid TerminalWorkspace::Tab::id() const {
    // A local tab has no id of its own: it uses its shell's. That is why a shell's id can be
    // passed to selectTab() or closeTab() directly.
    if (auto local = std::get_if<std::shared_ptr<LocalTerminalSession>>(&value)) return (*local)->id();
    if (auto remote = std::get_if<RemoteTab>(&value)) return remote->id;
    return std::get<std::shared_ptr<MacPeerToolTab>>(value)->id;
}

// Null for remote and tool tabs. The bare pointer is good only while something else, usually the
// tab, owns the session.
LocalTerminalSession* TerminalWorkspace::Tab::localSession() const {
    auto local = std::get_if<std::shared_ptr<LocalTerminalSession>>(&value);
    return local ? local->get() : nullptr;
}

MacPeerToolTab* TerminalWorkspace::Tab::toolTab() const {
    auto tool = std::get_if<std::shared_ptr<MacPeerToolTab>>(&value);
    return tool ? tool->get() : nullptr;
}

// --- family ----------------------------------------------------------------------------------------------

std::vector<std::shared_ptr<TerminalWorkspace>> TerminalWorkspace::Family::liveWindows() const {
    // Returns owning pointers, so no window can vanish while a caller walks the list. Closed
    // windows are skipped here and dropped from the family in make().
    std::vector<std::shared_ptr<TerminalWorkspace>> live;
    for (const auto& member : windows)
        if (auto w = member.workspace.lock()) live.push_back(std::move(w));
    return live;
}

std::shared_ptr<TerminalWorkspace::RemoteGroup> TerminalWorkspace::Family::group(const PeerSession* session) const {
    auto it = remoteGroups.find(session);
    return it == remoteGroups.end() ? nullptr : it->second;
}

// --- creation --------------------------------------------------------------------------------------------

TerminalWorkspace::TerminalWorkspace(std::shared_ptr<PeerSession> model, std::shared_ptr<Family> family)
    : model_(std::move(model)), family_(std::move(family)) {}

TerminalWorkspace::~TerminalWorkspace() = default;

// Registers the new window with its family, which the family-wide queries depend on: a window that
// is not listed would be missed when shells and attachments are counted. The family holds its
// windows weakly, while each window owns a share of the family.
std::shared_ptr<TerminalWorkspace> TerminalWorkspace::make(std::shared_ptr<PeerSession> model,
                                                           std::shared_ptr<Family> family) {
    auto workspace = std::shared_ptr<TerminalWorkspace>(new TerminalWorkspace(std::move(model), family));
    std::erase_if(family->windows, [](const Family::Member& m) { return m.workspace.expired(); });
    family->windows.push_back({workspace});
    return workspace;
}

// --- model queries ---------------------------------------------------------------------------------------

std::optional<std::size_t> TerminalWorkspace::position(const Uuid& id) const {
    // The index holds only until the tab list next changes.
    const auto& list = tabs.get();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id() == id) return i;
    return std::nullopt;
}

// Returns a copy, and none if the selected id no longer matches a tab.
std::optional<TerminalWorkspace::Tab> TerminalWorkspace::selectedTab() const {
    if (!selectedTabID.get()) return std::nullopt;
    if (auto p = position(*selectedTabID.get())) return tabs.get()[*p];
    return std::nullopt;
}

// Local shells and remote groups share one pool of places across all windows of the family. Each
// group takes one place however many tabs it has, so two groups and three local shells use five. A
// shell that has ended still counts while its tab is open.
bool TerminalWorkspace::hasShellCapacity() const {
    std::size_t places = family_->remoteGroups.size();
    for (const auto& w : family_->liveWindows())
        for (const auto& tab : w->tabs.get())
            if (tab.localSession()) ++places;
    return places < std::size_t(kFamilyShellPlaces);
}

bool TerminalWorkspace::isReconnecting(const PeerSession& session) const {
    auto group = family_->group(&session);
    return group && group->reconnect;
}

bool TerminalWorkspace::peerTerminalUsable(PeerSession& session) {
    return session.isConnectedToPeer() && session.terminals().remoteTerminalAllowed().get() &&
           session.terminals().terminalChannelReady().get();
}

std::shared_ptr<PeerAttachment> TerminalWorkspace::existingAttachment(const PeerSession& session) const {
    auto it = attachments.find(&session);
    return it == attachments.end() ? nullptr : it->second;
}

// Each window has at most one attachment per peer, shared by all its tabs of that peer. The first
// window takes the session's primary terminal; if a live window already holds it, a separate one
// is opened. Null means none could be opened, and then nothing is stored.
std::shared_ptr<PeerAttachment> TerminalWorkspace::windowAttachment(PeerSession& session) {
    if (auto existing = existingAttachment(session)) return existing;
    auto chosen = session.terminals().primaryTerminal();
    for (const auto& w : family_->liveWindows()) {
        if (w->existingAttachment(session) != chosen) continue;
        // The search ends after this, since the newly opened terminal takes the place of the
        // primary one.
        chosen = session.terminals().openWindowTerminal();
        if (!chosen) return nullptr;
        break;
    }
    attachments[&session] = chosen;
    return chosen;
}

bool TerminalWorkspace::holdsTabOf(const PeerSession& session) const {
    const auto& list = tabs.get();
    return std::any_of(list.begin(), list.end(), [&](const Tab& t) { return t.isRemoteOf(&session); });
}

// Does nothing while the window still has a tab of this peer, so tabs must be removed before this
// is called. The entry is erased first, so the window no longer counts as a holder when the
// session is told.
void TerminalWorkspace::releaseAttachment(PeerSession& session) {
    if (holdsTabOf(session)) return;
    auto it = attachments.find(&session);
    if (it == attachments.end()) return;
    auto attachment = std::move(it->second);
    attachments.erase(it);
    session.terminals().releaseWindowTerminal(attachment);
}

// Counts windows rather than tabs, because a window uses one attachment per peer. With a limit of
// 3, a peer held by two windows has room and one held by three does not.
bool TerminalWorkspace::peerHasAttachmentCapacity(PeerSession& session) const {
    int holding = 0;
    for (const auto& w : family_->liveWindows())
        if (w->existingAttachment(session)) ++holding;
    return holding < session.terminals().remoteAttachmentLimit();
}

// Numbers start at 1 and follow the order of the listed destinations. With fewer than two listed
// there is nothing to tell apart, so no number is given.
std::optional<int> TerminalWorkspace::peerNumber(const PeerSession& session) const {
    const auto& listed = remoteDestinations.get();
    if (listed.size() < 2) return std::nullopt;
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (listed[i].session.get() == &session) return int(i + 1);
    return std::nullopt;
}

// --- tab queries -----------------------------------------------------------------------------------------

std::shared_ptr<terminal::TerminalDisplay> TerminalWorkspace::selectedDisplay() const {
    // Looks up the existing attachment and never opens one, so asking for the display has no
    // effect on the session. Tool tabs have no terminal display and give null.
    auto tab = selectedTab();
    if (!tab) return nullptr;
    if (auto local = tab->localSession()) return local->display();
    if (auto remote = tab->remoteTab()) {
        auto attachment = existingAttachment(*remote->peer.session);
        return attachment ? attachment->display() : nullptr;
    }
    return nullptr;
}

// For the second listed peer, shell 3 titled "build" reads "2-3 build"; with a single peer it
// reads "3 build". A tab without a shell shows the peer's name, preceded by the peer's number if
// it has one.
std::string TerminalWorkspace::remoteTabTitle(const RemoteTab& tab) const {
    const auto n = peerNumber(*tab.peer.session);
    if (!tab.shell) return n ? std::to_string(*n) + " " + tab.peer.name : tab.peer.name;
    const std::string m = std::to_string(tab.shell->number);
    return (n ? std::to_string(*n) + "-" + m : m) + " " + tab.shell->title;
}

// Only a finished program can have a viewed completion; its start time tells this run from earlier
// ones in the same shell.
bool TerminalWorkspace::completionViewed(const RemoteTab& tab) const {
    if (!tab.shell || tab.shell->status != protocol::TerminalProgramStatus::done) return false;
    return tab.peer.session->terminals().completionViewed(tab.shell->id, tab.shell->statusStartedAt);
}

std::vector<std::shared_ptr<LocalTerminalSession>> TerminalWorkspace::localSessions() const {
    std::vector<std::shared_ptr<LocalTerminalSession>> sessions;
    for (const auto& tab : tabs.get())
        if (auto local = std::get_if<std::shared_ptr<LocalTerminalSession>>(&tab.value)) sessions.push_back(*local);
    return sessions;
}

// Covers every window of the family, not just this one, and leaves out shells that have ended but
// still have a tab.
std::vector<std::shared_ptr<LocalTerminalSession>> TerminalWorkspace::activeShells() const {
    std::vector<std::shared_ptr<LocalTerminalSession>> active;
    for (const auto& w : family_->liveWindows())
        for (auto& s : w->localSessions())
            if (s->state().get().kind == TerminalState::Kind::active) active.push_back(s);
    return active;
}

std::vector<RemotePeer> TerminalWorkspace::remoteTabPeers() const {
    std::vector<RemotePeer> peers;
    for (const auto& tab : tabs.get()) {
        auto remote = tab.remoteTab();
        if (!remote) continue;
        // Peers are compared by session, so several tabs of one peer yield a single entry, placed
        // where its first tab stands.
        if (std::none_of(peers.begin(), peers.end(),
                         [&](const RemotePeer& p) { return p.session == remote->peer.session; }))
            peers.push_back(remote->peer);
    }
    return peers;
}

std::vector<std::shared_ptr<MacPeerToolTab>> TerminalWorkspace::toolTabs() const {
    std::vector<std::shared_ptr<MacPeerToolTab>> tools;
    for (const auto& tab : tabs.get())
        if (auto tool = std::get_if<std::shared_ptr<MacPeerToolTab>>(&tab.value)) tools.push_back(*tool);
    return tools;
}

// --- local shells ----------------------------------------------------------------------------------------

std::shared_ptr<LocalTerminalSession> TerminalWorkspace::makeShell(const std::filesystem::path& directory,
                                                                   const std::optional<Environment>& environment) {
    // A guest connection's shells are never trusted with the command-line tool.
    std::shared_ptr<terminal::TrustedTerminalList> trusted;
    if (!model_->isGuestTerminal()) trusted = shellSettings_.trusted;
    auto session = LocalTerminalSession::create(directory, trusted, shellSettings_.profiles);
    if (shellSettings_.defaults) session->setDefaults(shellSettings_.defaults);
    // The exit handler holds the family weakly and the shell by id. It therefore keeps no window
    // alive, and still finds the tab if it has moved to another window since.
    std::weak_ptr<Family> family = family_;
    const Uuid id = session->id();
    // Set before start(), so that a shell which ends at once can still report it.
    session->onShellExit = [family, id] { handleShellExit(family, id); };
    session->start(environment);
    return session;
}

// Does nothing when the family has no place left. The new tab is always selected, unlike in
// createShell().
void TerminalWorkspace::openShell(const std::filesystem::path& directory) {
    if (!hasShellCapacity()) return;
    auto session = makeShell(directory, std::nullopt);
    tabs.modify([&](std::vector<Tab>& list) { list.push_back(Tab::local(session)); });
    // The tab is already in the list here, so observers of the selection can find it. A local tab
    // needs no attachment, so selectTab() is not involved.
    selectedTabID.set(session->id());
    publishLocalShells();
}

// Returns the new shell's id, or none if there is no place left or the shell is not active after
// starting. In the second case no tab is added.
std::optional<Uuid> TerminalWorkspace::createShell(const std::filesystem::path& directory,
                                                   const std::optional<Environment>& environment) {
    if (!hasShellCapacity()) return std::nullopt;
    auto session = makeShell(directory, environment);
    if (session->state().get().kind != TerminalState::Kind::active) {
        // This shell never got a tab, so its exit must not go looking for one to close.
        session->onShellExit = nullptr;
        return std::nullopt;
    }
    tabs.modify([&](std::vector<Tab>& list) { list.push_back(Tab::local(session)); });
    // A shell opened for an agent or a guest leaves the user's selection alone.
    if (!selectedTabID.get()) selectedTabID.set(session->id());
    // Comes after the tab is added, so both the published list and the remaining capacity include
    // the new shell.
    publishLocalShells();
    return session->id();
}

// Any live window can look up the holder for the whole family, so the first one is asked. If the
// family, its windows or the tab are already gone, there is nothing to close.
void TerminalWorkspace::handleShellExit(const std::weak_ptr<Family>& weakFamily, const Uuid& tab) {
    auto family = weakFamily.lock();
    if (!family) return;
    auto windows = family->liveWindows();
    if (windows.empty()) return;
    if (auto holder = windows.front()->workspaceHolding(tab)) holder->closeTab(tab);
}

// Offers the shells of the whole family, by window and then by tab order, together with the
// remaining capacity. Call it after any change to the local tabs, or viewers keep an outdated
// list.
void TerminalWorkspace::publishLocalShells() {
    std::vector<std::shared_ptr<LocalTerminalSession>> shells;
    const auto windows = family_->liveWindows();
    for (const auto& w : windows)
        for (auto& s : w->localSessions()) shells.push_back(std::move(s));
    model_->terminals().updateLocalTerminals(shells, hasShellCapacity());
    // Capacity is shared, so a change here can alter what hasShellCapacity() answers in the other
    // windows; they are told to refresh.
    for (const auto& w : windows)
        if (w.get() != this) w->objectWillChange.emit();
}

// --- selection -------------------------------------------------------------------------------------------

void TerminalWorkspace::selectTab(const Uuid& id) {
    auto p = position(id);
    if (!p) return;
    // A copy, so the remote tab used below stays valid even if opening its shell changes the tab
    // list.
    const Tab tab = tabs.get()[*p];
    // While the peer is reconnecting, the tab is merely selected; no attachment is taken and no
    // shell is opened.
    if (auto remote = tab.remoteTab(); remote && !isReconnecting(*remote->peer.session)) {
        auto& session = *remote->peer.session;
        auto attachment = windowAttachment(session);
        if (!attachment) {
            // Without an attachment the previous selection stays, and the user gets an error
            // instead.
            tabCreationError.set(localized("terminal.split.unavailable"));
            return;
        }
        if (remote->shell) {
            // The primary terminal is switched through the session's sharing; a window's own
            // attachment opens the shell itself.
            if (attachment == session.terminals().primaryTerminal()) session.terminals().openRemoteTab(*remote->shell);
            else attachment->open(*remote->shell);
        }
    }
    selectedTabID.set(id);
}

// Finds the shell in whichever window holds it, selects its tab there and activates that window.
// Returns false, changing nothing, if the shell is unknown or has ended.
bool TerminalWorkspace::revealShell(const Uuid& id) {
    auto holder = workspaceHolding(id);
    if (!holder) return false;
    const auto active = holder->activeShells();
    if (std::none_of(active.begin(), active.end(), [&](const auto& s) { return s->id() == id; })) return false;
    holder->selectTab(id);
    if (holder->onActivate) holder->onActivate();
    return true;
}

void TerminalWorkspace::ensureShell(const std::filesystem::path& directory,
                                    const std::optional<Environment>& environment) {
    // One active shell in any window of the family is enough. Shells that have ended do not count,
    // so a new one may be created beside their tabs.
    for (const auto& w : family_->liveWindows())
        for (const auto& s : w->localSessions())
            if (s->state().get().kind == TerminalState::Kind::active) return;
    (void)createShell(directory, environment);
}

// --- tab order -------------------------------------------------------------------------------------------

bool TerminalWorkspace::moveTab(const Uuid& dragged, const Uuid& target, bool after) {
    // False means that one of the tabs is not in this window. Dropping a tab where it already
    // stands counts as success.
    const auto from = position(dragged);
    if (!from) return false;
    const auto to = position(target);
    if (!to) return false;
    const std::size_t offset = *to + (after ? 1 : 0);
    // The gaps on either side of the dragged tab both leave it in place; this also covers a tab
    // dropped on itself.
    if (offset == *from || offset == *from + 1) return true;
    const bool local = tabs.get()[*from].localSession() != nullptr;
    tabs.modify([&](std::vector<Tab>& list) {
        Tab moving = list[*from];
        list.erase(list.begin() + std::ptrdiff_t(*from));
        // Erasing the tab shifts later gaps down by one. Moving A after C in A B C D gives offset
        // 3 and, with A gone, index 2: B C A D.
        const std::size_t at = offset > *from ? offset - 1 : offset;
        list.insert(list.begin() + std::ptrdiff_t(at), std::move(moving));
    });
    // The order of local tabs is the order of the shells offered to viewers.
    if (local) publishLocalShells();
    return true;
}

// Positions are indexes into the list as it is before the removal. Publishing local shells and
// releasing attachments are left to the caller.
void TerminalWorkspace::removeTabs(const std::set<std::size_t>& positions) {
    std::optional<std::size_t> selected;
    // Looked up before the removal, since a removed tab can no longer be found by its id.
    if (selectedTabID.get()) selected = position(*selectedTabID.get());
    tabs.modify([&](std::vector<Tab>& list) {
        std::vector<Tab> kept;
        for (std::size_t i = 0; i < list.size(); ++i)
            if (!positions.contains(i)) kept.push_back(std::move(list[i]));
        list = std::move(kept);
    });
    // A selected tab that survives stays selected, because selection goes by id and not by
    // position.
    if (!selected || !positions.contains(*selected)) return;
    // Counts the removed tabs before the selected one to find its old place in the shortened list.
    // Removing 1 and 3 from A B C D E with D selected gives 3 - 1 = 2, which is E, the next tab;
    // past the end, the last tab is taken.
    const auto below =
        std::size_t(std::count_if(positions.begin(), positions.end(), [&](std::size_t p) { return p < *selected; }));
    const auto& list = tabs.get();
    // Cleared first, so a tab that cannot be selected leaves no selection of a removed tab.
    selectedTabID.set(std::nullopt);
    if (list.empty()) return;
    selectTab(list[std::min(list.size() - 1, *selected - below)].id());
}

// An index beyond the end appends. Only the list changes: selecting the tab and publishing local
// shells are up to the caller.
void TerminalWorkspace::insertTab(Tab tab, std::size_t index) {
    tabs.modify([&](std::vector<Tab>& list) {
        list.insert(list.begin() + std::ptrdiff_t(std::min(index, list.size())), std::move(tab));
    });
}

}  // namespace vexa::workspace
