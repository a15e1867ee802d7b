#pragma once
// This Mac's outgoing links to the Macs it is paired with: one link, with a session model of its own,
// per peer the user opens; the Macs that can be connected; how each start is signalled (a direct route
// first, then the cloud or push route) and the device list built from the targets. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/signal.h"
#include "base/task.h"
#include "session/session_types.h"

namespace vexa::session {
class OwnDevice;
class SessionModel;
}
namespace vexa::notifications {
struct TerminalNotice;
}
namespace vexa::lan {
class LANConnectionMonitor;
}

namespace vexa::routes {

// The badge of a device list entry; the raw values give the display order.
enum class OutgoingDeviceState { connected = 0, working = 1, ready = 2, unregistered = 3 };
std::optional<OutgoingDeviceState> outgoingDeviceState(int rawValue);
// A pure function of the published values of the peer's link model (none without a link): its phase,
// and while idle or ended whether its cloud exchange is busy, which is why it reads the OwnDevice face.
OutgoingDeviceState outgoingDeviceState(const session::OwnDevice* model, bool registered);

class OutgoingConnections : public std::enable_shared_from_this<OutgoingConnections> {
public:
    using Method = session::OutgoingSignalingMethod;
    using LocalDirectRoute = session::LocalDirectRoute;

    struct Link {
        std::string id;  // the peer's key fingerprint
        std::string fallbackName;
        std::shared_ptr<session::SessionModel> model;
        bool operator==(const Link&) const = default;
    };
    struct Target {
        std::string id;
        std::string name;
        bool registered = false;
        bool canConnectUsingCloud = false;
        bool operator==(const Target&) const = default;
    };
    enum class TerminalLinkEvent { interrupted, ended };
    // The source of direct routes.
    struct LocalDiscovery {
        std::function<std::vector<LocalDirectRoute>()> availableRoutes;
        // True: no other route is to be tried; false: the route gave nothing; an error: the direct
        // connection could not be opened or checked.
        std::function<Task<bool>(Link, LocalDirectRoute)> connect;
        std::function<bool()> shouldRecheckLAN;
        std::function<Task<void>()> refreshLAN;
    };
    // The tool a start is for: the host's terminal tab, and the viewer connection it replaces.
    struct BackgroundLink {
        Uuid terminalTabID;
        std::optional<Uuid> connectionID;
    };

    // `monitor` none: no republishing on allowed-network changes.
    static std::shared_ptr<OutgoingConnections> create(std::shared_ptr<session::SessionModel> setup,
                                                       std::optional<LocalDiscovery> discovery = std::nullopt,
                                                       lan::LANConnectionMonitor* monitor = nullptr);
    OutgoingConnections(const OutgoingConnections&) = delete;
    OutgoingConnections& operator=(const OutgoingConnections&) = delete;
    ~OutgoingConnections();

    // This Mac's own session model.
    const std::shared_ptr<session::SessionModel>& setup() const { return setup_; }
    // The same model, and a link's model, for what only reads them; none without one. A link's model is
    // the OwnDevice face, not LinkStatus: its readers want its cloud and push exchanges too.
    session::OwnDevice* ownDevice() const;
    static session::OwnDevice* deviceOf(const Link& link);
    const std::optional<LocalDiscovery>& localDiscovery() const { return localDiscovery_; }

    Published<std::vector<Link>> links;
    Published<std::map<std::string, Method>> scheduledStarts;
    ChangeSignal& objectWillChange() { return objectWillChange_; }

    std::function<void(const Link&, TerminalLinkEvent)> onWorkspaceTerminalEvent;
    // Called with the link that raised a live terminal alert; links made while it is unset keep the
    // model's own hooks for their alerts.
    std::function<void(const Link&, const notifications::TerminalNotice&)> onLiveTerminalAlert;

