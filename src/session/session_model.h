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
//   session_state.h     the model's state, one part per concern, each with its announcements and reset
//   session_hooks.h     what the application does for a model (alerts, local terminals, prompts)
//   session_transport.h the peer connection a model drives; transport_bridge.h the application's one
//   session_types.h     role, phase, progress, messages and the model's own errors
// and the operations by concern: session_model.cpp (construction, phases),
// transport_events.cpp, teardown.cpp, incoming_sessions.cpp, registered_offer.cpp (answering),
// offer_exchange.cpp (offering), cloud_listening.cpp (identity), and beside the model the cloud exchange
// (cloud_exchange.h: cloud_listening.cpp, cloud_listener.cpp, cloud_exchange.cpp),
// route_choice.cpp (route choice, route switches), push_exchange.h (the push route, an object of its own),
// terminal_channel.cpp (the listed devices), and terminal sharing:
// terminal_sharing.h (the feature that takes the channel's events and resets it), terminal_dispatch.cpp
// (the outbox and received frames), hosted_terminals.cpp (the host's tabs, catalogue and attachments),
// remote_terminals.cpp (the viewer's), remote_terminal_attachment.h, terminal_alerts.cpp and
// terminal_permissions.cpp (people and what each device may do).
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
#include "session/personal_pairing.h"
#include "session/push_exchange.h"
#include "session/registration_channel.h"
#include "session/session_hooks.h"
#include "session/session_state.h"
#include "session/session_transport.h"
#include "session/session_types.h"
#include "settings/connection_routes.h"
#include "signaling/cloud_signal_store.h"
#include "signaling/grants.h"
#include "signaling/incoming_push_exchange.h"
#include "signaling/push_progress.h"
#include "terminal/program_status.h"

namespace vexa::session {

class DirectConnection;

// The notice as the application shows it.
notifications::TerminalNotice shownTerminalNotice(const protocol::TerminalNotice& notice);

// Posted with the fingerprint (a std::string) as user info when a device was unpaired.
inline constexpr std::string_view kBrowserPermissionChanged = "VEXABrowserPermissionChanged";

// The bundle identifier followed by ".apnsRoutes.v1".
std::string apnsRouteStoreKey();

class SessionModel : public std::enable_shared_from_this<SessionModel>,
                     public transport::TransportObserver,
                     public SessionCore {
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
    // Posts one prepared terminal alert to the push gateway; fails when the post fails.
    using PostTerminalAlert = std::function<Task<void>(signaling::PreparedRequest)>;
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
        PersonalDirectoryFactory personalDirectory;
        std::optional<std::string> outgoingPeerFingerprint;
        std::optional<std::string> incomingPeerFingerprint;
        std::shared_ptr<signaling::PushRouteStorage> pushRouteStore;  // none: the application's store
        SendPushSignal sendPushSignal;                                // none: posted through the push gateway
        SendPushAnswer sendPushAnswer;                                // none: posted through the push gateway
        PostTerminalAlert postTerminalAlert;                          // none: posted through the shared gateway session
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
    };

