/*
 * Lists the devices and live connections of this Mac and ends connections on request. The lists
 * are worked out anew on each call from the Mac's own session model, its outgoing links and its
 * guest sessions, while received guests come from a reception the caller passes in. Nothing is
 * cached, so a reader asks again whenever objectWillChange_ fires; observeModels keeps the
 * subscriptions behind that signal in step with the current models. A connection's source serves
 * both to drop duplicates from a list and to tell endConnection which owner must end it.
 */
#include "dashboard/mac_connections.h"

#include <unicode/coll.h>

#include <algorithm>

#include "base/strings.h"
#include "dashboard/peer_uses.h"
#include "guest/mac_guest_reception.h"
#include "lan/lan_connection_monitor.h"
#include "routes/local_discovery.h"
#include "session/own_device.h"
#include "session/session_state.h"
#include "signaling/grants.h"
#include "workspace/terminal_workspace.h"

namespace vexa::dashboard {

using routes::OutgoingConnections;

// The fallback is used only for an id the roster does not hold. A listed device that is not a
// phone gets the laptop symbol, whatever its kind.
std::string personalDeviceSymbol(const std::vector<directory::PersonalDevice>& roster, const std::string& id,
                                 const std::string& fallback) {
    auto entry = std::find_if(roster.begin(), roster.end(), [&](const auto& d) { return d.id == id; });
    if (entry == roster.end()) return fallback;
    return entry->kind == directory::PersonalDeviceKind::phone ? "iphone" : "laptopcomputer";
}

// Orders by name as the user's locale collates, then by device id, so that devices sharing a name
// keep the same order from one call to the next.
void sortPermissionDevices(std::vector<PermissionDevice>& devices) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    // Numeric collation compares runs of digits as numbers, which puts "Mac 2" before "Mac 10".
    if (U_SUCCESS(status) && collator) collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    // Read only after setAttribute, which can also set a failure in status. Without a usable
    // collator the names compare byte by byte, and "Mac 10" then comes before "Mac 2".
    const bool collates = U_SUCCESS(status) && collator;
    auto compare = [&](const std::string& a, const std::string& b) {
        if (!collates) return a.compare(b);
        UErrorCode error = U_ZERO_ERROR;
        const auto order = collator->compareUTF8(a, b, error);
        return order == UCOL_LESS ? -1 : order == UCOL_GREATER ? 1 : 0;
    };
    std::stable_sort(devices.begin(), devices.end(), [&](const PermissionDevice& a, const PermissionDevice& b) {
        const int byName = compare(a.name, b.name);
        if (byName != 0) return byName < 0;
        return a.device.id < b.device.id;
    });
}

// Yields one entry for each device of each person, without merging: a device listed under two
// people appears twice, each time with its own person. The name is taken from the live session if
// there is one, then from the roster, then from what is stored with the device.
std::vector<PermissionDevice> permissionDevices(
    const notifications::TerminalPeople& people, const std::vector<directory::PersonalDevice>& roster,
    const std::function<std::optional<std::string>(const std::string& id)>& liveName) {
    std::vector<PermissionDevice> devices;
    for (const auto& person : people)
        for (const auto& device : person.devices) {
            // The name is left empty here and filled in by one of the three branches below.
            PermissionDevice entry{device, person, {}, personalDeviceSymbol(roster, device.id, "display.2")};
            auto listed = std::find_if(roster.begin(), roster.end(), [&](const auto& d) { return d.id == device.id; });
            // liveName may be an empty function, which means that no live names are available.
            // Calling it unchecked would throw std::bad_function_call.
            if (auto live = liveName ? liveName(device.id) : std::nullopt) entry.name = *live;
            else if (listed != roster.end()) entry.name = listed->name;
            else entry.name = device.displayName();
            devices.push_back(std::move(entry));
        }
    sortPermissionDevices(devices);
    return devices;
}

