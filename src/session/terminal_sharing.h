#pragma once
// Terminal sharing on one connection, as a connection feature made from the session's `FeatureHost`: it
// hears the terminal channel on the connection's channel registry (its frames, its opening and its
// closing), keeps the channel's state (what each side allows, the host's and viewer's attachments, the
// catalogue, tab creation, alerts and the one outbox), and drops it when the channel or the connection
// ends. Only a session configured with it has it, so one configured without it never opens the channel:
// it sends no terminal frame and takes none.
//
// Its parts: terminal_sharing.cpp (the channel's events and reset), terminal_dispatch.cpp (the outbox
// and received frames), hosted_terminals.cpp (the host's tabs, catalogue and attachments),
// remote_terminals.cpp (the viewer's), terminal_alerts.cpp (alert subscriptions and local alerts),
// terminal_permissions.cpp (the grant the peer has here) and terminal_face.cpp (its face for the terminal
// windows and the agent).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "notifications/terminal_alert_sender.h"
#include "protocol/terminal_frame.h"
#include "session/connection_feature.h"
#include "session/feature_host.h"
#include "session/remote_terminal_attachment.h"
#include "session/session_transport.h"
#include "session/session_types.h"
#include "session/shared_terminals.h"
#include "session/terminal_notice_routes.h"
#include "signaling/gateway.h"
#include "terminal/local_terminal_session.h"
#include "terminal/peer_tool_return_permission.h"
#include "terminal/program_status.h"
#include "terminal/tab_catalogue.h"
#include "terminal/terminal_send_queue.h"

