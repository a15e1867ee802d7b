#pragma once
// What a connection feature (files, browser tunnel, screen video, ...) sees of the session it rides on,
// and what the session asks of it. The session is its transport's one observer and passes the
// connection's own events on to each of its features, in the order they were configured; a feature
// hears its channels by registering their observers on attach (`SessionCore::observeChannels`).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/signal.h"
#include "session/session_types.h"
#include "transport/channel_registry.h"
#include "transport/transport_observer.h"

namespace vexa::session {

struct FeatureKey;
class SessionTransport;

// The small core of a session: who it is, where its exchange stands, and its peer connection.
class SessionCore {
public:
    virtual ~SessionCore() = default;
    virtual Role sessionRole() const = 0;
    virtual Phase sessionPhase() const = 0;
    // Renewed when an exchange is cancelled: work that saved an older one gives up.
    virtual Uuid exchangeGeneration() const = 0;
    virtual bool isGuestSession() const = 0;
    virtual const std::shared_ptr<SessionTransport>& transport() const = 0;
    virtual const std::shared_ptr<Clock>& clock() const = 0;
    // Registers `feature`, held weakly, for the channels whose observer it is (ChannelRegistry::observe).
    template <class Feature>
    void observeChannels(const std::shared_ptr<Feature>& feature) const {
        channelRegistry().observe(feature);
    }

private:
    virtual transport::ChannelRegistry& channelRegistry() const = 0;
};

class ConnectionFeature : public transport::TransportObserver {
public:
    // Once, when the session took the feature in; the core outlives the call, not the feature.
    virtual void attach(SessionCore& core) { (void)core; }
    // The data channels whose frames this feature alone handles; no two features of a session share one.
    virtual std::vector<std::string> channelLabels() const { return {}; }
    // The connection ended (or is being taken apart): drop everything that belonged to it.
    virtual void reset() {}
    // What the peer may use here changed: tell it again where this feature offers something.
    virtual void permissionsChanged() {}
    // Only the peer's terminal input permission changed (it may carry other grants, such as pasting).
    virtual void inputPermissionChanged() {}
    // Whether the viewer may open the peer's tool on this feature (its folders, its loopback web
    // servers); none when the feature offers no tool.
    virtual Published<bool>* viewerTool() { return nullptr; }
    // The key the session finds this feature by (feature_host.h), none when nothing looks it up.
    virtual const FeatureKey* key() const { return nullptr; }
    // The session drops what it shared with the peer's screen: first every feature forgets its state
    // (clearSharedScreen), then each ends what ran on it (sharedScreenDropped), without a word to the
    // transport.
    virtual void clearSharedScreen() {}
    virtual void sharedScreenDropped() {}
    // Host side: a screen grant stands or a display is granted to the peer (`display`: only the latter).
    virtual bool sharesScreen(bool display) const {
        (void)display;
        return false;
    }
    // The connection came up (not again): a return to a peer's tool that waited for it counts from `now`.
    virtual void armPendingReturn(Duration now) { (void)now; }
    // An interrupted connection is being replaced: a return that waited for it goes.
    virtual void connectionReplaced() {}
    // The connection came up with `peer`, whose use of this side is authenticated: follow what was chosen
    // for it, announcing even what is absent.
    virtual void peerConnected(const std::string& peer) { (void)peer; }
};

}  // namespace vexa::session
