// Offers and answers of a peer connection. A description is handed out only once ICE gathering
// finished, or the gathering limit passed, so it holds every candidate.
#include "platform/webrtc/gst_connection.h"
#include "platform/webrtc/mapped_candidates.h"

namespace vexa::platform::webrtc {

DescriptionPtr parseGstDescription(const std::string& text, GstWebRTCSDPType type) {
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK || !raw) return nullptr;
    std::unique_ptr<GstSDPMessage, FreeWith<gst_sdp_message_free>> sdp(raw);
    if (gst_sdp_message_medias_len(sdp.get()) == 0) return nullptr;
    return DescriptionPtr(gst_webrtc_session_description_new(type, sdp.release()));  // takes the message
}

namespace {

std::optional<std::string> replyError(const GstStructure* reply) {
    if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
    GError* raw = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    const ErrorPtr error(raw);
    return error ? std::string(error->message) : std::string("error");
}

DescriptionPtr descriptionField(const GstStructure* reply, const char* field) {
    GstWebRTCSessionDescription* description = nullptr;
    if (reply) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    return DescriptionPtr(description);
}

std::string descriptionText(GstElement* webrtc, const char* property) {
    GstWebRTCSessionDescription* raw = nullptr;
    g_object_get(webrtc, property, &raw, nullptr);
    const DescriptionPtr description(raw);
    if (!description) return "";
    const CharPtr text(gst_sdp_message_as_text(description->sdp));
    return text ? text.get() : "";
}

}  // namespace

// Runs a webrtcbin action that answers through a promise; `then` gets the reply (or null) on main.
void PeerConnection::withPromise(const char* action, gpointer argument,
                                 std::function<void(PeerConnection&, const GstStructure*)> then) {
    using Then = std::function<void(PeerConnection&, const GstStructure*)>;
    using Pending = std::pair<Weak, Then>;
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
            // Releases the caller's reference last, which may free `data`.
            const std::unique_ptr<GstPromise, FreeWith<gst_promise_unref>> promise(p);
            auto* pending = static_cast<Pending*>(data);
            std::shared_ptr<GstStructure> reply;
            if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(p))
                reply.reset(gst_structure_copy(gst_promise_get_reply(p)), gst_structure_free);
            MainLoop::post([weak = pending->first, f = std::move(pending->second), reply] {
                if (auto c = weak.lock()) f(*c, reply.get());
            });
        },
        new Pending(weak_from_this(), std::move(then)), [](gpointer data) { delete static_cast<Pending*>(data); });
    g_signal_emit_by_name(webrtc_, action, argument, promise);
}

void PeerConnection::createOffer(Answered done) {
    describing_ = std::move(done);
    withPromise("create-offer", nullptr, [](PeerConnection& c, const GstStructure* reply) {
        auto offer = descriptionField(reply, "offer");
        if (!offer) return c.failDescription("transport.sdp.unavailable (" + replyError(reply).value_or("offer") + ")");
        c.setLocalAndGather(offer.get());
    });
}

void PeerConnection::createAnswer(std::string text, bool holdPeer, Answered done) {
    // A held peer's candidates stay out of the description until they are released.
    auto split = holdPeer ? withoutCandidates(text) : CandidateSplit{text, {}};
    auto offer = parseGstDescription(split.description, GST_WEBRTC_SDP_TYPE_OFFER);
    if (!offer) return done(Refusal{"transport.sdp.invalid"});
    answer(std::move(offer), std::move(text), std::move(done), std::move(split.candidates));
}

void PeerConnection::answer(DescriptionPtr offer, std::string text, Answered done, Candidates held) {
    remoteSDP_ = std::move(text);
    heldCandidates_ = std::move(held);
    describing_ = std::move(done);
    withPromise("set-remote-description", offer.get(), [](PeerConnection& c, const GstStructure* reply) {
        if (auto e = replyError(reply)) return c.failDescription("transport.sdp.invalid (" + *e + ")");
        c.withPromise("create-answer", nullptr, [](PeerConnection& c2, const GstStructure* reply2) {
            auto answer = descriptionField(reply2, "answer");
            if (!answer)
                return c2.failDescription("transport.sdp.invalid (" + replyError(reply2).value_or("answer") + ")");
            c2.setLocalAndGather(answer.get());
        });
    });
}

void PeerConnection::releasePeerCandidates() {
    if (!webrtc_) return;
    for (const auto& [section, candidate] : std::exchange(heldCandidates_, {}))
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", section, candidate.c_str());
}

void PeerConnection::acceptAnswer(std::string text, Answered done) {
    auto answer = parseGstDescription(text, GST_WEBRTC_SDP_TYPE_ANSWER);
    if (!answer) return done(Refusal{"transport.sdp.invalid"});
    remoteSDP_ = std::move(text);
    withPromise("set-remote-description", answer.get(), [done](PeerConnection&, const GstStructure* reply) {
        if (auto e = replyError(reply)) return done(Refusal{"transport.sdp.invalid (" + *e + ")"});
        done(Answer(std::string()));
    });
}

void PeerConnection::setLocalAndGather(GstWebRTCSessionDescription* description) {
    withPromise("set-local-description", description, [](PeerConnection& c, const GstStructure* reply) {
        if (auto error = replyError(reply)) return c.failDescription("transport.sdp.invalid (" + *error + ")");
        c.onGatheringState();
    });
    gatheringTimer_.start(settings_.gatheringLimit, false, [weak = weak_from_this()] {
        if (auto c = weak.lock()) c->finishDescription();
    });
}

void PeerConnection::onGatheringState() {
    if (!webrtc_) return;
    GstWebRTCICEGatheringState gathering{};
    g_object_get(webrtc_, "ice-gathering-state", &gathering, nullptr);
    if (gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) finishDescription();
}

void PeerConnection::finishDescription() {
    if (!describing_ || !webrtc_) return;
    gatheringTimer_.stop();
    auto description = descriptionText(webrtc_, "local-description");
    if (description.empty()) return failDescription("transport.sdp.unavailable");
    describe(std::move(description));
}

}  // namespace vexa::platform::webrtc
