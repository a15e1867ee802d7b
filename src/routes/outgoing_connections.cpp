// The controller's records and operations: links, targets, the observers and their passes, opening a
// terminal, disconnecting.
#include "routes/outgoing_connections.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

#include "base/debug_log.h"
#include "base/main_loop.h"
#include "base/notification_center.h"
#include "lan/lan_connection_monitor.h"
#include "platform/cloud/cloud_database.h"
#include "routes/direct_signaling.h"
#include "session/session_hooks.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"
#include "session/remote_terminal_attachment.h"
#include "settings/connection_routes.h"

namespace vexa::routes {

using session::Phase;
using session::SessionModel;
using settings::ConnectionRoute;

namespace {

// Natural order without case: "Mac 2" before "Mac 10".
bool standardLess(const std::string& a, const std::string& b, bool& same) {
    char* ka = g_utf8_collate_key_for_filename(a.c_str(), static_cast<gssize>(a.size()));
    char* kb = g_utf8_collate_key_for_filename(b.c_str(), static_cast<gssize>(b.size()));
    const int order = std::strcmp(ka, kb);
    g_free(ka);
    g_free(kb);
    same = order == 0;
    return order < 0;
}

// The hooks of a link model: the Mac's own hooks, and the controller told about the link's terminal.
class LinkHooks final : public session::SessionHooks {
public:
    LinkHooks(std::weak_ptr<OutgoingConnections> owner, std::weak_ptr<SessionModel> setup,
              std::weak_ptr<SessionModel> model, std::string peer, bool takesAlerts)
        : owner_(std::move(owner)),
          setup_(std::move(setup)),
          model_(std::move(model)),
          peer_(std::move(peer)),
          takesAlerts_(takesAlerts) {}

    Task<void> localTerminalAlert(const notifications::TerminalNotice& notice) override {
        if (auto setup = setup_.lock()) return setup->hooks().localTerminalAlert(notice);
        return SessionHooks::localTerminalAlert(notice);
    }
    // A link whose owner posts live alerts asks its host for them.
    bool showsLiveTerminalAlerts() const override {
        if (takesAlerts_) return true;
        auto setup = setup_.lock();
        return setup && setup->hooks().showsLiveTerminalAlerts();
    }
    void liveTerminalAlert(const notifications::TerminalNotice& notice) override {
        if (!takesAlerts_) {
            if (auto setup = setup_.lock()) setup->hooks().liveTerminalAlert(notice);
            return;
        }
        auto owner = owner_.lock();
        auto model = model_.lock();
        if (!owner || !model || !owner->onLiveTerminalAlert) return;
        auto link = owner->link(peer_);
        if (!link || link->model != model || !owner->isCurrentLink(peer_, model)) return;
        owner->onLiveTerminalAlert(*link, notice);
    }
    void connectionInterrupted() override {
        forward([](session::SessionHooks& h) { h.connectionInterrupted(); });
        tell(OutgoingConnections::TerminalLinkEvent::interrupted);
    }
    void terminalChannelClosed() override {
        forward([](session::SessionHooks& h) { h.terminalChannelClosed(); });
        tell(OutgoingConnections::TerminalLinkEvent::interrupted);
    }
    void viewerToolDenied(session::ViewerTool tool) override {
        forward([tool](session::SessionHooks& h) { h.viewerToolDenied(tool); });
        if (tool == session::ViewerTool::terminal) tell(OutgoingConnections::TerminalLinkEvent::ended);
    }
    void incomingPersonalPairing() override {
        forward([](session::SessionHooks& h) { h.incomingPersonalPairing(); });
    }

private:
    template <typename F>
    void forward(F&& call) {
        if (auto setup = setup_.lock()) call(setup->hooks());
    }
    void tell(OutgoingConnections::TerminalLinkEvent event) {
        auto owner = owner_.lock();
        auto model = model_.lock();
        if (!owner || !model) return;
        auto link = owner->link(peer_);
        if (!link || link->model != model || !owner->onWorkspaceTerminalEvent) return;
        owner->onWorkspaceTerminalEvent(*link, event);
    }

