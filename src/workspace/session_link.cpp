#include "workspace/session_link.h"

#include <algorithm>
#include <map>

#include "session/session_model.h"
#include "terminal/terminal_display.h"

namespace vexa::workspace {

namespace {

// An attachment that shows nothing: the session opens no remote shell yet.
class IdleAttachment : public PeerAttachment {
public:
    Published<std::optional<Uuid>>& tabID() override { return tabID_; }
    Published<protocol::TerminalState>& state() override { return state_; }
    std::shared_ptr<terminal::TerminalDisplay> display() override { return nullptr; }
    void open(const protocol::TerminalTabInfo&) override {}
    void detachAndReset(bool) override {
        tabID_.set(std::nullopt);
        state_.set(protocol::TerminalState::idle());
    }

private:
    Published<std::optional<Uuid>> tabID_;
    Published<protocol::TerminalState> state_;
};

}  // namespace

std::shared_ptr<SessionLink> SessionLink::of(const std::shared_ptr<session::SessionModel>& model) {
    if (!model) return nullptr;
    static std::map<const session::SessionModel*, std::weak_ptr<SessionLink>> links;
    std::erase_if(links, [](const auto& e) { return e.second.expired(); });
    auto& slot = links[model.get()];
    if (auto link = slot.lock(); link && link->model_ == model) return link;
    auto link = std::make_shared<SessionLink>(model);
    slot = link;
    return link;
}

SessionLink::SessionLink(std::shared_ptr<session::SessionModel> model) : model_(std::move(model)) {
    subscriptions_.push_back(model_->phase.observe([this](const auto&) { refreshScreen(); }));
    subscriptions_.push_back(model_->exchange.isConnectingToPeer.observe([this](const auto&) { refreshScreen(); }));
    subscriptions_.push_back(model_->screen.remoteScreenGrant.observe([this](const auto&) { refreshScreen(); }));
    refreshScreen();
}

SessionLink::~SessionLink() = default;

void SessionLink::refreshScreen() {
    canRequestPeerScreen_.setIfChanged(model_->phase.get() == session::Phase::connected &&
                                       model_->exchange.isConnectingToPeer.get() &&
                                       model_->screen.remoteScreenGrant.get().has_value());
}

bool SessionLink::isGuestTerminal() const { return model_->isGuestTerminal; }

void SessionLink::updateLocalTerminals(const std::vector<std::shared_ptr<terminal::LocalTerminalSession>>& shells,
                                       bool hasCapacity) {
    model_->terminal.workspaceHasCapacity = hasCapacity && shells.size() < 20;
}

Published<session::Phase>& SessionLink::phase() { return model_->phase; }
Published<bool>& SessionLink::isConnectingToPeer() { return model_->exchange.isConnectingToPeer; }
Published<bool>& SessionLink::remoteTerminalAllowed() { return model_->terminal.remoteTerminalAllowed; }
Published<bool>& SessionLink::terminalChannelReady() { return model_->terminal.terminalChannelReady; }
Published<bool>& SessionLink::remoteTerminalInputAllowed() { return model_->terminal.remoteTerminalInputAllowed; }
Published<bool>& SessionLink::remoteTerminalTabsAvailable() { return model_->terminal.remoteTerminalTabsAvailable; }
bool SessionLink::remoteTerminalRequested() const { return model_->terminal.remoteTerminalRequested; }
int SessionLink::remoteAttachmentLimit() const { return model_->terminal.remoteAttachmentLimit; }
bool SessionLink::hasConnectionRejectionReason() const {
    return model_->exchange.connectionRejectionReason.get().has_value();
}
void SessionLink::setWorkspaceManagesTerminalSelection(bool managed) {
    model_->terminal.workspaceManagesTerminalSelection = managed;
}
void SessionLink::setPreferredTerminalTabOnReconnect(std::optional<Uuid> shell) {
    model_->terminal.preferredTerminalTabOnReconnect = shell;
}

std::shared_ptr<PeerAttachment> SessionLink::primaryTerminal() {
    if (!primary_) primary_ = std::make_shared<IdleAttachment>();
    return primary_;
}

std::shared_ptr<PeerAttachment> SessionLink::openWindowTerminal() {
    if (int(windowTerminals_.size()) + 1 >= remoteAttachmentLimit()) return nullptr;
    auto attachment = std::make_shared<IdleAttachment>();
    windowTerminals_.push_back(attachment);
    return attachment;
}

void SessionLink::releaseWindowTerminal(const std::shared_ptr<PeerAttachment>& attachment) {
    if (!attachment) return;
    attachment->detachAndReset(model_->terminal.terminalChannelReady.get());
    std::erase(windowTerminals_, attachment);
}

void SessionLink::openRemoteTab(const protocol::TerminalTabInfo& shell) { primaryTerminal()->open(shell); }
void SessionLink::openRemoteTerminal(int, int) {}
void SessionLink::closeRemoteTerminal() {
    model_->terminal.remoteTerminalRequested = false;
    if (primary_) primary_->detachAndReset(false);
    for (auto& a : windowTerminals_) a->detachAndReset(false);
    windowTerminals_.clear();
}
void SessionLink::requestRemoteTerminalTabsIfNeeded() {}
bool SessionLink::canCreateRemoteTab() const { return false; }
void SessionLink::createRemoteTab(std::function<void(const Uuid&)>) {}
Uuid SessionLink::liveAlertChannel() const { return model_->terminal.liveAlertChannel; }
bool SessionLink::isConnectedToPairedPeer() const { return false; }
void SessionLink::requestAlertTabs() { model_->sendTerminalFrame(wire::encodeCase("requestAlertTabs", wire::Json::object())); }
bool SessionLink::completionViewed(const Uuid&, std::optional<double>) const { return false; }

}  // namespace vexa::workspace
