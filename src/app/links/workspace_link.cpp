#include "app/links/workspace_link.h"

#include <map>
#include <stdexcept>

#include "base/main_loop.h"
#include "screen/peer_screen_viewer.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"

namespace vexa::app::links {

namespace {

session::SharedTerminals& terminalsOf(session::SessionModel& model) {
    auto* sharing = session::TerminalSharing::of(model);
    if (!sharing) throw std::logic_error("a workspace peer's session has no terminal sharing");
    return sharing->face();
}

}  // namespace

std::shared_ptr<WorkspaceLink> WorkspaceLink::of(const std::shared_ptr<session::SessionModel>& model) {
    if (!model) return nullptr;
    static std::map<const session::SessionModel*, std::weak_ptr<WorkspaceLink>> links;
    std::erase_if(links, [](const auto& e) { return e.second.expired(); });
    auto& slot = links[model.get()];
    if (auto link = slot.lock(); link && link->model_ == model) return link;
    auto link = std::make_shared<WorkspaceLink>(model);
    slot = link;
    return link;
}

std::shared_ptr<session::SessionModel> WorkspaceLink::modelOf(const workspace::PeerSession* peer) {
    const auto* link = dynamic_cast<const WorkspaceLink*>(peer);
    return link ? link->model_ : nullptr;
}

std::shared_ptr<session::FeatureHost> WorkspaceLink::hostOf(const workspace::PeerSession* peer) {
    return modelOf(peer);
}

std::function<void()> WorkspaceLink::screenStopOf(const std::shared_ptr<workspace::PeerSession>& peer) {
    std::weak_ptr<session::SessionModel> model = modelOf(peer.get());
    return [model] {
        auto m = model.lock();
        if (!m) return;
        if (auto feature = m->feature<screen::PeerScreenViewer>())
            if (auto screen = feature->registeredScreen.get()) screen->stop();
    };
}

WorkspaceLink::WorkspaceLink(std::shared_ptr<session::SessionModel> model)
    : model_(std::move(model)), terminals_(terminalsOf(*model_)) {
    subscriptions_.push_back(model_->phase.observe([this](const auto&) { refreshScreen(); }));
    subscriptions_.push_back(model_->isConnectingToPeer().observe([this](const auto&) { refreshScreen(); }));
    if (auto viewer = model_->feature<screen::PeerScreenViewer>())
        subscriptions_.push_back(viewer->remoteScreenGrant().observe([this](const auto&) { refreshScreen(); }));
    refreshScreen();
    // The model announces a change before it is made: its error is read once the change is over.
    subscriptions_.push_back(model_->phase.observe([this](const auto&) { refreshError(); }));
    subscriptions_.push_back(model_->objectWillChange().connect([this] {
        MainLoop::post([this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) refreshError();
        });
    }));
    refreshError();
}

void WorkspaceLink::refreshError() { error_.setIfChanged(model_->exchangeError()); }

WorkspaceLink::~WorkspaceLink() = default;

void WorkspaceLink::refreshScreen() {
    const auto viewer = model_->feature<screen::PeerScreenViewer>();
    canRequestPeerScreen_.setIfChanged(model_->phase.get() == session::Phase::connected &&
                                       model_->isConnectingToPeer().get() && viewer &&
                                       viewer->remoteScreenGrant().get().has_value());
}

bool WorkspaceLink::isGuestTerminal() const { return model_->isGuestTerminal; }

session::SharedTerminals& WorkspaceLink::terminals() { return terminals_; }

Published<session::Phase>& WorkspaceLink::phase() { return model_->phase; }
Published<std::optional<std::string>>& WorkspaceLink::error() { return error_; }
Published<bool>& WorkspaceLink::isConnectingToPeer() { return model_->isConnectingToPeer(); }
bool WorkspaceLink::hasConnectionRejectionReason() const { return model_->connectionRejectionReason().has_value(); }
Published<bool>& WorkspaceLink::viewerTool(std::string_view channel) {
    auto* feature = model_->featureFor(channel);
    auto* tool = feature ? feature->viewerTool() : nullptr;
    return tool ? *tool : noTool_;
}
Published<bool>& WorkspaceLink::browserAllowed() { return viewerTool("browser"); }
Published<bool>& WorkspaceLink::filesAvailable() { return viewerTool("file"); }

}  // namespace vexa::app::links
