// The viewer's request for the host's screen over a connected registered session.
#include "screen/peer_screen_viewer.h"

#include "base/debug_log.h"
#include "platform/webrtc/gst_engine.h"
#include "screen/screen_quality_preferences.h"
#include "session/session_hooks.h"
#include "session/session_transport.h"

namespace vexa::screen {

using session::FeatureHost;
using session::Phase;
using session::RegisteredScreenError;
using session::SessionTransport;

namespace {

// A screen model with nothing behind it, until the application gives the real one.
class QuietRegisteredScreen final : public RegisteredScreen {
public:
    void stop() override {}
    void observeQualitySettings() override {}
};

// VA-API's HEVC decoder (either plug-in generation) decodes Main in hardware.
bool vaapiDecodesHEVC() { return platform::webrtc::gstHasAnyElement({"vah265dec", "vaapih265dec"}); }

}  // namespace

const session::FeatureKey PeerScreenViewer::featureKey{"registered screen"};

session::FeatureFactory PeerScreenViewer::factory(RegisteredScreenFactory make, HEVCDecodeQuery decodesHEVC) {
    return [make, decodesHEVC](FeatureHost& host) -> std::shared_ptr<session::ConnectionFeature> {
        return std::make_shared<PeerScreenViewer>(host, make, decodesHEVC);
    };
}

PeerScreenViewer::PeerScreenViewer(FeatureHost& host, RegisteredScreenFactory make, HEVCDecodeQuery decodesHEVC)
    : host_(host.weakHost()), make_(std::move(make)), decodesHEVC_(std::move(decodesHEVC)) {
    // Views redraw on the session.
    auto& changed = host.changed();
    // One handler serves all three values and ignores what was published, so a listener learns
    // only that something changed and reads the values again.
    auto announce = [&changed](const auto&) { changed.emit(); };
    subscriptions_.push_back(registeredScreen.observe(announce));
    subscriptions_.push_back(remoteScreenGrant_.observe(announce));
    subscriptions_.push_back(authorizedScreenReturn_.observe(announce));
}

void PeerScreenViewer::attach(session::SessionCore& core) { core.observeChannels(shared_from_this()); }

void PeerScreenViewer::clearSharedScreen() {
    // The waiting return goes with the grant, so a grant announced later cannot authorize a return
    // that was asked before the drop.
    pendingScreenReturn_.reset();
    // Setting an empty value again would still reach observers, so the return is cleared only when
    // there is one.
    if (authorizedScreenReturn_.get()) authorizedScreenReturn_.set(std::nullopt);
    remoteScreenGrant_.set(std::nullopt);
}

void PeerScreenViewer::armPendingReturn(Duration now) {
    if (pendingScreenReturn_) pendingScreenReturn_->arm(now);
}

// Both ids are cleared even when no screen runs. The order lets a model report its own end from
// inside its stop(): by then screenID_ is empty, so screenEnded() matches nothing and does not
// come back here.
void PeerScreenViewer::stop(bool tellHost) {
    auto running = registeredScreen.get();
    const auto id = std::exchange(screenID_, std::nullopt);
    screenGrant_.reset();
    if (!running) return;
    // The slot is emptied before the model is stopped; the local `running` keeps the model alive
    // until its stop() has returned.
    registeredScreen.set(nullptr);
    auto h = host_.lock();
    auto transport = h ? h->transport() : nullptr;
    if (transport) transport->setRegisteredScreenID(std::nullopt);
    running->stop();
    if (transport && id && tellHost) spawn(closeQuietly(transport, *id));
}

Task<void> PeerScreenViewer::closeQuietly(std::shared_ptr<SessionTransport> transport, Uuid id) {
    // This runs detached from stop(), with no caller to take an error. By then the screen is
    // already gone on this side, so a failed close is only logged and a cancelled one passes
    // silently.
    try {
        co_await transport->closeRegisteredScreen(id);
    } catch (const CancellationError&) {
    } catch (const std::exception&) {
        DebugLogStore::log("viewer.screen.close.failed");
    }
}

void PeerScreenViewer::screenEnded(const Uuid& id) {
    // An empty screenID_ equals no id, so a late or repeated report does nothing.
    if (screenID_ == id) stop(true);
}

void PeerScreenViewer::registeredScreenGrant(const std::optional<Uuid>& grant) {
    auto h = host_.lock();
    if (!h || !h->isConnectingToPeer().get() || h->isGuestSession()) return;
    // A return to the screen that waited for this answer is granted with it, while it still may.
    if (auto pending = std::exchange(pendingScreenReturn_, std::nullopt);
        pending && grant && pending->allows(pending->source, h->clock()->continuousNow()))
        authorizedScreenReturn_.set(*pending);
    // Withdrawal takes back a return that an earlier grant authorized and tells the viewer through
    // the hook, even when no return was waiting.
    if (!grant) {
        if (authorizedScreenReturn_.get()) authorizedScreenReturn_.set(std::nullopt);
        h->hooks().viewerToolDenied(session::ViewerTool::screen);
    }
    // The host may announce the same grant again; comparing first keeps that from redrawing the
    // views.
    if (remoteScreenGrant_.get() != grant) remoteScreenGrant_.set(grant);
    // A screen asked under an older grant is no longer the host's to show.
    if (registeredScreen.get() && screenGrant_ != grant) stop(true);
}

void PeerScreenViewer::registeredScreenClosed(const Uuid& id) {
    // The close came from the host, so it is not sent back.
    if (screenID_ == id) stop(false);
}

protocol::ScreenVideoPreference storedReceivePreference(const UserDefaults& defaults) {
    return ScreenQualityPreferences::receivePreference(defaults);
}

protocol::ScreenVideoPreference PeerScreenViewer::receivePreference() const {
    auto h = host_.lock();
    return h ? storedReceivePreference(*h->cloudPreferences()) : protocol::ScreenVideoPreference{};
}

bool PeerScreenViewer::canRequestPeerScreen() const {
    auto h = host_.lock();
    return h && h->sessionPhase() == Phase::connected && h->isConnectingToPeer().get() && remoteScreenGrant_.get();
}

std::shared_ptr<RegisteredScreen> PeerScreenViewer::make(const Uuid& id, const Uuid& grant,
                                                         const protocol::ScreenVideoPreference& preference) {
    auto host = host_.lock();
    // The transport lets through only what names the screen session it serves.
    if (host) host->transport()->setRegisteredScreenID(id);
    // The id decides whose end or close counts, and the grant decides whether a later announcement
    // ends this screen.
    screenID_ = id;
    screenGrant_ = grant;
    std::shared_ptr<RegisteredScreen> made = make_ && host ? make_(*host, id, preference) : nullptr;
    // The slot must never hold null after this call, because open() reads a filled slot as a
    // request under way.
    if (!made) made = std::make_shared<QuietRegisteredScreen>();
    registeredScreen.set(made);
    return made;
}

// Takes a weak pointer so that a request waiting for the host does not keep the viewer alive. The
// strong references of the first block end with it, before the wait, and are taken again
// afterwards.
Task<void> PeerScreenViewer::open(std::weak_ptr<PeerScreenViewer> weak) {
    std::shared_ptr<RegisteredScreen> made;
    Uuid grant;
    std::shared_ptr<SessionTransport> transport;
    transport::RegisteredScreenRequest request;
    {
        auto self = weak.lock();
        auto m = self ? self->host_.lock() : nullptr;
        // This check comes first because it proves there is a grant, which the next line
        // dereferences.
        if (!m || !self->canRequestPeerScreen()) throw RegisteredScreenError();
        grant = *self->remoteScreenGrant_.get();
        const auto& peer = m->peerFingerprint().get();
        if (!peer || !m->registeredFingerprints().contains(*peer)) throw RegisteredScreenError();
        // Checked after the permission tests, so a caller who may not ask gets the error even
        // while a screen is running.
        if (self->registeredScreen.get()) co_return;
        DebugLogStore::log("viewer.screen.request");
        const Uuid id = Uuid::random();
        const auto preference = self->receivePreference();
        // The model is published before the request is sent; from here a second open() returns
        // early, and a drop or a new grant can already stop this screen.
        made = self->make(id, grant, preference);
        const bool hevc = self->decodesHEVC_ ? self->decodesHEVC_() : vaapiDecodesHEVC();
        request = {id, grant, preference, hevc ? protocol::GuestVideoCodec::hevc : protocol::GuestVideoCodec::h264};
        transport = m->transport();
    }
    std::exception_ptr failure;
    try {
        auto call = transport->openRegisteredScreen(std::move(request));
        // The coroutine gives up its own reference to the transport before it waits.
        transport.reset();
        co_await std::move(call);
    } catch (...) {
        // Kept rather than rethrown here, so that the model is stopped first.
        failure = std::current_exception();
    }
    auto self = weak.lock();
    auto m = self ? self->host_.lock() : nullptr;
    // While waiting, the screen may have been stopped or another one opened. Comparing the model
    // itself makes sure that this request stops only the screen it made.
    const bool same = self && self->registeredScreen.get() == made;
    if (!failure && same && m && self->remoteScreenGrant_.get() == grant) {
        made->observeQualitySettings();
        co_return;
    }
    // A request the page took may have reached the host: it hears that the screen ends.
    if (same) self->stop(!failure);
    // The page's own error takes precedence. Without one, the screen, its grant or the viewer was
    // lost during the wait, which is reported as RegisteredScreenError.
    if (failure) std::rethrow_exception(failure);
    throw RegisteredScreenError();
}

}  // namespace vexa::screen
