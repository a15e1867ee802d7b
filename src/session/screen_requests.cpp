// The viewer's request for the host's screen over a connected registered session.
#include <gst/gst.h>

#include "base/debug_log.h"
#include "session/session_model.h"

namespace vexa::session {

namespace {

constexpr const char* receiveQualityKey = "screen.video.receiveQuality";
constexpr const char* receiveFrameRateKey = "screen.video.receiveMinimumFrameRate";

// A screen model with nothing behind it, until the application gives the real one.
class QuietRegisteredScreen final : public RegisteredScreen {
public:
    void stop() override {}
    void observeQualitySettings() override {}
};

// VA-API's HEVC decoder (either plug-in generation) decodes Main in hardware.
bool vaapiDecodesHEVC() {
    if (!gst_is_initialized()) return false;
    for (const char* name : {"vah265dec", "vaapih265dec"}) {
        if (GstElementFactory* factory = gst_element_factory_find(name)) {
            gst_object_unref(factory);
            return true;
        }
    }
    return false;
}

}  // namespace

protocol::ScreenVideoPreference SessionModel::receivePreference() const {
    protocol::ScreenVideoPreference preference;
    if (const auto word = cloudPreferences_->string(receiveQualityKey)) {
        if (const auto read = protocol::ScreenVideoPreference::parse(*word)) preference.quality = read->quality;
    }
    if (const auto rate = cloudPreferences_->object(receiveFrameRateKey); rate && rate->is_number()) {
        const double value = rate->get<double>();
        // The same rates the wire text allows: 0.5 to 30 in steps of 0.5.
        if (value >= 0.5 && value <= 30 && static_cast<int>(value * 2) == value * 2) preference.minimumFPS = value;
    }
    return preference;
}

bool SessionModel::canRequestPeerScreen() const {
    return phase.get() == Phase::connected && exchange.isConnectingToPeer.get() && screen.remoteScreenGrant.get();
}

std::shared_ptr<RegisteredScreen> SessionModel::makeRegisteredScreen(
    const Uuid& id, const protocol::ScreenVideoPreference& preference) {
    auto made =
        registeredScreenFactory_ ? registeredScreenFactory_(id, preference) : std::make_shared<QuietRegisteredScreen>();
    screen.registeredScreen.set(made);
    return made;
}

Task<void> SessionModel::openRegisteredScreen(std::weak_ptr<SessionModel> weak) {
    std::shared_ptr<RegisteredScreen> made;
    Uuid grant;
    std::shared_ptr<SessionTransport> transport;
    SessionTransport::Options request;
    {
        auto self = weak.lock();
        if (!self || !self->canRequestPeerScreen()) throw RegisteredScreenError();
        grant = *self->screen.remoteScreenGrant.get();
        const auto& peer = self->exchange.peerFingerprint.get();
        if (!peer || !self->registeredFingerprints().contains(*peer)) throw RegisteredScreenError();
        if (self->screen.registeredScreen.get()) co_return;
        DebugLogStore::log("viewer.screen.request");
        const Uuid id = Uuid::random();
        const auto preference = self->receivePreference();
        made = self->makeRegisteredScreen(id, preference);
        const bool hevc = self->decodesHEVC_ ? self->decodesHEVC_() : vaapiDecodesHEVC();
        request = {{"id", id.string()},
                   {"grant", grant.string()},
                   {"quality", preference.wireValue()},
                   {"codec", hevc ? "hevc" : "h264"}};
        transport = self->transport_;
    }
    std::exception_ptr failure;
    try {
        std::string method = "openRegisteredScreen";
        auto call = transport->callModule(std::move(method), std::move(request));
        transport.reset();
        co_await std::move(call);
    } catch (...) {
        failure = std::current_exception();
    }
    auto self = weak.lock();
    const bool same = self && self->screen.registeredScreen.get() == made;
    if (!failure && same && self->screen.remoteScreenGrant.get() == grant) {
        made->observeQualitySettings();
        co_return;
    }
    if (same) {
        self->screen.registeredScreen.set(nullptr);
        made->stop();
    }
    if (failure) std::rethrow_exception(failure);
    throw RegisteredScreenError();
}

}  // namespace vexa::session
