/*
 * Runs the desktop app from launch to shutdown: it builds the session model, terminal workspace
 * and connection list on first use, watches settings and connection changes, hands incoming pushes
 * to the exchange that wants them, and stops its services at the end. The accessors build on one
 * another, connections() asking for the workspace and the model. Callbacks reach back through
 * weak_from_this(), so a shared_ptr must own the delegate before launch; without one those
 * pointers are empty and the callbacks do nothing. Route settings are read again when work runs,
 * as they can change after it was queued.
 */
#include "app/app_delegate.h"

#include <unistd.h>

#include "app/display_awake.h"
#include "app/links/agent_links.h"
#include "app/links/workspace_link.h"
#include "app/links/dashboard_links.h"
#include "base/debug_log.h"
#include "base/display_name.h"
#include "base/error.h"
#include "base/main_loop.h"
#include "base/strings.h"
#include "browser/tunnel_session.h"
#include "dashboard/mac_connection_notice.h"
#include "directory/cloud_personal_device_directory.h"
#include "files/session/file_connection.h"
#include "guest/guest_connection_model.h"
#include "guest/guest_session_channels.h"
#include "guest/mac_guest_reception.h"
#include "keyexchange/channel.h"
#include "notifications/delivery/terminal_controls.h"
#include "platform/capture/desktop_portal.h"
#include "platform/keychain/keychain.h"
#include "screen/guest_input_events.h"
#include "screen/guest_screen_capture.h"
#include "screen/paired_screen.h"
#include "screen/peer_screen_hosting.h"
#include "screen/peer_screen_viewer.h"
#include "screen/screen_clipboard.h"
#include "screen/screen_input.h"
#include "screen/screen_input_live.h"
#include "screen/screen_microphone.h"
#include "session/terminal_sharing.h"
#include "settings/connection_routes.h"
#include "signaling/grants.h"
#include "signaling/push_progress.h"

