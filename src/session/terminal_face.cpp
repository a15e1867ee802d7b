// Terminal sharing's face for the terminal windows and the agent: each of the viewer's attachments has one
// view, the same each time, which holds the sharing the way its session's callbacks do.
#include <map>

#include "session/remote_terminal_attachment.h"
#include "session/shared_terminals.h"
#include "session/terminal_sharing.h"
#include "terminal/terminal_display.h"

namespace vexa::session {

namespace {

// Adapts the terminal sharing feature to the interfaces its windows use. Most calls pass straight
// to the sharing or to one attachment; what is added here is the mapping between an attachment and
// its view. Every terminal handed out goes through viewOf, which keeps views in a map so that a
// window asking again gets the same object, and releaseWindowTerminal takes an entry out again.
// Views own their attachment but refer to the sharing weakly, while the face itself holds a plain
// reference and must not outlive the sharing.
class AttachmentView final : public SharedTerminal {
public:
    AttachmentView(std::weak_ptr<TerminalSharing> sharing, std::shared_ptr<RemoteTerminalAttachment> attachment)
        : sharing_(std::move(sharing)), attachment_(std::move(attachment)) {}
    Published<std::optional<Uuid>>& tabID() override { return attachment_->tabID; }
    Published<protocol::TerminalState>& state() override { return attachment_->state; }
    std::shared_ptr<terminal::TerminalDisplay> display() override { return attachment_->display(); }
    void open(const protocol::TerminalTabInfo& shell) override { attachment_->open(shell.id); }
    void detachAndReset(bool sendClose) override {
        // Detaching comes first, while the attachment still has its tab and state. The rest
        // returns it to its starting point: no tab, idle, no stable grid and a cleared display, so
        // it can be opened again.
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
        // Input goes through the sharing, unlike the other calls, with the attachment passed along
        // to say which terminal it is for. Once the sharing is gone the bytes are dropped.
        if (auto sharing = sharing_.lock()) sharing->sendRemoteTerminalInput(bytes, attachment_);
    }
    void resize(int columns, int rows, int stableColumns, int stableRows) override {
        attachment_->resize(columns, rows, stableColumns, stableRows);
    }
    void endWithFailure(const std::string& message) override {
        // The message is set after the detach so that it is the final state. Unlike
        // detachAndReset, this leaves the tab id and the display's content in place for the user
        // to read.
        attachment_->detach(true);
        attachment_->state.set(protocol::TerminalState::closed(message));
    }
    // Lets the face get from a view handed back by a window to the attachment behind it.
    const std::shared_ptr<RemoteTerminalAttachment>& attachment() const { return attachment_; }

private:
    // Weak, because a window may keep its view longer than the session lives.
    std::weak_ptr<TerminalSharing> sharing_;
    // Strong, so the references returned by tabID() and state() stay valid for as long as the view
    // is held.
    std::shared_ptr<RemoteTerminalAttachment> attachment_;
};

// Holds no terminal state of its own beyond the map of views; permissions, tabs and limits are
// read from the sharing at each call.
class Face final : public SharedTerminals {
public:
    // Takes the sharing twice: the reference serves the face's own calls, the weak pointer is
    // handed on to the views.
    Face(TerminalSharing& sharing, std::weak_ptr<TerminalSharing> weak) : sharing_(sharing), weak_(std::move(weak)) {}

    void updateLocalTerminals(const std::vector<std::shared_ptr<terminal::LocalTerminalSession>>& shells,
                              bool hasCapacity) override {
        sharing_.setLocalTerminals(shells, hasCapacity);
    }
    Published<bool>& remoteTerminalAllowed() override { return sharing_.remoteTerminalAllowed(); }
    Published<bool>& terminalChannelReady() override { return sharing_.terminalChannelReady(); }
    Published<bool>& remoteTerminalInputAllowed() override { return sharing_.remoteTerminalInputAllowed(); }
    Published<bool>& remoteTerminalTabsAvailable() override { return sharing_.remoteTerminalTabsAvailable(); }
    Published<std::vector<protocol::TerminalTabInfo>>& remoteTerminalTabs() override {
        return sharing_.remoteTerminalTabs();
    }
    void requestRemoteTerminalTabsIfNeeded() override { sharing_.requestRemoteTerminalTabsIfNeeded(); }
    Published<std::optional<std::string>>& remoteTabCreationError() override {
        return sharing_.remoteTabCreationError();
    }
    bool remoteTerminalRequested() const override { return sharing_.remoteTerminalRequested(); }
    int remoteAttachmentLimit() const override { return sharing_.remoteAttachmentLimit(); }
    void setWorkspaceManagesTerminalSelection(bool managed) override {
        sharing_.setWorkspaceManagesTerminalSelection(managed);
    }
    void setPreferredTerminalTabOnReconnect(std::optional<Uuid> shell) override {
        sharing_.setPreferredTerminalTabOnReconnect(shell);
    }