namespace {

// The session of this Mac that is connected to `id` as an authenticated peer: the concurrent incoming
// one for it, else the Mac's own model. The own model's list holds the incoming one.
const session::LinkStatus* authenticatedSession(const session::OwnDevice* own, const std::string& id) {
    // Without an own device there is no session to look at, and callers read null as not
    // connected.
    if (!own) return nullptr;
    const session::LinkStatus* session = own->incomingSession(id).get();
    if (!session) session = own;
    // The own model may be in a session with some other device, so it counts only when its
    // authenticated peer is the one asked for. The pointer returned is borrowed from the own
    // device and is not to be kept.
    return session->authenticatedPeer() == id ? session : nullptr;
}

// Accepts null, so callers can pass the result of a lookup directly.
bool connected(const session::LinkStatus* session) {
    return session && session->linkPhase().get() == session::Phase::connected;
}

}  // namespace

// Supplies the free function of the same name with this Mac's people, roster and live names.
// Before the Mac has an own device there are no people to list, so the result is empty.
std::vector<PermissionDevice> MacConnections::permissionDevices() const {
    const session::OwnDevice* own = registered_->ownDevice();
    if (!own) return {};
    return dashboard::permissionDevices(
        own->listedTerminalPeople(), own->personalDirectory().devices().get(),
        [this, own](const std::string& id) -> std::optional<std::string> {
            // An authenticated session that has no display name yet does not end the search: the
            // outgoing link to the same device is tried next.
            if (const auto* session = authenticatedSession(own, id))
                if (auto name = session->peerDisplayName().get()) return name;
            // A link's model may still hold a name while it is not connected; such a name is
            // passed over and the roster's is used instead.
            if (auto link = registered_->link(id))
                if (const auto* model = OutgoingConnections::deviceOf(*link); connected(model))
                    if (auto name = model->peerDisplayName().get()) return name;
            return std::nullopt;
        });
}

std::vector<OutgoingConnections::Target> MacConnections::pairedMacs() const {
    return routes::pairedMacs(*registered_);
}

// The two ways of being live differ in their test: a session with this Mac counts once its peer is
// authenticated as `id`, while an outgoing link has to be in the connected phase.
bool MacConnections::isLive(const std::string& id) const {
    if (authenticatedSession(registered_->ownDevice(), id)) return true;
    auto link = registered_->link(id);
    return link && connected(OutgoingConnections::deviceOf(*link));
}

std::string useKey(ActiveConnection::Use use) {
    using Use = ActiveConnection::Use;
    // There is no default label, so a compiler can warn when a new use has no key here. The return
    // after the switch covers a value outside the enumerators.
    switch (use) {
        case Use::screenTool:
            return "screen.sharing.title";
        case Use::browserTool:
            return "browser.title";
        case Use::filesTool:
            return "files.sharing.title";
        case Use::terminal:
            return "terminal.title";
        case Use::screenControl:
            return "menu.status.screen.controlling";
        case Use::screenView:
            return "menu.status.screen.viewing";
    }
    return "terminal.title";
}

// The order is that of `uses`, and the separator goes only between entries: no uses give an empty
// text, one use gives its title alone.
std::string ActiveConnection::usesSummary() const {
    std::string summary;
    for (const auto use : uses) {
        if (!summary.empty()) summary += " \u00B7 ";
        summary += localized(useKey(use));
    }
    return summary;
}

