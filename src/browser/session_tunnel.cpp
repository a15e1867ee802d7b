// The tunnel of a session: what it reads of the session, and the factory the session makes it with.
#include "browser/distributed_authorities.h"
#include "browser/socket_relay.h"
#include "browser/tunnel_session.h"
#include "browser/url_error.h"
#include "pairing/pairing_identity.h"
#include "session/feature_host.h"
#include "session/session_transport.h"

namespace vexa::browser {
namespace {

class SessionConnection final : public BrowserTunnelConnection {
public:
    explicit SessionConnection(std::weak_ptr<session::FeatureHost> session) : model_(std::move(session)) {}

    bool exists() const override { return !model_.expired(); }
    bool isConnected() const override {
        auto m = model_.lock();
        return m && m->sessionPhase() == session::Phase::connected;
    }
    bool isGuestTerminal() const override {
        auto m = model_.lock();
        return m && m->isGuestSession();
    }
    bool isConnectingToPeer() const override {
        auto m = model_.lock();
        return m && m->isConnectingToPeer().get();
    }
    std::optional<Uuid> peerRegistration() const override {
        auto m = model_.lock();
        if (!m || !m->signalingKeys() || !m->sessionIdentity()) return std::nullopt;
        return m->sessionIdentity()->registrationID(m->signalingKeys()->peer.fingerprint);
    }
    std::optional<std::string> authenticatedPeer() const override {
        auto m = model_.lock();
        return m ? m->authenticatedPeer() : std::nullopt;
    }
    bool browserLevel(const std::string& device) const override {
        auto m = model_.lock();
        return m && browser::browserLevel(m->sessionIdentity().get(), device) == true;
    }
    std::vector<Bytes> distributedRoots() const override {
        auto m = model_.lock();
        if (!m) return {};
        return MacBrowserAuthorities(m->cloudPreferences()).certificates();
    }
    std::optional<std::string> peerName() const override {
        auto m = model_.lock();
        if (!m) return std::nullopt;
        if (m->peerDisplayName().get()) return m->peerDisplayName().get();
        if (const auto& fingerprint = m->peerFingerprint().get()) return m->customDeviceName(*fingerprint);
        return std::nullopt;
    }
    std::shared_ptr<UserDefaults> defaults() const override {
        auto m = model_.lock();
        return m && m->sessionIdentity() ? m->sessionIdentity()->defaults() : nullptr;
    }
    std::shared_ptr<BrowserBookmarks> bookmarks() const override {
        auto m = model_.lock();
        const auto identity = m ? m->sessionIdentity() : nullptr;
        if (!identity || !m->signalingKeys()) return nullptr;
        const std::string fingerprint = m->signalingKeys()->peer.fingerprint;
        auto registered = identity->bookmarksRegistrationTest(fingerprint);
        if (!registered) return nullptr;
        return BrowserBookmarks::create(fingerprint, identity->defaults(), std::move(*registered));
    }
    Task<void> sendFrame(BrowserTunnelFrame frame) override {
        auto m = model_.lock();
        std::shared_ptr<session::SessionTransport> transport = m ? m->transport() : nullptr;
        return send(std::move(transport), std::move(frame));
    }

private:
    static Task<void> send(std::shared_ptr<session::SessionTransport> transport, BrowserTunnelFrame frame) {
        if (!transport) throw URLError(URLErrorCode::networkConnectionLost);
        // Written here, not on the tunnel's queue: a stream keeps only six frames unacknowledged, and a trip to
        // the queue and back for each frame and each acknowledgement cost one stream more than the writing does.
        protocol::BrowserFrameEnvelope envelope{wire::Json(), frame.encodeText()};
        auto sending = transport->sendBrowserFrame(std::move(envelope));
        co_await std::move(sending);
    }

    std::weak_ptr<session::FeatureHost> model_;
};

}  // namespace

const session::FeatureKey BrowserTunnelSession::featureKey{"browser"};

session::FeatureFactory browserTunnelChannel(BrowserTunnelSession::Dial dial) {
    if (!dial) dial = makeDefaultDial();
    return [dial](session::FeatureHost& host) -> std::shared_ptr<session::ConnectionFeature> {
        auto connection = std::make_shared<SessionConnection>(host.weakHost());
        return BrowserTunnelSession::create(std::move(connection), dial, host.clock());
    };
}

}  // namespace vexa::browser

namespace vexa::browser {

std::shared_ptr<BrowserTunnelSession> tunnelOf(session::FeatureHost& session) {
    auto* tunnel = session::featureOf<BrowserTunnelSession>(session);
    return tunnel ? tunnel->shared_from_this() : nullptr;
}

}  // namespace vexa::browser