    static std::shared_ptr<SessionModel> create(Configuration configuration);
    // The model held weakly across a suspension, given back only while its exchange is the one seen now.
    using ExchangeOwner = WeakOwner<SessionModel, Uuid>;
    static ExchangeOwner exchangeOwner(const std::shared_ptr<SessionModel>& model) {
        return ExchangeOwner(model, [](const SessionModel& m) { return m.generation; });
    }
    // The model of a guest terminal on a guest connection's transport: connected from the start, never
    // with an identity. `isConnecting` is true on the guest viewer's side.
    struct GuestTerminal {
        std::shared_ptr<SessionTransport> transport;
        bool isConnecting = false;
        std::optional<Date> connectedAt;
        std::optional<pairing::ConnectionSignaling> signalingKeys;
        bool isManualGuest = false;
        std::shared_ptr<Clock> clock;
        std::shared_ptr<SessionHooks> hooks;  // none: hooks that do nothing
    };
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
    // The features in configured order, and the first of type `T` (none when not configured).
    const std::vector<std::shared_ptr<ConnectionFeature>>& features() const { return features_; }
    template <class T>
    std::shared_ptr<T> feature() const {
        for (const auto& f : features_)
            if (auto found = std::dynamic_pointer_cast<T>(f)) return found;
        return nullptr;
    }
    // The feature that handles this data channel's frames, or none.
    ConnectionFeature* featureFor(std::string_view channel) const;
    // Every feature drops what belonged to the connection.
    void resetFeatures();
    // What the peer may use here changed; `inputOnly`: only its terminal input permission.
    void announceFeaturePermissions(bool inputOnly = false);
    const std::shared_ptr<UserDefaults>& cloudPreferences() const { return cloudPreferences_; }
    const std::shared_ptr<CloudSignalStore>& injectedCloudStore() const { return injectedCloudStore_; }
    const std::optional<Duration>& cloudPollInterval() const { return cloudPollInterval_; }
    const std::shared_ptr<signaling::PushRouteStorage>& pushRouteStore() const { return pushRouteStore_; }
    // Offers and answers by push, this device's registration with the gateway and the stored routes.
    PushExchange& pushExchange() { return *push_; }
    const PushExchange& pushExchange() const { return *push_; }
    SessionHooks& hooks() const;
    bool hasHooks() const { return static_cast<bool>(hooks_); }
    const std::shared_ptr<SessionHooks>& hooksPointer() const { return hooks_; }
    // For a model made before the application part that answers its hooks.
    void setHooks(std::shared_ptr<SessionHooks> hooks) { hooks_ = std::move(hooks); }

    // Signaling through the private cloud database.
    CloudExchange& cloudExchange() const { return *cloudExchange_; }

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
    ExchangeState exchange;
    RegistrationState registration;
    PersonalState personal;
    TerminalState terminal;
    ScreenState screen;
    IncomingState incoming;
    // The finished runs of the peer's shells that the user has seen; forgotten when their tab goes.
    terminal::ViewedTerminalCompletions viewedTerminalCompletions;
    static constexpr std::string_view defaultSTUNAddress = ExchangeState::defaultSTUNAddress;

    // === state and phases ==================================================================================
    // Every phase writer: remember the phase, assign the new one, then call this with the remembered one.
    void handlePhaseChange(Phase previous);
    // Assigns `next` and runs the phase change.
    void setPhase(Phase next);
    void advanceConnectionStage(ConnectionProgress::Stage stage);
    // Only while idle or ended: shows the error and ends.
    void failConnection(std::exception_ptr error);
    void endGuestTerminalSession();
    std::string statusTitle() const;
    static std::string keyPrefix(Role role);

    // === transport events =================================================================================
    void handleTransportEvent(const TransportEvent& event);
    void handlePeerDisplayName(const std::string& name);
    void appendReceivedMessage(const std::string& text);
    // Asks the page for the file and then the browser channel while still connected with `fingerprint`.
    static Task<void> enablePeerChannels(std::weak_ptr<SessionModel> weak, std::string fingerprint);

    // === teardown =========================================================================================
    // False (and nothing done) when already resetting. Follow it with `disconnect`.
    bool cancelExchange();
    static Task<void> disconnect(std::weak_ptr<SessionModel> weak);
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
    bool isAnsweringPushOffer(std::string_view signal) const;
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
    void refreshIdentity();
    void setPersonalDiscoveryBusy(bool busy);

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
    bool acceptsNewExchange() const;

    // === route choice =======================================================================================
    std::optional<OutgoingSignalingMethod> outgoingSignalingMethod(const std::string& peer);
    bool canSignalThroughCloud(const std::string& peer) const;
    bool preferPush() const;
    void setPreferPush(bool value);
    std::optional<std::string> customDeviceName(const std::string& device) const;
    // Follows changed route switches: listening, push registration, and the sessions on a route that
    // was switched off.
    void applyRouteSettings();
    void setPersonalDevices(std::vector<PersonalDevice> devices);
    void setPersonalPairing(std::optional<PersonalPairingPrompt> prompt);
    void confirmOwnTerminalDevice(const std::string& fingerprint);

