/*
 * Reads the selected ICE pair and the transport states from a GStreamer WebRTC element, and writes
 * collected statistics as JSON text. Both readers walk from the element to its SCTP transport and
 * on to DTLS, and the pair's reader goes one step further to ICE. When a link is missing they
 * return what they have so far. Fields that were never reached stay unset, and the JSON leaves
 * their keys out.
 */
#include "platform/webrtc/connection_statistics.h"

#include "base/wire.h"
#include "platform/webrtc/gst_handles.h"

#include <gst/webrtc/nice/nicetransport.h>

namespace vexa::platform::webrtc {

namespace {

using json = nlohmann::json;

// The class reference keeps the enum's value table alive during the lookup, so the nick is copied
// before the reference is dropped. A value the type does not know gives an empty text.
std::string enumNick(GType type, int value) {
    auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
    const auto* v = g_enum_get_value(klass, value);
    std::string nick = v ? v->value_nick : "";
    g_type_class_unref(klass);
    return nick;
}

std::string propertyNick(gpointer object, const char* name) {
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
    // g_object_get writes through the pointer in the property's own type, so a property that is
    // missing or not an enum must be turned away before an int is passed.
    if (!property || !G_IS_PARAM_SPEC_ENUM(property)) return "";
    int value = 0;
    g_object_get(object, name, &value, nullptr);
    return enumNick(property->value_type, value);
}

Candidate candidateOf(const GstWebRTCICECandidateStats& s) {
    // Null strings and a zero port leave the candidate's defaults in place.
    Candidate c;
    if (s.ipaddr) c.address = s.ipaddr;
    if (s.port) c.port = static_cast<std::uint16_t>(s.port);
    if (s.proto) c.protocolName = s.proto;
    if (s.type) c.candidateType = s.type;
    return c;
}

using CandidateStatsPtr = std::unique_ptr<GstWebRTCICECandidateStats, FreeWith<gst_webrtc_ice_candidate_stats_free>>;

}  // namespace

SelectedPair selectedPair(GstElement* webrtc) {
    SelectedPair pair;
    if (!webrtc) return pair;
    auto sctp = objectProperty<GObject>(webrtc, "sctp-transport");
    if (!sctp) return pair;
    auto dtls = objectProperty<GObject>(sctp.get(), "transport");
    if (!dtls) return pair;
    auto transport = objectProperty<GstWebRTCICETransport>(dtls.get(), "transport");
    if (!transport) return pair;
    // The role is set before the checks below, so it is reported even when the pair itself cannot
    // be read. Any role but controlling reads as controlled.
    pair.iceRole = transport.get()->role == GST_WEBRTC_ICE_ROLE_CONTROLLING ? "controlling" : "controlled";
    auto ice = objectProperty<GstWebRTCICE>(webrtc, "ice-agent");
    // The cast below is valid only for the libnice transport, whose struct has the stream field.
    // The type name is compared exactly.
    if (!ice || !g_str_equal(G_OBJECT_TYPE_NAME(transport.get()), "GstWebRTCNiceTransport")) return pair;
    auto* stream = GST_WEBRTC_ICE_STREAM(reinterpret_cast<GstWebRTCNiceTransport*>(transport.get())->stream);
    GstWebRTCICECandidateStats* local = nullptr;
    GstWebRTCICECandidateStats* remote = nullptr;
    const bool found = stream && gst_webrtc_ice_get_selected_pair(ice.get(), stream, &local, &remote);
    // Both results get an owner before anything is tested, so they are freed on every path, also
    // when only one was filled in. A null pointer is simply not freed.
    const CandidateStatsPtr ownedLocal(local), ownedRemote(remote);
    if (found && local) pair.local = candidateOf(*local);
    if (found && remote) pair.remote = candidateOf(*remote);
    return pair;
}

TransportStates transportStates(GstElement* webrtc) {
    TransportStates states;
    if (!webrtc) return states;
    states.connectionState = propertyNick(webrtc, "connection-state");
    states.iceState = propertyNick(webrtc, "ice-connection-state");
    auto sctp = objectProperty<GObject>(webrtc, "sctp-transport");
    if (!sctp) return states;
    states.sctpState = propertyNick(sctp.get(), "state");
    auto dtls = objectProperty<GObject>(sctp.get(), "transport");
    if (!dtls) return states;
    states.dtlsState = propertyNick(dtls.get(), "state");
    // g_object_get stores a gboolean, which is an int; a C++ bool here would be overwritten past
    // its end.
    gboolean client = FALSE;
    g_object_get(dtls.get(), "client", &client, nullptr);
    states.dtlsRole = client ? "client" : "server";
    return states;
}

std::string statisticsText(const Statistics& s) {
    json j = json::object();
    if (s.pair.local) j["localCandidate"] = s.pair.local->toJSON();
    if (s.pair.remote) j["remoteCandidate"] = s.pair.remote->toJSON();
    if (s.peerSelectedLocal) j["peerSelectedLocalCandidate"] = s.peerSelectedLocal->toJSON();
    if (s.peerObservedLocal) j["peerObservedLocalCandidate"] = s.peerObservedLocal->toJSON();
    if (s.remoteLANAddresses) j["remoteLANAddresses"] = *s.remoteLANAddresses;
    if (s.states.connectionState) j["connectionState"] = *s.states.connectionState;
    if (s.states.iceState) j["iceState"] = *s.states.iceState;
    // The role comes from the pair and the state from the other reader, and the role is written
    // only when both are there.
    if (s.pair.iceRole && s.states.connectionState) j["iceRole"] = *s.pair.iceRole;
    if (s.states.sctpState) j["sctpState"] = *s.states.sctpState;
    if (s.states.dtlsState) j["dtlsState"] = *s.states.dtlsState;
    if (s.states.dtlsRole) j["dtlsRole"] = *s.states.dtlsRole;
    if (auto f = sdpAttribute(s.localSDP, "a=fingerprint:")) j["localFingerprint"] = *f;
    if (auto f = sdpAttribute(s.remoteSDP, "a=fingerprint:")) j["remoteFingerprint"] = *f;
    if (s.roundTripSeconds) j["roundTripTimeSeconds"] = *s.roundTripSeconds;
    const double now = s.nowMilliseconds;
    // nlohmann::json turns a list of pairs that each start with a string into an object. Both
    // directions carry the same timestamp.
    j["sent"] = {
        {"id", "data-channels"}, {"scope", "data-channel"}, {"bytes", s.sentBytes}, {"timestampMilliseconds", now}};
    j["received"] = {
        {"id", "data-channels"}, {"scope", "data-channel"}, {"bytes", s.receivedBytes}, {"timestampMilliseconds", now}};
    return wire::dump(j);
}

// Returns the rest of the first line that starts with the prefix, as a copy that outlives the
// view. In "v=0\r\na=fingerprint:sha-256 AB\r\n" the first line ends at 4, the search goes on at
// 5, and the result is "sha-256 AB".
std::optional<std::string> sdpAttribute(std::string_view sdp, std::string_view prefix) {
    std::size_t start = 0;
    while (start < sdp.size()) {
        auto end = sdp.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes the size
        // and the loop ends.
        if (end == std::string_view::npos) end = sdp.size();
        std::string_view line = sdp.substr(start, end - start);
        // SDP lines end in CRLF, and without this the carriage return would stay on the value.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace vexa::platform::webrtc
