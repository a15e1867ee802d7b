#pragma once
// The application delegate: owns the long-lived objects of a run, wires them together when launch has
// finished and takes them down when the application terminates. Main thread only; one per process.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/mcp_listener.h"
#include "agent/mcp_service.h"
#include "app/app_environment.h"
#include "app/display_awake.h"
#include "app/push_registration.h"
#include "base/notification_center.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "dashboard/mac_connection_notice.h"
#include "dashboard/mac_connections.h"
#include "files/peer_presentation.h"
#include "guest/mac_guest_reception.h"
#include "notifications/local/terminal_notifications.h"
#include "notifications/terminal_notice.h"
#include "routes/hotspot_signaling.h"
#include "session/session_model.h"
#include "workspace/navigation.h"
#include "workspace/trusted_terminals.h"

namespace vexa::app {

class VEXAAppDelegate : public std::enable_shared_from_this<VEXAAppDelegate> {
public:
    // `model` may be given (tests, previews); otherwise it is created on first use.
    VEXAAppDelegate(std::shared_ptr<session::SessionModel> model, std::string windowAutosaveName,
                    std::shared_ptr<UserDefaults> preferences, std::shared_ptr<Pasteboard> terminalPasteboard,
                    AppEnvironment environment);
    VEXAAppDelegate(const VEXAAppDelegate&) = delete;
    VEXAAppDelegate& operator=(const VEXAAppDelegate&) = delete;

    // Registers the notification categories.
    void applicationWillFinishLaunching();
    // The start-up sequence.
    void applicationDidFinishLaunching();
    // The shut-down sequence; creates nothing.
    void applicationWillTerminate();

    // From the push service: the device token while the push route is on.
    void handlePushDeviceToken(const Bytes& token);
    // A payload from the push service: routed to what owns it, once however often it arrives within two
    // seconds, and shown as a connection notice when it is one and its routes are on (a connection
    // request only when a paired device signed its offer).
    void handleRemoteNotification(const nlohmann::json& payload);
    // The user answered a connection notice: "default" (a click) and the review action open its page,
    // the decline action declines a connection request, whose re-sends then ask no more.
    void handleNotificationAction(const std::string& action, const nlohmann::json& payload);
    // The sink of the push route observation.
    void updatePushRegistration(bool enabled);
    // The sheets' "register again": registers now while the push route is on; otherwise nothing.
    void retryPushRegistration();
    // This Mac's push registration: set by the device token while the push route is on.
    const std::optional<PushRegistration>& pushRegistration() const { return pushRegistration_; }

    // True when any connection of this Mac is live.
    bool hasActiveConnection();
    bool isPointInStatusItem(ScreenPoint point) const;

    // Created on first use and kept for the run.
    std::shared_ptr<session::SessionModel> model();
    std::shared_ptr<workspace::TerminalWorkspace> terminalWorkspace();
    // Terminal alerts for the person here: desktop notifications through `submit` (none, as at first: the
    // banner only).
    void useDesktopNotifications(notifications::TerminalNotifications::Submit submit);
    const std::shared_ptr<notifications::TerminalNotifications>& terminalNotifications() const {
        return terminalNotifications_;
    }
    dashboard::MacConnections& connections();
    // The host's shells of one guest terminal session: a workspace of their own, in no window.
    static std::shared_ptr<guest::GuestTerminalWorkspace> makeGuestShells(
        const std::shared_ptr<session::SessionModel>& session, const std::shared_ptr<UserDefaults>& preferences,
        const std::shared_ptr<terminal::TerminalProfileStore>& profiles);

    // What exists so far, without creating anything.
    bool hasModel() const { return static_cast<bool>(model_); }
    bool hasTerminalWorkspace() const { return static_cast<bool>(terminalWorkspace_); }
    bool hasConnections() const { return static_cast<bool>(connections_); }

    // Present once launch has finished.
    const std::shared_ptr<StatusItem>& statusItem() const { return statusItem_; }
    const std::shared_ptr<StatusIcon>& statusIcon() const { return statusIcon_; }
    const std::shared_ptr<agent::MCPListener>& mcpListener() const { return mcpListener_; }
    const std::shared_ptr<agent::MCPCommonOperations>& agentOperations() const { return agentOperations_; }
    routes::HotspotSignaling::Advertiser& hotspotAdvertiser() { return hotspotAdvertiser_; }
    const std::shared_ptr<guest::MacGuestReception>& guestReception() const { return guestReception_; }
    files::MacPeerPresenter& peerPresenter() { return peerPresenter_; }
    workspace::MacWorkspaceNavigation& navigation() { return navigation_; }
    const std::shared_ptr<UserDefaults>& preferences() const { return preferences_; }
    const Services& services() const { return environment_.services; }
    // Made by the first launch.
    const std::shared_ptr<MacDisplayAwakeController>& displayAwake() const { return displayAwake_; }
    const std::string& windowAutosaveName() const { return windowAutosaveName_; }
    const std::shared_ptr<Pasteboard>& terminalPasteboard() const { return terminalPasteboard_; }
    std::int64_t nextWindowNumber() const { return nextWindowNumber_; }

private:
    // Start-up steps, in the order applicationDidFinishLaunching runs them.
    void logLaunch();
    void removeLeftoverMicrophoneDevices();
    void startDisplayAwake();
    void installMainMenu();
    void installStatusItem();
    void observeStatusConnection();
    void observePushRoute();
    void installSessionHooks();
    void installGuestShells();
    void observePeerPresentations();
    void startAgentService();
    void acceptConcurrentRegisteredSessions();
    void observeHotspotRoutes();
    void startCloudListening();
    void publishDisplayName();

