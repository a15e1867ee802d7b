#include "dashboard/mac_connections.h"

#include <unicode/coll.h>

#include <algorithm>

#include "base/strings.h"
#include "guest/guest_connection_model.h"
#include "guest/mac_guest_reception.h"
#include "lan/lan_connection_monitor.h"
#include "routes/local_discovery.h"
#include "screen/peer_screen_viewer.h"
#include "session/session_model.h"
#include "signaling/grants.h"
#include "workspace/session_link.h"
#include "workspace/terminal_workspace.h"

namespace vexa::dashboard {

using routes::OutgoingConnections;

std::string personalDeviceSymbol(const std::vector<directory::PersonalDevice>& roster, const std::string& id,
                                 const std::string& fallback) {
    auto entry = std::find_if(roster.begin(), roster.end(), [&](const auto& d) { return d.id == id; });
    if (entry == roster.end()) return fallback;
    return entry->kind == directory::PersonalDeviceKind::phone ? "iphone" : "laptopcomputer";
}

void sortPermissionDevices(std::vector<PermissionDevice>& devices) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    if (U_SUCCESS(status) && collator) collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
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

std::vector<PermissionDevice> permissionDevices(
    const notifications::TerminalPeople& people, const std::vector<directory::PersonalDevice>& roster,
    const std::function<std::optional<std::string>(const std::string& id)>& liveName) {
    std::vector<PermissionDevice> devices;
    for (const auto& person : people)
        for (const auto& device : person.devices) {
            PermissionDevice entry{device, person, {}, personalDeviceSymbol(roster, device.id, "display.2")};
            auto listed = std::find_if(roster.begin(), roster.end(), [&](const auto& d) { return d.id == device.id; });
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
// one for it, else the Mac's own model.
std::shared_ptr<session::SessionModel> authenticatedSession(const std::shared_ptr<session::SessionModel>& own,
                                                            const std::string& id) {
    if (!own) return nullptr;
    auto session = own->incomingRegisteredSession(id);
    if (!session) session = own;
    return session->authenticatedTerminalPeer() == id ? session : nullptr;
}

}  // namespace

std::vector<PermissionDevice> MacConnections::permissionDevices() const {
    const auto& own = registered_->setup();
    if (!own) return {};
    return dashboard::permissionDevices(
        own->listedTerminalPeople(), own->personalDirectory().devices().get(),
        [this, &own](const std::string& id) -> std::optional<std::string> {
            if (auto session = authenticatedSession(own, id))
                if (auto name = session->peerDisplayName().get()) return name;
            if (auto link = registered_->link(id);
                link && link->model && link->model->phase.get() == session::Phase::connected)
                if (auto name = link->model->peerDisplayName().get()) return name;
            return std::nullopt;
        });
}

std::vector<OutgoingConnections::Target> MacConnections::pairedMacs() const {
    return routes::pairedMacs(*registered_);
}

bool MacConnections::isLive(const std::string& id) const {
    if (authenticatedSession(registered_->setup(), id)) return true;
    auto link = registered_->link(id);
    return link && link->model && link->model->phase.get() == session::Phase::connected;
}

std::string useKey(ActiveConnection::Use use) {
    using Use = ActiveConnection::Use;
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
using GuestPhase = guest::GuestConnectionModel::Phase;

bool connected(const std::shared_ptr<session::SessionModel>& model) {
    return model && model->phase.get() == session::Phase::connected;
}
bool connected(const std::shared_ptr<guest::GuestConnectionModel>& model) {
    return model && model->phase.get() == GuestPhase::connected;
}

std::optional<std::string> setName(const std::optional<std::string>& name) {
    if (name && !name->empty()) return name;
    return std::nullopt;
}

// What this Mac as viewer uses of a session: its remote terminal tabs, then one use per kind of tool tab.
std::vector<Use> viewerUses(const workspace::TerminalWorkspace* workspace,
                            const std::shared_ptr<session::SessionModel>& model) {
    std::vector<Use> uses;
    if (!workspace || !model) return uses;
    const auto link = workspace::SessionLink::of(model);
    const auto [terminal, kinds] = workspace->tabsOfPeer(*link);
    if (terminal) uses.push_back(Use::terminal);
    for (const auto kind : workspace::MacPeerToolTab::kinds) {
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
        uses.push_back(kind == workspace::MacPeerToolTab::Kind::screen    ? Use::screenTool
                       : kind == workspace::MacPeerToolTab::Kind::browser ? Use::browserTool
                                                                          : Use::filesTool);
    }
    return uses;
}

// The screen a host shares: watched, or controlled under a grant.
void appendScreenUse(const guest::GuestConnectionModel& screen, std::vector<Use>& uses) {
    if (!screen.isHost.get() || !screen.screen()->media.isSharing.get()) return;
    uses.push_back(screen.screen()->control.controlGrant ? Use::screenControl : Use::screenView);
}

// What a peer uses of this Mac through a registered session.
std::vector<Use> hostUses(const session::SessionModel& model) {
    std::vector<Use> uses;
    if (auto feature = model.feature<screen::PeerScreenViewer>())
        if (auto screen = std::dynamic_pointer_cast<guest::GuestConnectionModel>(feature->registeredScreen.get()))
            appendScreenUse(*screen, uses);
    if (model.terminalSharing().remoteTerminalAttached().get()) uses.push_back(Use::terminal);
    return uses;
}

std::vector<Use> guestUses(const workspace::TerminalWorkspace* workspace, const guest::GuestConnectionModel& model) {
    const auto terminal = model.connection.terminalSession.get();
    if (!model.isHost.get()) return viewerUses(workspace, terminal);
    std::vector<Use> uses;
    appendScreenUse(model, uses);
    if (terminal && terminal->terminalSharing().remoteTerminalAttached().get()) uses.push_back(Use::terminal);
    return uses;
}

// A registered peer without a name of its own: the directory's, the terminal person's, or the start of its key.
std::string registeredName(const session::SessionModel& setup, const std::string& key) {
    for (const auto& device : setup.personalDirectory().devices().get())
        if (device.id == key) return device.name;
    for (const auto& person : setup.terminalAccess.terminalPeople.get())
        for (const auto& device : person.devices)
            if (device.id == key) return device.displayName();
    return localizedFormat("device.generated.name", {key.substr(0, 8)});
}

}  // namespace

std::vector<ActiveConnection> MacConnections::activeConnections(const guest::MacGuestReception& reception) const {
    std::vector<ActiveConnection> incoming, outgoing;
    auto known = [&](const ActiveConnection::Source& source) {
        auto same = [&](const ActiveConnection& c) { return c.id == source; };
        return std::any_of(incoming.begin(), incoming.end(), same) ||
               std::any_of(outgoing.begin(), outgoing.end(), same);
    };
    auto add = [&](ActiveConnection connection) {
        if (known(connection.id)) return;
        (connection.incoming ? incoming : outgoing).push_back(std::move(connection));
    };
    const auto& setup = registered_->setup();
    const auto* workspace = workspace_.get();
    if (setup) {
        const auto& roster = setup->personalDirectory().devices().get();
        std::vector<std::shared_ptr<session::SessionModel>> sessions{setup};
        for (const auto& s : setup->incomingRegisteredSessions().get()) sessions.push_back(s);
        for (const auto& session : sessions) {
            if (!connected(session)) continue;
            auto key = session->authenticatedTerminalPeer();
            if (!key) key = session->peerFingerprint().get();
            if (!key) key = session->incomingPeerFingerprint;
            if (!key) continue;
            const bool viewer = session->isConnectingToPeer().get();
            auto name = setName(session->peerDisplayName().get());
            add({ActiveConnection::Registered{*key}, !viewer, name ? *name : registeredName(*setup, *key),
                 personalDeviceSymbol(roster, *key, "display.2"),
                 viewer ? viewerUses(workspace, session) : hostUses(*session)});
        }
    }
    for (const auto& entry : reception.connectedEntries()) {
        auto name = setName(entry.model->peerDisplayName.get());
        add({ActiveConnection::ReceivedGuest{entry.id}, entry.model->isHost.get(),
             name ? *name : localizedFormat("guest.number", {std::to_string(entry.id)}), "person",
             guestUses(workspace, *entry.model)});
    }
    for (const auto& link : registered_->links.get()) {
        if (!connected(link.model)) continue;
        auto name = setName(link.model->peerDisplayName().get());
        const auto symbol =
            setup ? personalDeviceSymbol(setup->personalDirectory().devices().get(), link.id, "laptopcomputer")
                  : std::string("laptopcomputer");
        add({ActiveConnection::Link{link.id}, false, name ? *name : link.fallbackName, symbol,
             viewerUses(workspace, link.model)});
    }
    for (const auto& guest : guests_->sessions.get()) {
        if (!connected(guest.model)) continue;
        auto name = setName(guest.model->peerDisplayName.get());
        add({ActiveConnection::JoinedGuest{guest.id}, guest.model->isHost.get(),
             name ? *name : localizedFormat("guest.number", {std::to_string(guest.number)}), "person",
             guestUses(workspace, *guest.model)});
    }
    incoming.insert(incoming.end(), std::make_move_iterator(outgoing.begin()), std::make_move_iterator(outgoing.end()));
    return incoming;
}

namespace {

Task<void> endConnection(std::weak_ptr<routes::OutgoingConnections> weakRegistered,
                         std::weak_ptr<guest::OutgoingGuests> weakGuests,
                         std::weak_ptr<guest::MacGuestReception> weakReception, ActiveConnection::Source source) {
    if (const auto* registered = std::get_if<ActiveConnection::Registered>(&source)) {
        std::weak_ptr<session::SessionModel> setup;
        if (auto r = weakRegistered.lock()) setup = r->setup();
        Task<void> ending = session::SessionModel::endPeerSessions(setup, registered->fingerprint);
        co_await std::move(ending);
    } else if (const auto* link = std::get_if<ActiveConnection::Link>(&source)) {
        Task<void> ending = routes::OutgoingConnections::disconnect(weakRegistered, link->peerID);
        co_await std::move(ending);
    } else if (const auto* received = std::get_if<ActiveConnection::ReceivedGuest>(&source)) {
        auto reception = weakReception.lock();
        if (!reception) co_return;
        for (const auto& entry : reception->entries()) {
            if (entry.id != received->number) continue;
            auto model = entry.model;
            if (model) model->stop();
            reception->remove(received->number);
            break;
        }
    } else if (const auto* joined = std::get_if<ActiveConnection::JoinedGuest>(&source)) {
        auto guests = weakGuests.lock();
        if (!guests) co_return;
        for (const auto& guest : guests->sessions.get()) {
            if (guest.id != joined->id) continue;
            if (guest.model) guest.model->stop();
            break;
        }
    }
}

Task<void> endConnections(std::weak_ptr<routes::OutgoingConnections> registered,
                          std::weak_ptr<guest::OutgoingGuests> guests, std::weak_ptr<guest::MacGuestReception> reception,
                          std::vector<ActiveConnection::Source> sources) {
    for (auto& source : sources) {
        Task<void> ending = endConnection(registered, guests, reception, std::move(source));
        co_await std::move(ending);
    }
}

}  // namespace

Task<void> MacConnections::disconnect(ActiveConnection::Source source,
                                      std::shared_ptr<guest::MacGuestReception> reception) {
    return endConnection(registered_, guests_, reception, std::move(source));
}

Task<void> MacConnections::disconnectAll(std::shared_ptr<guest::MacGuestReception> reception) {
    std::vector<ActiveConnection::Source> sources;
    const guest::MacGuestReception none{nullptr};
    for (const auto& connection : activeConnections(reception ? *reception : none)) sources.push_back(connection.id);
    return endConnections(registered_, guests_, reception, std::move(sources));
}

MacConnections::MacConnections(std::shared_ptr<session::SessionModel> model,
                               std::shared_ptr<workspace::TerminalWorkspace> workspace,
                               std::shared_ptr<lan::LANConnectionMonitor> monitor)
    : lanMonitor_(std::move(monitor)),
      workspace_(std::move(workspace)),
      registered_(routes::OutgoingConnections::create(
          model, routes::LocalDiscovery::operations(std::make_shared<routes::LocalDiscovery>(lanMonitor_)),
          lanMonitor_.get())),
      guests_(std::make_shared<guest::OutgoingGuests>(model ? model->terminalProfiles() : nullptr)) {
    auto changed = [this](const auto&) {
        objectWillChange_.emit();
        observeModels();
    };
    listObservations_.push_back(registered_->links.observe(changed));
    listObservations_.push_back(guests_->sessions.observe(changed));
    // The targets follow the registry and the directory, which the controller announces.
    listObservations_.push_back(registered_->objectWillChange().connect([this] { objectWillChange_.emit(); }));
    observeModels();
    installTerminalEvents();
}

void MacConnections::installTerminalEvents() {
    // A link whose terminal was interrupted keeps its remote tabs and reopens the shell they show; an
    // ended link takes them away.
    std::weak_ptr<workspace::TerminalWorkspace> weakWorkspace = workspace_;
    std::weak_ptr<OutgoingConnections> weakRegistered = registered_;
    registered_->onWorkspaceTerminalEvent = [weakWorkspace, weakRegistered, available = networkAvailable_](
                                                const OutgoingConnections::Link& link,
                                                OutgoingConnections::TerminalLinkEvent event) {
        auto workspace = weakWorkspace.lock();
        auto peer = workspace::SessionLink::of(link.model);
        if (!workspace || !peer) return;
        if (event == OutgoingConnections::TerminalLinkEvent::ended) {
            workspace->abandonPeerReconnect(*peer);
            return;
        }
        // The connection the reopened one replaces is the one interrupted now.
        const auto replaced = link.model->offerID();
        workspace->beginPeerReconnect(*peer, [weakRegistered, link, replaced, available](const Uuid& shell) {
            // Without a network an attempt can only fail, or hang on a connection begun before the network
            // came back; the reconnection's path monitor asks again once there is one.
            if (*available && !(*available)()) return;
            if (auto registered = weakRegistered.lock()) registered->openTerminal(link, shell, replaced);
        });
    };
}

void MacConnections::observeModels() {
    modelObservations_.clear();
    auto announce = [this](const auto&) { objectWillChange_.emit(); };
    auto observeSession = [&](const std::shared_ptr<session::SessionModel>& m) {
        if (!m) return;
        modelObservations_.push_back(m->phase.observe(announce));
        // The device pages show what the peer allows and when its terminal is ready.
        modelObservations_.push_back(m->terminalSharing().remoteTerminalAllowed().observe(announce));
        modelObservations_.push_back(m->terminalSharing().terminalChannelReady().observe(announce));
        modelObservations_.push_back(m->peerDisplayName().observe(announce));
        modelObservations_.push_back(m->incomingRegisteredSessions().observe([this](const auto&) {
            objectWillChange_.emit();
            observeModels();
        }));
        for (const auto& incoming : m->incomingRegisteredSessions().get())
            if (incoming) modelObservations_.push_back(incoming->phase.observe(announce));
    };
    observeSession(registered_->setup());
    if (const auto& own = registered_->setup()) {
        modelObservations_.push_back(own->personalDirectory().observeDevices(announce));
        modelObservations_.push_back(own->terminalAccess.terminalPeople.observe(announce));
    }
    for (const auto& link : registered_->links.get()) observeSession(link.model);
    // A joined guest is offered to the windows by its terminal session and under its host's name.
    for (const auto& guest : guests_->sessions.get()) {
        if (!guest.model) continue;
        modelObservations_.push_back(guest.model->phase.observe(announce));
        modelObservations_.push_back(guest.model->connection.terminalSession.observe(announce));
        modelObservations_.push_back(guest.model->peerDisplayName.observe(announce));
    }
}

}  // namespace vexa::dashboard