    std::weak_ptr<OutgoingConnections> owner_;
    std::weak_ptr<SessionModel> setup_;
    std::weak_ptr<SessionModel> model_;
    std::string peer_;
    bool takesAlerts_;
};

}  // namespace

std::optional<OutgoingDeviceState> outgoingDeviceState(int rawValue) {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<OutgoingDeviceState>(rawValue);
}

session::OwnDevice* OutgoingConnections::ownDevice() const { return setup_.get(); }

session::OwnDevice* OutgoingConnections::deviceOf(const Link& link) { return link.model.get(); }

// --- creation ------------------------------------------------------------------------------------------

OutgoingConnections::OutgoingConnections(Tag, std::shared_ptr<SessionModel> setup,
                                         std::optional<LocalDiscovery> discovery)
    : setup_(std::move(setup)), localDiscovery_(std::move(discovery)) {}

OutgoingConnections::~OutgoingConnections() {
    for (auto& [peer, task] : startTasks_) task.cancel();
}

std::shared_ptr<OutgoingConnections> OutgoingConnections::create(std::shared_ptr<SessionModel> setup,
                                                                 std::optional<LocalDiscovery> discovery,
                                                                 lan::LANConnectionMonitor* monitor) {
    auto controller = std::make_shared<OutgoingConnections>(Tag{}, std::move(setup), std::move(discovery));
    controller->installObservers(monitor);
    return controller;
}

void OutgoingConnections::installObservers(lan::LANConnectionMonitor* monitor) {
    std::weak_ptr<OutgoingConnections> weak = weak_from_this();
    if (monitor) {
        auto last = std::make_shared<std::vector<lan::NetworkInterface>>(monitor->allowedInterfaces.get());
        lanChanges_ = monitor->allowedInterfaces.observe([weak, last](const std::vector<lan::NetworkInterface>& now) {
            if (now == *last) return;
            *last = now;
            if (auto self = weak.lock()) self->republish();
        });
    }
    setupChanges_ = setup_->objectWillChange().connect([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->republish();
        if (self->reconciling_) return;
        self->reconciling_ = true;
        MainLoop::post([weak] {
            if (auto self = weak.lock()) self->reconcile();
        });
    });
    accountChanges_ = platform::cloud::observeCloudAccountChanges(setup_->cloudPreferences(), [weak] {
        if (auto self = weak.lock()) self->accountChanged();
    });
    routeChanges_ = setup_->cloudPreferences()->notifications().observe(
        settings::kConnectionRoutesChanged, setup_->cloudPreferences().get(), [weak](const Notification&) {
            if (auto self = weak.lock()) self->routesChanged();
        });
}

// --- lookups -------------------------------------------------------------------------------------------

std::optional<OutgoingConnections::Link> OutgoingConnections::link(const std::string& peerID) const {
    for (const auto& l : links.get())
        if (l.id == peerID) return l;
    return std::nullopt;
}

bool OutgoingConnections::linkHasModel(const std::string& peerID, const SessionModel* model) const {
    auto l = link(peerID);
    return l && model && l->model.get() == model;
}

std::set<std::string> OutgoingConnections::registeredIDs() const { return setup_->registeredFingerprints(); }

std::optional<OutgoingConnections::LocalDirectRoute> OutgoingConnections::scheduledStart(
    const std::string& peerID) const {
    auto it = scheduledStarts->find(peerID);
    if (it == scheduledStarts->end() || it->second.kind != Method::Kind::local) return std::nullopt;
    return it->second.localRoute;
}

std::vector<OutgoingConnections::Target> OutgoingConnections::displayNames(const std::set<std::string>& peerIDs) const {
    std::vector<Target> named;
    for (const auto& id : peerIDs) {
        std::optional<std::string> name;
        if (auto l = link(id); l && l->model) name = l->model->peerDisplayName().get();
        if (!name) name = setup_->customDeviceName(id);
        if (!name) name = "Mac " + id.substr(0, 6);
        named.push_back({id, *name, true, false});
    }
    return named;
}

std::vector<OutgoingConnections::Target> OutgoingConnections::targets() const {
    const auto registered = registeredIDs();
    std::map<std::string, session::PersonalDevice> directory;
    if (settings::isEnabled(ConnectionRoute::icloud, *setup_->cloudPreferences()))
        for (const auto& device : setup_->personalDirectory().devices().get()) directory.try_emplace(device.id, device);
    std::vector<Target> list;
    for (const auto& [id, device] : directory) {
        if (device.kind != session::PersonalDevice::Kind::mac) continue;
        const bool isRegistered = registered.contains(id);
        std::optional<std::string> name;
        if (auto l = link(id); l && l->model) name = l->model->peerDisplayName().get();
        list.push_back({id, name.value_or(device.name), isRegistered, isRegistered});
    }
    std::set<std::string> rest;
    for (const auto& id : registered)
        if (!directory.contains(id)) rest.insert(id);
    for (auto& target : displayNames(rest)) list.push_back(std::move(target));
    std::sort(list.begin(), list.end(), [](const Target& a, const Target& b) {
        bool same = false;
        const bool less = standardLess(a.name, b.name, same);
        return same ? a.id < b.id : less;
    });
    return list;
}

bool OutgoingConnections::isConnectable(const std::string& peerID) {
    if (!registeredIDs().contains(peerID)) return false;
    if (preferredDirectRoute() || setup_->canSignalThroughCloud(peerID)) return true;
    try {
        return setup_->pushExchange().route(peerID, signaling::RouteDirection::outgoing).has_value();
    } catch (...) {
        return false;
    }
}

bool OutgoingConnections::canStartPersonalPairing() const {
    if (!settings::isEnabled(ConnectionRoute::icloud, *setup_->cloudPreferences())) return false;
    const auto phase = setup_->phase.get();
    if (phase != Phase::idle && phase != Phase::ended) return false;
    return !setup_->cloudExchange().busy().get() && !setup_->personalDirectory().busy().get() &&
           !setup_->personalDirectory().pairing().get();
}

bool OutgoingConnections::pairListedDevice(const std::string& peerID) {
    if (registeredIDs().contains(peerID) || !canStartPersonalPairing()) return false;
    for (const auto& device : setup_->personalDirectory().devices().get())
        if (device.id == peerID && device.kind == session::PersonalDevice::Kind::mac) {
            // An ended session of this Mac is reset first, so that the pairing does not begin beside the
            // failure it still shows.
            if (setup_->phase.get() == Phase::ended) spawn(pairAfterReset(weak_from_this(), device));
            else setup_->personalDirectory().beginPairing(device);
            return true;
        }
    return false;
}

Task<void> OutgoingConnections::pairAfterReset(std::weak_ptr<OutgoingConnections> weak,
                                               session::PersonalDevice device) {
    std::weak_ptr<SessionModel> setup;
    if (auto self = weak.lock()) setup = self->setup_;
    Task<void> resetting = resetEnded(setup);
    co_await std::move(resetting);
    auto self = weak.lock();
    if (!self || !self->canStartPersonalPairing() || self->setup_->phase.get() != Phase::idle ||
        self->registeredIDs().contains(device.id))
        co_return;
    self->setup_->personalDirectory().beginPairing(device);
}

// --- links ---------------------------------------------------------------------------------------------

std::optional<OutgoingConnections::Link> OutgoingConnections::ensureLink(const std::string& peerID) {
    if (disconnecting_.contains(peerID)) return std::nullopt;
    std::optional<Target> target;
    for (auto& t : targets())
        if (t.id == peerID && t.registered) {
            target = std::move(t);
            break;
        }
    if (!target) return std::nullopt;
    if (auto existing = link(peerID)) return existing;
    auto model = setup_->makeOutgoingSession(peerID);
    if (!model) return std::nullopt;
    model->setHooks(
        std::make_shared<LinkHooks>(weak_from_this(), setup_, model, peerID, static_cast<bool>(onLiveTerminalAlert)));
    observeLink(peerID, model);
    Link made{peerID, target->name, model};
    links.modify([&](std::vector<Link>& list) { list.push_back(made); });
    return made;
}

void OutgoingConnections::observeLink(const std::string& peerID, const std::shared_ptr<SessionModel>& model) {
    std::weak_ptr<OutgoingConnections> weak = weak_from_this();
    std::weak_ptr<SessionModel> weakModel = model;
    std::vector<Subscription> observations;
    observations.push_back(model->objectWillChange().connect([weak] {
        if (auto self = weak.lock()) self->republish();
    }));
    auto previous = std::make_shared<Phase>(model->phase.get());
    observations.push_back(model->phase.observe([weak, weakModel, previous, peerID](const Phase& now) {
        const Phase before = *previous;
        *previous = now;
        auto self = weak.lock();
        auto m = weakModel.lock();
        if (!self || !m) return;
        if (now != Phase::ended || before != Phase::connected) return;
        if (m->transport() && m->transport()->connectionWasInterrupted()) return;
        auto l = self->link(peerID);
        if (!l || l->model != m || !self->onWorkspaceTerminalEvent) return;
        self->onWorkspaceTerminalEvent(*l, TerminalLinkEvent::ended);
    }));
    linkChanges_[peerID] = std::move(observations);
}

void OutgoingConnections::applyBackgroundLink(SessionModel& model, const BackgroundLink& background) {
    if (auto* terminals = session::TerminalSharing::of(model)) {
        terminals->setPreferredTerminalTabOnReconnect(background.terminalTabID);
        terminals->forgetPendingTerminalReturn();
    }
    model.replaceInterruptedConnection(background.connectionID);
}

std::optional<OutgoingConnections::Link> OutgoingConnections::startBackgroundLink(
    const std::string& peerID, Method method, std::optional<BackgroundLink> background) {
    ConnectionRoute route = ConnectionRoute::lan;
    switch (method.kind) {
        case Method::Kind::cloud:
            route = ConnectionRoute::icloud;
            break;
        case Method::Kind::push:
            route = ConnectionRoute::apns;
            break;
        case Method::Kind::local:
            route = method.localRoute == LocalDirectRoute::hotspot ? ConnectionRoute::hotspot : ConnectionRoute::lan;
            break;
    }
    if (!settings::isEnabled(route, *setup_->cloudPreferences())) return std::nullopt;
    auto l = ensureLink(peerID);
    if (!l) return std::nullopt;
    applyStartRules(*l, method, std::move(background));
    return l;
}

std::optional<OutgoingConnections::Link> OutgoingConnections::activeModel(const std::string& peerID) {
    // A Mac of the personal directory that is not paired yet is paired first.
    if (!registeredIDs().contains(peerID)) {
        pairListedDevice(peerID);
        return std::nullopt;
    }
    if (auto l = link(peerID); l && isCurrentLink(peerID, l->model) && l->model->phase.get() == Phase::connected)
        return l;
    auto method = signalingMethod(peerID);
    if (!method) return std::nullopt;
    return startBackgroundLink(peerID, *method, std::nullopt);
}

void OutgoingConnections::openTerminal(const Link& given, Uuid terminalTabID, std::optional<Uuid> connectionID) {
    if (disconnecting_.contains(given.id)) return;
    auto l = link(given.id);
    if (!l || l->model != given.model || !registeredIDs().contains(given.id)) return;
    if (l->model->phase.get() == Phase::connected) {
        auto* sharing = session::TerminalSharing::of(*l->model);
        if (!sharing) return;
        auto& terminals = *sharing;
        // A closed channel of a live connection is reopened; the channel's catalogue then opens the tab.
        if (!terminals.terminalChannelReady().get()) {
            if (auto connected = l->model->connectedAt()) {
                std::weak_ptr<SessionModel> model = l->model;
                const Date at = *connected;
                MainLoop::post([model, terminalTabID, at] {
                    spawn(session::TerminalSharing::requestRemoteTerminal(model, terminalTabID, at));
                });
            }
            return;
        }
        if (!terminals.remoteTerminalAllowed().get()) return;
        if (terminals.remoteTerminalRequested() &&
            (terminals.remoteTerminalTabsAvailable().get() ||
             terminals.primaryTerminal()->state.get().kind == protocol::TerminalState::Kind::opening))
            return;
        terminals.openRemoteTerminal(80, 24);
        return;
    }
    if (auto method = signalingMethod(given.id)) {
        startBackgroundLink(given.id, *method, BackgroundLink{terminalTabID, connectionID});
        return;
    }
    l->model->failConnection(std::make_exception_ptr(URLError(URLErrorCode::notConnectedToInternet)));
}

// --- disconnecting -------------------------------------------------------------------------------------

Task<void> OutgoingConnections::disconnect(std::weak_ptr<OutgoingConnections> weak, std::string peerID) {
    auto self = weak.lock();
    if (!self) co_return;
    auto l = self->link(peerID);
    if (!l || self->disconnecting_.contains(peerID)) co_return;
    self->disconnecting_.insert(peerID);
    if (self->onWorkspaceTerminalEvent) self->onWorkspaceTerminalEvent(*l, TerminalLinkEvent::ended);
    if (auto task = self->startTasks_.find(peerID); task != self->startTasks_.end()) {
        auto handle = task->second;
        self->startTasks_.erase(task);
        handle.cancel();
    }
    std::weak_ptr<SessionModel> model = l->model;
    const bool reset = l->model->cancelExchange();
    l.reset();
    self.reset();
    if (reset) {
        Task<void> closing = SessionModel::disconnect(model);
        co_await std::move(closing);
    }
    self = weak.lock();
    if (!self) co_return;
    self->links.modify(
        [&](std::vector<Link>& list) { std::erase_if(list, [&](const Link& x) { return x.id == peerID; }); });
    self->linkChanges_.erase(peerID);
    if (self->scheduledStarts->contains(peerID))
        self->scheduledStarts.modify([&](auto& starts) { starts.erase(peerID); });
    self->disconnecting_.erase(peerID);
}

Task<std::vector<std::string>> OutgoingConnections::unregister(std::weak_ptr<OutgoingConnections> weak) {
    auto self = weak.lock();
    if (!self) co_return std::vector<std::string>{};
    std::weak_ptr<SessionModel> setup = self->setup_;
    std::vector<std::string> peers;
    std::optional<std::string> loadError;
    try {
        peers = self->setup_->pairedPeers();
    } catch (...) {
        loadError = session::describeError(std::current_exception()).text;
    }
    self.reset();

    std::vector<std::string> failures;
    if (!loadError) {
        for (const auto& peer : peers) {
            Task<std::optional<std::string>> unpairing = SessionModel::unpairDevice(setup, peer, true);
            const std::optional<std::string> failure = co_await std::move(unpairing);
            if (failure) failures.push_back(peer + "\n" + *failure);
            Task<void> closing = disconnect(weak, peer);
            co_await std::move(closing);
        }
        co_return failures;
    }

    // Without the registry every session this Mac holds is ended, then every link.
    std::vector<std::weak_ptr<SessionModel>> incoming;
    if (auto own = setup.lock())
        for (const auto& session : own->incomingRegisteredSessions().get()) incoming.push_back(session);
    for (const auto& listed : incoming) {
        std::optional<std::string> fingerprint;
        if (auto session = listed.lock()) fingerprint = session->peerFingerprint().get();
        if (!fingerprint) continue;
        auto own = setup.lock();
        if (!own) co_return std::vector<std::string>{*loadError};
        if (auto live = own->incomingRegisteredSession(*fingerprint)) {
            own.reset();
            std::weak_ptr<SessionModel> weakLive = live;
            const bool cancelled = live->cancelExchange();
            live.reset();
            if (cancelled) {
                Task<void> closing = SessionModel::disconnect(weakLive);
                co_await std::move(closing);
            }
            if (auto o = setup.lock(), ended = weakLive.lock(); o && ended) o->removeIncomingRegisteredSession(ended);
        } else if (own->peerFingerprint().get() == fingerprint) {
            const bool cancelled = own->cancelExchange();
            own.reset();
            if (cancelled) {
                Task<void> closing = SessionModel::disconnect(setup);
                co_await std::move(closing);
            }
        }
    }
    if (auto own = setup.lock()) {
        if (auto fingerprint = own->peerFingerprint().get()) {
            own.reset();
            Task<void> ending = SessionModel::endPeerSessions(setup, *fingerprint);
            co_await std::move(ending);
        }
    }
    std::vector<std::string> linked;
    if (auto again = weak.lock())
        for (const auto& l : again->links.get()) linked.push_back(l.id);
    for (const auto& peer : linked) {
        Task<void> closing = disconnect(weak, peer);
        co_await std::move(closing);
    }
    co_return std::vector<std::string>{*loadError};
}

Task<void> OutgoingConnections::disconnectWhen(std::weak_ptr<OutgoingConnections> weak, std::string peerID,
                                               std::function<bool(OutgoingConnections&)> still) {
    auto self = weak.lock();
    if (!self || !still(*self)) co_return;
    self.reset();
    Task<void> closing = disconnect(weak, peerID);
    co_await std::move(closing);
}

// --- the passes ----------------------------------------------------------------------------------------

bool OutgoingConnections::usesCloudRoute(const std::string& peerID, const SessionModel& model) const {
    if (auto it = scheduledStarts->find(peerID); it != scheduledStarts->end())
        return it->second.kind == Method::Kind::cloud;
    const auto route = model.registeredConnectionRoute();
    return route != ConnectionRoute::apns && route != ConnectionRoute::hotspot && route != ConnectionRoute::lan;
}

void OutgoingConnections::accountChanged() {
    std::weak_ptr<OutgoingConnections> weak = weak_from_this();
    for (const auto& l : std::vector<Link>(links.get())) {
        auto scheduled = scheduledStarts->find(l.id);
        if (scheduled != scheduledStarts->end() && scheduled->second.kind != Method::Kind::cloud) continue;
        const auto route = l.model->registeredConnectionRoute();
        if (scheduled == scheduledStarts->end() &&
            (route == ConnectionRoute::apns || route == ConnectionRoute::hotspot || route == ConnectionRoute::lan))
            continue;
        std::weak_ptr<SessionModel> model = l.model;
        const std::string peer = l.id;
        MainLoop::post([weak, model, peer] {
            auto still = [model, peer](OutgoingConnections& self) {
                auto m = model.lock();
                return m && self.linkHasModel(peer, m.get()) && self.usesCloudRoute(peer, *m);
            };
            spawn(disconnectWhen(weak, peer, still));
        });
    }
}

void OutgoingConnections::routesChanged() {
    const auto& preferences = *setup_->cloudPreferences();
    for (const auto& [peer, method] : scheduledStarts.get()) {
        ConnectionRoute route = ConnectionRoute::lan;
        if (method.kind == Method::Kind::push) route = ConnectionRoute::apns;
        else if (method.kind == Method::Kind::cloud) route = ConnectionRoute::icloud;
        else if (method.localRoute == LocalDirectRoute::hotspot) route = ConnectionRoute::hotspot;
        if (settings::isEnabled(route, preferences)) continue;
        if (auto task = startTasks_.find(peer); task != startTasks_.end()) task->second.cancel();
    }
    setup_->applyRouteSettings();
    for (const auto& l : std::vector<Link>(links.get()))
        if (l.model) l.model->applyRouteSettings();
    republish();
}

void OutgoingConnections::reconcile() {
    reconciling_ = false;
    const auto registered = registeredIDs();
    std::map<std::string, std::string> names;
    for (const auto& device : setup_->personalDirectory().devices().get()) names.try_emplace(device.id, device.name);
    bool renamed = false;
    std::vector<Link> list = links.get();
    for (auto& l : list) {
        std::optional<std::string> name;
        if (auto it = names.find(l.id); it != names.end()) name = it->second;
        else name = setup_->customDeviceName(l.id);
        if (!name || *name == l.fallbackName) continue;
        l.fallbackName = *name;
        renamed = true;
    }
    if (renamed) links.set(list);
    std::weak_ptr<OutgoingConnections> weak = weak_from_this();
    for (const auto& l : list) {
        if (registered.contains(l.id)) continue;
        const std::string peer = l.id;
        MainLoop::post([weak, peer] {
            auto still = [peer](OutgoingConnections& self) { return !self.registeredIDs().contains(peer); };
            spawn(disconnectWhen(weak, peer, still));
        });
    }
}

}  // namespace vexa::routes