namespace vexa::app {

using settings::ConnectionRoute;

namespace {

// The text sent back for a direct offer: the Mac's own model verifies it and prepares the answer.
Task<std::string> answerDirectOffer(std::weak_ptr<session::SessionModel> model, std::string offer,
                                    lan::HotspotICEAddresses addresses, session::LocalDirectRoute route) {
    session::HotspotICEAddresses pair{addresses.local, addresses.peer};
    // The model goes in as a weak pointer, so a waiting offer does not by itself keep the session
    // model alive.
    Task<std::string> answering = session::SessionModel::receiveRegisteredOffer(model, std::move(offer), pair, route);
    std::string answer;
    answer = co_await std::move(answering);
    co_return answer;
}

// A guest's notice for one of the invitations this Mac hosts; the answer matters to no one here.
Task<std::shared_ptr<guest::GuestExchangeChannel>> refusedHostChannel(std::exception_ptr failure) {
    // The co_return below is never reached, but it makes this function a coroutine. The exception
    // is therefore raised inside the task and met by whoever awaits it, not thrown at the call
    // that opens the channel.
    std::rethrow_exception(failure);
    co_return nullptr;
}

// Hands a guest's key notice to the reception together with a function that opens the host
// channel. The STUN setting is read first, and a bad one changes that function instead of ending
// this task, so the reception still receives the notice.
Task<void> deliverGuestNotice(std::weak_ptr<guest::MacGuestReception> reception,
                              std::weak_ptr<session::SessionModel> setup, keyexchange::KeyExchangeNotice notice) {
    std::optional<std::string> stun;
    std::exception_ptr unusableSTUN;
    try {
        stun = session::RegistrationExchange::stunAddress(setup);
    } catch (const session::SettingsError&) {
        // Kept for later rather than handled here, because the channel opener has to carry it.
        // Other exception types are not caught and end this task before the reception hears of the
        // notice.
        unusableSTUN = std::current_exception();
    }
    // An unusable STUN setting refuses the notice, which ends its invitation with that error, rather than
    // answering without the server the person set.
    guest::GuestConnectionModel::OpenHostChannel open = guest::sessionHostChannel(setup, stun);
    if (unusableSTUN)
        open = [unusableSTUN](keyexchange::KeyExchangeInvite, keyexchange::KeyExchangeNotice) {
            // The stored exception is captured by value, so it outlives this scope and each call
            // to the opener raises the same error.
            return refusedHostChannel(unusableSTUN);
        };
    auto delivering = guest::MacGuestReception::deliverKeyNotice(reception, std::move(notice), std::move(open));
    co_await std::move(delivering);
}

// The one place the shell sets the model's push status: why this device has no push registration
// while nothing else (a refusal, an exchange) speaks there.
void showPushTrouble(session::SessionModel& model, const std::optional<std::string>& text) {
    // An empty text withdraws the message; retryPushRegistration() uses that once a new attempt
    // begins.
    model.pushExchange().showGatewayTrouble(text);
}

AppEnvironment withServices(AppEnvironment environment, const std::shared_ptr<UserDefaults>& preferences) {
    if (!environment.services.defaults) environment.services = Services::make(preferences);
    return environment;
}

}  // namespace

// Members initialise in the order the header declares them, not the order written here.
// environment_ has to come before the advertiser and the notice limiter, which read its services,
// and preferences_ before guestReception_. The services also have to be made while the preferences
// argument still holds its pointer, before it is moved into the member.
VEXAAppDelegate::VEXAAppDelegate(std::shared_ptr<session::SessionModel> model, std::string windowAutosaveName,
                                 std::shared_ptr<UserDefaults> preferences,
                                 std::shared_ptr<Pasteboard> terminalPasteboard, AppEnvironment environment)
    : environment_(withServices(std::move(environment), preferences)),
      hotspotAdvertiser_(environment_.services.lanMonitor),
      model_(std::move(model)),
      windowAutosaveName_(std::move(windowAutosaveName)),
      preferences_(std::move(preferences)),
      terminalPasteboard_(std::move(terminalPasteboard)),
      guestReception_(std::make_shared<guest::MacGuestReception>(preferences_)),
      requestNotices_(environment_.services.clock),
      terminalNotifications_(notifications::TerminalNotifications::create(nullptr, Clock::system())) {}

// --- objects created on first use ------------------------------------------------------------------

std::shared_ptr<session::SessionModel> VEXAAppDelegate::model() {
    // A model passed to the constructor is used as it is, and none of this configuration applies
    // to it. Otherwise the first caller pays for building it, and later callers get the same
    // object.
    if (!model_) {
        session::SessionModel::Configuration configuration;
        configuration.role = session::Role::mac;
        configuration.identityLoader = environment_.identityLoader;
        configuration.cloudPreferences = preferences_;
        configuration.terminalProfiles = environment_.services.terminalProfiles;
        configuration.clock = environment_.services.clock;
        // Captures the preferences and not the delegate, so the model can call this without
        // depending on the delegate's lifetime.
        configuration.personalDirectory = [preferences = preferences_] {
            return std::make_shared<directory::CloudPersonalDeviceDirectory>(preferences);
        };
        configuration.pushRouteStore = std::make_shared<signaling::APNSRouteStore>(
            session::apnsRouteStoreKey(), platform::keychain::systemKeychain());
        configuration.gateway = environment_.services.gateway;
        configuration.features.push_back(session::TerminalSharing::factory());
        configuration.features.push_back(browser::browserTunnelChannel());
        configuration.features.push_back(files::FileConnection::factory());
        screen::ScreenSession::Environment screens;
        // One environment serves both the viewer and the hosting factory below, so they share the
        // same preferences and microphone host.
        screens.preferences = preferences_;
        screens.microphoneHost = environment_.services.microphoneHost;
        configuration.features.push_back(
            screen::PeerScreenViewer::factory(screen::PairedScreen::viewerFactory(screens)));
        // The same set of displays answers the model's online display question and feeds the
        // hosting feature, which keeps the two in agreement.
        const auto displays = screen::liveHostedDisplays();
        configuration.onlineDisplay = displays.onlineDisplay;
        configuration.features.push_back(
            screen::PeerScreenHosting::factory(screen::PairedScreen::hostFactory(screens), displays));
        // Features must all be in the configuration by now, since it is moved into the model here.
        model_ = session::SessionModel::create(std::move(configuration));
    }
    return model_;
}

std::shared_ptr<workspace::TerminalWorkspace> VEXAAppDelegate::terminalWorkspace() {
    if (!terminalWorkspace_) {
        terminalWorkspace_ = workspace::TerminalWorkspace::make(
            links::WorkspaceLink::of(model()), std::make_shared<workspace::TerminalWorkspace::Family>());
        // Weak, because the workspace keeps the function below. If the model has gone, the bell
        // falls back to its general hint text.
        std::weak_ptr<session::SessionModel> own = model();
        auto recipients = [own](bool hovered) {
            auto mac = own.lock();
            return mac ? notifications::bellRecipientsText(*mac, hovered) : localized("terminal.bell.hint");
        };
        terminalWorkspace_->setShellSettings(
            {environment_.services.trustedTerminals, preferences_, recipients, environment_.services.terminalProfiles});
    }
    return terminalWorkspace_;
}

// Creates the connection list on first use, and with it the model and the workspace if they do not
// exist yet. The reference points into an object the delegate owns, so it must not be kept beyond
// the delegate.
dashboard::MacConnections& VEXAAppDelegate::connections() {
    if (!connections_) {
        auto m = model();
        auto w = terminalWorkspace();
        connections_ = std::make_unique<dashboard::MacConnections>(m, w, environment_.services.lanMonitor,
                                                                   app::links::dashboardUses());
    }
    return *connections_;
}

// --- launch ----------------------------------------------------------------------------------------

void VEXAAppDelegate::applicationWillFinishLaunching() {
    // Categories give posted notices their buttons; postConnectionNotice() picks one by the
    // notice's kind, so they are registered before any notice can be shown.
    if (environment_.notificationCenter)
        environment_.notificationCenter->setCategories(dashboard::MacConnectionNotice::categories());
}

// The order matters in places. The status item is made before its observer, which reports the
// current state at once and then stays silent until that state changes; an icon made later would
// miss the first report. The display controller starts before the guest and agent parts.
void VEXAAppDelegate::applicationDidFinishLaunching() {
    logLaunch();
    removeLeftoverMicrophoneDevices();
    startDisplayAwake();
    screen::installApplicationWindows();
    installMainMenu();
    installStatusItem();
    observeStatusConnection();
    observePushRoute();
    installSessionHooks();
    installGuestShells();
    // Copies of presented and transferred files never outlive the window that shows them.
    files::removeLeftoverCopies();
    observePeerPresentations();
    startAgentService();
    acceptConcurrentRegisteredSessions();
    observeHotspotRoutes();
    startCloudListening();
    publishDisplayName();
}

void VEXAAppDelegate::logLaunch() { DebugLogStore::log("app.launch"); }

// Virtual microphone devices an unclean exit left behind, unless a renderer still runs.
void VEXAAppDelegate::removeLeftoverMicrophoneDevices() {
    // Without the cleanup mark there is nothing to look for, and the lock is not even tried.
    if (!screen::kHalNeedsCleanupKey.get(*preferences_)) return;
    // Getting the lock shows that no renderer holds it. It is kept until the devices are gone, so
    // a renderer that needs it cannot start halfway through the removal. Without the lock the
    // devices stay for a later launch.
    if (auto lock = screen::ScreenMicrophoneDevice::acquireRendererLock()) {
        screen::ScreenMicrophoneDevice::destroyLeftoverDevices(*preferences_);
        ::close(*lock);
    }
}

// Screen captures made from the live environment add their runs to the controller's shares.
void VEXAAppDelegate::startDisplayAwake() {
    // The controller is built once; calling this again only starts the existing one.
    if (!displayAwake_) {
        MacDisplayAwakeController::Collaborators collaborators;
        collaborators.preferences = preferences_;
        collaborators.supportsLid = MacDisplayAwakeController::hasLid();
        collaborators.makeLidLease = environment_.services.lidLeases;
        auto inhibitor = environment_.services.displayInhibitor;
        // The inhibitor is captured as its own copy of the pointer, so acquiring and releasing do
        // not go through the delegate.
        collaborators.acquire = [inhibitor] { return inhibitor->acquire(); };
        collaborators.release = [inhibitor](MacDisplayAwakeController::AssertionID id) { inhibitor->release(id); };
        displayAwake_ = MacDisplayAwakeController::make(std::move(collaborators));
    }
    displayAwake_->start();
    // stopDisplayAwake() takes this shared pointer back with nullptr at shutdown.
    screen::GuestScreenCaptureEnvironment::setLiveDisplayAwakeController(displayAwake_);
}

void VEXAAppDelegate::installMainMenu() {
    if (environment_.chrome) environment_.chrome->installMainMenu();
}

// The status item, then the icon drawn into its button.
void VEXAAppDelegate::installStatusItem() {
    if (!environment_.chrome) return;
    statusItem_ = environment_.chrome->makeStatusItem(MacDisplayAwakeController::hasLid());
    // Without a button there is nowhere to draw, so statusIcon_ stays null and
    // setStatusIconConnected() does nothing.
    if (statusItem_ && statusItem_->hasButton()) statusIcon_ = environment_.chrome->makeStatusIcon(*statusItem_);
}

void VEXAAppDelegate::setStatusIconConnected(bool connected) {
    if (statusIcon_) statusIcon_->setConnected(connected);
}

// Keeps the status icon in step with the connections. Two sources announce changes, each
// announcement queues a fresh computation, and equal results are dropped before they reach the
// icon.
void VEXAAppDelegate::observeStatusConnection() {
    struct State {
        bool active = true;
        // Empty until the first delivery, so the first value gets through even when it is false.
        std::optional<bool> last;
    };
    auto state = std::make_shared<State>();
    std::weak_ptr<VEXAAppDelegate> weak = weak_from_this();
    auto deliver = [state, weak](bool value) {
        // With last at false, three announcements in one turn queue three computations. If all
        // find a connection, the first sets the icon to true and the other two stop here.
        if (state->last == value) return;
        state->last = value;
        if (auto self = weak.lock()) self->setStatusIconConnected(value);
    };
    // Announcements come before the change is applied, so each value is computed at the next turn.
    auto announced = [state, weak, deliver] {
        MainLoop::post([state, weak, deliver] {
            // A computation may already be queued when the observation is cancelled; this flag
            // stops it from running on.
            if (!state->active) return;
            auto self = weak.lock();
            deliver(self ? self->hasActiveConnection() : false);
        });
    };
    auto connectionsChanged = connections().objectWillChange().connect(announced);
    auto guestsChanged = guestReception_->objectWillChange().connect(announced);
    // Sets the icon for the present state, since the subscriptions speak only when something
    // changes.
    deliver(hasActiveConnection());
    // The cancelling function shares ownership of both subscriptions, which keeps them connected
    // for as long as the observation itself is held.
    auto holder = std::make_shared<std::pair<Subscription, Subscription>>(std::move(connectionsChanged),
                                                                          std::move(guestsChanged));
    statusConnectionObservation_ = Subscription([state, holder] {
        // Cleared before the sources are disconnected, so turns queued earlier deliver nothing.
        state->active = false;
        holder->first.cancel();
        holder->second.cancel();
    });
}

void VEXAAppDelegate::observePushRoute() {
    // A key exchange started without a registration of its own uses this device's.
    model()->registrationExchange().keyExchangeServices().localPushRegistration =
        [weak = weak_from_this()]() -> std::optional<keyexchange::KeyExchangeBridge::PushRegistration> {
        // Looked up at each call instead of being copied now, so a token that arrives later, or a
        // registration dropped since, is seen by the next key exchange. Until a token arrives the
        // answer is none.
        auto self = weak.lock();
        const auto registration = self ? self->pushRegistration_ : std::nullopt;
        if (!registration) return std::nullopt;
        return keyexchange::KeyExchangeBridge::PushRegistration{registration->token, registration->environment,
                                                                registration->topic};
    };
    if (environment_.remoteNotifications) {
        std::weak_ptr<VEXAAppDelegate> weakSelf = weak_from_this();
        RemoteNotificationRegistrar::Handlers handlers;
        handlers.token = [weakSelf](const Bytes& token) {
            if (auto self = weakSelf.lock()) self->handlePushDeviceToken(token);
        };
        handlers.failure = [weakSelf](const std::string&) {
            auto self = weakSelf.lock();
            // A failure that arrives after the route was switched off is ignored, as nobody is
            // waiting for a registration any more.
            if (!self || !settings::isEnabled(ConnectionRoute::apns, *self->preferences_)) return;
            // Dropped before the model is looked at, so key exchanges stop offering the old token
            // even when there is no model to tell.
            self->pushRegistration_.reset();
            if (!self->hasModel()) return;
            // The registrar's own text is not passed on; the model receives one fixed error case
            // for any failure.
            self->model()->pushExchange().handleRegistrationError(
                std::make_exception_ptr(pairing::APNSGatewayError(pairing::APNSGatewayError::Case::invalidToken)));
        };
        handlers.noGateway = [weakSelf] {
            auto self = weakSelf.lock();
            if (self && self->hasModel()) showPushTrouble(*self->model(), localized("push.gateway.none"));
        };
        handlers.unreachable = [weakSelf](const std::string& reason) {
            auto self = weakSelf.lock();
            if (self && self->hasModel())
                showPushTrouble(*self->model(), localizedFormat("push.gateway.unreachable", {reason}));
        };
        handlers.message = [weakSelf](const nlohmann::json& message) {
            if (auto self = weakSelf.lock()) self->handleRemoteNotification(message);
        };
        // The handlers must be in place before the first deliver() at the end of this method,
        // which may start the registration they report on.
        environment_.remoteNotifications->setHandlers(std::move(handlers));
    }
    auto last = std::make_shared<std::optional<bool>>();
    std::weak_ptr<VEXAAppDelegate> weak = weak_from_this();
    auto preferences = preferences_;
    auto deliver = [last, weak](bool enabled) {
        // The same notification also covers other routes. Switching the LAN route while push stays
        // on gives true again, equal to the last value, so no second registration is started. An
        // empty last value equals neither, so the first call gets through.
        if (*last == enabled) return;
        *last = enabled;
        if (auto self = weak.lock()) self->updatePushRegistration(enabled);
    };
    pushRouteObservation_ = preferences->notifications().observe(
        settings::kConnectionRoutesChanged, preferences.get(), [deliver, preferences](const Notification&) {
            deliver(settings::isEnabled(ConnectionRoute::apns, *preferences));
        });
    // Applies the stored setting at launch. When push is off, this also unregisters the device.
    deliver(settings::isEnabled(ConnectionRoute::apns, *preferences_));
}

void VEXAAppDelegate::observePeerPresentations() {
    std::weak_ptr<VEXAAppDelegate> weak = weak_from_this();
    peerPresentationObservation_ = preferences_->notifications().observe(files::kPeerPresentationRequested, nullptr,
                                                                         [weak](const Notification& notification) {
                                                                             if (auto self = weak.lock())
                                                                                 self->presentPeerRequest(notification);
                                                                         });
}

void VEXAAppDelegate::startAgentService() {
    std::weak_ptr<VEXAAppDelegate> weak = weak_from_this();
    // Built from the inside out: the operations first, then the service that uses them, then the
    // listener that exposes the service on a socket. The calls to model(), terminalWorkspace() and
    // connections() create those objects if needed.
    agentOperations_ = std::make_shared<agent::MCPCommonOperations>(
        model(), terminalWorkspace(), guestReception_, connections().guests(),
        [weak](const agent::MCPCommonOperations::Presentation& presentation) {
            if (auto self = weak.lock()) self->presentForAgent(presentation);
        });
    agentService_ = std::make_shared<agent::MacMCPService>(
        *environment_.services.agentSettings, agentOperations_, connections().registered(),
        app::links::agentPeers(connections().registered()),
        agent::MacMCPService::promptOn(environment_.services.commandApprovals), *environment_.services.trustedTerminals,
        environment_.services.clock);
    auto listener = std::make_shared<agent::MCPListener>(agentService_, environment_.agentSocketPath);
    try {
        listener->start();
        // Kept only once start() has succeeded. On failure the local pointer is the last owner
        // here, the error goes to the system log, and launch continues without a listener.
        mcpListener_ = std::move(listener);
    } catch (const std::exception& error) {
        if (environment_.systemLog) environment_.systemLog(std::string("VEXA MCP listener: ") + error.what());
    }
}

// A Mac without a peer of its own accepts several registered sessions at once.
void VEXAAppDelegate::acceptConcurrentRegisteredSessions() {
    auto m = model();
    // A guest terminal, or a model already tied to a peer in either direction, is left alone.
    if (m->role == session::SessionModel::Role::mac && !m->isGuestTerminal && !m->outgoingPeerFingerprint &&
        !m->incomingPeerFingerprint) {
        m->receiveRegisteredSessionsConcurrently();
    }
}

// Joins two sources, route changes and this Mac's own fingerprint, into one decision about
// advertising. Neither source is enough alone, so nothing is queued until both have a value.
void VEXAAppDelegate::observeHotspotRoutes() {
    struct State {
        bool active = true;
        bool routesEvent = false;
        std::optional<std::string> fingerprint;
    };
    auto state = std::make_shared<State>();
    std::weak_ptr<VEXAAppDelegate> weak = weak_from_this();
    auto m = model();
    auto preferences = preferences_;
    auto decide = [weak](const std::string& fingerprint) {
        if (auto self = weak.lock()) self->decideHotspotAdvertising(fingerprint);
    };
    // The latest of both streams, delivered at the next turn of the main loop.
    auto combined = [state, decide] {
        if (!state->routesEvent || !state->fingerprint) return;
        // The fingerprint is copied when the turn is queued, while the routes are read when it
        // runs. Repeats are not filtered, so the decision may run again with the same fingerprint.
        MainLoop::post([state, decide, fingerprint = *state->fingerprint] {
            if (state->active) decide(fingerprint);
        });
    };
    auto routes = preferences->notifications().observe(settings::kConnectionRoutesChanged, preferences.get(),
                                                       [state, combined](const Notification&) {
                                                           state->routesEvent = true;
                                                           combined();
                                                       });
    auto fingerprints = m->ownFingerprint.observe([state, combined](const std::string& fingerprint) {
        state->fingerprint = fingerprint;
        combined();
    });
    // Seeds both values by hand so that one decision is made at launch without waiting for a
    // change. As routesEvent is false until now, a fingerprint reported while subscribing queues
    // nothing.
    state->routesEvent = true;
    state->fingerprint = m->ownFingerprint.get();
    combined();
    auto holder = std::make_shared<std::pair<Subscription, Subscription>>(std::move(routes), std::move(fingerprints));
    hotspotObservation_ = Subscription([state, holder] {
        // Stops decisions that are already queued; cancelling the two sources only prevents new
        // ones.
        state->active = false;
        holder->first.cancel();
        holder->second.cancel();
    });
}

void VEXAAppDelegate::decideHotspotAdvertising(const std::string& fingerprint) {
    auto preferences = preferences_;
    // Either route is reason enough to advertise. With LAN on and hotspot off, the advertiser
    // starts and the function it gets below answers false for hotspot. With both off, it is
    // stopped.
    const bool direct = settings::isEnabled(ConnectionRoute::hotspot, *preferences) ||
                        settings::isEnabled(ConnectionRoute::lan, *preferences);
    if (fingerprint.empty() || !direct) {
        hotspotAdvertiser_.stop();
        return;
    }
    // Holds the model strongly: the advertiser's handlers live no longer than the delegate.
    auto m = model();
    // Answering an offer uses this weak pointer, because that work can wait a long time, while the
    // handler for undelivered answers uses the strong one.
    std::weak_ptr<session::SessionModel> weak = m;
    hotspotAdvertiser_.start(
        fingerprint, [preferences] { return settings::isEnabled(ConnectionRoute::hotspot, *preferences); },
        [m](const std::string& offer) { m->abandonUndeliveredAnswer(offer); },
        [weak](std::string offer, lan::HotspotICEAddresses addresses, session::LocalDirectRoute route) {
            return answerDirectOffer(weak, std::move(offer), std::move(addresses), route);
        });
}

void VEXAAppDelegate::startCloudListening() {
    auto m = model();
    if (m->role != session::SessionModel::Role::mac) return;
    // Automatic listening is switched on before the refresh, so the refresh already works with the
    // new setting. stopListening() undoes it at shutdown.
    m->cloudExchange().setAutomaticListening(true);
    m->cloudExchange().refreshListening();
}

void VEXAAppDelegate::publishDisplayName() {
    model()->personalDirectory().refresh(deviceDisplayName(environment_.hostName));
}

// --- push registration -----------------------------------------------------------------------------

void VEXAAppDelegate::updatePushRegistration(bool enabled) {
    if (!enabled) {
        // Cleared first, so key exchanges no longer offer this device's token once the route is
        // off.
        pushRegistration_.reset();
        if (environment_.remoteNotifications) environment_.remoteNotifications->unregisterForRemoteNotifications();
        return;
    }
    // Recorded before the registrar is called, so that progress shows the request ahead of any
    // answer to it.
    model()->pushExchange().progress()->recordRegistration(signaling::PushProgressStage::Plain::requestingToken,
                                                           std::nullopt);
    if (settings::isEnabled(ConnectionRoute::apns, *preferences_)) {
        DebugLogStore::log("push.registration.requested source=startup types=" +
                           std::to_string(unsigned(RemoteNotificationRegistrar::alert)));
        if (environment_.remoteNotifications)
            environment_.remoteNotifications->registerForRemoteNotifications(RemoteNotificationRegistrar::alert);
    }
    // Runs beside the registration and does not hold it up: a token can arrive while the alert
    // question is still open, or after it was refused.
    alertAuthorization_ = spawn(requestAlertAuthorization(weak_from_this()));
}

void VEXAAppDelegate::retryPushRegistration() {
    // The sheet that asks has logged the request.
    if (!settings::isEnabled(ConnectionRoute::apns, *preferences_)) return;
    // A gateway set since: the old word no longer holds while registration starts.
    if (hasModel() && model()->pushExchange().status().get() == localized("push.gateway.none"))
        showPushTrouble(*model(), std::nullopt);
    if (environment_.remoteNotifications)
        environment_.remoteNotifications->registerForRemoteNotifications(RemoteNotificationRegistrar::alert);
}

// The user may take long to answer, or never: the question does not keep the delegate.
Task<void> VEXAAppDelegate::requestAlertAuthorization(std::weak_ptr<VEXAAppDelegate> weak) {
    // The notification centre is held by itself across the wait. The strong pointer to the
    // delegate ends with the block below, before the question is asked.
    std::shared_ptr<UserNotificationCenter> center;
    if (auto self = weak.lock()) {
        if (settings::isEnabled(ConnectionRoute::apns, *self->preferences_))
            center = self->environment_.notificationCenter;
    }
    if (!center) co_return;
    try {
        const bool granted = co_await center->requestAuthorization(UserNotificationCenter::alert);
        // The delegate may have gone while the question was open, and then the answer is not
        // logged.
        if (!weak.lock()) co_return;
        DebugLogStore::log(granted ? "push.alert.authorized" : "push.alert.denied");
    } catch (const CancellationError&) {
        // Must come before the catch-all, which would otherwise swallow a cancellation and log it
        // as a failed request.
        throw;
    } catch (...) {
        DebugLogStore::log("push.alert.authorization-failed");
    }
}

void VEXAAppDelegate::handlePushDeviceToken(const Bytes& token) {
    // A token can arrive after the route was switched off; storing it would undo the reset in
    // updatePushRegistration().
    if (!settings::isEnabled(ConnectionRoute::apns, *preferences_)) return;
    const auto& push = environment_.push;
    const std::string environment = push.apnsEnvironment ? push.apnsEnvironment() : std::string();
    // Kept as hexadecimal text for key exchanges, which read it through the function set in
    // observePushRoute(). The push exchange gets the raw bytes. A missing environment or topic
    // function leaves an empty string.
    pushRegistration_ =
        PushRegistration{pushTokenHexString(token), environment, push.macPushTopic ? push.macPushTopic() : ""};
    model()->pushExchange().updateDeviceToken(token, environment);
}

// Takes one push through its checks in order: route setting, guest route, duplicates, log, visible
// notice, then the exchange it belongs to. A message goes to at most one exchange, as each branch
// returns once it matches.
void VEXAAppDelegate::handleRemoteNotification(const nlohmann::json& message) {
    if (!settings::isEnabled(ConnectionRoute::apns, *preferences_)) return;
    const auto keyNotice = keyexchange::KeyExchangeNotice::fromPushPayload(message);
    const bool guestRoute = settings::isEnabled(ConnectionRoute::guest, *preferences_);
    // Comes before the duplicate check, so a notice dropped here is not remembered as delivered.
    if (keyNotice && keyNotice->mode == keyexchange::KeyExchangeMode::guest && !guestRoute) return;
    // The same push through two ways (or a broker's redelivery): routed and logged once.
    if (!recentVisibleDeliveries_.admit(message)) return;
    DebugLogStore::shared().append(pushNotificationRecord(message, pushRegistration_, environment_.push));
    // The app shows the notice itself: a declined offer's re-sends ask no more.
    const auto notice = dashboard::MacConnectionNotice::classify(message);
    // Asks an existing model only; without one, no offer can have been declined, and none is
    // created just to find out.
    const bool declined = notice && notice->kind == dashboard::ConnectionNotice::Kind::connectionRequest &&
                          hasModel() && model()->pushExchange().isDeclinedOffer(notice->signal);
    // Showing and routing are separate: a notice that is not shown, because it was declined or the
    // guest route is off, still goes on to the routing below.
    if (notice && (guestRoute || !notice->isGuest()) && !declined) postConnectionNotice(*notice, message);
    // The environment may take the message for itself; true means it has been dealt with and
    // routing ends.
    if (environment_.push.deliverKeyExchangeNotice && environment_.push.deliverKeyExchangeNotice(message)) return;
    // A "kind" that is not text counts as none.
    const auto found = message.is_object() ? message.find("kind") : message.end();
    // Points into the message instead of copying, so it is valid only while this call runs.
    const auto* kind = found != message.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    // Any text kind ends the routing here. {"kind": "answer"} goes to the registered connections;
    // {"kind": "other"} starts nothing and does not fall through to the offer check below.
    if (kind) {
        // Replies go to the outgoing side; any other kind is not this device's to take.
        if (*kind == "enrollment-reply") spawn(session::RegistrationExchange::receiveEnrollmentReply(model(), message));
        else if (*kind == "answer") spawn(connections().registered()->handlePushNotification(message));
        return;
    }
    // A joining device's key-exchange notice for this Mac's registration invite.
    if (keyNotice) {
        if (keyNotice->mode == keyexchange::KeyExchangeMode::registration && hasModel())
            spawn(session::RegistrationExchange::handleEnrollmentPush(model(), *keyNotice));
        // A guest's notice goes to the hosted invitation it answers, opened through this Mac's own model.
        if (keyNotice->mode == keyexchange::KeyExchangeMode::guest)
            spawn(deliverGuestNotice(guestReception_, model(), *keyNotice));
        return;
    }
    // An offer goes to this Mac's own model.
    if (const auto signal = message.find("s"); signal != message.end() && signal->is_string()) {
        DebugLogStore::log("push.offer.received");
        spawn(session::PushExchange::handlePayload(model(), message));
    }
}

// The notice as the desktop shows it, with its category's buttons. A connection request is shown only
// when its offer is a paired device's, under the name stored for that device, and no more often than the
// limit allows; any other notice keeps the payload's text.
void VEXAAppDelegate::postConnectionNotice(const dashboard::ConnectionNotice& notice, const nlohmann::json& payload) {
    namespace Notice = dashboard::MacConnectionNotice;
    if (!environment_.notificationCenter) return;
    const auto aps = payload.find("aps");
    // Defaults for a payload without a usable alert: a general title and an empty body.
    std::string title = localized("connection.request.title"), body;
    if (aps != payload.end() && aps->is_object()) {
        if (const auto alert = aps->find("alert"); alert != aps->end() && alert->is_object()) {
            // The type is checked first because converting a JSON value that is not text to a
            // string throws.
            if (alert->contains("title") && (*alert)["title"].is_string()) title = (*alert)["title"];
            if (alert->contains("body") && (*alert)["body"].is_string()) body = (*alert)["body"];
        }
    }
    if (notice.kind == dashboard::ConnectionNotice::Kind::connectionRequest) {
        // Without a model there is no identity to check the offer against, so the request counts
        // as unverified and is not shown.
        const auto identity = hasModel() ? model()->identity : nullptr;
        const auto sender = identity ? Notice::requestSender(*identity, notice.signal) : std::nullopt;
        if (!sender) {
            DebugLogStore::log("push.alert.unverified");
            return;
        }
        // Counted per sender and after the check above, so requests from unknown senders use up
        // none of a paired device's allowance.
        if (!requestNotices_.admit(*sender)) {
            DebugLogStore::log("push.alert.limited");
            return;
        }
        title = Notice::senderName(*model(), *sender);
    }
    UserNotificationCenter::Notice shown;
    shown.category = dashboard::MacConnectionNotice::categoryOf(notice.kind);
    // A new random id for each notice keeps a later one from taking the place of one still on
    // screen.
    shown.id = "connection-notice-" + Uuid::random().string();
    shown.title = title;
    shown.body = body;
    // The payload goes along with the notice, since handleNotificationAction() works out the kind
    // from a payload and not from stored state.
    shown.payload = payload;
    environment_.notificationCenter->post(shown);
}

void VEXAAppDelegate::handleNotificationAction(const std::string& action, const nlohmann::json& payload) {
    namespace Notice = dashboard::MacConnectionNotice;
    const auto notice = Notice::classify(payload);
    if (!notice) return;
    // Checked again because a notice can stay on screen long after it was posted, and the route
    // may have been switched off meanwhile.
    if (!settings::isEnabled(ConnectionRoute::apns, *preferences_)) return;
    if (notice->isGuest() && !settings::isEnabled(ConnectionRoute::guest, *preferences_)) return;
    if (action == "default" || action == Notice::reviewAction) {
        DebugLogStore::log("push.alert.reviewed");
        reviewConnectionNotice(*notice);
        return;
    }
    // Rejecting applies to connection requests alone. A reject action on another kind, or an
    // action not known here, does nothing.
    if (action != Notice::rejectAction || notice->kind != dashboard::ConnectionNotice::Kind::connectionRequest) return;
    DebugLogStore::log("push.alert.rejected");
    spawn(session::PushExchange::respondToOffer(model(), notice->signal));
}

void VEXAAppDelegate::reviewConnectionNotice(const dashboard::ConnectionNotice& notice) {
    using Kind = dashboard::ConnectionNotice::Kind;
    using Destination = workspace::MacDestination;
    // The starting value serves both registration kinds, and also a connection reply for which no
    // link matches.
    Destination destination = Destination::of(Destination::Kind::permissions);
    switch (notice.kind) {
        case Kind::connectionRequest:
            destination = Destination::incomingPush(notice.signal);
            break;
        case Kind::connectionReply:
            for (const auto& link : connections().registered()->links.get()) {
                // A link matches when it runs over push, has an outgoing peer, and its offer is
                // the one the reply names. The break below leaves only this loop, at the first
                // match; the one after it leaves the switch.
                if (!link.model || link.model->registeredConnectionRoute() != ConnectionRoute::apns) continue;
                if (!link.model->outgoingPeerFingerprint || link.model->offerID() != notice.session) continue;
                destination = Destination::device(link.id);
                break;
            }
            break;
        case Kind::registrationRequest:
        case Kind::registrationReply:
            break;
        case Kind::guestRequest:
            destination = Destination::of(Destination::Kind::inviteGuest);
            break;
        case Kind::guestReply:
            destination = Destination::of(Destination::Kind::connectGuest);
            break;
    }
    // An open sheet is not disturbed: the window comes forward, but the page stays as it is and
    // the destination worked out above is dropped.
    if (environment_.chrome && environment_.chrome->mainWindowHasSheet()) {
        bringMainWindowForward(std::nullopt);
        return;
    }
    // Set before the window is raised, so the home page already has its destination when it is
    // shown.
    navigation_.destination.set(destination);
    bringMainWindowForward(workspace::MacWorkspacePage::home);
}

// --- state -----------------------------------------------------------------------------------------

bool VEXAAppDelegate::hasActiveConnection() {
    using Phase = session::SessionModel::Phase;
    // Going through connections() creates the list if needed, so this is a question for a running
    // app and not for shutdown.
    auto& registered = *connections().registered();
    // Looks at the setup model and the sessions it accepted, then at the links, then at guests on
    // this Mac, and last at sessions where this Mac is the guest. The first connected one settles
    // the answer.
    if (auto setup = registered.setup()) {
        if (setup->phase.get() == Phase::connected) return true;
        for (const auto& incoming : setup->incomingRegisteredSessions().get())
            if (incoming && incoming->phase.get() == Phase::connected) return true;
    }
    for (const auto& link : registered.links.get())
        if (link.model && link.model->phase.get() == Phase::connected) return true;
    if (!guestReception_->connectedEntries().empty()) return true;
    for (const auto& guest : connections().guests()->sessions.get())
        if (guest.model && guest.model->phase.get() == guest::GuestConnectionModel::Phase::connected) return true;
    return false;
}

bool VEXAAppDelegate::isPointInStatusItem(ScreenPoint point) const {
    if (!statusItem_ || !statusItem_->hasButton()) return false;
    auto frame = statusItem_->visibleButtonFrame();
    // The frame can be missing even when there is a button; the point then counts as outside.
    return frame && frame->contains(point);
}

// --- termination -----------------------------------------------------------------------------------

void VEXAAppDelegate::applicationWillTerminate() {
    // The steps below work on members and services directly and avoid the accessors that create on
    // demand, so quitting soon after launch does not build a model or workspace merely to close
    // it.
    stopScreenMicrophone();
    stopHotspotAdvertising();
    stopDisplayAwake();
    releaseGuestScreenInput();
    withdrawDesktopConsents();
    removeReceivedClipboardFiles();
    stopListening();
    closeTerminalTabs();
}

void VEXAAppDelegate::stopScreenMicrophone() {
    if (auto host = environment_.services.microphoneHost->current()) host->stop();
}

// The observation first, so that no late route change starts the advertiser again.
void VEXAAppDelegate::stopHotspotAdvertising() {
    // Cancelling also silences a decision already queued on the main loop, which could otherwise
    // call start() after the stop() below.
    hotspotObservation_.cancel();
    hotspotAdvertiser_.stop();
}

void VEXAAppDelegate::stopDisplayAwake() {
    // Taken away from the screen captures before the controller stops, so a capture made from now
    // on does not add itself to a stopped controller.
    screen::GuestScreenCaptureEnvironment::setLiveDisplayAwakeController(nullptr);
    if (displayAwake_) displayAwake_->stop();
}

void VEXAAppDelegate::releaseGuestScreenInput() { screen::GuestScreenInput::releaseActiveInput(); }

// A desktop dialog still up asks for a share that no one will take now.
void VEXAAppDelegate::withdrawDesktopConsents() { platform::capture::withdrawPendingOpenings(); }

void VEXAAppDelegate::removeReceivedClipboardFiles() { screen::MacScreenClipboard::removeReceivedFiles(); }

// Only a model that exists: shutting down creates nothing.
void VEXAAppDelegate::stopListening() {
    if (!model_) return;
    model_->personalDirectory().stop();
    // The reverse of startCloudListening(): the automatic setting goes off first, then the
    // listening itself is stopped.
    model_->cloudExchange().setAutomaticListening(false);
    model_->cloudExchange().stopListening();
}

void VEXAAppDelegate::closeTerminalTabs() {
    // The member is read directly; if no workspace was ever made, there are no tabs to close.
    if (terminalWorkspace_) terminalWorkspace_->closeAllTabs();
}

}  // namespace vexa::app