namespace {

using Use = ActiveConnection::Use;

// Treats an empty name like a missing one, so that callers fall through to a stored or generated
// name instead of showing a blank entry.
std::optional<std::string> setName(const std::optional<std::string>& name) {
    if (name && !name->empty()) return name;
    return std::nullopt;
}

// What this Mac as viewer uses of a session: its remote terminal tabs, then one use per kind of tool tab.
std::vector<Use> viewerUses(const workspace::TerminalWorkspace* workspace, const PeerUses& peers,
                            session::LinkStatus* session) {
    std::vector<Use> uses;
    if (!workspace || !session) return uses;
    // A session may have no workspace peer, in which case no tabs can be matched to it and it has
    // no uses to show.
    const auto peer = peers.workspacePeer(*session);
    if (!peer) return uses;
    const auto [terminal, kinds] = workspace->tabsOfPeer(*peer);
    if (terminal) uses.push_back(Use::terminal);
    // Walks the fixed list of kinds rather than the tabs found, so the uses come out in the same
    // order every time and each kind appears once, however many tabs of it are open.
    for (const auto kind : workspace::MacPeerToolTab::kinds) {
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
        uses.push_back(kind == workspace::MacPeerToolTab::Kind::screen    ? Use::screenTool
                       : kind == workspace::MacPeerToolTab::Kind::browser ? Use::browserTool
                                                                          : Use::filesTool);
    }
    return uses;
}

// The screen a host shares: watched, or controlled under a grant.
void appendScreenUse(SharedScreen screen, std::vector<Use>& uses) {
    if (screen == SharedScreen::none) return;
    uses.push_back(screen == SharedScreen::controlled ? Use::screenControl : Use::screenView);
}

// What a peer uses of this Mac through a registered session.
std::vector<Use> hostUses(const PeerUses& peers, const session::LinkStatus& session) {
    // The shared screen comes before the terminal here, whereas viewerUses puts the terminal
    // first; usesSummary shows them in that order.
    std::vector<Use> uses;
    appendScreenUse(peers.sharedScreen(session), uses);
    if (peers.terminalAttached(session)) uses.push_back(Use::terminal);
    return uses;
}

std::vector<Use> guestUses(const workspace::TerminalWorkspace* workspace, const PeerUses& peers,
                           const guest::GuestConnectionModel& model) {
    const auto terminal = peers.terminalSession(model);
    // A guest connection can run in either direction. When this Mac is not the host, its uses are
    // the tabs it has open; when it is, they are what the other side watches or has attached. The
    // terminal session may be null in both cases: viewerUses checks for it itself, and the host
    // branch checks below.
    if (!peers.isHost(model)) return viewerUses(workspace, peers, terminal.get());
    std::vector<Use> uses;
    appendScreenUse(peers.sharedScreen(model), uses);
    if (terminal && peers.terminalAttached(*terminal)) uses.push_back(Use::terminal);
    return uses;
}

// A registered peer without a name of its own: the directory's, the terminal person's, or the start of its key.
std::string registeredName(const session::OwnDevice& setup, const std::string& key) {
    for (const auto& device : setup.personalDirectory().devices().get())
        if (device.id == key) return device.name;
    for (const auto& person : setup.peopleState().terminalPeople.get())
        for (const auto& device : person.devices)
            if (device.id == key) return device.displayName();
    // Last resort: the key "3fa9c1d07be2" is shown by its start "3fa9c1d0". A key shorter than
    // eight characters is used whole, since substr stops at the end.
    return localizedFormat("device.generated.name", {key.substr(0, 8)});
}

}  // namespace