    std::optional<Link> link(const std::string& peerID) const;
    std::vector<Target> targets() const;
    std::vector<Target> displayNames(const std::set<std::string>& peerIDs) const;
    bool hasScheduledStart(const std::string& peerID) const { return scheduledStarts->contains(peerID); }
    std::optional<LocalDirectRoute> scheduledStart(const std::string& peerID) const;
    bool isConnectable(const std::string& peerID);
    std::optional<Link> activeModel(const std::string& peerID);
    bool canStartPersonalPairing() const;
    // Begins the personal pairing with a listed Mac that is not paired; false when none was begun.
    bool pairListedDevice(const std::string& peerID);
    // A remote notification: an enrolment reply goes to this Mac's model, an answer ("s") to the offer
    // ("session") to the link that awaits it by push. True when a model took it.
    Task<bool> handlePushNotification(nlohmann::json payload);
    static Task<void> disconnect(std::weak_ptr<OutgoingConnections> weak, std::string peerID);
    // Unpairs every paired peer and ends its link; the failure texts ("<peer id>\n<text>"), empty when
    // all went. When the paired peers cannot be read, every session and link is ended all the same and
    // the one text is the reading error's.
    static Task<std::vector<std::string>> unregister(std::weak_ptr<OutgoingConnections> weak);
    void openTerminal(const Link& link, Uuid terminalTabID, std::optional<Uuid> connectionID);
    std::optional<Link> startBackgroundLink(const std::string& peerID, Method method,
                                            std::optional<BackgroundLink> background);

    // --- route choice ---
    std::optional<Method> signalingMethod(const std::string& peerID);
    std::vector<LocalDirectRoute> enabledDirectRoutes() const;
    std::optional<LocalDirectRoute> preferredDirectRoute() const;
    bool isCurrentLink(const std::string& peerID, const std::shared_ptr<session::SessionModel>& model) const;

    // --- device list ---
    std::vector<Target> deviceListEntries() const;

    // The passes the observers run; public for the callers that change what they follow.
    void reconcile();
    void accountChanged();
    void routesChanged();

private:
    struct Tag {};

public:
    OutgoingConnections(Tag, std::shared_ptr<session::SessionModel> setup, std::optional<LocalDiscovery> discovery);

private:
    enum class AttemptOutcome { finished, fallback };
    struct Attempts {
        AttemptOutcome outcome = AttemptOutcome::finished;
        std::optional<Method> fallback;
        std::optional<LocalDirectRoute> from;
    };

    void installObservers(lan::LANConnectionMonitor* monitor);
    void republish() { objectWillChange_.emit(); }
    std::set<std::string> registeredIDs() const;
    std::optional<Link> ensureLink(const std::string& peerID);
    void observeLink(const std::string& peerID, const std::shared_ptr<session::SessionModel>& model);
    bool linkHasModel(const std::string& peerID, const session::SessionModel* model) const;
    static void applyBackgroundLink(session::SessionModel& model, const BackgroundLink& background);
    bool usesCloudRoute(const std::string& peerID, const session::SessionModel& model) const;
    void applyStartRules(const Link& link, Method method, std::optional<BackgroundLink> background);
    static Task<void> runStart(std::weak_ptr<OutgoingConnections> weak, Link link,
                               std::optional<BackgroundLink> background, Method method, Duration requested);
    static Task<Attempts> attemptDirectRoutes(std::weak_ptr<OutgoingConnections> weak, Link link,
                                              LocalDirectRoute preferred, std::optional<BackgroundLink> background);
    void startThroughCloud(const std::string& peerID, const std::shared_ptr<session::SessionModel>& model,
                           std::optional<LocalDirectRoute> fallbackFrom);
    void finishStart(const std::string& peerID, const std::shared_ptr<session::SessionModel>& model);
    static Task<void> disconnectWhen(std::weak_ptr<OutgoingConnections> weak, std::string peerID,
                                     std::function<bool(OutgoingConnections&)> still);
    static Task<void> resetEnded(std::weak_ptr<session::SessionModel> model);
    static Task<void> pairAfterReset(std::weak_ptr<OutgoingConnections> weak, session::PersonalDevice device);

    std::shared_ptr<session::SessionModel> setup_;
    std::optional<LocalDiscovery> localDiscovery_;
    ChangeSignal objectWillChange_;
    Subscription setupChanges_, accountChanges_, routeChanges_, lanChanges_;
    std::map<std::string, std::vector<Subscription>> linkChanges_;
    std::map<std::string, TaskHandle> startTasks_;
    std::set<std::string> disconnecting_;
    bool reconciling_ = false;
};

}  // namespace vexa::routes