    // === personal directory (personal_discovery.cpp) =========================================================
    // The name this device publishes; stopping keeps it but publishes nothing.
    void refreshPersonalDiscovery(const std::string& displayName);
    void stopPersonalDiscovery();
    bool personalDiscoveryStopped() const { return personal.personalDiscoveryStopped; }
    PersonalDiscoveryState& personalDiscovery() { return *personal.discovery; }
    // Discovery runs only while the cloud route is on and a cloud database is configured.
    bool personalDiscoveryRouteOn() const;
    // Restarts the poll when discovery may run and no pairing action is under way.
    void schedulePersonalPoll();
    // Follows the cloud route switch: on starts discovery again, off tears it down.
    void applyPersonalDiscoveryRoute();
    // One pass of the poll; the delay before the next one.
    static Task<Duration> runPersonalDirectoryPass(std::weak_ptr<SessionModel> weak);
    // Lists the other devices of `roster`, applies their revocations of this device and confirms own devices.
    static Task<void> mergePersonalRoster(std::weak_ptr<SessionModel> weak, std::vector<PersonalDevice> roster);
    void schedulePersonalShareRetirement();
    // The pass and the route switch use the pairing's canRunPersonalPairing, checkPersonalInbox and
    // clearPersonalExchange (below).

    // === registration and registered screen ==================================================================
    // Abandons a registration in progress and listens again when it may.
    void cancelRegistration();

    // === registration =======================================================================================
    // The invite this Mac shows for a registration (no guest code) or a guest exchange (with one).
    // APNSGatewayError (unpaired, invalidToken, invalidQR, invalidURL).
    keyexchange::KeyExchangeInvite makeKeyExchangeInvite(keyexchange::KeyExchangeMode mode,
                                                         std::optional<std::string> guestCode,
                                                         keyexchange::KeyRegistrationMethod method,
                                                         bool offersPushEnrollment);
    // The senders of a registration; none: the defaults.
    void installRegistrationHooks(SendRegistrationPush send, OpenRegistration open);
    // Opens the channel of a registration through the model's opener, made on first use.
    OpenRegistration& openRegistration();
    // The STUN address a registration channel uses: none without the model or with STUN off.
    // SettingsError for an address the page cannot use.
    static std::optional<std::string> registrationSTUNAddress(const std::weak_ptr<SessionModel>& weak);
    // Both devices show the comparison code, sign it, check the other's signature and wait for the user.
    static Task<void> confirmRegistration(std::weak_ptr<SessionModel> weak,
                                          std::shared_ptr<RegistrationChannel> channel,
                                          keyexchange::KeyExchangeInvite invite, std::string requesterKeyText,
                                          std::shared_ptr<pairing::PairingIdentity> identity);
    // The user confirmed the comparison with this id.
    void confirmRegistrationFingerprint(const Uuid& check);
    // True when the payload was this model's enrolment reply and has been handled.
    static Task<bool> receiveEnrollmentReply(std::weak_ptr<SessionModel> weak, signaling::Json payload);