// Gathers the connections in a fixed order of sources: the own model, its incoming sessions,
// received guests, outgoing links, joined guests. The order matters because the first entry with a
// given source is the one kept.
std::vector<ActiveConnection> MacConnections::activeConnections(const guest::MacGuestReception& reception) const {
    // Kept apart while gathering so that the incoming connections end up before the outgoing ones,
    // with each group in the order it was found.
    std::vector<ActiveConnection> incoming, outgoing;
    auto known = [&](const ActiveConnection::Source& source) {
        auto same = [&](const ActiveConnection& c) { return c.id == source; };
        // Both lists are searched, so one source cannot appear as incoming and as outgoing at
        // once. Sources of different kinds do not compare equal: a Registered and a Link entry for
        // one device are both kept.
        return std::any_of(incoming.begin(), incoming.end(), same) ||
               std::any_of(outgoing.begin(), outgoing.end(), same);
    };
    auto add = [&](ActiveConnection connection) {
        if (known(connection.id)) return;
        (connection.incoming ? incoming : outgoing).push_back(std::move(connection));
    };
    session::OwnDevice* setup = registered_->ownDevice();
    const auto* workspace = workspace_.get();
    const auto& peers = *uses_;
    if (setup) {
        const auto& roster = setup->personalDirectory().devices().get();
        // The list holds the incoming sessions while they are read.
        const auto incomingSessions = setup->incomingSessions();
        // The own model goes first, so if an incoming session belongs to the same peer, the own
        // model's entry stays and the other is dropped.
        std::vector<session::LinkStatus*> sessions{setup};
        for (const auto& s : incomingSessions) sessions.push_back(s.get());
        for (auto* session : sessions) {
            if (!connected(session)) continue;
            // The authenticated key is preferred; the other two are tried only when it is missing.
            // A session that yields no key is left out, as the key is what the entry is identified
            // and later ended by.
            auto key = session->authenticatedPeer();
            if (!key) key = session->peerFingerprint().get();
            if (!key) key = session->incomingPeer();
            if (!key) continue;
            // True when this Mac is the side connecting to the peer. That makes the connection
            // outgoing and its uses the tabs open here, instead of what the peer uses of this Mac.
            const bool viewer = session->isConnectingToPeer().get();
            auto name = setName(session->peerDisplayName().get());
            add({ActiveConnection::Registered{*key}, !viewer, name ? *name : registeredName(*setup, *key),
                 personalDeviceSymbol(roster, *key, "display.2"),
                 viewer ? viewerUses(workspace, peers, session) : hostUses(peers, *session)});
        }
    }
    // Received guests have no fingerprint in the list. Their entry number identifies them and also
    // serves as their name, as in "guest.number" with 3, until they have one of their own.
    for (const auto& entry : reception.connectedEntries()) {
        auto name = setName(peers.peerDisplayName(*entry.model));
        add({ActiveConnection::ReceivedGuest{entry.id}, peers.isHost(*entry.model),
             name ? *name : localizedFormat("guest.number", {std::to_string(entry.id)}), "person",
             guestUses(workspace, peers, *entry.model)});
    }
    for (const auto& link : registered_->links.get()) {
        session::OwnDevice* model = OutgoingConnections::deviceOf(link);
        if (!connected(model)) continue;
        auto name = setName(model->peerDisplayName().get());
        // The roster belongs to the own device, so without one no phone can be told apart and the
        // laptop symbol is used.
        const auto symbol =
            setup ? personalDeviceSymbol(setup->personalDirectory().devices().get(), link.id, "laptopcomputer")
                  : std::string("laptopcomputer");
        add({ActiveConnection::Link{link.id}, false, name ? *name : link.fallbackName, symbol,
             viewerUses(workspace, peers, model)});
    }
    for (const auto& guest : guests_->sessions.get()) {
        // A guest session can be listed without a model, and it counts as a connection only once
        // its model is connected.
        if (!guest.model || !peers.isConnected(*guest.model)) continue;
        auto name = setName(peers.peerDisplayName(*guest.model));
        // The direction follows who hosts and not who joined, so a guest session of this list can
        // appear among the incoming connections.
        add({ActiveConnection::JoinedGuest{guest.id}, peers.isHost(*guest.model),
             name ? *name : localizedFormat("guest.number", {std::to_string(guest.number)}), "person",
             guestUses(workspace, peers, *guest.model)});
    }
    incoming.insert(incoming.end(), std::make_move_iterator(outgoing.begin()), std::make_move_iterator(outgoing.end()));
    return incoming;
}

