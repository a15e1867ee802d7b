#pragma once
// The state of a session model, one part per concern. Each part announces the changes of its published
// properties on the model's change signal and knows what it returns to when the concern ends; the
// model decides when, and what else happens around it.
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
#include "keyexchange/comparison.h"
#include "keyexchange/invite.h"
#include "notifications/terminal_alert_sender.h"
#include "notifications/terminal_person.h"
#include "pairing/pairing_identity.h"
#include "session/personal_discovery_state.h"
#include "session/registration_channel.h"
#include "session/remote_terminal_attachment.h"
#include "session/session_transport.h"
#include "session/session_types.h"
#include "settings/connection_routes.h"
#include "signaling/cloud_signal_store.h"
#include "signaling/grants.h"
#include "signaling/incoming_push_exchange.h"
#include "signaling/push_progress.h"
#include "terminal/local_terminal_session.h"
#include "terminal/tab_catalogue.h"
#include "terminal/terminal_send_queue.h"

namespace vexa::session {

class SessionModel;

// Every published property of a part emits the model's change signal.
class StatePart {
protected:
    template <class... Properties>
    static void announceEach(ChangeSignal& signal, std::vector<Subscription>& into, Properties&... properties) {
        (into.push_back(properties.observe([&signal](const auto&) { signal.emit(); })), ...);
    }
};

// The exchange with the peer: its progress, the signals and messages, the offer and its deadline.
struct ExchangeState : StatePart {
    Published<std::optional<ConnectionProgress>> connectionProgress;
    std::optional<Date> connectedAt;
    Published<std::optional<std::string>> peerDisplayName;
    Published<std::optional<std::string>> peerFingerprint;
    Published<bool> isConnectingToPeer{false};
    Published<std::optional<std::string>> error;
    Published<std::optional<pairing::ConnectionRejectionReason>> connectionRejectionReason;
    Published<std::optional<ProtocolIssue>> incomingProtocolIssue;
    std::optional<pairing::ConnectionSignaling> signalingKeys;
    std::string signalingProtectionDescription;
    Published<std::string> route;
    Published<std::vector<Message>> messages;
    Published<bool> sending{false};
    Published<std::string> draft;
    Published<std::string> outbound;
    Published<std::string> inbound;
    Published<std::optional<Date>> manualOfferDeadline;
    TaskHandle manualOfferExpiry;
    std::optional<Uuid> offerID;
    std::optional<Uuid> replacingConnectionID;
    // The route a registered connection was made on (push, direct), none for others.
    std::optional<settings::ConnectionRoute> registeredConnectionRoute;
    TaskHandle localICEDeadline;
    Published<bool> useSTUN{true};
    Published<std::string> stunAddress{std::string(defaultSTUNAddress)};
    static constexpr std::string_view defaultSTUNAddress = "stun:stun.l.google.com:19302";

    void announce(ChangeSignal& signal, std::vector<Subscription>& into);
    // The signals, messages and error of an ended exchange are cleared; it is no longer connecting.
    void reset();
};

// Registering a new device by its code.
struct RegistrationState : StatePart {
    Published<bool> registrationBusy{false};
    Published<bool> registrationComplete{false};
    Published<std::optional<std::string>> registrationError;
    Published<std::optional<std::string>> registrationCode;
    Published<std::optional<std::string>> pushPairingQR;
    Published<std::optional<Date>> registrationDeadline;
    Uuid registrationGeneration = Uuid::random();
    Published<std::optional<keyexchange::RegistrationFingerprintCheck>> registrationFingerprintCheck;
    std::optional<keyexchange::KeyExchangeInvite> registrationInvite;
    TaskHandle registrationJob;
    TaskHandle registrationExpiry;
    std::shared_ptr<RegistrationChannel> registrationChannel;
    std::optional<PendingPushEnrollment> pendingPushEnrollment;
    std::optional<EnrollmentReplyRecord> lastEnrollmentReply;
    // The registration under way joins another device's invite (it was started without a notice).
    bool joiningRegistration = false;
    // Resumed when the user confirms the comparison code.
    std::optional<Resolver<void>> registrationApproval;
    SendRegistrationPush sendRegistrationPush;
    // Made on first use from the model's configuration.
    OpenRegistration openRegistration;

    void announce(ChangeSignal& signal, std::vector<Subscription>& into);
    // Abandons a registration in progress: a new generation, no code, no deadline, not busy.
    void reset();
};

// The personal device directory: its pairing prompt and what this device publishes.
struct PersonalState : StatePart {
    Published<std::optional<PersonalPairingPrompt>> personalPairing;
    Published<bool> personalDiscoveryBusy{false};
    Published<std::optional<std::string>> personalDiscoveryName;  // the name this device publishes
    // The roster of this person's devices in the personal directory.
    Published<std::vector<PersonalDevice>> personalDevices;
    // The last error or outcome of discovery and pairing to show; a successful pass clears it.
    Published<std::optional<std::string>> personalDeviceStatus;
    bool personalDiscoveryStopped = false;
    std::shared_ptr<PersonalDiscoveryState> discovery = std::make_shared<PersonalDiscoveryState>();

    void announce(ChangeSignal& signal, std::vector<Subscription>& into);
    void reset() { personalPairing.set(std::nullopt); }
};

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

// The terminal channel: what each side allows, the tabs, the alerts and the send queue.
struct TerminalState : StatePart {
    Published<bool> terminalChannelReady{false};
    // The page may open the terminal channel before it reports the connection; that opening is kept
    // until then.
    bool terminalOpenedBeforeConnected = false;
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
    std::optional<std::string> authenticatedIncomingTerminalPeer;
    std::map<std::string, Uuid> confirmedOwnTerminalDevices;
    bool workspaceHasCapacity = true;
    // The one outbox of the channel, made with the model.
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
    // Mac: the people allowed to use this Mac, and whether the selected peer may use its terminals.
    Published<notifications::TerminalPeople> terminalPeople;
    Published<bool> remoteTerminalPreference{false};

    void announce(ChangeSignal& signal, std::vector<Subscription>& into);
    // A closed channel: nothing allowed, nothing queued, no alerts; the hosted terminals stay listed
    // for the model to detach.
    void reset();
};

// A registered screen shared with the peer.
struct ScreenState : StatePart {
    Published<std::optional<Uuid>> remoteScreenGrant;
    Published<std::optional<PeerToolReturnPermission>> authorizedScreenReturn;
    std::optional<PeerToolReturnPermission> pendingScreenReturn;
    Published<std::optional<std::uint32_t>> registeredScreenDisplayID;
    std::optional<Uuid> localScreenGrant;
    Published<std::optional<std::string>> registeredScreenError;
    // Announced after a reset: what was shown of the peer's screen ends with it.
    ChangeSignal dropped;

    void announce(ChangeSignal& signal, std::vector<Subscription>& into);
    // Drops the shared screen and its grant.
    void reset();
};

// The concurrent incoming sessions a Mac keeps, one per connecting peer.
struct IncomingState : StatePart {
    bool concurrentRegisteredReception = false;
    std::optional<Bytes> incomingLocalOfferDigest;
    Published<std::vector<std::shared_ptr<SessionModel>>> incomingRegisteredSessions;
    std::map<const SessionModel*, Subscription> incomingRegisteredObservations;

    void announce(ChangeSignal& signal, std::vector<Subscription>& into);
};

}  // namespace vexa::session
