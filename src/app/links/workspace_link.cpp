#include "app/links/workspace_link.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "base/main_loop.h"
#include "screen/peer_screen_viewer.h"
#include "session/remote_terminal_attachment.h"
#include "session/session_model.h"
#include "session/terminal_sharing.h"
#include "terminal/terminal_display.h"

namespace vexa::app::links {

using workspace::PeerAttachment;

namespace {

class AttachmentLink : public PeerAttachment {
public:
    AttachmentLink(std::weak_ptr<session::TerminalSharing> sharing,
                   std::shared_ptr<session::RemoteTerminalAttachment> attachment)
        : sharing_(std::move(sharing)), attachment_(std::move(attachment)) {}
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
        if (auto sharing = sharing_.lock()) sharing->sendRemoteTerminalInput(bytes, attachment_);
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
    // Held the way its session holds it.
    std::weak_ptr<session::TerminalSharing> sharing_;
    std::shared_ptr<session::RemoteTerminalAttachment> attachment_;
};

session::TerminalSharing& sharingOf(session::SessionModel& model) {
    auto* sharing = session::TerminalSharing::of(model);
    if (!sharing) throw std::logic_error("a workspace peer's session has no terminal sharing");
    return *sharing;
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
    : model_(std::move(model)), sharing_(sharingOf(*model_)) {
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
        link = std::make_shared<AttachmentLink>(std::shared_ptr<session::TerminalSharing>(model_, &sharing_), attachment);
    return link;
}

bool WorkspaceLink::isGuestTerminal() const { return model_->isGuestTerminal; }

void WorkspaceLink::updateLocalTerminals(const std::vector<std::shared_ptr<terminal::LocalTerminalSession>>& shells,
                                         bool hasCapacity) {
    sharing_.setLocalTerminals(shells, hasCapacity);
}

Published<session::Phase>& WorkspaceLink::phase() { return model_->phase; }
Published<std::optional<std::string>>& WorkspaceLink::error() { return error_; }
Published<bool>& WorkspaceLink::isConnectingToPeer() { return model_->isConnectingToPeer(); }
Published<bool>& WorkspaceLink::remoteTerminalAllowed() { return sharing_.remoteTerminalAllowed(); }
Published<bool>& WorkspaceLink::terminalChannelReady() { return sharing_.terminalChannelReady(); }
Published<bool>& WorkspaceLink::remoteTerminalInputAllowed() {
    return sharing_.remoteTerminalInputAllowed();
}
Published<bool>& WorkspaceLink::remoteTerminalTabsAvailable() {
    return sharing_.remoteTerminalTabsAvailable();
}
Published<std::vector<protocol::TerminalTabInfo>>& WorkspaceLink::remoteTerminalTabs() {
    return sharing_.remoteTerminalTabs();
}
Published<std::optional<std::string>>& WorkspaceLink::remoteTabCreationError() {
    return sharing_.remoteTabCreationError();
}
bool WorkspaceLink::remoteTerminalRequested() const { return sharing_.remoteTerminalRequested(); }
int WorkspaceLink::remoteAttachmentLimit() const { return sharing_.remoteAttachmentLimit(); }
bool WorkspaceLink::hasConnectionRejectionReason() const { return model_->connectionRejectionReason().has_value(); }
void WorkspaceLink::setWorkspaceManagesTerminalSelection(bool managed) {
    sharing_.setWorkspaceManagesTerminalSelection(managed);
}
void WorkspaceLink::setPreferredTerminalTabOnReconnect(std::optional<Uuid> shell) {
    sharing_.setPreferredTerminalTabOnReconnect(shell);
}

std::shared_ptr<PeerAttachment> WorkspaceLink::primaryTerminal() {
    return linkFor(sharing_.primaryTerminal());
}

std::shared_ptr<PeerAttachment> WorkspaceLink::openWindowTerminal() {
    return linkFor(sharing_.openWindowTerminal());
}

void WorkspaceLink::releaseWindowTerminal(const std::shared_ptr<PeerAttachment>& attachment) {
    auto link = std::dynamic_pointer_cast<AttachmentLink>(attachment);
    if (!link) return;
    sharing_.releaseRemoteTerminal(link->attachment());
    if (!sharing_.isPrimaryTerminal(link->attachment())) links_.erase(link->attachment().get());
}

void WorkspaceLink::openRemoteTab(const protocol::TerminalTabInfo& shell) {
    sharing_.openRemoteTab(shell.id);
}
void WorkspaceLink::openRemoteTerminal(int columns, int rows) {
    sharing_.openRemoteTerminal(columns, rows);
}
void WorkspaceLink::closeRemoteTerminal() { sharing_.closeRemoteTerminal(); }
void WorkspaceLink::requestRemoteTerminalTabsIfNeeded() {
    sharing_.requestRemoteTerminalTabsIfNeeded();
}
bool WorkspaceLink::canCreateRemoteTab() const { return sharing_.canCreateRemoteTab(); }
void WorkspaceLink::createRemoteTab(std::function<void(const Uuid&)> created) {
    sharing_.createRemoteTab(session::TabCreationDestination{std::move(created)});
}
Uuid WorkspaceLink::liveAlertChannel() const { return sharing_.liveAlertChannel(); }
bool WorkspaceLink::isConnectedToPairedPeer() const { return sharing_.isConnectedToPairedPeer(); }
void WorkspaceLink::requestAlertTabs() {
    sharing_.sendTerminalFrame(protocol::TerminalFrame(protocol::frames::RequestAlertTabs{}));
}
bool WorkspaceLink::completionViewed(const Uuid& shell, std::optional<double> startedAt) const {
    return sharing_.viewedCompletions().viewed().contains(terminal::TerminalCompletion{shell, startedAt});
}

void WorkspaceLink::markCompletionViewed(const Uuid& shell, std::optional<double> startedAt) {
    sharing_.viewedCompletions().markViewed(terminal::TerminalCompletion{shell, startedAt});
}

ChangeSignal& WorkspaceLink::viewedCompletionsChanged() { return sharing_.viewedCompletions().changed(); }

Published<bool>& WorkspaceLink::viewerTool(std::string_view channel) {
    auto* feature = model_->featureFor(channel);
    auto* tool = feature ? feature->viewerTool() : nullptr;
    return tool ? *tool : noTool_;
}
Published<bool>& WorkspaceLink::browserAllowed() { return viewerTool("browser"); }
Published<bool>& WorkspaceLink::filesAvailable() { return viewerTool("file"); }

}  // namespace vexa::app::links