namespace {

// Ends one connection by the owner its source names. The parameters are taken by value because
// they live in the coroutine's frame across its waits, and `source` must stay there since the
// pointers from get_if point into it. An owner that is already gone, or an entry no longer listed,
// leaves nothing to do.
Task<void> endConnection(std::weak_ptr<routes::OutgoingConnections> weakRegistered,
                         std::weak_ptr<guest::OutgoingGuests> weakGuests,
                         std::weak_ptr<guest::MacGuestReception> weakReception, std::shared_ptr<PeerUses> peers,
                         ActiveConnection::Source source) {
    if (const auto* registered = std::get_if<ActiveConnection::Registered>(&source)) {
        // The ending holds the Mac's own model weakly across its waits.
        std::optional<Task<void>> ending;
        // The task is only created while the lock is held. The strong reference ends with this
        // statement, before the wait below, so waiting does not keep the outgoing connections
        // alive.
        if (auto r = weakRegistered.lock())
            if (auto* own = r->ownDevice()) ending.emplace(own->endSessionsWith(registered->fingerprint));
        if (ending) co_await std::move(*ending);
    } else if (const auto* link = std::get_if<ActiveConnection::Link>(&source)) {
        Task<void> ending = routes::OutgoingConnections::disconnect(weakRegistered, link->peerID);
        co_await std::move(ending);
    } else if (const auto* received = std::get_if<ActiveConnection::ReceivedGuest>(&source)) {
        auto reception = weakReception.lock();
        if (!reception) co_return;
        for (const auto& entry : reception->entries()) {
            if (entry.id != received->number) continue;
            // The model is copied out of the entry and the loop is left straight after remove,
            // since remove may change the list the entry belongs to.
            auto model = entry.model;
            if (model) peers->stop(*model);
            reception->remove(received->number);
            break;
        }
    } else if (const auto* joined = std::get_if<ActiveConnection::JoinedGuest>(&source)) {
        auto guests = weakGuests.lock();
        if (!guests) co_return;
        for (const auto& guest : guests->sessions.get()) {
            if (guest.id != joined->id) continue;
            // Unlike a received guest, a joined one is only stopped here; its entry is not removed
            // from the list by this step.
            if (guest.model) peers->stop(*guest.model);
            break;
        }
    }
}

Task<void> endConnections(std::weak_ptr<routes::OutgoingConnections> registered,
                          std::weak_ptr<guest::OutgoingGuests> guests, std::weak_ptr<guest::MacGuestReception> reception,
                          std::shared_ptr<PeerUses> peers, std::vector<ActiveConnection::Source> sources) {
    // Each ending is awaited before the next one starts. The sources are a copy taken beforehand,
    // so lists that change during the waits do not disturb the loop.
    for (auto& source : sources) {
        Task<void> ending = endConnection(registered, guests, reception, peers, std::move(source));
        co_await std::move(ending);
    }
}

}  // namespace

// Not a coroutine itself: it copies the members into the task's own parameters, so the task does
// not refer to this object. The reception is passed on weakly, so the caller has to keep it alive
// for a received guest to be ended.
Task<void> MacConnections::disconnect(ActiveConnection::Source source,
                                      std::shared_ptr<guest::MacGuestReception> reception) {
    return endConnection(registered_, guests_, reception, uses_, std::move(source));
}

Task<void> MacConnections::disconnectAll(std::shared_ptr<guest::MacGuestReception> reception) {
    std::vector<ActiveConnection::Source> sources;
    // Takes the place of a null reception, so that the other kinds of connection are still listed
    // and ended.
    const guest::MacGuestReception none{nullptr};
    // All sources are collected before the first ending, because each ending can change the lists
    // they come from.
    for (const auto& connection : activeConnections(reception ? *reception : none)) sources.push_back(connection.id);
    return endConnections(registered_, guests_, reception, uses_, std::move(sources));
}

// Members are initialised in the order the class declares them, not in the order written here.
// registered_ reads lanMonitor_, and guests_ reads registered_, so each must be declared after the
// one it needs. The parameter `monitor` has been moved from by then, which is why lanMonitor_ is
// used.
MacConnections::MacConnections(std::shared_ptr<session::SessionModel> model,
                               std::shared_ptr<workspace::TerminalWorkspace> workspace,
                               std::shared_ptr<lan::LANConnectionMonitor> monitor, std::shared_ptr<PeerUses> uses)
    : lanMonitor_(std::move(monitor)),
      workspace_(std::move(workspace)),
      uses_(std::move(uses)),
      registered_(routes::OutgoingConnections::create(
          std::move(model), routes::LocalDiscovery::operations(std::make_shared<routes::LocalDiscovery>(lanMonitor_)),
          lanMonitor_.get())),
      guests_(std::make_shared<guest::OutgoingGuests>(
          registered_->ownDevice() ? registered_->ownDevice()->terminalProfiles() : nullptr)) {
    // A changed list means different models, so besides announcing the change the subscriptions
    // have to be rebuilt; otherwise a new link's phase would go unnoticed.
    auto changed = [this](const auto&) {
        objectWillChange_.emit();
        observeModels();
    };
    listObservations_.push_back(registered_->links.observe(changed));
    listObservations_.push_back(guests_->sessions.observe(changed));
    // The targets follow the registry and the directory, which the controller announces.
    listObservations_.push_back(registered_->objectWillChange().connect([this] { objectWillChange_.emit(); }));
    // The observers above act on later changes, so the models present at the start are subscribed
    // to here.
    observeModels();
    installTerminalEvents();
}

