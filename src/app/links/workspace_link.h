#pragma once
// The workspace's side of a `SessionModel`: one link per model, so the workspace can key peers by it. The
// composer's views find a peer's session through it.
#include <functional>
#include <memory>

#include "workspace/peer_session.h"

namespace vexa::session {
class FeatureHost;
class SessionModel;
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
    session::SharedTerminals& terminals() override;
    Published<session::Phase>& phase() override;
    Published<std::optional<std::string>>& error() override;
    Published<bool>& isConnectingToPeer() override;
    bool hasConnectionRejectionReason() const override;
    Published<bool>& canRequestPeerScreen() override { return canRequestPeerScreen_; }
    Published<bool>& browserAllowed() override;
    Published<bool>& filesAvailable() override;

private:
    void refreshScreen();
    void refreshError();

    std::shared_ptr<session::SessionModel> model_;
    // The face of the session's terminal sharing, which every session the workspace shows has; the model owns it.
    session::SharedTerminals& terminals_;
    Published<bool> canRequestPeerScreen_{false};
    Published<std::optional<std::string>> error_;
    // Gone with the link: a read queued after the model's announcement then does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // A tool the session offers on that channel; one that stays off when it has no such feature.
    Published<bool>& viewerTool(std::string_view channel);
    Published<bool> noTool_{false};
    std::vector<Subscription> subscriptions_;
};

}  // namespace vexa::app::links
