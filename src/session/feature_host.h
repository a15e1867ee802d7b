#pragma once
// What a connection feature sees of the session it rides on: the peer, the trust in it, the terminal
// grant and the session's services. Features are built from this face, not from the whole model, and
// find each other by the keys their own folders hold.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/user_defaults.h"
#include "notifications/terminal_person.h"
#include "protocol/connection_keys.h"
#include "session/connection_feature.h"
#include "session/terminal_notice_routes.h"

namespace vexa::pairing {
class PairingIdentity;
}
namespace vexa::terminal {
class TerminalProfileStore;
}

namespace vexa::session {

class DeviceTrust;
class SessionHooks;
class TerminalGrantSource;

// A key a feature type owns (a static of its own); the session finds features by it, with no RTTI.
struct FeatureKey {
    const char* name;
};

class FeatureHost : public SessionCore {
public:
    // The host held weakly across a suspension; it aliases the session's own shared_ptr.
    virtual std::weak_ptr<FeatureHost> weakHost() = 0;
    // Announced after any published value of the session (or of a feature forwarding to it) changed.
    virtual ChangeSignal& changed() = 0;

    // Calls `handler` with each new phase (sessionPhase() reads it once).
    [[nodiscard]] virtual Subscription observePhase(std::function<void(const Phase&)> handler) = 0;

    // --- the peer
    virtual const Published<std::optional<std::string>>& peerFingerprint() const = 0;
    virtual const Published<std::optional<std::string>>& peerDisplayName() const = 0;
    virtual const Published<bool>& isConnectingToPeer() const = 0;
    virtual const std::optional<Date>& connectedAt() const = 0;
    virtual const std::optional<protocol::ConnectionSignaling>& signalingKeys() const = 0;
    // The peer whose use of this side's terminals is authenticated, none before that.
    virtual std::optional<std::string> authenticatedPeer() const = 0;
    // The peer this incoming session was made for, and the one this outgoing session was made for.
    virtual const std::optional<std::string>& incomingPeer() const = 0;
    virtual const std::optional<std::string>& outgoingPeer() const = 0;
    // The paired peer an incoming connection authenticated as it was answered, kept until the exchange
    // resets; and whether the account that connection came through was found revoked since.
    virtual const std::optional<std::string>& answeredPeer() const = 0;
    virtual bool incomingAccountRevoked() const = 0;
    // Shows `message` as the exchange's error, the connection going on.
    virtual void setExchangeError(std::string message) = 0;

    // --- trust and permissions (the device list owner's when this is an incoming session)
    virtual DeviceTrust& trust() = 0;
    virtual notifications::ReceiverPermissions receiverPermissions(const std::string& device) const = 0;
    // Terminal sharing's grant, read-only.
    virtual const TerminalGrantSource& terminalGrant() const = 0;
    // Every feature takes the peer's terminal grant again (terminal sharing first, whose grant the others
    // read), after something the grant depends on changed.
    virtual void applyTerminalPermissions() = 0;
    // This session's own records, which trust() does not give once the session has an owner: the
    // identity it was made with, the devices that identity has paired and the names given to them here.
    virtual const std::shared_ptr<pairing::PairingIdentity>& sessionIdentity() const = 0;
    virtual std::set<std::string> registeredFingerprints() const = 0;
    virtual std::optional<std::string> customDeviceName(const std::string& device) const = 0;
    // The identity whose people apply: the device list owner's, else this session's own.
    virtual std::shared_ptr<pairing::PairingIdentity> peopleIdentity() const = 0;

    // --- services
    virtual UserDefaults& preferences() const = 0;
    // The same preferences, for what keeps them beyond the session.
    virtual const std::shared_ptr<UserDefaults>& cloudPreferences() const = 0;
    virtual SessionHooks& hooks() const = 0;
    // The hooks themselves, for what keeps them across a suspension; none when the session has none.
    virtual const std::shared_ptr<SessionHooks>& hooksPointer() const = 0;
    // The appearance the peer's terminals show here.
    virtual const std::shared_ptr<terminal::TerminalProfileStore>& terminalProfiles() const = 0;
    // The feature registered under `key` (the caller's own folder casts it), none when not configured.
    virtual ConnectionFeature* find(const FeatureKey& key) const = 0;
    // The feature that handles this data channel's frames, or none.
    virtual ConnectionFeature* featureFor(std::string_view channel) const = 0;
    // The concurrent incoming sessions of this device's own model, one per connected peer.
    virtual std::vector<std::shared_ptr<FeatureHost>> incomingHosts() const = 0;

    // --- terminal notices
    // Every listed device with notifications on that a notice (of `action`, none: a tab's) may reach.
    virtual NotificationRoutes notificationRoutes(
        const std::optional<protocol::NotificationDestination>& action) const = 0;
    // Queues the notice live to the session serving `device` while its route is still `channel`;
    // answers whether that channel is open.
    virtual bool sendLiveTerminalNotice(const protocol::TerminalNotice& notice, const std::string& device,
                                        const Uuid& channel) = 0;
    // The signed push request of the notice for a phone still reached by `route`, none otherwise.
    virtual std::optional<signaling::PreparedRequest> phoneAlertRequest(const protocol::TerminalNotice& notice,
                                                                        const std::string& device,
                                                                        const TerminalNotificationRoute& route) const = 0;
    virtual const PostTerminalAlert& postTerminalAlert() const = 0;
};

// Terminal sharing's grant as the other features read it (files checks it for images and paths).
class TerminalGrantSource {
public:
    virtual ~TerminalGrantSource() = default;
    // Host side: what this side allows the viewer.
    virtual const Published<bool>& hostAllowsTerminal() const = 0;
    virtual bool hostAllowsTerminalInput() const = 0;
    // Viewer side: what the host allows this viewer.
    virtual const Published<bool>& viewerTerminalAllowed() const = 0;
    virtual const Published<bool>& viewerTerminalInputAllowed() const = 0;
};

// Makes a session's feature; the host is fully built apart from its features.
using FeatureFactory = std::function<std::shared_ptr<ConnectionFeature>(FeatureHost&)>;

// The typed find, for the feature's own folder: `featureOf<FileConnection>(host)`.
template <class T>
T* featureOf(const FeatureHost& host) {
    return static_cast<T*>(host.find(T::featureKey));
}

}  // namespace vexa::session
