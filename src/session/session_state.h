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
#include "notifications/terminal_person.h"
#include "pairing/pairing_identity.h"
#include "session/session_transport.h"
#include "session/session_types.h"
#include "settings/connection_routes.h"
#include "signaling/cloud_signal_store.h"
#include "signaling/grants.h"
#include "signaling/incoming_push_exchange.h"
#include "signaling/push_progress.h"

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
    // The paired peer an incoming connection authenticated, as it was answered; kept until the exchange
    // resets, not with the terminal channel.
    std::optional<std::string> answeredPeer;
    std::string signalingProtectionDescription;
    Published<std::string> route;
    Published<std::vector<Message>> messages;
    Published<bool> sending{false};
    Published<std::string> draft;
    Published<std::string> outbound;
    Published<std::string> inbound;
    // The pairing code being typed; a peer added by any way leaves no half-typed code behind.
    Published<std::string> pairingInput;
    Published<std::optional<Date>> manualOfferDeadline;
    TaskHandle manualOfferExpiry;
    std::optional<Uuid> offerID;
    std::optional<Uuid> replacingConnectionID;
    // The route a registered connection was made on (push, direct), none for others.
    std::optional<settings::ConnectionRoute> registeredConnectionRoute;
    TaskHandle localICEDeadline;
    Published<bool> useSTUN{true};
    // The primary STUN server on 3478, from the model's settings: the URL the router mapping session
    // observes ports for.
    Published<std::string> stunAddress;

    void announce(ChangeSignal& signal, std::vector<Subscription>& into);
    // The signals, messages and error of an ended exchange are cleared; it is no longer connecting.
    void reset();
};

// Mac: the people allowed to use this Mac, whether the selected peer may use its terminals, and the
// devices confirmed as this person's own. Kept across connections.
struct TerminalPeopleState : StatePart {
    Published<notifications::TerminalPeople> terminalPeople;
    Published<bool> remoteTerminalPreference{false};
    std::map<std::string, Uuid> confirmedOwnTerminalDevices;

    void announce(ChangeSignal& signal, std::vector<Subscription>& into);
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