    // Shut-down steps, in the order applicationWillTerminate runs them.
    void stopScreenMicrophone();
    void stopHotspotAdvertising();
    void stopDisplayAwake();
    void releaseGuestScreenInput();
    void withdrawDesktopConsents();
    void removeReceivedClipboardFiles();
    void stopListening();
    void closeTerminalTabs();

    void setStatusIconConnected(bool connected);
    void decideHotspotAdvertising(const std::string& fingerprint);

    // Session hooks (the shell's side of local terminals, alerts, pairing and presentations).
    static Task<void> localTerminalAlert(std::weak_ptr<VEXAAppDelegate> weak, notifications::TerminalNotice notice);
    void liveTerminalAlert(const routes::OutgoingConnections::Link& link, const notifications::TerminalNotice& notice);
    static Task<void> postLiveAlert(std::weak_ptr<VEXAAppDelegate> weak, notifications::TerminalNotice notice,
                                    std::string peer, Uuid channel, std::string name);
    void openLocalNotice(const notifications::TerminalNotice& notice);
    static Task<void> openRemoteNotice(std::weak_ptr<VEXAAppDelegate> weak, notifications::TerminalNotice notice,
                                       std::string peer, Uuid channel);
    // The main window, made first when there is none.
    void ensureMainWindow();
    // The main window in front, on `page` (none: the page it shows).
    void bringMainWindowForward(std::optional<workspace::MacWorkspacePage> page);
    void showHome();
    void incomingPersonalPairing();
    void prepareLocalTerminal();
    std::optional<Uuid> createLocalTerminal();
    void closeLocalTerminal(const Uuid& tab);
    void presentPeerRequest(const Notification& notification);
    void postConnectionNotice(const dashboard::ConnectionNotice& notice, const nlohmann::json& payload);
    void reviewConnectionNotice(const dashboard::ConnectionNotice& notice);
    void presentForAgent(const agent::MCPCommonOperations::Presentation& presentation);
    static Task<void> requestAlertAuthorization(std::weak_ptr<VEXAAppDelegate> weak);

    AppEnvironment environment_;

    // Fields in the order of the data model.
    files::MacPeerPresenter peerPresenter_;
    Subscription peerPresentationObservation_;
    std::shared_ptr<agent::MCPListener> mcpListener_;
    ScopedTask openingTerminalNotice_;
    std::shared_ptr<StatusItem> statusItem_;
    Subscription statusConnectionObservation_;
    std::shared_ptr<StatusIcon> statusIcon_;
    std::shared_ptr<MacDisplayAwakeController> displayAwake_;
    routes::HotspotSignaling::Advertiser hotspotAdvertiser_;
    Subscription hotspotObservation_;
    Subscription pushRouteObservation_;
    std::optional<PushRegistration> pushRegistration_;
    std::shared_ptr<WorkspaceWindow> mainWindow_;
    std::int64_t nextWindowNumber_ = 2;
    workspace::MacWorkspaceNavigation navigation_;
    std::set<std::shared_ptr<WorkspaceWindow>> openWindows_;
    std::shared_ptr<workspace::TerminalWorkspace> terminalWorkspace_;
    std::shared_ptr<session::SessionModel> model_;
    std::string windowAutosaveName_;
    std::shared_ptr<UserDefaults> preferences_;
    std::shared_ptr<Pasteboard> terminalPasteboard_;
    std::shared_ptr<guest::MacGuestReception> guestReception_;
    std::unique_ptr<dashboard::MacConnections> connections_;
    dashboard::RecentDeliveries recentVisibleDeliveries_{Clock::system()};
    dashboard::RequestNoticeLimit requestNotices_;

    // The agent service the listener serves.
    std::shared_ptr<agent::MCPCommonOperations> agentOperations_;
    std::shared_ptr<agent::MacMCPService> agentService_;
    std::shared_ptr<notifications::TerminalNotifications> terminalNotifications_;
    TaskHandle alertAuthorization_;
};

}  // namespace vexa::app
