// The agent's faces over the registered screen feature and the screen session that
// shows a registered screen. Each adapter is one per object and lives while its object does; the faces share
// the object's ownership.
#include "app/links/agent_links.h"

#include <map>
#include <utility>
#include <vector>

#include "agent/peer_screen.h"
#include "files/session/file_connection.h"
#include "routes/outgoing_connections.h"
#include "screen/peer_screen_viewer.h"
#include "screen/screen_session.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::app::links {

namespace {

// The adapter of `object`, made on first use and dropped once its object is gone. The face shares the
// ownership of `owner`, which keeps the object alive.
template <class Adapter, class Object, class Owner>
std::shared_ptr<Adapter> adapterOf(const std::shared_ptr<Object>& object, const std::shared_ptr<Owner>& owner) {
    static std::map<const Object*, std::pair<std::weak_ptr<Object>, std::unique_ptr<Adapter>>> adapters;
    std::erase_if(adapters, [](const auto& entry) { return entry.second.first.expired(); });
    auto& slot = adapters[object.get()];
    if (!slot.second) slot = {object, std::make_unique<Adapter>(*object)};
    return std::shared_ptr<Adapter>(owner, slot.second.get());
}

class ShownSession final : public agent::ShownScreen {
public:
    explicit ShownSession(screen::ScreenSession& session) : session_(session) {}
    const std::optional<Uuid>& screenID() const override { return session_.registeredScreenID(); }
    screen::GuestVideoSession::Picture receivedImage() const override { return session_.media.receivedImage.get(); }
    bool isRemoteDisplayAsleep() const override { return session_.media.isRemoteDisplayAsleep.get(); }
    std::optional<Uuid> activeControlGrant() const override { return session_.activeControlGrant(); }
    std::shared_ptr<transport::Transport> connection() const override { return session_.transport(); }

private:
    screen::ScreenSession& session_;
};

class Screen final : public agent::PeerScreen {
public:
    explicit Screen(screen::PeerScreenViewer& feature) : feature_(feature) {}
    Task<void> open() override {
        // Holds the feature weakly across the request, as the feature's own open does.
        return screen::PeerScreenViewer::open(feature_.shared_from_this());
    }
    std::shared_ptr<agent::ShownScreen> shown() const override {
        const auto& shown = feature_.registeredScreen.get();
        auto session = shown ? shown->session() : nullptr;
        return session ? adapterOf<ShownSession>(session, session) : nullptr;
    }

private:
    screen::PeerScreenViewer& feature_;
};

agent::PeerConnection facesOf(const std::shared_ptr<session::SessionModel>& model) {
    if (!model) return {};
    agent::PeerConnection faces;
    faces.link = std::shared_ptr<session::LinkStatus>(model, model.get());
    if (auto* sharing = session::TerminalSharing::of(*model))
        faces.shells = std::shared_ptr<session::SharedTerminals>(model, &sharing->face());
    if (auto feature = model->feature<screen::PeerScreenViewer>())
        faces.screen = adapterOf<Screen>(feature, model);
    if (auto* files = files::FileConnection::of(*model)) faces.files = std::shared_ptr<files::FileConnection>(model, files);
    faces.host = model;
    faces.trust = model;
    return faces;
}

class Peers final : public agent::AgentPeers {
public:
    explicit Peers(std::shared_ptr<routes::OutgoingConnections> connections) : connections_(std::move(connections)) {}

    agent::PeerConnection incoming(const std::string& peer) const override {
        const auto& own = connections_->setup();
        if (!own) return {};
        std::vector<std::shared_ptr<session::SessionModel>> candidates{own};
        if (auto incoming = own->incomingRegisteredSession(peer)) candidates.push_back(std::move(incoming));
        for (const auto& candidate : candidates) {
            if (candidate->role != session::Role::mac || candidate->isGuestTerminal) continue;
            if (candidate->phase.get() != session::Phase::connected) continue;
            if (candidate->isConnectingToPeer().get()) continue;
            if (candidate->incomingAccountRevoked()) continue;
            const auto& authenticated = candidate->answeredPeer();
            if (!authenticated || *authenticated != peer) continue;
            if (!candidate->registeredFingerprints().contains(peer)) continue;
            return facesOf(candidate);
        }
        return {};
    }

    agent::PeerConnection outgoing(const std::string& peer) const override {
        const auto link = connections_->link(peer);
        if (!link || !link->model) return {};
        const auto& model = link->model;
        if (!model->isConnectingToPeer().get() || model->phase.get() != session::Phase::connected) return {};
        const auto& keys = model->signalingKeys();
        if (!keys || keys->peer.fingerprint != peer) return {};
        return facesOf(model);
    }

    std::shared_ptr<session::LinkStatus> link(const std::string& peer) const override {
        const auto found = connections_->link(peer);
        if (!found || !found->model) return nullptr;
        return found->model;
    }

    std::shared_ptr<session::LinkStatus> activeLink(const std::string& peer) override {
        const auto found = connections_->activeModel(peer);
        if (!found || !found->model) return nullptr;
        return found->model;
    }

    std::shared_ptr<session::OwnDevice> own() const override { return connections_->setup(); }

    Task<std::size_t> sendNotification(std::weak_ptr<session::OwnDevice> own, protocol::TerminalNotice notice,
                                       std::optional<std::string> device,
                                       std::function<void()> check) const override {
        return session::SessionModel::sendTerminalNotification(ownModel(own), std::move(notice), std::move(device),
                                                               std::move(check));
    }

private:
    // The connections' own model while `own` still holds it; it is the same one for their life.
    std::weak_ptr<session::SessionModel> ownModel(const std::weak_ptr<session::OwnDevice>& own) const {
        const auto held = own.lock();
        if (!held || held.get() != connections_->ownDevice()) return {};
        return connections_->setup();
    }

    std::shared_ptr<routes::OutgoingConnections> connections_;
};

}  // namespace

std::shared_ptr<agent::AgentPeers> agentPeers(std::shared_ptr<routes::OutgoingConnections> connections) {
    if (!connections) return nullptr;
    return std::make_shared<Peers>(std::move(connections));
}

}  // namespace vexa::app::links
