#pragma once
// The workspace's side of a `SessionModel`: one link per model, so the workspace can key peers by it. The
// composer's views find a peer's session through it.
#include <functional>
#include <map>
#include <memory>

#include "workspace/peer_session.h"

namespace vexa::session {
class FeatureHost;
class SessionModel;
class RemoteTerminalAttachment;
class TerminalSharing;
}  // namespace vexa::session

namespace vexa::app::links {

class WorkspaceLink : public workspace::PeerSession {
public:
    // The one link of that model, made on first use; none for none.
    static std::shared_ptr<WorkspaceLink> of(const std::shared_ptr<session::SessionModel>& model);
    // The session behind a workspace peer; none for a peer that is not a session's link (a test's, say).
    static std::shared_ptr<session::SessionModel> modelOf(const workspace::PeerSession* peer);
    static std::shared_ptr<session::FeatureHost> hostOf(const workspace::PeerSession* peer);
    // What stops the peer's paired screen session, if one runs then; it holds the session weakly.
    static std::function<void()> screenStopOf(const std::shared_ptr<workspace::PeerSession>& peer);
    explicit WorkspaceLink(std::shared_ptr<session::SessionModel> model);
    ~WorkspaceLink() override;

    const std::shared_ptr<session::SessionModel>& sessionModel() const { return model_; }

    bool isGuestTerminal() const override;
    void updateLocalTerminals(const std::vector<std::shared_ptr<terminal::LocalTerminalSession>>& shells,
                              bool hasCapacity) override;
    Published<session::Phase>& phase() override;
    Published<std::optional<std::string>>& error() override;
    Published<bool>& isConnectingToPeer() override;
    Published<bool>& remoteTerminalAllowed() override;
    Published<bool>& terminalChannelReady() override;
    Published<bool>& remoteTerminalInputAllowed() override;
    Published<bool>& remoteTerminalTabsAvailable() override;
    Published<std::vector<protocol::TerminalTabInfo>>& remoteTerminalTabs() override;
    Published<std::optional<std::string>>& remoteTabCreationError() override;
    bool remoteTerminalRequested() const override;
    int remoteAttachmentLimit() const override;
    bool hasConnectionRejectionReason() const override;
    void setWorkspaceManagesTerminalSelection(bool managed) override;
    void setPreferredTerminalTabOnReconnect(std::optional<Uuid> shell) override;
    std::shared_ptr<workspace::PeerAttachment> primaryTerminal() override;
    std::shared_ptr<workspace::PeerAttachment> openWindowTerminal() override;
    void releaseWindowTerminal(const std::shared_ptr<workspace::PeerAttachment>& attachment) override;
    void openRemoteTab(const protocol::TerminalTabInfo& shell) override;
    void openRemoteTerminal(int columns, int rows) override;
    void closeRemoteTerminal() override;
    void requestRemoteTerminalTabsIfNeeded() override;
    bool canCreateRemoteTab() const override;
    void createRemoteTab(std::function<void(const Uuid&)> created) override;
    Uuid liveAlertChannel() const override;
    bool isConnectedToPairedPeer() const override;
    void requestAlertTabs() override;
    Published<bool>& canRequestPeerScreen() override { return canRequestPeerScreen_; }
    Published<bool>& browserAllowed() override;
    Published<bool>& filesAvailable() override;
    bool completionViewed(const Uuid& shell, std::optional<double> startedAt) const override;
    void markCompletionViewed(const Uuid& shell, std::optional<double> startedAt) override;
    ChangeSignal& viewedCompletionsChanged() override;

    // The workspace's side of one of the session's attachments, the same each time.
    std::shared_ptr<workspace::PeerAttachment> linkFor(
        const std::shared_ptr<session::RemoteTerminalAttachment>& attachment);

private:
    void refreshScreen();
    void refreshError();

    std::shared_ptr<session::SessionModel> model_;
    // The session's terminal sharing, which every session the workspace shows has; the model owns it.
    session::TerminalSharing& sharing_;
    Published<bool> canRequestPeerScreen_{false};
    Published<std::optional<std::string>> error_;
    // Gone with the link: a read queued after the model's announcement then does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // A tool the session offers on that channel; one that stays off when it has no such feature.
    Published<bool>& viewerTool(std::string_view channel);
    Published<bool> noTool_{false};
    std::map<const session::RemoteTerminalAttachment*, std::shared_ptr<workspace::PeerAttachment>> links_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace vexa::app::links