    std::shared_ptr<SharedTerminal> primaryTerminal() override { return viewOf(sharing_.primaryTerminal()); }
    std::shared_ptr<SharedTerminal> openWindowTerminal() override { return viewOf(sharing_.openWindowTerminal()); }
    void releaseWindowTerminal(const std::shared_ptr<SharedTerminal>& terminal) override {
        // Null, or a terminal that is not one of these views, is ignored.
        auto view = std::dynamic_pointer_cast<AttachmentView>(terminal);
        if (!view) return;
        sharing_.releaseRemoteTerminal(view->attachment());
        // The primary attachment's view stays in the map, so that later calls of primaryTerminal()
        // return the same object. Other views are forgotten here, which also drops the map's hold
        // on their attachment.
        if (!sharing_.isPrimaryTerminal(view->attachment())) views_.erase(view->attachment().get());
    }
    std::shared_ptr<SharedTerminal> activeTerminal(const Uuid& shell) override {
        // When no attachment shows that shell, the null passes through viewOf and the caller gets
        // null.
        return viewOf(sharing_.activeRemoteTerminal(shell));
    }
    void openRemoteTab(const protocol::TerminalTabInfo& shell) override { sharing_.openRemoteTab(shell.id); }
    void openRemoteTerminal(int columns, int rows) override { sharing_.openRemoteTerminal(columns, rows); }
    void closeRemoteTerminal() override { sharing_.closeRemoteTerminal(); }
    bool canCreateRemoteTab() const override { return sharing_.canCreateRemoteTab(); }
    void createRemoteTab(std::function<void(const Uuid&)> created) override {
        // The callback is kept with the pending creation and called with the new tab's id once the
        // host confirms it. handleViewerFrame does not call it when the creation fails.
        sharing_.createRemoteTab(TabCreationDestination{std::move(created)});
    }

    Uuid liveAlertChannel() const override { return sharing_.liveAlertChannel(); }
    bool isConnectedToPairedPeer() const override { return sharing_.isConnectedToPairedPeer(); }
    void requestAlertTabs() override {
        // Sent as a bare frame through the outbox. The host drops it for guests and when terminal
        // access is off, so a caller can't count on a reply.
        sharing_.sendTerminalFrame(protocol::TerminalFrame(protocol::frames::RequestAlertTabs{}));
    }
    bool completionViewed(const Uuid& shell, std::optional<double> startedAt) const override {
        // The key is the shell together with the start time, so a caller must ask with the same
        // `startedAt` it marked; the shell alone does not identify a completion.
        return sharing_.viewedCompletions().viewed().contains(terminal::TerminalCompletion{shell, startedAt});
    }
    void markCompletionViewed(const Uuid& shell, std::optional<double> startedAt) override {
        sharing_.viewedCompletions().markViewed(terminal::TerminalCompletion{shell, startedAt});
    }
    ChangeSignal& viewedCompletionsChanged() override { return sharing_.viewedCompletions().changed(); }

private:
    // The one view of that attachment; a new one when its address was reused by another.
    std::shared_ptr<SharedTerminal> viewOf(const std::shared_ptr<RemoteTerminalAttachment>& attachment) {
        if (!attachment) return nullptr;
        // Indexing creates an empty entry on the first request, and `view` refers to that entry,
        // so the assignment below stores the new view in the map.
        auto& view = views_[attachment.get()];
        if (!view || view->attachment() != attachment) view = std::make_shared<AttachmentView>(weak_, attachment);
        return view;
    }

    // The feature owns its face.
    TerminalSharing& sharing_;
    std::weak_ptr<TerminalSharing> weak_;
    // The raw pointer serves as a lookup key only and is never dereferenced; the view in the entry
    // is what keeps the attachment alive.
    std::map<const RemoteTerminalAttachment*, std::shared_ptr<AttachmentView>> views_;
};

}  // namespace

// The result holds a reference to `sharing`, so whoever keeps it must let go before the sharing is
// destroyed.
std::shared_ptr<SharedTerminals> TerminalSharing::makeFace(TerminalSharing& sharing) {
    return std::make_shared<Face>(sharing, sharing.weakSelf());
}

}  // namespace vexa::session
