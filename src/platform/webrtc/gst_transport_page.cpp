#include "platform/webrtc/gst_transport_page.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>
#include <variant>

#include "base/main_loop.h"
#include "platform/webrtc/gst_connection.h"
#include "platform/webrtc/mapped_candidates.h"
#include "platform/webrtc/page_state.h"

namespace vexa::platform::webrtc {

namespace {

std::string stunServerFrom(const std::string& url) {
    // WebRTC writes "stun:host:port"; webrtcbin wants "stun://host:port".
    if (url.starts_with("stun://")) return url;
    if (url.starts_with("stun:")) return "stun://" + url.substr(5);
    return "";
}

DescriptionPtr parseDescription(const std::string& text, GstWebRTCSDPType type) {
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK || !raw) return nullptr;
    std::unique_ptr<GstSDPMessage, FreeWith<gst_sdp_message_free>> sdp(raw);
    if (gst_sdp_message_medias_len(sdp.get()) == 0) return nullptr;
    return DescriptionPtr(gst_webrtc_session_description_new(type, sdp.release()));  // takes the message
}

}  // namespace

bool gstHasAnyElement(std::initializer_list<const char*> names) {
    if (!gst_is_initialized()) return false;
    for (const char* name : names) {
        if (GstRef<GstElementFactory>::adopt(gst_element_factory_find(name))) return true;
    }
    return false;
}

struct GstTransportPage::State : PageState<GstTransportPage::State, PeerConnection> {
    static const Methods& methods() {
        static const Methods table = withSharedMethods({});
        return table;
    }

    std::shared_ptr<PeerConnection> replaceConnection(PageCall& call, const requests::Describe& d, bool offerer) {
        if (auto old = std::move(connection)) old->stop();
        registeredScreen.reset();
        PeerConnection::Settings settings{configuration.localAddresses, "", configuration.gatheringLimit};
        if (const auto& stun = d.stunURL; stun && !stun->empty()) {
            settings.stunServer = stunServerFrom(*stun);
            if (settings.stunServer.empty()) {
                call.error("transport.stun.invalid (" + *stun + ")");
                return nullptr;
            }
        }
        startMapping(call, !settings.stunServer.empty());
        std::string error;
        connection = PeerConnection::start(call.token, offerer, std::move(settings), eventsOf(call.token), error);
        if (!connection) call.error(error);
        return connection;
    }

    void answerOffer(PageCall& call, const requests::Describe& d) {
        auto sdp = d.offer.value_or("");
        // A held peer's candidates stay out of the description until they are released.
        auto split = holdsPeer(d) ? withoutCandidates(sdp) : CandidateSplit{sdp, {}};
        auto offer = parseDescription(split.description, GST_WEBRTC_SDP_TYPE_OFFER);
        if (!offer) return call.error("transport.sdp.invalid");
        if (auto c = replaceConnection(call, d, false))
            c->createAnswer(std::move(offer), std::move(sdp), described(call, d), std::move(split.candidates));
    }

    void acceptAnswer(PeerConnection& c, PageCall& call, std::string sdp) {
        auto answer = parseDescription(sdp, GST_WEBRTC_SDP_TYPE_ANSWER);
        if (!answer) return call.error("transport.sdp.invalid");
        c.acceptAnswer(std::move(answer), std::move(sdp), call.replied());
    }
};

std::shared_ptr<GstTransportPage> GstTransportPage::create() { return create(Configuration()); }

std::shared_ptr<GstTransportPage> GstTransportPage::create(Configuration configuration) {
    return std::shared_ptr<GstTransportPage>(new GstTransportPage(std::move(configuration)));
}

GstTransportPage::GstTransportPage(Configuration configuration) : state_(std::make_shared<State>()) {
    state_->configuration = std::move(configuration);
}

GstTransportPage::~GstTransportPage() {
    if (state_->connection) state_->connection->stop();
}

void GstTransportPage::attach(Host host) { state_->host = std::move(host); }

void GstTransportPage::load() {
    state_->loaded = false;
    MainLoop::post([weak = std::weak_ptr<State>(state_)] {
        auto s = weak.lock();
        if (!s) return;
        GError* raw = nullptr;
        if (!gst_init_check(nullptr, nullptr, &raw)) {
            const ErrorPtr error(raw);
            const std::string detail = error ? error->message : "gst_init";
            if (s->host.failedToLoad) s->host.failedToLoad("transport.module.load.failed (" + detail + ")");
            return;
        }
        for (const char* element : {"webrtcbin", "nicesrc", "dtlsenc", "sctpenc"}) {
            if (!GstRef<GstElementFactory>::adopt(gst_element_factory_find(element))) {
                if (s->host.failedToLoad)
                    s->host.failedToLoad(std::string("transport.module.load.failed (") + element + ")");
                return;
            }
        }
        s->loaded = true;
        if (s->host.loaded) s->host.loaded();
    });
}

void GstTransportPage::call(const std::string& method, std::int64_t token, const Options& options,
                            const std::optional<std::string>& screenScope, Completion done) {
    state_->dispatch(State::methods(), method, token, options, screenScope, State::worded(method, std::move(done)));
}

void GstTransportPage::send(std::int64_t token, Payload payload, const std::optional<std::string>& screenScope,
                            Answered done) {
    state_->send(token, std::move(payload), screenScope, std::move(done));
}

void GstTransportPage::request(std::int64_t token, const Request& request,
                               const std::optional<std::string>& screenScope, Answered done) {
    state_->request(token, request, screenScope, std::move(done));
}

}  // namespace vexa::platform::webrtc
