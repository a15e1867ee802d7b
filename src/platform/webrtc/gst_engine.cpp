#include "platform/webrtc/gst_engine.h"

#include <utility>

#include "base/main_loop.h"
#include "platform/webrtc/gst_connection.h"
#include "platform/webrtc/mapped_candidates.h"

namespace vexa::platform::webrtc {

namespace {

std::string stunServerFrom(const std::string& url) {
    // WebRTC writes "stun:host:port"; webrtcbin wants "stun://host:port".
    if (url.starts_with("stun://")) return url;
    if (url.starts_with("stun:")) return "stun://" + url.substr(5);
    return "";
}

}  // namespace

bool gstHasAnyElement(std::initializer_list<const char*> names) {
    if (!gst_is_initialized()) return false;
    for (const char* name : names) {
        if (GstRef<GstElementFactory>::adopt(gst_element_factory_find(name))) return true;
    }
    return false;
}

void GstEngine::load(std::function<void(std::optional<std::string> error)> done) {
    MainLoop::post([done = std::move(done)] {
        GError* raw = nullptr;
        if (!gst_init_check(nullptr, nullptr, &raw)) {
            const ErrorPtr error(raw);
            const std::string detail = error ? error->message : "gst_init";
            return done("transport.module.load.failed (" + detail + ")");
        }
        for (const char* element : {"webrtcbin", "nicesrc", "dtlsenc", "sctpenc"}) {
            if (!GstRef<GstElementFactory>::adopt(gst_element_factory_find(element)))
                return done(std::string("transport.module.load.failed (") + element + ")");
        }
        done(std::nullopt);
    });
}

std::optional<std::string> GstEngine::offerRefusal(const std::string& offer, bool holdPeer) const {
    const auto split = holdPeer ? withoutCandidates(offer) : CandidateSplit{offer, {}};
    if (!parseGstDescription(split.description, GST_WEBRTC_SDP_TYPE_OFFER)) return "transport.sdp.invalid";
    return std::nullopt;
}

std::shared_ptr<EngineConnection> GstEngine::connect(std::int64_t token, bool offerer, const std::string& stunURL,
                                                     ConnectionEvents events, std::string& error) {
    PeerConnection::Settings settings{configuration_.localAddresses, "", configuration_.gatheringLimit,
                                      {configuration_.busyBytes, configuration_.congestedBytes}};
    if (!stunURL.empty()) {
        settings.stunServer = stunServerFrom(stunURL);
        if (settings.stunServer.empty()) {
            error = "transport.stun.invalid (" + stunURL + ")";
            return nullptr;
        }
    }
    return PeerConnection::start(token, offerer, std::move(settings), std::move(events), error);
}

}  // namespace vexa::platform::webrtc
