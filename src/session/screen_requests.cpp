// The viewer's request for the host's screen over a connected registered session.
#include "base/debug_log.h"
#include "platform/webrtc/gst_transport_page.h"
#include "session/registered_screen.h"
#include "session/screen_quality_preferences.h"
#include "session/session_model.h"

namespace vexa::session {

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

const FeatureKey RegisteredScreenFeature::featureKey{"registered screen"};

// The returned lambda holds its own copies of make and decodesHEVC, because it can run long after
// this call returns. Each host it is run for gets a separate feature.
FeatureFactory RegisteredScreenFeature::factory(RegisteredScreenFactory make, HEVCDecodeQuery decodesHEVC) {
    return [make, decodesHEVC](FeatureHost& host) -> std::shared_ptr<ConnectionFeature> {
        return std::make_shared<RegisteredScreenFeature>(host.legacyModel(), make, decodesHEVC);
    };
}

// The model is held weakly, so the feature does not keep it alive. The callbacks capture this and
// the model by plain address, so the subscriptions must not outlive either.
RegisteredScreenFeature::RegisteredScreenFeature(SessionModel& model, RegisteredScreenFactory make,
                                                 HEVCDecodeQuery decodesHEVC)
    : model_(model.weak_from_this()), make_(std::move(make)), decodesHEVC_(std::move(decodesHEVC)) {
    // Dropping the shared screen ends the viewer's screen with it; views redraw on the model.
    subscriptions_.push_back(model.screen.dropped.connect([this] { stop(false); }));
    subscriptions_.push_back(registeredScreen.observe([&model](const auto&) { model.objectWillChange().emit(); }));
}

// Registers here and not in the constructor, since shared_from_this works only once a shared_ptr
// owns the feature.
void RegisteredScreenFeature::attach(SessionCore& core) { core.observeChannels(shared_from_this()); }

// Tears down in an order that makes repeated calls harmless: a second call finds no running screen
// and returns. tellHost is false where the host closed the screen itself or the shared screen was
// dropped.
void RegisteredScreenFeature::stop(bool tellHost) {
    auto running = registeredScreen.get();
    // Taken out first, so a late close or end message for this id no longer matches anything.
    const auto id = std::exchange(screenID_, std::nullopt);
    screenGrant_.reset();
    if (!running) return;
    // Cleared before running->stop(), so a call back into this method from there does nothing. The
    // local pointer keeps the screen alive until it has stopped.
    registeredScreen.set(nullptr);
    auto m = model_.lock();
    auto transport = m ? m->transport() : nullptr;
    if (transport) transport->setRegisteredScreenID(std::nullopt);
    running->stop();
    if (transport && id && tellHost) spawn(closeQuietly(transport, *id));
}

// Runs detached from stop, so failures end here. The parameters are values because the coroutine
// outlives the call that started it.
Task<void> RegisteredScreenFeature::closeQuietly(std::shared_ptr<SessionTransport> transport, Uuid id) {
    try {
        co_await transport->closeRegisteredScreen(id);
    } catch (const CancellationError&) {
    } catch (const std::exception&) {
        DebugLogStore::log("viewer.screen.close.failed");
    }
}

// An end reported for an earlier screen is ignored, as its id no longer equals screenID_.
void RegisteredScreenFeature::screenEnded(const Uuid& id) {
    if (screenID_ == id) stop(true);
}

// Takes the host's answer, where no value means refusal. With a screen open under grant A, a
// repeated A leaves it running, while grant B or a refusal stops it and tells the host.
void RegisteredScreenFeature::registeredScreenGrant(const std::optional<Uuid>& grant) {
    auto m = model_.lock();
    if (!m || !m->exchange.isConnectingToPeer.get() || m->isGuestTerminal) return;
    // A return to the screen that waited for this answer is granted with it, while it still may.
    auto& screen = m->screen;
    // The exchange empties the pending return whatever the answer is, so one wait is used up by
    // one answer.
    if (auto pending = std::exchange(screen.pendingScreenReturn, std::nullopt);
        pending && grant && pending->allows(pending->source, m->clock()->continuousNow()))
        screen.authorizedScreenReturn.set(*pending);
    if (!grant) {
        if (screen.authorizedScreenReturn.get()) screen.authorizedScreenReturn.set(std::nullopt);
        m->hooks().viewerToolDenied(ViewerTool::screen);
    }
    if (m->screen.remoteScreenGrant.get() != grant) m->screen.remoteScreenGrant.set(grant);
    // A screen asked under an older grant is no longer the host's to show.
    if (registeredScreen.get() && screenGrant_ != grant) stop(true);
}

void RegisteredScreenFeature::registeredScreenClosed(const Uuid& id) {
    if (screenID_ == id) stop(false);
}

protocol::ScreenVideoPreference storedReceivePreference(const UserDefaults& defaults) {
    return ScreenQualityPreferences::receivePreference(defaults);
}

// Falls back to a default preference once the model is gone.
protocol::ScreenVideoPreference RegisteredScreenFeature::receivePreference() const {
    auto m = model_.lock();
    return m ? storedReceivePreference(*m->cloudPreferences()) : protocol::ScreenVideoPreference{};
}

bool RegisteredScreenFeature::canRequestPeerScreen() const {
    auto m = model_.lock();
    return m && m->phase.get() == Phase::connected && m->exchange.isConnectingToPeer.get() &&
           m->screen.remoteScreenGrant.get();
}

std::shared_ptr<RegisteredScreen> RegisteredScreenFeature::make(const Uuid& id, const Uuid& grant,
                                                                const protocol::ScreenVideoPreference& preference) {
    auto model = model_.lock();
    // The transport lets through only what names the screen session it serves.
    if (model) model->transport()->setRegisteredScreenID(id);
    // Both are set before registeredScreen, so its observers find the id and grant that belong to
    // the new screen.
    screenID_ = id;
    screenGrant_ = grant;
    std::shared_ptr<RegisteredScreen> made = make_ && model ? make_(*model, id, preference) : nullptr;
    // Keeps registeredScreen non-null even without a factory, so open can compare it and stop can
    // end it like a real one.
    if (!made) made = std::make_shared<QuietRegisteredScreen>();
    registeredScreen.set(made);
    return made;
}

// Reserves the screen locally, asks the host, then checks that the reservation still holds. It
// takes a weak pointer and drops its strong ones before waiting, so a slow host does not keep the
// feature or model alive.
Task<void> RegisteredScreenFeature::open(std::weak_ptr<RegisteredScreenFeature> weak) {
    std::shared_ptr<RegisteredScreen> made;
    Uuid grant;
    std::shared_ptr<SessionTransport> transport;
    transport::RegisteredScreenRequest request;
    {
        auto self = weak.lock();
        auto m = self ? self->model_.lock() : nullptr;
        if (!m || !self->canRequestPeerScreen()) throw RegisteredScreenError();
        grant = *m->screen.remoteScreenGrant.get();
        const auto& peer = m->exchange.peerFingerprint.get();
        if (!peer || !m->registeredFingerprints().contains(*peer)) throw RegisteredScreenError();
        // A second request while a screen exists succeeds without asking the host again.
        if (self->registeredScreen.get()) co_return;
        DebugLogStore::log("viewer.screen.request");
        const Uuid id = Uuid::random();
        const auto preference = self->receivePreference();
        made = self->make(id, grant, preference);
        const bool hevc = self->decodesHEVC_ ? self->decodesHEVC_() : vaapiDecodesHEVC();
        request = {id, grant, preference, hevc ? protocol::GuestVideoCodec::hevc : protocol::GuestVideoCodec::h264};
        transport = m->transport();
    }
    std::exception_ptr failure;
    try {
        auto call = transport->openRegisteredScreen(std::move(request));
        transport.reset();
        co_await std::move(call);
    } catch (...) {
        // Kept for later so that success and failure pass through the same check of what changed
        // during the wait.
        failure = std::current_exception();
    }
    auto self = weak.lock();
    auto m = self ? self->model_.lock() : nullptr;
    // The screen may have been stopped, or replaced by another request, during the wait. Comparing
    // with made keeps this call from stopping a screen it did not create.
    const bool same = self && self->registeredScreen.get() == made;
    if (!failure && same && m && m->screen.remoteScreenGrant.get() == grant) {
        made->observeQualitySettings();
        co_return;
    }
    // A request the page took may have reached the host: it hears that the screen ends.
    if (same) self->stop(!failure);
    if (failure) std::rethrow_exception(failure);
    // Reached when the host accepted but the screen, model or grant changed meanwhile, so the
    // caller still gets an error.
    throw RegisteredScreenError();
}

}  // namespace vexa::session
