#include "app/links/workspace_link.h"

#include <algorithm>
#include <map>

#include "base/main_loop.h"
#include "screen/peer_screen_viewer.h"
#include "session/remote_terminal_attachment.h"
#include "session/session_model.h"
#include "terminal/terminal_display.h"

namespace vexa::app::links {

using workspace::PeerAttachment;

namespace {

class AttachmentLink : public PeerAttachment {
public:
    AttachmentLink(std::weak_ptr<session::SessionModel> model,
                   std::shared_ptr<session::RemoteTerminalAttachment> attachment)
        : model_(std::move(model)), attachment_(std::move(attachment)) {}
    Published<std::optional<Uuid>>& tabID() override { return attachment_->tabID; }
    Published<protocol::TerminalState>& state() override { return attachment_->state; }
    std::shared_ptr<terminal::TerminalDisplay> display() override { return attachment_->display(); }
    void open(const protocol::TerminalTabInfo& shell) override { attachment_->open(shell.id); }
    void detachAndReset(bool sendClose) override {
        attachment_->detach(sendClose);
        attachment_->tabID.set(std::nullopt);
        attachment_->state.set(protocol::TerminalState::idle());
        attachment_->stableGrid.reset();
        attachment_->display()->reset();
    }
    ChangeSignal& changed() override { return attachment_->objectWillChange(); }
    bool canTakeSizeControl() const override { return attachment_->canTakeSizeControl(); }
    void takeSizeControl() override { attachment_->takeSizeControl(); }
    void sendInput(const Bytes& bytes) override {
        if (auto model = model_.lock()) model->terminalSharing().sendRemoteTerminalInput(bytes, attachment_);
    }
    void resize(int columns, int rows, int stableColumns, int stableRows) override {
        attachment_->resize(columns, rows, stableColumns, stableRows);
    }
    void endWithFailure(const std::string& message) override {
        attachment_->detach(true);
        attachment_->state.set(protocol::TerminalState::closed(message));
    }
    const std::shared_ptr<session::RemoteTerminalAttachment>& attachment() const { return attachment_; }

private:
    std::weak_ptr<session::SessionModel> model_;
    std::shared_ptr<session::RemoteTerminalAttachment> attachment_;
};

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

WorkspaceLink::WorkspaceLink(std::shared_ptr<session::SessionModel> model) : model_(std::move(model)) {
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

std::shared_ptr<PeerAttachment> WorkspaceLink::linkFor(
    const std::shared_ptr<session::RemoteTerminalAttachment>& attachment) {
    if (!attachment) return nullptr;
    auto& link = links_[attachment.get()];
    if (!link || static_cast<AttachmentLink&>(*link).attachment() != attachment)
        link = std::make_shared<AttachmentLink>(model_, attachment);
    return link;
}

bool WorkspaceLink::isGuestTerminal() const { return model_->isGuestTerminal; }

void WorkspaceLink::updateLocalTerminals(const std::vector<std::shared_ptr<terminal::LocalTerminalSession>>& shells,
                                         bool hasCapacity) {
    model_->terminalSharing().setLocalTerminals(shells, hasCapacity);
}

Published<session::Phase>& WorkspaceLink::phase() { return model_->phase; }
Published<std::optional<std::string>>& WorkspaceLink::error() { return error_; }
Published<bool>& WorkspaceLink::isConnectingToPeer() { return model_->isConnectingToPeer(); }
Published<bool>& WorkspaceLink::remoteTerminalAllowed() { return model_->terminalSharing().remoteTerminalAllowed(); }
Published<bool>& WorkspaceLink::terminalChannelReady() { return model_->terminalSharing().terminalChannelReady(); }
Published<bool>& WorkspaceLink::remoteTerminalInputAllowed() {
    return model_->terminalSharing().remoteTerminalInputAllowed();
}
Published<bool>& WorkspaceLink::remoteTerminalTabsAvailable() {
    return model_->terminalSharing().remoteTerminalTabsAvailable();
}
Published<std::vector<protocol::TerminalTabInfo>>& WorkspaceLink::remoteTerminalTabs() {
    return model_->terminalSharing().remoteTerminalTabs();
}
Published<std::optional<std::string>>& WorkspaceLink::remoteTabCreationError() {
    return model_->terminalSharing().remoteTabCreationError();
}
bool WorkspaceLink::remoteTerminalRequested() const { return model_->terminalSharing().remoteTerminalRequested(); }
int WorkspaceLink::remoteAttachmentLimit() const { return model_->terminalSharing().remoteAttachmentLimit(); }
bool WorkspaceLink::hasConnectionRejectionReason() const { return model_->connectionRejectionReason().has_value(); }
void WorkspaceLink::setWorkspaceManagesTerminalSelection(bool managed) {
    model_->terminalSharing().setWorkspaceManagesTerminalSelection(managed);
}
void WorkspaceLink::setPreferredTerminalTabOnReconnect(std::optional<Uuid> shell) {
    model_->terminalSharing().setPreferredTerminalTabOnReconnect(shell);
}

std::shared_ptr<PeerAttachment> WorkspaceLink::primaryTerminal() {
    return linkFor(model_->terminalSharing().primaryTerminal());
}

std::shared_ptr<PeerAttachment> WorkspaceLink::openWindowTerminal() {
    return linkFor(model_->terminalSharing().openWindowTerminal());
}

void WorkspaceLink::releaseWindowTerminal(const std::shared_ptr<PeerAttachment>& attachment) {
    auto link = std::dynamic_pointer_cast<AttachmentLink>(attachment);
    if (!link) return;
    auto& sharing = model_->terminalSharing();
    sharing.releaseRemoteTerminal(link->attachment());
    if (!sharing.isPrimaryTerminal(link->attachment())) links_.erase(link->attachment().get());
}

void WorkspaceLink::openRemoteTab(const protocol::TerminalTabInfo& shell) {
    model_->terminalSharing().openRemoteTab(shell.id);
}
void WorkspaceLink::openRemoteTerminal(int columns, int rows) {
    model_->terminalSharing().openRemoteTerminal(columns, rows);
}
void WorkspaceLink::closeRemoteTerminal() { model_->terminalSharing().closeRemoteTerminal(); }
void WorkspaceLink::requestRemoteTerminalTabsIfNeeded() {
    model_->terminalSharing().requestRemoteTerminalTabsIfNeeded();
}
bool WorkspaceLink::canCreateRemoteTab() const { return model_->terminalSharing().canCreateRemoteTab(); }
void WorkspaceLink::createRemoteTab(std::function<void(const Uuid&)> created) {
    model_->terminalSharing().createRemoteTab(session::TabCreationDestination{std::move(created)});
}
Uuid WorkspaceLink::liveAlertChannel() const { return model_->terminalSharing().liveAlertChannel(); }
bool WorkspaceLink::isConnectedToPairedPeer() const { return model_->isConnectedToPairedPeer(); }
void WorkspaceLink::requestAlertTabs() {
    model_->terminalSharing().sendTerminalFrame(protocol::TerminalFrame(protocol::frames::RequestAlertTabs{}));
}
bool WorkspaceLink::completionViewed(const Uuid& shell, std::optional<double> startedAt) const {
    return model_->viewedTerminalCompletions.viewed().contains(terminal::TerminalCompletion{shell, startedAt});
}

void WorkspaceLink::markCompletionViewed(const Uuid& shell, std::optional<double> startedAt) {
    model_->viewedTerminalCompletions.markViewed(terminal::TerminalCompletion{shell, startedAt});
}

ChangeSignal& WorkspaceLink::viewedCompletionsChanged() { return model_->viewedTerminalCompletions.changed(); }

Published<bool>& WorkspaceLink::viewerTool(std::string_view channel) {
    auto* feature = model_->featureFor(channel);
    auto* tool = feature ? feature->viewerTool() : nullptr;
    return tool ? *tool : noTool_;
}
Published<bool>& WorkspaceLink::browserAllowed() { return viewerTool("browser"); }
Published<bool>& WorkspaceLink::filesAvailable() { return viewerTool("file"); }

}  // namespace vexa::app::links