    // === registration flow (registration_flow.cpp) ===========================================================
    // This Mac shows a new registration invite (QR text or typed code) and waits for the joining device.
    // Does nothing on a model that is not free or without the push route; failures are published.
    void startPushRegistration(keyexchange::KeyRegistrationMethod method, bool allowsPushDelivery);
    // Ends the registration of this invite at its deadline, unless another one replaced it meanwhile.
    void scheduleRegistrationExpiry(const keyexchange::KeyExchangeInvite& invite);
    // Joins another device's registration from its scanned or typed text; true when both ended paired.
    static Task<bool> joinRegistration(std::weak_ptr<SessionModel> weak, std::string code,
                                       keyexchange::KeyRegistrationMethod method,
                                       std::function<void(const Uuid&)> onGeneration = {});
    // One registration run, as owner (with the joining device's notice) or as the joining device.
    static Task<bool> runRegistration(std::weak_ptr<SessionModel> weak, keyexchange::KeyExchangeInvite invite,
                                      std::shared_ptr<pairing::PairingIdentity> identity,
                                      std::optional<keyexchange::KeyExchangeNotice> notice);
    // The four enrolment roles: joining device and owner, over push and over the registration channel.
    static Task<void> enrollThroughPush(std::weak_ptr<SessionModel> weak, keyexchange::KeyExchangeInvite invite,
                                        std::shared_ptr<pairing::PairingIdentity> identity);
    static Task<void> answerPushEnrollment(std::weak_ptr<SessionModel> weak, std::string frame,
                                           keyexchange::KeyExchangeNotice notice, keyexchange::KeyExchangeInvite invite,
                                           std::shared_ptr<pairing::PairingIdentity> identity);
    static Task<void> answerChannelRegistration(std::weak_ptr<SessionModel> weak,
                                                std::shared_ptr<RegistrationChannel> channel,
                                                keyexchange::KeyExchangeInvite invite,
                                                std::shared_ptr<pairing::PairingIdentity> identity);
    static Task<void> joinChannelRegistration(std::weak_ptr<SessionModel> weak,
                                              std::shared_ptr<RegistrationChannel> channel,
                                              keyexchange::KeyExchangeInvite invite,
                                              std::shared_ptr<pairing::PairingIdentity> identity);
    // Ends the reply stream; drops the pending push enrolment only when it is this attempt's.
    void finishPendingEnrollment(const std::shared_ptr<EnrollmentReplyStream>& reply,
                                 const std::optional<Uuid>& attempt);
    // Stores the route to a newly paired peer and registers it; a failed registry write undoes the route.
    // APNSGatewayError (wrongDevice when the route is not the key's, expired), CancellationError with the
    // push route off, and the route store's and registry's errors.
    void storeEnrolledPeer(const signaling::APNSRoute& route, const std::string& peerKeyText,
                           pairing::PairingIdentity& identity, Date expires, const std::optional<std::string>& name);
    // A key-exchange notice of registration mode that came by push: the joining device's hello for this
    // Mac's invite, or a repeated hello whose reply was lost.
    static Task<void> handleEnrollmentPush(std::weak_ptr<SessionModel> weak, keyexchange::KeyExchangeNotice notice);
    // Cancels a registration when an invite, a busy run or a kept enrolment reply exists.
    void abandonPendingRegistration();

    // === paired peers and unpairing (paired_peers.cpp) =======================================================
    // The paired fingerprints in ascending order. CloudFailure without an identity.
    std::vector<std::string> pairedPeers() const;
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

    // === personal pairing (personal_pairing.cpp) =============================================================
    // The cloud route on, idle or ended, no cloud exchange under way.
    bool canRunPersonalPairing() const;
    // Starts an exchange with a listed Mac that is not paired; failed guards end the call silently.
    void beginPersonalPairing(const PersonalDevice& device);
    // Approves or cancels the shown exchange; failed guards end the call silently.
    void approvePersonalPairing();
    void cancelPersonalPairing();
    // Drops an exchange or action that concerns `peer`, whose pairing was just removed.
    void revokePersonalPairing(const std::string& peer);
    // The inbox step of a directory pass: follows the shown exchange, or answers one in this Mac's inbox.
    static Task<void> checkPersonalInbox(std::weak_ptr<SessionModel> weak);
    // Shows an exchange that passes the checks of `makePersonalPairingPrompt`; changes nothing otherwise.
    void presentPersonalExchange(const directory::PersonalDeviceExchange& exchange);
    // PersonalDeviceDirectoryError (expired, invalidExchange) or the protocol version's failure.
    PersonalPairingPrompt makePersonalPairingPrompt(const directory::PersonalDeviceExchange& exchange) const;
    void clearPersonalExchange();
    // One pairing action at a time; it pauses the poll and reschedules it when it ends.
    using PersonalAction = std::function<Task<void>(std::weak_ptr<SessionModel>,
                                                    std::shared_ptr<directory::PersonalDeviceDirectoryStore>)>;
    void startPersonalAction(const std::string& peer, PersonalAction operation);
    // Discovery's next pass starts now and reads the roster (after a removal from the roster).
    void markPersonalRosterStale() {
        personalDiscovery().lastRosterRead.reset();
        schedulePersonalPoll();
    }