void MacConnections::installTerminalEvents() {
    // A link whose terminal was interrupted keeps its remote tabs and reopens the shell they show; an
    // ended link takes them away.
    std::weak_ptr<workspace::TerminalWorkspace> weakWorkspace = workspace_;
    // registered_ holds the handler that captures this, so a strong reference would form a cycle
    // and keep the connections alive for good.
    std::weak_ptr<OutgoingConnections> weakRegistered = registered_;
    // networkAvailable_ is captured as a handle to the function and not as the function itself, so
    // one that is set after this point is still seen by the handler.
    registered_->onWorkspaceTerminalEvent = [weakWorkspace, weakRegistered, uses = uses_, available = networkAvailable_](
                                                const OutgoingConnections::Link& link,
                                                OutgoingConnections::TerminalLinkEvent event) {
        auto workspace = weakWorkspace.lock();
        session::OwnDevice* model = OutgoingConnections::deviceOf(link);
        auto peer = model ? uses->workspacePeer(*model) : nullptr;
        // Without a workspace there are no tabs to keep, and without a peer they cannot be matched
        // to the link.
        if (!workspace || !peer) return;
        if (event == OutgoingConnections::TerminalLinkEvent::ended) {
            workspace->abandonPeerReconnect(*peer);
            return;
        }
        // The connection the reopened one replaces is the one interrupted now.
        const auto replaced = model->offerID();
        // The workspace calls back with the shell to reopen, possibly after this handler has
        // returned, so the callback holds a copy of the link and only a weak reference to the
        // connections.
        workspace->beginPeerReconnect(*peer, [weakRegistered, link, replaced, available](const Uuid& shell) {
            // Without a network an attempt can only fail, or hang on a connection begun before the network
            // came back; the reconnection's path monitor asks again once there is one.
            if (*available && !(*available)()) return;
            // An empty availability function counts as having a network, so the attempt goes
            // ahead.
            if (auto registered = weakRegistered.lock()) registered->openTerminal(link, shell, replaced);
        });
    };
}

// Drops all model subscriptions and makes them again for the models there are now. Without the
// clear, each rebuild would add a second set and every change would be announced several times.
void MacConnections::observeModels() {
    modelObservations_.clear();
    auto announce = [this](const auto&) { objectWillChange_.emit(); };
    auto keep = [this](std::vector<Subscription> subscriptions) {
        for (auto& s : subscriptions) modelObservations_.push_back(std::move(s));
    };
    auto observeSession = [&](session::OwnDevice* m) {
        if (!m) return;
        modelObservations_.push_back(m->observePhase(announce));
        // The device pages show what the peer allows, when its terminal is ready and what it shares; the
        // connection lists what it uses of this Mac.
        keep(uses_->observe(*m, [this] { objectWillChange_.emit(); }));
        modelObservations_.push_back(m->observePeerDisplayName(announce));
        // The set of incoming sessions decides what is observed below, so a change in it needs a
        // rebuild; a changed phase or name only needs announcing.
        modelObservations_.push_back(m->observeIncomingSessions([this] {
            objectWillChange_.emit();
            observeModels();
        }));
        for (const auto& incoming : m->incomingSessions())
            if (incoming) {
                modelObservations_.push_back(incoming->observePhase(announce));
                keep(uses_->observe(*incoming, [this] { objectWillChange_.emit(); }));
            }
    };
    observeSession(registered_->ownDevice());
    if (auto* own = registered_->ownDevice()) {
        // Names, symbols and the permission list are drawn from the directory and the terminal
        // people, so a change in either can alter what is shown even when no session changes.
        modelObservations_.push_back(own->personalDirectory().observeDevices(announce));
        modelObservations_.push_back(own->peopleState().terminalPeople.observe(announce));
    }
    // Each link's model gets the same subscriptions as the own device, including those on its
    // incoming sessions. A link without a model is skipped by the null check in observeSession.
    for (const auto& link : registered_->links.get()) observeSession(OutgoingConnections::deviceOf(link));
    // A joined guest is offered to the windows by its terminal session and under its host's name.
    for (const auto& guest : guests_->sessions.get()) {
        if (!guest.model) continue;
        keep(uses_->observe(*guest.model, [this] { objectWillChange_.emit(); }));
    }
}

}  // namespace vexa::dashboard
