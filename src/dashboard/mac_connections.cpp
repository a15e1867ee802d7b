#include "dashboard/mac_connections.h"

#include <unicode/coll.h>

#include <algorithm>

#include "lan/lan_connection_monitor.h"
#include "routes/local_discovery.h"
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

std::vector<OutgoingConnections::Target> pairedMacs(const std::vector<OutgoingConnections::Target>& targets,
                                                    const std::vector<directory::PersonalDevice>& roster,
                                                    const std::function<bool(const std::string& id)>& hasPushRoute) {
    std::vector<OutgoingConnections::Target> macs;
    for (const auto& target : targets) {
        if (!target.registered) continue;
        auto listed = std::find_if(roster.begin(), roster.end(), [&](const auto& d) { return d.id == target.id; });
        const bool mac = listed != roster.end() ? listed->kind == directory::PersonalDeviceKind::mac
                                                : !(hasPushRoute && hasPushRoute(target.id));
        if (mac) macs.push_back(target);
    }
    return macs;
}

namespace {

// Only an incoming push route, none outgoing: a device that can reach this Mac but not be reached (a
// phone). An unreadable route counts as none.
bool hasOnlyIncomingPushRoute(const session::SessionModel& model, const std::string& id) {
    try {
        return model.pushExchange().route(id, signaling::RouteDirection::incoming).has_value() &&
               !model.pushExchange().route(id, signaling::RouteDirection::outgoing).has_value();
    } catch (...) {
        return false;
    }
}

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
    const auto& own = registered_->setup();
    if (!own) return {};
    return dashboard::pairedMacs(registered_->targets(), own->personalDirectory().devices().get(),
                                 [&own](const std::string& id) { return hasOnlyIncomingPushRoute(*own, id); });
}

bool MacConnections::isLive(const std::string& id) const {
    if (authenticatedSession(registered_->setup(), id)) return true;
    auto link = registered_->link(id);
    return link && link->model && link->model->phase.get() == session::Phase::connected;
}

MacConnections::MacConnections(std::shared_ptr<session::SessionModel> model,
                               std::shared_ptr<workspace::TerminalWorkspace> workspace,
                               std::shared_ptr<lan::LANConnectionMonitor> monitor)
    : lanMonitor_(std::move(monitor)),
      workspace_(std::move(workspace)),
      registered_(routes::OutgoingConnections::create(
          std::move(model), routes::LocalDiscovery::operations(std::make_shared<routes::LocalDiscovery>(lanMonitor_)),
          lanMonitor_.get())),
      guests_(std::make_shared<guest::OutgoingGuests>()) {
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
    for (const auto& guest : guests_->sessions.get())
        if (guest.model) modelObservations_.push_back(guest.model->phase.observe(announce));
}

}  // namespace vexa::dashboard