    // Drops the shared screen and its grant; this Mac shares no display, so none is watched.
    void resetRegisteredScreenState();
    void observeRegisteredScreenDisplay(const std::string& fingerprint, bool force);

    // === terminal channel: send queue and dispatch (terminal_dispatch.cpp) =================================
    // Queues a frame on the channel's one outbox (dropped while the channel is not open).
    void sendTerminalFrame(protocol::TerminalFrame frame);
    // A received frame, already validated by the transport, by side and case.
    void handleTerminalFrame(const protocol::TerminalFrame& frame);
    // A connected viewer: this side opened the connection.
    bool isConnectedToPeer() const;
    bool isConnectedToPairedPeer() const;
    // Detaches the hosted attachment and tells the viewer why (a message key).
    void endHostedTerminal(const Uuid& attachment, const std::string& reason);
    // The channel-wide failure: the terminal state resets and the channel closes.
    void failTerminalChannel(const std::string& message, bool allowRecovery);

    // === host: local tabs, catalogue and hosted attachments (hosted_terminals.cpp) =====================
    // The workspace's shareable local tabs and whether it may open another; handed to incoming sessions.
    void setLocalTerminals(std::vector<std::shared_ptr<terminal::LocalTerminalSession>> terminals,
                           bool workspaceHasCapacity);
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
    void setGuestTerminalConsent(bool terminal, bool input);
    void sendTerminalPermission();

    // === viewer: remote terminals and tabs (remote_terminals.cpp) =========================================
    std::shared_ptr<RemoteTerminalAttachment> primaryTerminal();
    void setSecondaryTerminal(std::shared_ptr<RemoteTerminalAttachment> attachment);
    void observeSecondaryTerminal();
    std::vector<std::shared_ptr<RemoteTerminalAttachment>> terminalAttachments();
    std::shared_ptr<RemoteTerminalAttachment> openWindowTerminal();
    std::shared_ptr<RemoteTerminalAttachment> activeRemoteTerminal(const Uuid& tab);
    void releaseRemoteTerminal(const std::shared_ptr<RemoteTerminalAttachment>& attachment);
    void detachRemoteTerminals(bool sendClose);
    void requestRemoteTerminalTabsIfNeeded();
    static Task<void> requestRemoteTerminal(std::weak_ptr<SessionModel> weak, Uuid tab, Date connection);
    void openRemoteTerminal(int columns, int rows);
    void choosePrimaryRemoteTab(std::size_t preferredIndex);
    void openRemoteTab(const Uuid& tab);
    void closeSecondaryTerminal();
    bool isTabCreationPending() const { return terminal.tabCreationRequest.get().has_value(); }
    bool canCreateRemoteTab() const;
    void createRemoteTab(TabCreationDestination destination);
    void finishTabCreation(std::optional<std::string> error);
    void sendRemoteTerminalInput(const Bytes& bytes, const std::shared_ptr<RemoteTerminalAttachment>& attachment);
    void closeRemoteTerminal();
    // Asks the host to close one of its tabs (refused there without input permission).
    void closeRemoteTab(const Uuid& tab);
    void receiveTerminalTabs(const std::vector<protocol::TerminalTabInfo>& tabs, bool more, bool allowsCreation);
    std::shared_ptr<RemoteTerminalAttachment> remoteAttachmentForDisplay(const terminal::TerminalDisplay& display);