namespace vexa::session {

// Host: one viewer attached to one local shell tab. The flow counters live in the send queue.
struct HostedTerminalAttachment {
    std::shared_ptr<terminal::LocalTerminalSession> terminal;
    Uuid attachmentID = Uuid::random();  // the tab's key for this viewer; never sent
    bool usesOutputFlow = false;
    bool supportsSharedSize = false;
    Subscription profileChanges;
    bool ready = false;
};

// Where a tab created on the host for this viewer is shown: the requester opens it itself.
struct TabCreationDestination {
    std::function<void(const Uuid& tab)> workspace;
};

class TerminalSharing final : public ConnectionFeature,
                              public TerminalGrantSource,
                              public transport::TerminalChannelObserver,
                              public std::enable_shared_from_this<TerminalSharing> {
public:
    static constexpr std::string_view channelLabel = "terminal";
    static const FeatureKey featureKey;

    static std::shared_ptr<TerminalSharing> create(FeatureHost& host);
    // The feature a session is configured with.
    static FeatureFactory factory();
    // The session's terminal sharing when it was configured with it, none otherwise.
    static TerminalSharing* of(const FeatureHost& host);

    std::vector<std::string> channelLabels() const override { return {std::string(channelLabel)}; }
    const FeatureKey* key() const override { return &featureKey; }
    void attach(SessionCore& core) override;
    // An opening of the channel before the connection was reported is taken once it is.
    void transportEvent(const TransportEvent& event) override;
    void terminalChannelOpened() override;
    void terminalChannelClosed() override;
    void terminalFrameReceived(const TerminalFrame& frame) override;
    // Takes the session's terminal grant; a changed one goes to the viewer and to the hosted
    // attachments (a revoked access ends them, a revoked input makes them read-only).
    void inputPermissionChanged() override;
    // Called by the session's teardown at its own steps (`resetTerminalState`), not with the other
    // features at the phase change: the order of what each side observes is the teardown's.
    void reset() override;
    // The connection was made: a pending return to the terminal counts from now.
    void armPendingReturn(Duration now) override;

    // --- what each side allows, as the pages and the workspace observe it ----------------------------
    Published<bool>& terminalChannelReady() { return state_.terminalChannelReady; }
    // Viewer: what the host allows this viewer.
    Published<bool>& remoteTerminalAllowed() { return state_.remoteTerminalAllowed; }
    Published<bool>& remoteTerminalInputAllowed() { return state_.remoteTerminalInputAllowed; }
    Published<bool>& remoteTerminalTabsAvailable() { return state_.remoteTerminalTabsAvailable; }
    Published<bool>& remoteTerminalSplitSupported() { return state_.remoteTerminalSplitSupported; }
    Published<bool>& remoteAllowsTabCreation() { return state_.remoteAllowsTabCreation; }
    // A return to the host's terminal (`requestRemoteTerminal`) that the host's permission allowed.
    Published<std::optional<PeerToolReturnPermission>>& authorizedTerminalReturn() {
        return state_.authorizedTerminalReturn;
    }
    Published<std::vector<protocol::TerminalTabInfo>>& remoteTerminalTabs() { return state_.remoteTerminalTabs; }
    Published<std::optional<std::string>>& remoteTabCreationError() { return state_.remoteTabCreationError; }
    Published<std::optional<std::string>>& remoteTabClosureError() { return state_.remoteTabClosureError; }
    Published<std::set<Uuid>>& tabsAwaitingClosure() { return state_.tabsAwaitingClosure; }
    bool remoteTerminalRequested() const { return state_.remoteTerminalRequested; }
    int remoteAttachmentLimit() const { return state_.remoteAttachmentLimit; }
    const std::vector<std::shared_ptr<RemoteTerminalAttachment>>& windowTerminals() const {
        return state_.windowTerminals;
    }
    // The workspace picks the primary attachment's tab itself once a catalogue was shown.
    void setWorkspaceManagesTerminalSelection(bool managed) { state_.workspaceManagesTerminalSelection = managed; }
    // The tab the primary attachment opens when the catalogue of a new connection lists it.
    const std::optional<Uuid>& preferredTerminalTabOnReconnect() const {
        return state_.preferredTerminalTabOnReconnect;
    }
    void setPreferredTerminalTabOnReconnect(std::optional<Uuid> tab) { state_.preferredTerminalTabOnReconnect = tab; }
    // A link started again in the background returns to no tool.
    void forgetPendingTerminalReturn() { state_.pendingTerminalReturn.reset(); }
    // Host: what this side allows the viewer.
    Published<bool>& allowRemoteTerminal() { return state_.allowRemoteTerminal; }
    // The grant as the other features read it.
    const Published<bool>& hostAllowsTerminal() const override { return state_.allowRemoteTerminal; }
    bool hostAllowsTerminalInput() const override { return state_.allowRemoteTerminalInput; }
    const Published<bool>& viewerTerminalAllowed() const override { return state_.remoteTerminalAllowed; }
    const Published<bool>& viewerTerminalInputAllowed() const override { return state_.remoteTerminalInputAllowed; }
    Published<bool>& remoteTerminalAttached() { return state_.remoteTerminalAttached; }
    // Host: the viewer asked for the catalogue.
    bool remoteRequestedTerminalTabs() const { return state_.remoteRequestedTerminalTabs; }
    const std::map<Uuid, std::shared_ptr<HostedTerminalAttachment>>& hostedTerminals() const {
        return state_.hostedTerminals;
    }
    const std::vector<std::shared_ptr<terminal::LocalTerminalSession>>& localTerminals() const {
        return state_.localTerminals;
    }
    bool workspaceHasCapacity() const { return state_.workspaceHasCapacity; }
    // A viewer connected to a paired peer, whose live alerts it shows, over an open channel.
    bool isConnectedToPairedPeer() const;
    // The channel a notice takes live to this connection's viewer (a notification action, or an
    // automatic alert): none unless the channel is open and the viewer takes that kind.
    std::optional<Uuid> liveAlertChannel(bool action) const;
    // The channel's live alert identity; renewed with each channel.
    Uuid liveAlertChannel() const { return state_.liveAlertChannel; }
    // The finished runs of the peer's shells that the user has seen; forgotten when their tab goes.
    terminal::ViewedTerminalCompletions& viewedCompletions() { return viewedCompletions_; }

    // What the terminal windows and the agent use of it (terminal_face.cpp).
    SharedTerminals& face() { return *face_; }

    // --- the outbox (terminal_dispatch.cpp) ------------------------------------------------------------
    // Queues a frame on the channel's one outbox (dropped while the channel is not open).
    void sendTerminalFrame(protocol::TerminalFrame frame);

    // --- host: local tabs, catalogue and permission (hosted_terminals.cpp) -----------------------------
    // The workspace's shareable local tabs and whether it may open another; handed to incoming sessions.
    void setLocalTerminals(std::vector<std::shared_ptr<terminal::LocalTerminalSession>> terminals,
                           bool workspaceHasCapacity);
    void setGuestTerminalConsent(bool terminal, bool input);
    // Host of a guest terminal: what the host allows the guest now.
    bool guestTerminalConsent() const { return state_.guestTerminalConsent; }
    bool guestTerminalInputConsent() const { return state_.guestTerminalInputConsent; }
    void sendTerminalPermission();

    // --- viewer: remote terminals and tabs (remote_terminals.cpp) ---------------------------------------
    // Made on first use.
    std::shared_ptr<RemoteTerminalAttachment> primaryTerminal();
    bool isPrimaryTerminal(const std::shared_ptr<RemoteTerminalAttachment>& attachment) const {
        return attachment == state_.primaryTerminal;
    }
    std::shared_ptr<RemoteTerminalAttachment> openWindowTerminal();
    std::shared_ptr<RemoteTerminalAttachment> activeRemoteTerminal(const Uuid& tab);
    void releaseRemoteTerminal(const std::shared_ptr<RemoteTerminalAttachment>& attachment);
    void requestRemoteTerminalTabsIfNeeded();
    // Reopens the channel of the connection made at `connection` to show that tab of the host.
    static Task<void> requestRemoteTerminal(std::weak_ptr<FeatureHost> session, Uuid tab, Date connection);
    void openRemoteTerminal(int columns, int rows);
    void openRemoteTab(const Uuid& tab);
    bool canCreateRemoteTab() const;
    void createRemoteTab(TabCreationDestination destination);
    void sendRemoteTerminalInput(const Bytes& bytes, const std::shared_ptr<RemoteTerminalAttachment>& attachment);
    void closeRemoteTerminal();
    // Asks the host to close one of its tabs (refused there without input permission).
    void closeRemoteTab(const Uuid& tab);
    void receiveTerminalTabs(const std::vector<protocol::TerminalTabInfo>& tabs, bool more, bool allowsCreation);

    // --- live alerts (terminal_alerts.cpp) --------------------------------------------------------------
    void sendLocalTerminalAlert(const Uuid& tab, protocol::TerminalProgramStatus status);
    const std::shared_ptr<notifications::TerminalAlertSender>& terminalAlertSender() const {
        return state_.terminalAlertSender;
    }
    // A valid notice with an action, or one of a trusted, active local tab; `requireLiveStatus` (the
    // automatic alerts) also wants the tab's notifications on and its status still the notice's, and
    // refuses notices with an action.
    bool isTerminalNoticeCurrent(const protocol::TerminalNotice& notice, bool requireLiveStatus) const;

    // --- for tests: what only the viewer's frames and the host's answers set otherwise -----------------
    void setRemoteAttachmentLimitForTesting(int limit) { state_.remoteAttachmentLimit = limit; }
    void setLiveAlertsAcceptedForTesting(bool alerts, bool actions) {
        state_.acceptsLiveTerminalAlerts = alerts;
        state_.acceptsNotificationActions = actions;
    }
    bool acceptsLiveTerminalAlertsForTesting() const { return state_.acceptsLiveTerminalAlerts; }
    terminal::TerminalSendQueue& sendQueueForTesting() const { return *state_.sendQueue; }

private:
    struct Tag {};

public:
    TerminalSharing(Tag, FeatureHost& host);

private:
    // Whether the channel's events are heard in the session's phase `arrival`.
    static bool hears(Phase arrival);
    // The channel opened while connected (or its early opening is replayed once connected).
    void channelOpened();
    // A viewer whose connection is up.
    bool viewerConnected() const;
    void announce();
    void makeTerminalSendQueue();
    // A received frame, already validated by the transport, by side and case.
    void handleTerminalFrame(const protocol::TerminalFrame& frame);
    void handleViewerFrame(const protocol::TerminalFrame& frame);
    void handleHostFrame(const protocol::TerminalFrame& frame);
    // Detaches the hosted attachment and tells the viewer why (a message key).
    void endHostedTerminal(const Uuid& attachment, const std::string& reason);
    // The channel-wide failure: the terminal state resets and the channel closes.
    void failTerminalChannel(const std::string& message, bool allowRecovery);

    // The host's side.
    bool isTerminalHost() const;
    bool canServeTabCreation() const;
    void sendTerminalTabs(bool force);
    void prepareLocalTerminal();
    void answerTabCreation(const Uuid& request);
    void scheduleTerminalCatalog();
    bool sharesTabDetails() const;
    void updateTabDetailSubscriptions();
    void attachHostedTerminal(const Uuid& id, const Uuid& tab, std::int64_t columns, std::int64_t rows,
                              bool supportsSharedSize, bool supportsOutputFlow);
    void detachHostedTerminal(const Uuid& attachment);
    void localTerminalStateChanged(const Uuid& tab, const protocol::TerminalState& state);
    void forwardHostedTerminalUpdate(const Uuid& id, const std::weak_ptr<HostedTerminalAttachment>& attachment,
                                     const terminal::LocalTerminalSession::RemoteUpdate& update);
    void sendHostedOutput(const Uuid& id, const Bytes& bytes);
    // What the connected peer may do with this computer's terminals now: use them, and type into them.
    struct TerminalGrant {
        bool access = false;
        bool input = false;
    };
    TerminalGrant terminalGrant() const;

    // The viewer's side.
    std::shared_ptr<RemoteTerminalAttachment> makeRemoteAttachment();
    void setSecondaryTerminal(std::shared_ptr<RemoteTerminalAttachment> attachment);
    void observeSecondaryTerminal();
    std::vector<std::shared_ptr<RemoteTerminalAttachment>> terminalAttachments();
    void detachRemoteTerminals(bool sendClose);
    void choosePrimaryRemoteTab(std::size_t preferredIndex);
    void closeSecondaryTerminal();
    bool isTabCreationPending() const { return state_.tabCreationRequest.get().has_value(); }
    void finishTabCreation(std::optional<std::string> error);

    // Alerts.
    bool acceptAlertSubscription(const std::optional<protocol::AlertGrantEnvelope>& grant);
    void cancelTerminalAlerts(const Uuid& tab);
    bool allowsAutomaticTerminalAlert(const protocol::TerminalNotice& notice) const {
        return isTerminalNoticeCurrent(notice, true);
    }
    // The deferred deliveries of an automatic alert: to the computers whose live route is unchanged and
    // this one, and the signed push request of one phone whose route is unchanged.
    static Task<void> deliverLiveTerminalAlert(std::weak_ptr<TerminalSharing> weak, protocol::TerminalNotice notice,
                                               NotificationRoutes routes);
    static std::optional<signaling::PreparedRequest> pushTerminalAlertRequest(const std::weak_ptr<TerminalSharing>& weak,
                                                                              const protocol::TerminalNotice& notice,
                                                                              const std::string& device,
                                                                              const TerminalNotificationRoute& route);

    // The session, which owns this feature and outlives every call it makes on it.
    FeatureHost& host() const { return host_; }
    // This feature held weakly the way its callbacks and tasks hold it: locking it holds its session.
    const std::weak_ptr<TerminalSharing>& weakSelf() const { return self_; }
    static std::shared_ptr<TerminalSharing> lockedIn(const std::weak_ptr<FeatureHost>& session);
    static std::shared_ptr<SharedTerminals> makeFace(TerminalSharing& sharing);

    // The terminal channel: what each side allows, the tabs, the alerts and the send queue.
    struct State {
        Published<bool> terminalChannelReady{false};
        // The page may open the terminal channel before it reports the connection; that opening is kept
        // until then.
        bool terminalOpenedBeforeConnected = false;
        // What the peer sent on that early channel, handled once connected.
        std::vector<protocol::TerminalFrame> framesBeforeConnected;
        Published<bool> remoteTerminalAllowed{false};
        Published<bool> remoteTerminalInputAllowed{false};
        Published<bool> remoteTerminalSplitSupported{false};
        Published<bool> remoteAllowsTabCreation{false};
        Published<bool> remoteTerminalTabsAvailable{false};
        Published<std::optional<std::string>> remoteTabClosureError;
        Published<std::set<Uuid>> tabsAwaitingClosure;
        Published<std::optional<PeerToolReturnPermission>> authorizedTerminalReturn;
        std::optional<PeerToolReturnPermission> pendingTerminalReturn;
        std::optional<Uuid> preferredTerminalTabOnReconnect;
        bool remoteTerminalRequested = false;
        bool workspaceManagesTerminalSelection = false;
        int remoteAttachmentLimit = 1;
        bool guestTerminalConsent = false;
        bool guestTerminalInputConsent = false;
        Published<bool> allowRemoteTerminal{false};
        bool allowRemoteTerminalInput = false;
        bool remoteRequestedTerminalTabs = false;
        bool viewerWantsTabDetails = false;
        bool acceptsLiveTerminalAlerts = false;
        bool acceptsNotificationActions = false;
        std::vector<std::pair<Uuid, Duration>> liveAlertHistory;
        Uuid liveAlertChannel = Uuid::random();
        bool workspaceHasCapacity = true;
        // The one outbox of the channel, made with the feature.
        std::shared_ptr<terminal::TerminalSendQueue> sendQueue;
        // Host: the viewer's attachments to local tabs, by the viewer's attachment id.
        std::map<Uuid, std::shared_ptr<HostedTerminalAttachment>> hostedTerminals;
        Published<bool> remoteTerminalAttached{false};
        std::vector<std::shared_ptr<terminal::LocalTerminalSession>> localTerminals;
        std::optional<std::vector<protocol::TerminalTabInfo>> lastPublishedTerminalTabs;
        std::map<Uuid, Subscription> tabDetailSubscriptions;
        std::unique_ptr<terminal::CoalescedRefresh> pendingTerminalCatalog;
        terminal::TabCreationLedger createdTabsByRequest;
        std::shared_ptr<notifications::TerminalAlertSender> terminalAlertSender;
        // Viewer: the attachments to the host's tabs, the catalogue and a pending tab creation.
        std::shared_ptr<RemoteTerminalAttachment> primaryTerminal;  // made on first use
        Subscription primaryTerminalChanges;
        Published<std::shared_ptr<RemoteTerminalAttachment>> secondaryTerminal;
        Subscription secondaryTerminalChanges;
        std::vector<std::shared_ptr<RemoteTerminalAttachment>> windowTerminals;
        Published<std::vector<protocol::TerminalTabInfo>> remoteTerminalTabs;
        terminal::TabCatalogueAssembler pendingRemoteTerminalTabs;
        std::function<void()> cancelOpenTimeout;
        Published<std::optional<Uuid>> tabCreationRequest;
        std::optional<TabCreationDestination> createdTabDestination;
        std::function<void()> cancelTabCreationTimeout;
        Published<std::optional<std::string>> remoteTabCreationError;

        // A closed channel: nothing allowed, nothing queued, no alerts; the hosted terminals stay listed
        // for the feature to detach.
        void reset();
    };

    FeatureHost& host_;
    std::weak_ptr<TerminalSharing> self_;
    State state_;
    terminal::ViewedTerminalCompletions viewedCompletions_;
    std::shared_ptr<SharedTerminals> face_;
    // Its published state announced on the session's change signal.
    std::vector<Subscription> announcements_;
};

}  // namespace vexa::session
