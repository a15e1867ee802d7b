/*
 * Adapts a session model to the interface through which the workspace talks to a peer, mostly by
 * forwarding calls to the model and its terminal sharing. SessionLink::of() gives one link per
 * model and linkFor() one wrapper per terminal attachment, because the workspace compares both by
 * pointer. The error and the permission to request the peer's screen are kept in the link's own
 * published fields, which the constructor fills and then refreshes from the model's signals. Work
 * posted to the main loop can outlast the link, so it checks a life token before touching it.
 */
#include "workspace/session_link.h"

#include <algorithm>
#include <map>

#include "base/main_loop.h"
#include "screen/peer_screen_viewer.h"
#include "session/remote_terminal_attachment.h"
#include "session/session_model.h"
#include "terminal/terminal_display.h"

namespace vexa::workspace {

namespace {

// Presents one remote attachment as a window's view. It shares ownership of the attachment but
// holds the model weakly, so a view that a window still keeps does not prolong the session.
class AttachmentLink : public PeerAttachment {
public:
    AttachmentLink(std::weak_ptr<session::SessionModel> model,
                   std::shared_ptr<session::RemoteTerminalAttachment> attachment)
        : model_(std::move(model)), attachment_(std::move(attachment)) {}
    Published<std::optional<Uuid>>& tabID() override { return attachment_->tabID; }
    Published<protocol::TerminalState>& state() override { return attachment_->state; }
    std::shared_ptr<terminal::TerminalDisplay> display() override { return attachment_->display(); }
    void open(const protocol::TerminalTabInfo& shell) override { attachment_->open(shell.id); }
    // Returns the attachment to a blank state after detaching: no shell, idle, no stable grid and
    // an empty display. Compare endWithFailure(), which keeps the shell's id and the display's
    // contents.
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
    // Input goes through the model's terminal sharing rather than the attachment itself, so it is
    // dropped without notice once the model is gone.
    void sendInput(const Bytes& bytes) override {
        if (auto model = model_.lock()) model->terminalSharing().sendRemoteTerminalInput(bytes, attachment_);
    }
    void resize(int columns, int rows, int stableColumns, int stableRows) override {
        attachment_->resize(columns, rows, stableColumns, stableRows);
    }
    // Detaches before setting the state, so the closed state with its message is the last one
    // written here.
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

// Returns the same link for a model as long as somebody holds it, and null for a null model. Once
// the last holder lets go, the next call builds a new link with fresh subscriptions.
std::shared_ptr<SessionLink> SessionLink::of(const std::shared_ptr<session::SessionModel>& model) {
    if (!model) return nullptr;
    // The map holds links weakly, so it never keeps a session alive; ownership lies with the
    // callers.
    static std::map<const session::SessionModel*, std::weak_ptr<SessionLink>> links;
    std::erase_if(links, [](const auto& e) { return e.second.expired(); });
    auto& slot = links[model.get()];
    // The key is a bare address, so a found link counts only if it really belongs to this model.
    if (auto link = slot.lock(); link && link->model_ == model) return link;
    auto link = std::make_shared<SessionLink>(model);
    slot = link;
    return link;
}

SessionLink::SessionLink(std::shared_ptr<session::SessionModel> model) : model_(std::move(model)) {
    // Each input of refreshScreen() is observed: phase, connection side and, if the model has the
    // viewer feature, the screen grant. A new condition there needs its own subscription here, or
    // the published value goes stale.
    subscriptions_.push_back(model_->phase.observe([this](const auto&) { refreshScreen(); }));
    subscriptions_.push_back(model_->isConnectingToPeer().observe([this](const auto&) { refreshScreen(); }));
    if (auto viewer = model_->feature<screen::PeerScreenViewer>())
        subscriptions_.push_back(viewer->remoteScreenGrant().observe([this](const auto&) { refreshScreen(); }));
    // Sets the starting value, as the subscriptions above are there for later changes.
    refreshScreen();
    // The model announces a change before it is made: its error is read once the change is over.
    subscriptions_.push_back(model_->phase.observe([this](const auto&) { refreshError(); }));
    // The task holds a bare pointer to the link and may run after the link is destroyed; the weak
    // token expires with it and turns the task into a no-op.
    subscriptions_.push_back(model_->objectWillChange().connect([this] {
        MainLoop::post([this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) refreshError();
        });
    }));
    refreshError();
}

// error() has to return a reference to a published value, so the model's error is copied into a
// field of the link.
void SessionLink::refreshError() { error_.setIfChanged(model_->exchangeError()); }

SessionLink::~SessionLink() = default;

// The screen can be requested when the phase is connected, this side is the one connecting to the
// peer, the viewer feature exists and a grant is present. The viewer is tested before its grant is
// read, since a model may lack the feature.
void SessionLink::refreshScreen() {
    const auto viewer = model_->feature<screen::PeerScreenViewer>();
    canRequestPeerScreen_.setIfChanged(model_->phase.get() == session::Phase::connected &&
                                       model_->isConnectingToPeer().get() && viewer &&
                                       viewer->remoteScreenGrant().get().has_value());
}

// Gives the same wrapper for the same attachment on every call while its entry stays in links_.
// TerminalWorkspace relies on this when it compares a window's attachment with primaryTerminal();
// a new wrapper per call would make those comparisons fail. A null attachment gives null.
std::shared_ptr<PeerAttachment> SessionLink::linkFor(
    const std::shared_ptr<session::RemoteTerminalAttachment>& attachment) {
    if (!attachment) return nullptr;
    auto& link = links_[attachment.get()];
    // The cast is sound because linkFor() stores nothing but AttachmentLink objects in the map.
    if (!link || static_cast<AttachmentLink&>(*link).attachment() != attachment)
        link = std::make_shared<AttachmentLink>(model_, attachment);
    return link;
}

bool SessionLink::isGuestTerminal() const { return model_->isGuestTerminal; }

void SessionLink::updateLocalTerminals(const std::vector<std::shared_ptr<terminal::LocalTerminalSession>>& shells,
                                       bool hasCapacity) {
    model_->terminalSharing().setLocalTerminals(shells, hasCapacity);
}

// Apart from error(), these accessors return references into the model or its terminal sharing, so
// observers subscribe to the source directly and see its changes without a copy in between.
Published<session::Phase>& SessionLink::phase() { return model_->phase; }
Published<std::optional<std::string>>& SessionLink::error() { return error_; }
Published<bool>& SessionLink::isConnectingToPeer() { return model_->isConnectingToPeer(); }
Published<bool>& SessionLink::remoteTerminalAllowed() { return model_->terminalSharing().remoteTerminalAllowed(); }
Published<bool>& SessionLink::terminalChannelReady() { return model_->terminalSharing().terminalChannelReady(); }
Published<bool>& SessionLink::remoteTerminalInputAllowed() {
    return model_->terminalSharing().remoteTerminalInputAllowed();
}
Published<bool>& SessionLink::remoteTerminalTabsAvailable() {
    return model_->terminalSharing().remoteTerminalTabsAvailable();
}
Published<std::vector<protocol::TerminalTabInfo>>& SessionLink::remoteTerminalTabs() {
    return model_->terminalSharing().remoteTerminalTabs();
}
Published<std::optional<std::string>>& SessionLink::remoteTabCreationError() {
    return model_->terminalSharing().remoteTabCreationError();
}
bool SessionLink::remoteTerminalRequested() const { return model_->terminalSharing().remoteTerminalRequested(); }
int SessionLink::remoteAttachmentLimit() const { return model_->terminalSharing().remoteAttachmentLimit(); }
bool SessionLink::hasConnectionRejectionReason() const { return model_->connectionRejectionReason().has_value(); }
void SessionLink::setWorkspaceManagesTerminalSelection(bool managed) {
    model_->terminalSharing().setWorkspaceManagesTerminalSelection(managed);
}
void SessionLink::setPreferredTerminalTabOnReconnect(std::optional<Uuid> shell) {
    model_->terminalSharing().setPreferredTerminalTabOnReconnect(shell);
}

std::shared_ptr<PeerAttachment> SessionLink::primaryTerminal() {
    return linkFor(model_->terminalSharing().primaryTerminal());
}

// When the sharing has no further terminal to give, its null passes through linkFor(), and
// windowAttachment() reports it as no attachment.
std::shared_ptr<PeerAttachment> SessionLink::openWindowTerminal() {
    return linkFor(model_->terminalSharing().openWindowTerminal());
}

// Ignores null and any attachment that is not one of this file's wrappers. The primary terminal's
// wrapper stays in the map, so its identity survives a release; other entries are erased. The
// local pointer keeps the wrapper alive while its map entry goes.
void SessionLink::releaseWindowTerminal(const std::shared_ptr<PeerAttachment>& attachment) {
    auto link = std::dynamic_pointer_cast<AttachmentLink>(attachment);
    if (!link) return;
    auto& sharing = model_->terminalSharing();
    sharing.releaseRemoteTerminal(link->attachment());
    if (!sharing.isPrimaryTerminal(link->attachment())) links_.erase(link->attachment().get());
}

void SessionLink::openRemoteTab(const protocol::TerminalTabInfo& shell) {
    model_->terminalSharing().openRemoteTab(shell.id);
}
void SessionLink::openRemoteTerminal(int columns, int rows) {
    model_->terminalSharing().openRemoteTerminal(columns, rows);
}
void SessionLink::closeRemoteTerminal() { model_->terminalSharing().closeRemoteTerminal(); }
void SessionLink::requestRemoteTerminalTabsIfNeeded() { model_->terminalSharing().requestRemoteTerminalTabsIfNeeded(); }
bool SessionLink::canCreateRemoteTab() const { return model_->terminalSharing().canCreateRemoteTab(); }
// The callback travels inside the destination object, and the sharing decides when to call it with
// the new shell's id.
void SessionLink::createRemoteTab(std::function<void(const Uuid&)> created) {
    model_->terminalSharing().createRemoteTab(session::TabCreationDestination{std::move(created)});
}
Uuid SessionLink::liveAlertChannel() const { return model_->terminalSharing().liveAlertChannel(); }
bool SessionLink::isConnectedToPairedPeer() const { return model_->isConnectedToPairedPeer(); }
void SessionLink::requestAlertTabs() {
    model_->terminalSharing().sendTerminalFrame(protocol::TerminalFrame(protocol::frames::RequestAlertTabs{}));
}
// A completion is identified by shell and start time together, so a later run in the same shell,
// with another start time, is not covered by an earlier viewing.
bool SessionLink::completionViewed(const Uuid& shell, std::optional<double> startedAt) const {
    return model_->viewedTerminalCompletions.viewed().contains(terminal::TerminalCompletion{shell, startedAt});
}

void SessionLink::markCompletionViewed(const Uuid& shell, std::optional<double> startedAt) {
    model_->viewedTerminalCompletions.markViewed(terminal::TerminalCompletion{shell, startedAt});
}

ChangeSignal& SessionLink::viewedCompletionsChanged() { return model_->viewedTerminalCompletions.changed(); }

// Looks up the feature for a channel and returns its viewer tool. If the feature or its tool is
// absent, the link's own noTool_ is returned, so callers always get a valid reference to observe.
Published<bool>& SessionLink::viewerTool(std::string_view channel) {
    auto* feature = model_->featureFor(channel);
    auto* tool = feature ? feature->viewerTool() : nullptr;
    return tool ? *tool : noTool_;
}
Published<bool>& SessionLink::browserAllowed() { return viewerTool("browser"); }
Published<bool>& SessionLink::filesAvailable() { return viewerTool("file"); }

}  // namespace vexa::workspace