    // === live alerts (terminal_alerts.cpp) ================================================================
    bool acceptAlertSubscription(const std::optional<protocol::AlertGrantEnvelope>& grant);
    void sendLocalTerminalAlert(const Uuid& tab, protocol::TerminalProgramStatus status);
    void cancelTerminalAlerts(const Uuid& tab);
    // How a notice reaches one paired device: by push with the phone's alert grant, or over the live
    // terminal channel of the session connected to it.
    struct TerminalNotificationRoute {
        enum class Kind { phone, mac };
        Kind kind = Kind::mac;
        protocol::AlertGrantEnvelope envelope;  // phone
        bool previewRegistered = false;         // phone: the grant carries a preview key
        Uuid channel;                           // mac: that session's live alert channel
        bool operator==(const TerminalNotificationRoute& other) const;
    };
    using NotificationRoutes = std::map<std::string, TerminalNotificationRoute>;
    std::optional<TerminalNotificationRoute> notificationRoute(
        const std::string& device, const std::optional<protocol::NotificationDestination>& action) const;
    // Every listed device with notifications on that the notice may reach, by device id.
    NotificationRoutes notificationRoutes(const std::optional<protocol::NotificationDestination>& action) const;
    // Queues the notice on the channel of the session serving the device while its route is still `channel`;
    // answers whether that channel is open.
    bool sendLiveTerminalNotice(const protocol::TerminalNotice& notice, const std::string& device, const Uuid& channel);
    // The deferred deliveries of an automatic alert: to the Macs whose live route is unchanged and this
    // Mac, and the signed push request of one phone whose route is unchanged.
    static Task<void> deliverLiveTerminalAlert(std::weak_ptr<SessionModel> weak, protocol::TerminalNotice notice,
                                               NotificationRoutes routes);
    static std::optional<signaling::PreparedRequest> pushTerminalAlertRequest(const std::weak_ptr<SessionModel>& weak,
                                                                              const protocol::TerminalNotice& notice,
                                                                              const std::string& device,
                                                                              const TerminalNotificationRoute& route);
    // An automatic alert: a valid notice of a trusted, active local tab whose notifications are on and
    // whose status is still the notice's.
    bool allowsAutomaticTerminalAlert(const protocol::TerminalNotice& notice) const;
    // Switches terminal notifications of one listed device; answers whether the stored value changed.
    bool setTerminalNotificationsEnabled(bool enabled, const std::string& device);
    PostTerminalAlert postTerminalAlert;

    // === people and permissions (terminal_permissions.cpp) ================================================
    using PeopleChange = std::function<void(notifications::TerminalPeople&)>;
    // The one update routine: reconciles the stored people with the paired peers, applies the change,
    // publishes and re-applies the permissions of every live session. False when not a Mac, without an
    // identity, or when the store failed (then the people are cleared).
    bool modifyTerminalPeople(const PeopleChange& change);
    bool reloadTerminalPeople();
    bool removeTerminalDevice(const std::string& device);
    bool updateTerminalPeopleForListedDevices(const std::set<std::string>& devices);
    bool updateTerminalPeople(const std::string& device, const notifications::deviceChanges::Change& change);
    bool updateTerminalPeopleForOwnDevice(const std::string& device);
    void renameTerminalDevice(const std::string& fingerprint, const std::string& name);
    bool updateTerminalPeopleFromSettings(const PeopleChange& change);
    notifications::TerminalPeople listedTerminalPeople() const;
    void clearTerminalPeople();
    // What the device may do here, from the owner's people when this is an incoming session.
    notifications::ReceiverPermissions receiverPermissions(const std::string& device) const;
    // What the connected peer may do with this Mac's terminals now: use them, and type into them.
    struct TerminalGrant {
        bool access = false;
        bool input = false;
    };
    TerminalGrant terminalGrant() const;
    void applyTerminalPermissions();
    std::set<std::string> listedTerminalDeviceIDs() const;
    void refreshListedTerminalDevices(const std::set<std::string>& fingerprints);
    void endPersonalPairing();
    // The people store of this Mac's identity; tests may hand another.
    std::function<std::shared_ptr<notifications::TerminalPeopleStore>()> peopleStore;

