#pragma once
// The model of one peer connection: its phase and progress, the transport's events, the preparation of
// signed offers and answers, the concurrent incoming sessions of a Mac, and the orderly teardown of an
// exchange. One instance is the Mac's own model, one serves each outgoing link, one each concurrent
// incoming session and one each guest terminal.
//
// Main thread only. Models are owned by shared_ptr (make them with `create`); everything they hand to
// their transport, tasks and subscriptions holds them weakly. Every asynchronous exchange step saves
// `generation` before it suspends and gives up silently when it changed: a cancelled exchange renews it
// (see `ExchangeOwner`).
//
// Beside this header:
//   session_state.h     the model's state, one part per concern, each with its announcements and reset;
//                       private: outside code reads the peer, the exchange's outcome, the route and the
//                       incoming sessions through the accessors below, and the exchange objects beside
//                       the model are handed the part they write (`ExchangeState`) when they are made
//   session_hooks.h     what the application does for a model (alerts, local terminals, prompts)
//   session_transport.h the peer connection a model drives; transport_bridge.h the application's one
//   session_types.h     role, phase, progress, messages and the model's own errors
//   guest_terminal.h    a guest connection's terminal session, as the guest connection drives it
// and the operations by concern: session_model.cpp (construction, phases),
// transport_events.cpp, teardown.cpp, incoming_sessions.cpp, registered_offer.cpp (answering),
// offer_exchange.cpp (offering), cloud_listening.cpp (identity), and beside the model the cloud exchange
// (cloud_exchange.h: cloud_listening.cpp, cloud_listener.cpp, cloud_exchange.cpp),
// route_choice.cpp (route choice, route switches), push_exchange.h (the push route, an object of its own),
// registration_exchange.h (registering a new device by its code, an object of its own), personal_directory.h
// (discovery of this person's devices and pairing with them, an object of its own),
// terminal_channel.cpp (the listed devices), terminal_permissions.cpp (people and what each device may
// do), terminal_alerts.cpp (the routes of terminal notices). Terminal sharing is a feature like the
// others (terminal_sharing.h).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/user_defaults.h"
#include "base/weak_owner.h"
#include "directory/personal_device_directory_store.h"
#include "notifications/terminal_notice.h"
#include "pairing/pairing_identity.h"
#include "protocol/connection_keys.h"
#include "session/cloud_exchange.h"
#include "session/connection_feature.h"
#include "session/feature_host.h"
#include "session/guest_terminal.h"
#include "session/own_device.h"
#include "session/personal_directory.h"
#include "session/push_exchange.h"
#include "session/registration_exchange.h"
#include "session/session_hooks.h"
#include "session/session_state.h"
#include "session/session_transport.h"
#include "session/session_types.h"
#include "session/terminal_notice_routes.h"
#include "settings/connection_routes.h"
#include "signaling/cloud_signal_store.h"
#include "signaling/grants.h"
#include "signaling/incoming_push_exchange.h"
#include "signaling/post.h"
#include "signaling/push_progress.h"
#include "terminal/program_status.h"
#include "terminal/terminal_appearance.h"