    // Registered fingerprints of the identity, empty without one.
    std::set<std::string> registeredFingerprints() const;

private:
    struct Tag {};

public:
    SessionModel(Tag, Role role, bool guestTerminal, std::optional<std::string> outgoing,
                 std::optional<std::string> incoming);

private:
    void announceChanges();
    // The model observes its transport.
    void bindTransport();
    void transportEvent(const TransportEvent& event) override;
    void peerDisplayNameReceived(const std::string& name) override;
    transport::ChannelRegistry& channelRegistry() const override { return transport_->channels(); }
    // Calls `hear` on each feature; one added or dropped meanwhile takes effect from the next call.
    template <class Hear>
    void eachFeature(Hear&& hear);
    void attachFeatures(const std::vector<FeatureFactory>& factories);
    void cleanUpObsoleteSettings();
    void setIsConnectingToPeer(bool value);
    void selectCurrentPeer();
    static Task<void> runOfferExpiry(std::weak_ptr<SessionModel> weak, Date deadline);
    static Task<void> runLocalICEDeadline(std::weak_ptr<SessionModel> weak);
    void makeTerminalSendQueue();
    void forwardHostedTerminalUpdate(const Uuid& id, const std::weak_ptr<HostedTerminalAttachment>& attachment,
                                     const terminal::LocalTerminalSession::RemoteUpdate& update);
    void sendHostedOutput(const Uuid& id, const Bytes& bytes);
    void handleViewerFrame(const protocol::TerminalFrame& frame);
    void handleHostFrame(const protocol::TerminalFrame& frame);
    std::shared_ptr<RemoteTerminalAttachment> makeRemoteAttachment();
    static OpenRegistration defaultRegistrationOpener(std::weak_ptr<SessionModel> weak);
    static Task<void> runPersonalAction(std::weak_ptr<SessionModel> weak,
                                        std::shared_ptr<directory::PersonalDeviceDirectoryStore> store,
                                        PersonalAction operation);
    static Task<void> beginPersonalExchange(std::weak_ptr<SessionModel> weak,
                                            std::shared_ptr<directory::PersonalDeviceDirectoryStore> store,
                                            std::string target);
    static Task<void> approvePersonalExchange(std::weak_ptr<SessionModel> weak,
                                              std::shared_ptr<directory::PersonalDeviceDirectoryStore> store,
                                              directory::PersonalDeviceExchange exchange, PersonalPairingPrompt shown);
    static Task<void> cancelPersonalExchange(std::weak_ptr<SessionModel> weak,
                                             std::shared_ptr<directory::PersonalDeviceDirectoryStore> store,
                                             directory::PersonalDeviceExchange exchange);
    static Task<void> cancelPersonalExchangeQuietly(std::shared_ptr<directory::PersonalDeviceDirectoryStore> store,
                                                    directory::PersonalDeviceExchange exchange, std::string own);
    static bool listsDevice(const std::vector<PersonalDevice>& devices, const std::string& id);

    std::shared_ptr<SessionTransport> transport_;
    // Also handed to incoming sessions.
    TransportFactory makeTransport_;
    std::vector<FeatureFactory> featureFactories_;
    std::vector<std::shared_ptr<ConnectionFeature>> features_;
    std::unique_ptr<CloudExchange> cloudExchange_;
    std::shared_ptr<SessionHooks> hooks_;
    std::shared_ptr<Clock> clock_;
    IdentityLoader identityLoader_;
    ScopedTask identityLoad_;
    static Task<void> loadIdentity(std::weak_ptr<SessionModel> weak,
                                   Task<std::shared_ptr<pairing::PairingIdentity>> loading);
    void applyIdentity(std::shared_ptr<pairing::PairingIdentity> loaded, std::exception_ptr failure);
    std::shared_ptr<UserDefaults> cloudPreferences_;
    std::shared_ptr<CloudSignalStore> injectedCloudStore_;
    std::optional<Duration> cloudPollInterval_;
    std::shared_ptr<signaling::PushRouteStorage> pushRouteStore_;
    std::unique_ptr<PushExchange> push_;
    PersonalDirectoryFactory personalDirectoryFactory_;
    ChangeSignal objectWillChange_;
    std::vector<Subscription> changeAnnouncements_;
};

}  // namespace vexa::session