namespace vexa::session {

class DirectConnection;

// Posted with the fingerprint (a std::string) as user info when a device was unpaired.
inline constexpr std::string_view kBrowserPermissionChanged = "VEXABrowserPermissionChanged";

// The bundle identifier followed by ".apnsRoutes.v1".
std::string apnsRouteStoreKey();

class SessionModel : public std::enable_shared_from_this<SessionModel>,
                     public transport::TransportObserver,
                     public FeatureHost,
                     public OwnDevice {
public:
    using Role = session::Role;
    using Phase = session::Phase;
    using ConnectionRoute = settings::ConnectionRoute;
    using IdentityProvider = std::function<std::shared_ptr<pairing::PairingIdentity>()>;  // may throw
    // Loads the identity where it may wait for the keyring to be unlocked; may throw.
    using IdentityLoader = std::function<Task<std::shared_ptr<pairing::PairingIdentity>>()>;
    using PersonalDirectoryFactory = directory::PersonalDeviceDirectoryFactory;
    using SendPushSignal = PushExchange::SendPushSignal;
    using SendPushAnswer = PushExchange::SendPushAnswer;
    using PostTerminalAlert = session::PostTerminalAlert;
    using TransportFactory = std::function<std::shared_ptr<SessionTransport>()>;
    using CloudListenerStarter = CloudExchange::ListenerStarter;
    using ViewerTool = session::ViewerTool;

    using CloudRecord = session::CloudRecord;

    // The designated initialiser's arguments; what is not given takes its default.
    struct Configuration {
        Role role = Role::mac;
        IdentityProvider identityProvider;  // none: the loader
        IdentityLoader identityLoader;      // none: PairingIdentity::loadOnKeychainQueue
        std::shared_ptr<CloudSignalStore> cloudStore;
        std::optional<Duration> cloudPollInterval;
        std::shared_ptr<UserDefaults> cloudPreferences;  // none: a store of its own, in memory
        // The appearance the peer's terminals show here; none: a store of its own, in memory.
        std::shared_ptr<terminal::TerminalProfileStore> terminalProfiles;
        PersonalDirectoryFactory personalDirectory;
        std::optional<std::string> outgoingPeerFingerprint;
        std::optional<std::string> incomingPeerFingerprint;
        std::shared_ptr<signaling::PushRouteStorage> pushRouteStore;  // none: the application's store
        // The push gateway and its settings; none: a gateway with no address, to which nothing is posted.
        std::shared_ptr<signaling::PushGateway> gateway;
        SendPushSignal sendPushSignal;        // none: posted through the push gateway
        SendPushAnswer sendPushAnswer;        // none: posted through the push gateway
        PostTerminalAlert postTerminalAlert;  // none: posted through the push gateway
        // The peer connection (none: the transport bridge on the native engine) and the clocks.
        TransportFactory makeTransport;
        std::shared_ptr<Clock> clock;
        std::shared_ptr<SessionHooks> hooks;  // none: hooks that do nothing
        // None: the listener that polls the records of the watched peers.
        CloudListenerStarter cloudListener;
        // None: posted through the push gateway.
        SendRegistrationPush sendRegistrationPush;
        // None: a key-exchange channel over a peer connection of its own, made when first needed.
        OpenRegistration openRegistration;
        // What rides on the connection besides the exchange, one factory each; handed on to the
        // sessions this one makes.
        std::vector<FeatureFactory> features;
        // The id of the online display that a display chosen for a peer names (its UUID text); none: no
        // display is ever online. Handed on too.
        notifications::DisplayResolver onlineDisplay;
    };

    static std::shared_ptr<SessionModel> create(Configuration configuration);
    // The model held weakly across a suspension, given back only while its exchange is the one seen now.
    using ExchangeOwner = WeakOwner<SessionModel, Uuid>;
    static ExchangeOwner exchangeOwner(const std::shared_ptr<SessionModel>& model) {
        return ExchangeOwner(model, [](const SessionModel& m) { return m.generation; });
    }
    // The model of a guest terminal on a guest connection's transport (guest_terminal.h).
    using GuestTerminal = session::GuestTerminal;
    static std::shared_ptr<SessionModel> createGuestTerminal(GuestTerminal guest);

    ~SessionModel();
    SessionModel(const SessionModel&) = delete;
    SessionModel& operator=(const SessionModel&) = delete;

    // --- identity, role and owned parts -------------------------------------------------------------
    const Role role;
    const bool isGuestTerminal;
    const std::optional<std::string> outgoingPeerFingerprint;
    const std::optional<std::string> incomingPeerFingerprint;
    const std::shared_ptr<SessionTransport>& transport() const override { return transport_; }
    const std::shared_ptr<Clock>& clock() const override { return clock_; }
    Role sessionRole() const override { return role; }
    Phase sessionPhase() const override { return phase.get(); }
    Uuid exchangeGeneration() const override { return generation; }
    bool isGuestSession() const override { return isGuestTerminal; }
    std::weak_ptr<FeatureHost> weakHost() override { return weak_from_this(); }
    ChangeSignal& changed() override { return objectWillChange_; }
    std::optional<std::string> authenticatedPeer() const override { return authenticatedTerminalPeer(); }
    const std::optional<std::string>& incomingPeer() const override { return incomingPeerFingerprint; }
    const std::optional<std::string>& outgoingPeer() const override { return outgoingPeerFingerprint; }
    const std::optional<std::string>& answeredPeer() const override { return exchange.answeredPeer; }
    bool incomingAccountRevoked() const override;
    void setExchangeError(std::string message) override { exchange.error.set(std::move(message)); }
    DeviceTrust& trust() override;
    const TerminalGrantSource& terminalGrant() const override;
    const std::shared_ptr<pairing::PairingIdentity>& sessionIdentity() const override { return identity; }
    Subscription observePhase(std::function<void(const Phase&)> handler) override {
        return phase.observe(std::move(handler));
    }
    UserDefaults& preferences() const override { return *cloudPreferences_; }
    ConnectionFeature* find(const FeatureKey& key) const override;
    const Published<Phase>& linkPhase() const override { return phase; }
    std::shared_ptr<transport::Transport> connection() const override;
    void endLink() override { cancelAndDisconnect(shared_from_this()); }
    std::shared_ptr<pairing::PairingIdentity> peopleIdentity() const override;
    TerminalPeopleState& peopleState() override { return terminalAccess; }
    const TerminalPeopleState& peopleState() const override { return terminalAccess; }
    Task<std::optional<std::string>> unpair(std::string fingerprint, bool personal) override {
        return unpairDevice(weak_from_this(), std::move(fingerprint), personal);
    }
    const Published<std::string>& code() const override { return ownCode; }
    const Published<std::string>& fingerprint() const override { return ownFingerprint; }
    const Published<std::optional<std::string>>& identityProblem() const override { return identityError; }
    const Published<bool>& identityBusy() const override { return identityLoading; }
    std::vector<std::shared_ptr<LinkStatus>> incomingSessions() const override;
    std::shared_ptr<LinkStatus> incomingSession(const std::string& fingerprint) const override;
    // The features in configured order, and the first of type `T` (none when not configured).
    const std::vector<std::shared_ptr<ConnectionFeature>>& features() const { return features_; }
    template <class T>
    std::shared_ptr<T> feature() const {
        for (const auto& f : features_)
            if (f->key() == &T::featureKey) return std::static_pointer_cast<T>(f);
        return nullptr;
    }
    // The feature that handles this data channel's frames, or none.
    ConnectionFeature* featureFor(std::string_view channel) const override;
    std::vector<std::shared_ptr<FeatureHost>> incomingHosts() const override;
    // Every feature drops what belonged to the connection.
    void resetFeatures();
    // What the peer may use here changed; `inputOnly`: only its terminal input permission.
    void announceFeaturePermissions(bool inputOnly = false);
    const std::shared_ptr<UserDefaults>& cloudPreferences() const override { return cloudPreferences_; }
    // Shared with the sessions this one makes.
    const std::shared_ptr<terminal::TerminalProfileStore>& terminalProfiles() const override { return terminalProfiles_; }
    const std::shared_ptr<CloudSignalStore>& injectedCloudStore() const { return injectedCloudStore_; }
    const std::optional<Duration>& cloudPollInterval() const { return cloudPollInterval_; }
    const std::shared_ptr<signaling::PushRouteStorage>& pushRouteStore() const { return pushRouteStore_; }
    // Shared with the sessions this one makes.
    const std::shared_ptr<signaling::PushGateway>& gateway() const override { return gateway_; }
    // Offers and answers by push, this device's registration with the gateway and the stored routes.
    PushExchange& pushExchange() override { return *push_; }
    const PushExchange& pushExchange() const override { return *push_; }
    const std::optional<signaling::IncomingPushExchange>& incomingPushOffer() const override {
        return push_->incomingExchange().get();
    }
    Subscription observeIncomingPushOffer(
        std::function<void(const std::optional<signaling::IncomingPushExchange>&)> handler) override {
        return push_->incomingExchange().observe(std::move(handler));
    }
    Task<void> respondToPushOffer(std::string signal) override {
        return PushExchange::respondToOffer(weak_from_this(), std::move(signal));
    }
    SessionHooks& hooks() const override;
    bool hasHooks() const { return static_cast<bool>(hooks_); }
    const std::shared_ptr<SessionHooks>& hooksPointer() const override { return hooks_; }
    // For a model made before the application part that answers its hooks.
    void setHooks(std::shared_ptr<SessionHooks> hooks) { hooks_ = std::move(hooks); }

    // Signaling through the private cloud database.
    CloudExchange& cloudExchange() const override { return *cloudExchange_; }
    // Registering a new device by its code: the invite, the comparison and the enrolment.
    RegistrationExchange& registrationExchange() override { return *registration_; }
    const RegistrationExchange& registrationExchange() const { return *registration_; }
    // The personal device directory: discovery of this person's devices and pairing with them.
    PersonalDirectory& personalDirectory() override { return *personal_; }
    const PersonalDirectory& personalDirectory() const override { return *personal_; }

    std::shared_ptr<pairing::PairingIdentity> identity;
    Published<std::string> ownCode;
    Published<std::string> ownFingerprint;
    Published<std::optional<std::string>> identityError;
    // While `refreshIdentity` waits for its loader: for the user to unlock the keyring, mostly.
    Published<bool> identityLoading{false};
    std::weak_ptr<SessionModel> deviceListOwner;

    // Announced after any published property of this model changed.
    ChangeSignal& objectWillChange() { return objectWillChange_; }

    // --- phase and the state of each concern ----------------------------------------------------------
    Published<Phase> phase{Phase::idle};
    // Renewed when an exchange is cancelled: a step that saved the older one gives up silently.
    Uuid generation = Uuid::random();
    TerminalPeopleState terminalAccess;

    // --- the peer as this exchange knows it -----------------------------------------------------------
    Published<std::optional<std::string>>& peerDisplayName() { return exchange.peerDisplayName; }
    const Published<std::optional<std::string>>& peerDisplayName() const override { return exchange.peerDisplayName; }
    Subscription observePeerDisplayName(std::function<void(const std::optional<std::string>&)> handler) override {
        return exchange.peerDisplayName.observe(std::move(handler));
    }
    Published<std::optional<std::string>>& peerFingerprint() { return exchange.peerFingerprint; }
    const Published<std::optional<std::string>>& peerFingerprint() const override { return exchange.peerFingerprint; }
    // True on the side that opened the connection.
    Published<bool>& isConnectingToPeer() { return exchange.isConnectingToPeer; }
    const Published<bool>& isConnectingToPeer() const override { return exchange.isConnectingToPeer; }
    // The keys both ends signed the exchange with, and how its signals were protected.
    const std::optional<pairing::ConnectionSignaling>& signalingKeys() const override { return exchange.signalingKeys; }
    const std::string& signalingProtectionDescription() const override { return exchange.signalingProtectionDescription; }

    // --- the exchange's progress and outcome ----------------------------------------------------------
    const std::optional<ConnectionProgress>& connectionProgress() const override { return exchange.connectionProgress.get(); }
    const std::optional<std::string>& exchangeError() const override { return exchange.error.get(); }
    // A protocol-version problem of an incoming peer, which the owner's lists show beside that peer.
    const Published<std::optional<ProtocolIssue>>& incomingProtocolIssue() const override {
        return exchange.incomingProtocolIssue;
    }
    const std::optional<pairing::ConnectionRejectionReason>& connectionRejectionReason() const override {
        return exchange.connectionRejectionReason.get();
    }
    // The offer this side sent, its text, and the interrupted connection it takes over from.
    const std::optional<Uuid>& offerID() const override { return exchange.offerID; }
    const std::string& outboundSignal() const { return exchange.outbound.get(); }
    const std::optional<Uuid>& replacingConnectionID() const { return exchange.replacingConnectionID; }
    // The connection takes over from an interrupted one: what that one was waiting to get back of the
    // peer's screen is not asked for again.
    void replaceInterruptedConnection(const std::optional<Uuid>& connection);

    // --- the route and the connected time -------------------------------------------------------------
    // The transport's description of the connected candidate pair.
    const std::string& connectedRoute() const override { return exchange.route.get(); }
    const std::optional<Date>& connectedAt() const override { return exchange.connectedAt; }
    // The route a registered connection was made on (push, direct), none for others.
    const std::optional<ConnectionRoute>& registeredConnectionRoute() const override {
        return exchange.registeredConnectionRoute;
    }
    bool usesSTUN() const override { return exchange.useSTUN.get(); }
    const std::string& stunAddress() const override { return exchange.stunAddress.get(); }
    void setUsesSTUN(bool use) override { exchange.useSTUN.set(use); }
    void setSTUNAddress(std::string address) override { exchange.stunAddress.set(std::move(address)); }
    // Takes the STUN switch and server of `other` (the model this one was made for).
    void adoptSTUNSettings(const SessionModel& other);

    // --- concurrent incoming sessions (a Mac) ---------------------------------------------------------
    // Each connecting peer gets an incoming session of its own instead of this model answering.
    bool concurrentRegisteredReception() const { return incoming.concurrentRegisteredReception; }
    void receiveRegisteredSessionsConcurrently() { incoming.concurrentRegisteredReception = true; }
    Published<std::vector<std::shared_ptr<SessionModel>>>& incomingRegisteredSessions() {
        return incoming.incomingRegisteredSessions;
    }
    const Published<std::vector<std::shared_ptr<SessionModel>>>& incomingRegisteredSessions() const {
        return incoming.incomingRegisteredSessions;
    }
    Subscription observeIncomingSessions(std::function<void()> handler) override {
        return incoming.incomingRegisteredSessions.observe([handler = std::move(handler)](const auto&) { handler(); });
    }

    // For tests outside the session: exchange facts that only an exchange sets.
    void setSignalingKeysForTesting(std::optional<pairing::ConnectionSignaling> keys) {
        exchange.signalingKeys = std::move(keys);
    }
    void setOfferIDForTesting(std::optional<Uuid> offer) { exchange.offerID = offer; }
    void setRegisteredConnectionRouteForTesting(std::optional<ConnectionRoute> route) {
        exchange.registeredConnectionRoute = route;
    }
    void setAnsweredPeerForTesting(std::optional<std::string> peer) { exchange.answeredPeer = std::move(peer); }

    // === state and phases ==================================================================================
    // Every phase writer: remember the phase, assign the new one, then call this with the remembered one.
    void handlePhaseChange(Phase previous);
    // Assigns `next` and runs the phase change.
    void setPhase(Phase next);
    void advanceConnectionStage(ConnectionProgress::Stage stage);
    // Only while idle or ended: shows the error and ends.
    void failConnection(std::exception_ptr error);
    void endGuestTerminalSession();
    std::string statusTitle() const override;
    static std::string keyPrefix(Role role);

    // === transport events =================================================================================
    void handleTransportEvent(const TransportEvent& event);
    void handlePeerDisplayName(const std::string& name);
    void appendReceivedMessage(const std::string& text);
    // Asks the page for the file and then the browser channel while still connected with `fingerprint`.
    static Task<void> enablePeerChannels(std::weak_ptr<SessionModel> weak, std::string fingerprint);

    // === teardown =========================================================================================
    // False (and nothing done) when already resetting. Follow it with `disconnect`.
    bool cancelExchange() override;
    static Task<void> disconnect(std::weak_ptr<SessionModel> weak);
    Task<void> closeLink() override { return disconnect(weak_from_this()); }
    // Closes the transport without holding the model across the wait; a cancelled close still ends the
    // connection. Then resets the exchange state and hands the model back, or nothing when it went away.
    static Task<std::shared_ptr<SessionModel>> closeTransportAndReset(std::weak_ptr<SessionModel> weak);
    static Task<void> closeQuietly(std::shared_ptr<SessionTransport> transport);
    static Task<void> abortExchange(std::weak_ptr<SessionModel> weak, std::exception_ptr error, bool close);
    void resetExchangeState();
    void resetTerminalState();
    // Starts a task that, on the next turn, cancels and (when that returned true) disconnects.
    static void cancelAndDisconnect(const std::shared_ptr<SessionModel>& model);

    // === readiness and incoming sessions ===================================================================
    bool isReadyForExchange() const;
    void removeIncomingRegisteredSession(const std::shared_ptr<SessionModel>& session);
    std::shared_ptr<SessionModel> incomingSessionAnsweringPushOffer(std::string_view signal) const;
    std::shared_ptr<LinkStatus> incomingSessionAnswering(std::string_view signal) const override;
    bool isAnsweringPushOffer(std::string_view signal) const override;
    void startLocalICEDeadline();
    std::shared_ptr<SessionModel> incomingRegisteredSession(const std::string& fingerprint) const;
    // The concurrent incoming session answering this direct signal (by its digest), or none.
    std::shared_ptr<SessionModel> incomingSessionForOffer(const std::string& signal) const;
    std::optional<std::string> authenticatedTerminalPeer() const;
    void requirePeerAdmitted(const std::string& fingerprint);
    struct IncomingSessionResult {
        std::shared_ptr<SessionModel> session;
        std::optional<pairing::ConnectionRejectionReason> refusal;
    };
    IncomingSessionResult makeIncomingRegisteredSession(const std::string& fingerprint,
                                                        std::shared_ptr<pairing::PairingIdentity> identity,
                                                        std::optional<Uuid> replacing, bool relayed);
    void endIncomingSession(const std::shared_ptr<SessionModel>& session);
    static Task<void> endPeerSessions(std::weak_ptr<SessionModel> weak, std::string fingerprint);
    Task<void> endSessionsWith(std::string fingerprint) override {
        return endPeerSessions(weak_from_this(), std::move(fingerprint));
    }
    void abandonUndeliveredAnswer(const std::string& offer);
    static void incomingSessionChanged(const std::weak_ptr<SessionModel>& owner,
                                       const std::weak_ptr<SessionModel>& session);
    bool involvesPeer(const std::string& fingerprint) const;

    // === answering a registered offer =====================================================================
    // The answer to a direct-route offer: a signed answer, a signed refusal or a version rejection.
    static Task<std::string> receiveRegisteredOffer(std::weak_ptr<SessionModel> owner, std::string offer,
                                                    HotspotICEAddresses addresses, LocalDirectRoute route);
    static Task<void> prepareAnswer(std::weak_ptr<SessionModel> weak, std::string offerSDP, Uuid offerID,
                                    std::shared_ptr<pairing::PairingIdentity> identity,
                                    std::optional<std::string> stunURL, std::optional<std::string> peer,
                                    std::optional<HotspotICEAddresses> addresses);

    // === the direct route, offering side ===================================================================
    // Runs the exchange over a direct connection; true when the link should stop here, false when it
    // should fall back to the next route.
    static Task<bool> connectDirectly(std::weak_ptr<SessionModel> weak, std::string peer,
                                      std::optional<HotspotICEAddresses> addresses, LocalDirectRoute route,
                                      std::shared_ptr<DirectConnection> connection);
    Task<bool> exchangeDirectly(std::string peer, std::optional<HotspotICEAddresses> addresses, LocalDirectRoute route,
                                std::shared_ptr<DirectConnection> connection) override {
        return connectDirectly(weak_from_this(), std::move(peer), std::move(addresses), route, std::move(connection));
    }
    // A step of it failed: logged with the connection's code and the exchange aborted (false, fall back),
    // or nothing when the model, its generation or the task moved on meanwhile (true).
    static Task<bool> failDirectExchange(std::weak_ptr<SessionModel> weak, Uuid saved, std::string route, int code,
                                         std::exception_ptr failure);
    // The connection reports that this offer text went out.
    void directOfferSent(const std::string& text);

    // === offers and answers of the offering side ==========================================================
    static Task<void> prepareOffer(std::weak_ptr<SessionModel> weak, std::optional<HotspotICEAddresses> addresses);
    void scheduleOfferExpiry(Date deadline);
    void clearManualOfferDeadline();
    static Task<bool> handlePushAnswerNotification(std::weak_ptr<SessionModel> weak, std::string answer,
                                                   ConnectionRoute route);
    // Connects with a verified answer; after the page took it, only a model still in `owner`'s exchange
    // moves on.
    static Task<void> acceptVerifiedAnswer(ExchangeOwner owner, std::string answerSDP,
                                           std::shared_ptr<pairing::PairingIdentity> identity);

    // === identity and cloud listening ==============================================================
    // Loads the identity again (only while idle); a loader that must wait finishes later, on the main thread.
    void refreshIdentity() override;

    // === answering registered offers and making links =====================================================
    // Verifies and answers a registered offer on this idle Mac model; gives the signed version rejection
    // when the two devices share no protocol version.
    static Task<std::optional<pairing::ProtocolRejection>> acceptRegisteredOffer(
        std::weak_ptr<SessionModel> weak, std::string offer, std::optional<Uuid> expectedOffer,
        std::optional<std::string> fingerprint);
    // A link model for a paired peer, made by this device's own model; none otherwise.
    std::shared_ptr<SessionModel> makeOutgoingSession(const std::string& peer);

    // Free for a new pairing or signaling exchange: this device's own model, idle or ended, nothing else
    // under way.
    bool acceptsNewExchange() const override;
    Task<bool> joinRegistration(std::string code, keyexchange::KeyRegistrationMethod method) override {
        return RegistrationExchange::join(weak_from_this(), std::move(code), method);
    }
    Task<bool> joinRegistration(std::string code, keyexchange::KeyRegistrationMethod method,
                                std::function<void(const Uuid&)> onGeneration) override {
        return RegistrationExchange::join(weak_from_this(), std::move(code), method, std::move(onGeneration));
    }

    // === route choice =======================================================================================
    std::optional<OutgoingSignalingMethod> outgoingSignalingMethod(const std::string& peer) override;
    bool canSignalThroughCloud(const std::string& peer) const override;
    bool preferPush() const override;
    void setPreferPush(bool value) override;
    std::optional<std::string> customDeviceName(const std::string& device) const override;
    // Follows changed route switches: listening, push registration, and the sessions on a route that
    // was switched off.
    void applyRouteSettings();
    void confirmOwnTerminalDevice(const std::string& fingerprint);

    // === paired peers and unpairing (paired_peers.cpp) =======================================================
    // The paired fingerprints in ascending order. CloudFailure without an identity.
    std::vector<std::string> pairedPeers() const override;
    // Registers a device the personal directory paired. CloudFailure without an identity; the registry's errors.
    void addPairedPeer(const std::string& keyText, const std::optional<Uuid>& pairingRevision);
    // Once per identity: every device with a stored incoming push route becomes listed.
    void migrateDeviceList(const pairing::PairingIdentity& loaded);
    std::string deviceListMigrationKey(const pairing::PairingIdentity& identity) const;
    // Removes a device and everything kept for it. CloudFailure without an identity; the registry's errors.
    void removePairing(const std::string& fingerprint, bool personal);
    // Removes the device and ends every session with it; the error's text, none when all went well.
    // `personal`: the user removed it (not the personal directory).
    static Task<std::optional<std::string>> unpairDevice(std::weak_ptr<SessionModel> weak, std::string fingerprint,
                                                         bool personal);
    // Nothing to end or poll while no personal directory exists.

    // Drops what was shared of a screen with the peer, on either side, telling the transport nothing.
    void dropSharedScreen();
    // Whether a feature grants this side's screen to the peer (`display`: a display is granted).
    bool sharesScreen(bool display) const;

    // === terminal alert routes (terminal_alerts.cpp) =======================================================
    using TerminalNotificationRoute = session::TerminalNotificationRoute;
    using NotificationRoutes = session::NotificationRoutes;
    std::optional<TerminalNotificationRoute> notificationRoute(
        const std::string& device, const std::optional<protocol::NotificationDestination>& action) const override;
    // Every listed device with notifications on that the notice may reach, by device id.
    NotificationRoutes notificationRoutes(
        const std::optional<protocol::NotificationDestination>& action) const override;
    // Queues the notice on the channel of the session serving the device while its route is still `channel`;
    // answers whether that channel is open.
    bool sendLiveTerminalNotice(const protocol::TerminalNotice& notice, const std::string& device,
                                const Uuid& channel) override;
    std::optional<signaling::PreparedRequest> phoneAlertRequest(const protocol::TerminalNotice& notice,
                                                                const std::string& device,
                                                                const TerminalNotificationRoute& route) const override;
    // An agent's or the command-line tool's notice, to every device it may reach (and this Mac's own
    // notifications when no device is named and the notice opens a tab or nothing), or to one device.
    // `check` runs before each delivery and may fail. Answers how many it queued (this Mac's own counting
    // as one); fails with TerminalNotificationFailure.
    static Task<std::size_t> sendTerminalNotification(std::weak_ptr<SessionModel> weak, protocol::TerminalNotice notice,
                                                      std::optional<std::string> device, std::function<void()> check);
    // Switches terminal notifications of one listed device; answers whether the stored value changed.
    bool setTerminalNotificationsEnabled(bool enabled, const std::string& device) override;
    // Posts the signed requests of the phones' terminal alerts.
    const PostTerminalAlert& postTerminalAlert() const override { return postTerminalAlert_; }

    // === people and permissions (terminal_permissions.cpp) ================================================
    using PeopleChange = session::PeopleChange;
    // The one update routine: reconciles the stored people with the paired peers, applies the change,
    // publishes and re-applies the permissions of every live session. False when not a Mac, without an
    // identity, or when the store failed (then the people are cleared).
    bool modifyTerminalPeople(const PeopleChange& change) override;
    bool reloadTerminalPeople();
    bool removeTerminalDevice(const std::string& device);
    bool updateTerminalPeopleForListedDevices(const std::set<std::string>& devices);
    bool updateTerminalPeople(const std::string& device, const notifications::deviceChanges::Change& change) override;
    bool updateTerminalPeopleForOwnDevice(const std::string& device);
    void renameTerminalDevice(const std::string& fingerprint, const std::string& name);
    bool updateTerminalPeopleFromSettings(const PeopleChange& change) override;
    notifications::TerminalPeople listedTerminalPeople() const override;
    void clearTerminalPeople();
    // What the device may do here, from the owner's people when this is an incoming session.
    notifications::ReceiverPermissions receiverPermissions(const std::string& device) const override;
    void applyTerminalPermissions() override;
    std::set<std::string> listedTerminalDeviceIDs() const;
    void refreshListedTerminalDevices(const std::set<std::string>& fingerprints);
    // The people store of this Mac's identity; tests may hand another.
    std::function<std::shared_ptr<notifications::TerminalPeopleStore>()> peopleStore;

    // Registered fingerprints of the identity, empty without one.
    std::set<std::string> registeredFingerprints() const override;

private:
    struct Tag {};

public:
    SessionModel(Tag, Role role, bool guestTerminal, std::optional<std::string> outgoing,
                 std::optional<std::string> incoming);

private:
    // Everything else uses the accessors above, or the part it was handed.
    friend struct SessionModelAccess;  // the session tests' view of the state

    // Handed to the exchange objects beside the model at construction; the model owns them too, so the
    // reference lives as long as they do.
    ExchangeState exchange;
    IncomingState incoming;

    void announceChanges();
    // The model observes its transport.
    void bindTransport();
    void transportEvent(const TransportEvent& event) override;
    void peerDisplayNameReceived(const std::string& name) override;
    transport::ChannelRegistry& channelRegistry() const override { return transport_->channels(); }
    // Calls `hear` on each feature; one added or dropped meanwhile takes effect from the next call.
    template <class Hear>
    void eachFeature(Hear&& hear) {
        const auto features = features_;
        for (const auto& feature : features) hear(*feature);
    }
    void attachFeatures(const std::vector<FeatureFactory>& factories);
    // The connection with `fingerprint` came up: its features follow what was chosen for it, on its
    // incoming session first.
    void followPeerChoices(const std::string& fingerprint);
    void cleanUpObsoleteSettings();
    void setIsConnectingToPeer(bool value);
    void selectCurrentPeer();
    static Task<void> runOfferExpiry(std::weak_ptr<SessionModel> weak, Date deadline);
    static Task<void> runLocalICEDeadline(std::weak_ptr<SessionModel> weak);

    std::shared_ptr<SessionTransport> transport_;
    // Also handed to incoming sessions.
    TransportFactory makeTransport_;
    std::vector<FeatureFactory> featureFactories_;
    notifications::DisplayResolver onlineDisplay_;
    std::vector<std::shared_ptr<ConnectionFeature>> features_;
    PostTerminalAlert postTerminalAlert_;
    std::unique_ptr<CloudExchange> cloudExchange_;
    std::shared_ptr<SessionHooks> hooks_;
    std::shared_ptr<Clock> clock_;
    IdentityLoader identityLoader_;
    ScopedTask identityLoad_;
    static Task<void> loadIdentity(std::weak_ptr<SessionModel> weak,
                                   Task<std::shared_ptr<pairing::PairingIdentity>> loading);
    void applyIdentity(std::shared_ptr<pairing::PairingIdentity> loaded, std::exception_ptr failure);
    std::shared_ptr<UserDefaults> cloudPreferences_;
    std::shared_ptr<terminal::TerminalProfileStore> terminalProfiles_;
    std::shared_ptr<CloudSignalStore> injectedCloudStore_;
    std::optional<Duration> cloudPollInterval_;
    std::shared_ptr<signaling::PushRouteStorage> pushRouteStore_;
    std::shared_ptr<signaling::PushGateway> gateway_;
    std::unique_ptr<PushExchange> push_;
    std::unique_ptr<RegistrationExchange> registration_;
    std::unique_ptr<PersonalDirectory> personal_;
    ChangeSignal objectWillChange_;
    std::vector<Subscription> changeAnnouncements_;
};

}  // namespace vexa::session
