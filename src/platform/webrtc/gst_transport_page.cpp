#include "platform/webrtc/gst_transport_page.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gst/webrtc/nice/nicetransport.h>
#include <nice/agent.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace vexa::webrtc {

namespace {

using json = nlohmann::json;
using Reply = TransportPage::Reply;

constexpr const char* controlLabel = "vexa-control";
constexpr const char* terminalLabel = "terminal";
constexpr const char* fileLabel = "file";
constexpr const char* browserLabel = "browser";
constexpr std::size_t maximumControlBytes = 65'536;
constexpr std::size_t maximumLANAddresses = 8;

// Runs f on the default main context, after the current dispatch.
void post(std::function<void()> f) {
    auto* heap = new std::function<void()>(std::move(f));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

guint after(std::chrono::milliseconds delay, std::function<bool()> f) {
    auto* heap = new std::function<bool()>(std::move(f));
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

std::string enumNick(GType type, int value) {
    auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
    const auto* v = g_enum_get_value(klass, value);
    std::string nick = v ? v->value_nick : "";
    g_type_class_unref(klass);
    return nick;
}

std::string propertyNick(gpointer object, const char* name) {
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
    if (!property || !G_IS_PARAM_SPEC_ENUM(property)) return "";
    int value = 0;
    g_object_get(object, name, &value, nullptr);
    return enumNick(property->value_type, value);
}

std::string stunServerFrom(const std::string& url) {
    // WebRTC writes "stun:host:port"; webrtcbin wants "stun://host:port".
    if (url.starts_with("stun://")) return url;
    if (url.starts_with("stun:")) return "stun://" + url.substr(5);
    return "";
}

std::optional<std::string> sdpAttribute(const std::string& sdp, std::string_view prefix) {
    std::size_t start = 0;
    while (start < sdp.size()) {
        auto end = sdp.find('\n', start);
        if (end == std::string::npos) end = sdp.size();
        std::string_view line(sdp.data() + start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
        start = end + 1;
    }
    return std::nullopt;
}

bool isText(const json& j, std::size_t maximum) { return j.is_string() && j.get_ref<const std::string&>().size() <= maximum; }

// A candidate report from the peer, kept only in the shape the statistics carry.
std::optional<json> validCandidate(const json& j) {
    if (!j.is_object()) return std::nullopt;
    json c = json::object();
    if (j.contains("address")) {
        if (!isText(j["address"], 64)) return std::nullopt;
        c["address"] = j["address"];
    }
    if (j.contains("port")) {
        if (!j["port"].is_number_unsigned() || j["port"].get<std::uint64_t>() > 65535) return std::nullopt;
        c["port"] = j["port"];
    }
    for (const char* key : {"protocolName", "candidateType"}) {
        if (j.contains(key)) {
            if (!isText(j[key], 16)) return std::nullopt;
            c[key] = j[key];
        }
    }
    return c;
}

bool isMediaMethod(const std::string& method) {
    static const std::set<std::string> media = {
        // screen video and registered screen
        "requestGuestVideoKeyframe", "requestVideoQuality", "setGuestVideoCodec", "setGuestVideoViewerPaused",
        "resetGuestVideo", "sendGuestVideoPacket", "sendGuestCursorPosition", "setGuestDisplayAsleep",
        "setGuestScreenAvailable", "closeRegisteredScreen", "setRegisteredScreenGrant", "openRegisteredScreen",
        "acceptRegisteredScreen",
        // screen audio, microphone, clipboard and control
        "requestScreenAudio", "sendScreenAudioPacket", "reportScreenAudioUnavailable", "requestScreenMicrophone",
        "sendScreenMicrophonePacket", "acceptScreenMicrophone", "openClipboard", "sendClipboardFrame",
        "closeClipboard", "setGuestControlGrant", "closeGuestControlChannel",
        // remote input and the manual guest steps
        "sendGuestInput", "releaseManualGuestCandidates", "confirmManualGuestPeer", "cancelGuestInput"};
    return media.contains(method);
}

struct Channel {
    GstWebRTCDataChannel* channel = nullptr;  // owned reference
    bool open = false;
    std::vector<std::pair<std::string, TransportPage::Completion>> waiting;  // terminal frames sent while opening
};

}  // namespace

struct GstTransportPage::State {
    Configuration configuration;
    Host host;
    bool loaded = false;
    std::shared_ptr<Connection> connection;

    void emit(std::int64_t token, const std::string& event, PageBody fields = {}) {
        fields["token"] = token;
        fields["event"] = event;
        if (host.event) host.event(fields);
    }
};

struct GstTransportPage::Connection : std::enable_shared_from_this<Connection> {
    std::weak_ptr<State> state;
    std::int64_t token = 0;
    bool offerer = false;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::map<std::string, Channel> channels;
    std::string localSDP;
    std::string remoteSDP;
    Completion describing;  // the createOffer/createAnswer call waiting for gathering
    guint gatheringTimer = 0;
    guint tickTimer = 0;
    bool reportedConnecting = false;
    bool connected = false;
    bool ended = false;
    bool terminalRecoveryAllowed = true;
    bool localFiles = false, peerFiles = false, filesReady = false;
    bool localBrowser = false, peerBrowser = false, browserReady = false;
    std::optional<json> selectedLocal, selectedRemote;  // this side's selected pair
    std::optional<json> peerLocal, peerRemote;          // the peer's report of its selected pair
    std::optional<std::vector<std::string>> remoteLAN;
    std::optional<double> roundTripSeconds;
    std::uint64_t sentBytes = 0, receivedBytes = 0;

    ~Connection() { teardown(); }

    void emit(const std::string& event, PageBody fields = {}) {
        if (ended) return;
        if (auto s = state.lock()) s->emit(token, event, std::move(fields));
    }

    std::uint64_t buffered(const std::string& label) const {
        auto it = channels.find(label);
        if (it == channels.end() || !it->second.channel) return 0;
        guint64 amount = 0;
        g_object_get(it->second.channel, "buffered-amount", &amount, nullptr);
        return amount;
    }

    bool isOpen(const std::string& label) const {
        auto it = channels.find(label);
        return it != channels.end() && it->second.open;
    }

    // Why a text cannot go out on this connection at all, or nothing.
    std::optional<std::string> refusal(const std::string& text) const {
        // webrtcbin closes a channel on an empty message, so none is ever sent.
        if (text.empty()) return "transport.message.empty";
        guint64 maximum = 0;
        if (webrtc) {
            GObject* sctp = nullptr;
            g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
            if (sctp) {
                g_object_get(sctp, "max-message-size", &maximum, nullptr);
                g_object_unref(sctp);
            }
        }
        if (maximum && text.size() > maximum) return "transport.message.too.large (" + std::to_string(maximum) + ")";
        return std::nullopt;
    }

    bool sendOn(const std::string& label, const std::string& text) {
        auto it = channels.find(label);
        if (it == channels.end() || !it->second.open || refusal(text)) return false;
        GError* error = nullptr;
        const bool ok = gst_webrtc_data_channel_send_string_full(it->second.channel, text.c_str(), &error);
        if (error) g_error_free(error);
        if (ok) sentBytes += text.size();
        return ok;
    }

    bool sendControl(const json& message) { return sendOn(controlLabel, message.dump()); }

    void teardown() {
        if (gatheringTimer) g_source_remove(gatheringTimer);
        if (tickTimer) g_source_remove(tickTimer);
        gatheringTimer = tickTimer = 0;
        for (auto& [label, ch] : channels) {
            for (auto& [text, done] : ch.waiting) done(Reply::ofValue("creationInterrupted"));
            ch.waiting.clear();
            // Handlers hold the connection weakly, so late signals of these channels find nothing.
            if (ch.channel) gst_object_unref(ch.channel);
        }
        channels.clear();
        if (describing) {
            auto done = std::move(describing);
            describing = nullptr;
            done(Reply::ofError("transport.connection.changed"));
        }
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            pipeline = nullptr;
            webrtc = nullptr;
        }
    }
};

namespace {

using Connection = GstTransportPage::Connection;
using WeakConnection = std::weak_ptr<Connection>;

gpointer weakData(const WeakConnection& c) { return new WeakConnection(c); }
void freeWeakData(gpointer data, GClosure*) { delete static_cast<WeakConnection*>(data); }

// Posts work for a connection to the main context; nothing runs once the connection is gone.
void postTo(gpointer data, std::function<void(Connection&)> f) {
    post([weak = *static_cast<WeakConnection*>(data), f = std::move(f)] {
        if (auto c = weak.lock()) f(*c);
    });
}

void handleChannelMessage(Connection& c, const std::string& label, const std::string& text);
void handleChannelOpen(Connection& c, const std::string& label, GstWebRTCDataChannel* channel);
void handleChannelClosed(Connection& c, const std::string& label, GstWebRTCDataChannel* channel);
void finishDescription(Connection& c);
struct StatsSample {
    std::optional<json> local, remote;
    std::uint64_t sent = 0, received = 0;
    std::optional<GstWebRTCICERole> role;
};
StatsSample sampleNow(Connection& c);

std::string labelOf(GstWebRTCDataChannel* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    std::string out = label ? label : "";
    g_free(label);
    return out;
}

// Connects the channel's signals; safe on any thread, so a received channel is heard from its first
// message on. The handlers only post to the main context.
void connectSignals(const WeakConnection& c, GstWebRTCDataChannel* channel) {
    g_signal_connect_data(channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel* ch, gpointer data) {
        const auto l = labelOf(ch);
        gst_object_ref(ch);
        postTo(data, [l, ch](Connection& con) {
            handleChannelOpen(con, l, ch);
            gst_object_unref(ch);
        });
    }), weakData(c), freeWeakData, GConnectFlags(0));
    g_signal_connect_data(channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel* ch, gpointer data) {
        const auto l = labelOf(ch);
        gst_object_ref(ch);
        postTo(data, [l, ch](Connection& con) {
            handleChannelClosed(con, l, ch);
            gst_object_unref(ch);
        });
    }), weakData(c), freeWeakData, GConnectFlags(0));
    g_signal_connect_data(channel, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel* ch, const gchar* str, gpointer data) {
        if (!str) return;
        postTo(data, [l = labelOf(ch), text = std::string(str)](Connection& con) { handleChannelMessage(con, l, text); });
    }), weakData(c), freeWeakData, GConnectFlags(0));
    // Binary messages are no part of our protocol; they are dropped unread.
}

// Makes the channel the connection's channel of its label (main context).
void registerChannel(Connection& c, GstWebRTCDataChannel* channel) {
    const auto label = labelOf(channel);
    auto& entry = c.channels[label];
    if (entry.channel && entry.channel != channel) {
        for (auto& [text, done] : entry.waiting) done(Reply::ofValue("creationInterrupted"));
        entry.waiting.clear();
        gst_object_unref(entry.channel);
    }
    entry.channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
    entry.open = false;
    GstWebRTCDataChannelState ready{};
    g_object_get(channel, "ready-state", &ready, nullptr);
    if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) handleChannelOpen(c, label, channel);
}

GstWebRTCDataChannel* createChannel(Connection& c, const char* label) {
    GstStructure* init = gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(c.webrtc, "create-data-channel", label, init, &channel);
    gst_structure_free(init);
    return channel;
}

void checkReady(Connection& c, const char* label) {
    const bool files = std::string_view(label) == fileLabel;
    bool& ready = files ? c.filesReady : c.browserReady;
    const bool wanted = files ? (c.localFiles && c.peerFiles) : (c.localBrowser && c.peerBrowser);
    if (!ready && wanted && c.isOpen(label)) {
        ready = true;
        c.emit(files ? "fileReady" : "browserReady");
    }
}

void reportConnected(Connection& c) {
    if (c.connected || !c.isOpen(controlLabel)) return;
    c.connected = true;
    // Enables asked for before the control channel opened reach the peer now.
    if (c.localFiles) c.sendControl({{"enable", fileLabel}});
    if (c.localBrowser) c.sendControl({{"enable", browserLabel}});
    sampleNow(c);
    const auto route = c.selectedLocal && c.selectedLocal->contains("candidateType")
                           ? (*c.selectedLocal)["candidateType"].get<std::string>()
                           : std::string("direct");
    c.emit("connected", {{"value", route}});
    for (const char* label : {fileLabel, browserLabel}) checkReady(c, label);
}

void handleChannelOpen(Connection& c, const std::string& label, GstWebRTCDataChannel* channel) {
    auto it = c.channels.find(label);
    if (it == c.channels.end() || it->second.channel != channel || it->second.open) return;
    it->second.open = true;
    if (label == controlLabel) {
        reportConnected(c);
    } else if (label == terminalLabel) {
        auto waiting = std::move(it->second.waiting);
        it->second.waiting.clear();
        c.emit("terminalReady");
        for (auto& [text, done] : waiting) done(Reply::ofValue(c.sendOn(terminalLabel, text) ? "sent" : "discarded"));
    } else {
        checkReady(c, label.c_str());
    }
}

void endConnection(Connection& c, const std::string& event, PageBody fields = {}) {
    if (c.ended) return;
    c.emit(event, std::move(fields));
    c.ended = true;
}

void handleChannelClosed(Connection& c, const std::string& label, GstWebRTCDataChannel* channel) {
    auto it = c.channels.find(label);
    if (it == c.channels.end() || it->second.channel != channel) return;
    const bool wasOpen = it->second.open;
    for (auto& [text, done] : it->second.waiting) done(Reply::ofValue("creationInterrupted"));
    it->second.waiting.clear();
    it->second.open = false;
    if (label == controlLabel) {
        if (c.connected) endConnection(c, "disconnected");
    } else if (label == terminalLabel) {
        if (wasOpen) c.emit("terminalClosed");
    } else if (label == fileLabel) {
        if (c.filesReady) c.emit("fileClosed");
        c.filesReady = false;
    } else if (label == browserLabel) {
        if (c.browserReady) c.emit("browserClosed");
        c.browserReady = false;
    }
}

void handleControl(Connection& c, const std::string& text) {
    if (text.size() > maximumControlBytes) return;
    const auto message = json::parse(text, nullptr, false);
    if (!message.is_object() || message.size() != 1) return;
    const auto entry = message.begin();
    const std::string& key = entry.key();
    const auto& value = entry.value();
    if (key == "enable" && value.is_string()) {
        if (value == fileLabel) {
            c.peerFiles = true;
            checkReady(c, fileLabel);
        } else if (value == browserLabel) {
            c.peerBrowser = true;
            checkReady(c, browserLabel);
        }
    } else if (key == "exchange" && value.is_string()) {
        c.emit("message", {{"value", value.get<std::string>()}});
    } else if (key == "displayName" && isText(value, 1024)) {
        c.emit("peerDisplayName", {{"value", value.get<std::string>()}});
    } else if (key == "lanRequest" && isText(value, 64)) {
        c.emit("lanAddressesRequested", {{"value", value.get<std::string>()}});
    } else if (key == "lanReply" && value.is_object() && value.contains("addresses") && value["addresses"].is_array()) {
        std::vector<std::string> addresses;
        for (const auto& a : value["addresses"]) {
            if (!isText(a, 64)) return;
            if (addresses.size() < maximumLANAddresses) addresses.push_back(a.get<std::string>());
        }
        c.remoteLAN = std::move(addresses);
    } else if (key == "ping" && value.is_number()) {
        c.sendControl({{"pong", value}});
    } else if (key == "pong" && value.is_number()) {
        const double sent = value.get<double>();
        const double now = static_cast<double>(g_get_monotonic_time()) / 1000.0;
        if (now >= sent && now - sent < 60'000) c.roundTripSeconds = (now - sent) / 1000.0;
    } else if (key == "report" && value.is_object()) {
        if (value.contains("local")) c.peerLocal = validCandidate(value["local"]);
        if (value.contains("remote")) c.peerRemote = validCandidate(value["remote"]);
    } else if (key == "bye") {
        endConnection(c, "disconnected");
    }
}

void handleChannelMessage(Connection& c, const std::string& label, const std::string& text) {
    if (c.ended) return;
    c.receivedBytes += text.size();
    if (label == controlLabel) {
        handleControl(c, text);
    } else if (label == terminalLabel) {
        c.emit("terminal", {{"value", text}});
    } else if (label == fileLabel) {
        if (c.filesReady) c.emit("fileFrame", {{"value", text}});
    } else if (label == browserLabel) {
        if (c.browserReady) c.emit("browserFrame", {{"value", text}});
    }
}

void handleConnectionState(Connection& c) {
    if (!c.webrtc) return;
    GstWebRTCPeerConnectionState pcState{};
    g_object_get(c.webrtc, "connection-state", &pcState, nullptr);
    switch (pcState) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            if (!c.reportedConnecting) {
                c.reportedConnecting = true;
                c.emit("connecting");
            }
            break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            endConnection(c, "failed", {{"value", std::string("transport.connection.failed")},
                                        {"networkInterrupted", c.connected}});
            break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            if (c.connected) endConnection(c, "disconnected");
            break;
        default:
            break;
    }
}

// The selected candidate pair, read from the ICE agent (webrtcbin keeps no ICE statistics for a
// connection without media), and the data-channel byte counts this engine keeps itself.

json candidateJSON(const GstWebRTCICECandidateStats* s) {
    json c = json::object();
    if (s->ipaddr) c["address"] = s->ipaddr;
    if (s->port) c["port"] = s->port;
    if (s->proto) c["protocolName"] = s->proto;
    if (s->type) c["candidateType"] = s->type;
    return c;
}

StatsSample sampleNow(Connection& c) {
    StatsSample sample;
    sample.sent = c.sentBytes;
    sample.received = c.receivedBytes;
    if (!c.webrtc) return sample;
    GObject* sctp = nullptr;
    g_object_get(c.webrtc, "sctp-transport", &sctp, nullptr);
    if (!sctp) return sample;
    GObject* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    g_object_unref(sctp);
    if (!dtls) return sample;
    GstWebRTCICETransport* transport = nullptr;
    g_object_get(dtls, "transport", &transport, nullptr);
    g_object_unref(dtls);
    if (!transport) return sample;
    sample.role = transport->role;
    GstWebRTCICE* ice = nullptr;
    g_object_get(c.webrtc, "ice-agent", &ice, nullptr);
    if (ice && g_str_equal(G_OBJECT_TYPE_NAME(transport), "GstWebRTCNiceTransport")) {
        auto* stream = GST_WEBRTC_ICE_STREAM(reinterpret_cast<GstWebRTCNiceTransport*>(transport)->stream);
        GstWebRTCICECandidateStats* local = nullptr;
        GstWebRTCICECandidateStats* remote = nullptr;
        if (stream && gst_webrtc_ice_get_selected_pair(ice, stream, &local, &remote)) {
            if (local) sample.local = candidateJSON(local);
            if (remote) sample.remote = candidateJSON(remote);
        }
        if (local) gst_webrtc_ice_candidate_stats_free(local);
        if (remote) gst_webrtc_ice_candidate_stats_free(remote);
    }
    if (ice) gst_object_unref(ice);
    gst_object_unref(transport);
    if (sample.local) c.selectedLocal = sample.local;
    if (sample.remote) c.selectedRemote = sample.remote;
    return sample;
}

void tick(Connection& c) {
    if (c.ended || !c.connected) return;
    c.sendControl({{"ping", static_cast<double>(g_get_monotonic_time()) / 1000.0}});
    sampleNow(c);
    json report = json::object();
    if (c.selectedLocal) report["local"] = *c.selectedLocal;
    if (c.selectedRemote) report["remote"] = *c.selectedRemote;
    c.sendControl({{"report", report}});
}

std::string statisticsJSON(Connection& c, const StatsSample& sample) {
    json j = json::object();
    if (sample.local) j["localCandidate"] = *sample.local;
    if (sample.remote) j["remoteCandidate"] = *sample.remote;
    if (c.peerLocal) j["peerSelectedLocalCandidate"] = *c.peerLocal;
    if (c.peerRemote) j["peerObservedLocalCandidate"] = *c.peerRemote;
    if (c.remoteLAN) j["remoteLANAddresses"] = *c.remoteLAN;
    if (c.webrtc) {
        j["connectionState"] = propertyNick(c.webrtc, "connection-state");
        j["iceState"] = propertyNick(c.webrtc, "ice-connection-state");
        if (sample.role) j["iceRole"] = *sample.role == GST_WEBRTC_ICE_ROLE_CONTROLLING ? "controlling" : "controlled";
        GObject* sctp = nullptr;
        g_object_get(c.webrtc, "sctp-transport", &sctp, nullptr);
        if (sctp) {
            j["sctpState"] = propertyNick(sctp, "state");
            GObject* dtls = nullptr;
            g_object_get(sctp, "transport", &dtls, nullptr);
            if (dtls) {
                j["dtlsState"] = propertyNick(dtls, "state");
                gboolean client = FALSE;
                g_object_get(dtls, "client", &client, nullptr);
                j["dtlsRole"] = client ? "client" : "server";
                g_object_unref(dtls);
            }
            g_object_unref(sctp);
        }
    }
    if (auto f = sdpAttribute(c.localSDP, "a=fingerprint:")) j["localFingerprint"] = *f;
    if (auto f = sdpAttribute(c.remoteSDP, "a=fingerprint:")) j["remoteFingerprint"] = *f;
    if (c.roundTripSeconds) j["roundTripTimeSeconds"] = *c.roundTripSeconds;
    const double now = static_cast<double>(g_get_monotonic_time()) / 1000.0;
    j["sent"] = {{"id", "data-channels"}, {"scope", "data-channel"}, {"bytes", sample.sent}, {"timestampMilliseconds", now}};
    j["received"] = {
        {"id", "data-channels"}, {"scope", "data-channel"}, {"bytes", sample.received}, {"timestampMilliseconds", now}};
    return j.dump();
}

std::string descriptionText(GstElement* webrtc, const char* property) {
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(webrtc, property, &description, nullptr);
    if (!description) return "";
    gchar* text = gst_sdp_message_as_text(description->sdp);
    std::string out = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(description);
    return out;
}

void finishDescription(Connection& c) {
    if (!c.describing || !c.webrtc) return;
    if (c.gatheringTimer) g_source_remove(c.gatheringTimer);
    c.gatheringTimer = 0;
    c.localSDP = descriptionText(c.webrtc, "local-description");
    auto done = std::move(c.describing);
    c.describing = nullptr;
    if (c.localSDP.empty()) {
        done(Reply::ofError("transport.sdp.unavailable"));
    } else {
        done(Reply::ofValue(c.localSDP));
    }
}

void handleGatheringState(Connection& c) {
    if (!c.webrtc) return;
    GstWebRTCICEGatheringState gathering{};
    g_object_get(c.webrtc, "ice-gathering-state", &gathering, nullptr);
    if (gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) finishDescription(c);
}

// Runs a webrtcbin action that answers through a promise; `then` gets the reply (or null) on main.
void withPromise(Connection& c, const char* action, gpointer argument,
                 std::function<void(Connection&, const GstStructure*)> then) {
    auto* heap = new std::pair<WeakConnection, std::function<void(Connection&, const GstStructure*)>>(
        c.weak_from_this(), std::move(then));
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
            auto* pair = static_cast<std::pair<WeakConnection, std::function<void(Connection&, const GstStructure*)>>*>(data);
            GstStructure* reply = nullptr;
            if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(p))
                reply = gst_structure_copy(gst_promise_get_reply(p));
            gst_promise_unref(p);
            post([weak = pair->first, f = std::move(pair->second), reply] {
                if (auto con = weak.lock()) f(*con, reply);
                if (reply) gst_structure_free(reply);
            });
            delete pair;
        },
        heap, nullptr);
    g_signal_emit_by_name(c.webrtc, action, argument, promise);
}

std::optional<std::string> replyError(const GstStructure* reply) {
    if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error ? error->message : "error";
    if (error) g_error_free(error);
    return text;
}

void setLocalAndGather(Connection& c, GstWebRTCSessionDescription* description, std::chrono::milliseconds limit) {
    withPromise(c, "set-local-description", description, [](Connection& con, const GstStructure* reply) {
        if (auto error = replyError(reply)) {
            if (auto done = std::move(con.describing)) {
                con.describing = nullptr;
                done(Reply::ofError("transport.sdp.invalid (" + *error + ")"));
            }
            return;
        }
        handleGatheringState(con);
    });
    c.gatheringTimer = after(limit, [weak = c.weak_from_this()] {
        if (auto con = weak.lock()) {
            con->gatheringTimer = 0;
            finishDescription(*con);
        }
        return false;
    });
}

}  // namespace

std::shared_ptr<GstTransportPage> GstTransportPage::create() { return create(Configuration()); }

std::shared_ptr<GstTransportPage> GstTransportPage::create(Configuration configuration) {
    return std::shared_ptr<GstTransportPage>(new GstTransportPage(std::move(configuration)));
}

GstTransportPage::GstTransportPage(Configuration configuration) : state_(std::make_shared<State>()) {
    state_->configuration = std::move(configuration);
}

GstTransportPage::~GstTransportPage() {
    if (state_->connection) {
        state_->connection->ended = true;
        state_->connection->teardown();
    }
}

void GstTransportPage::attach(Host host) { state_->host = std::move(host); }

void GstTransportPage::load() {
    state_->loaded = false;
    post([weak = std::weak_ptr<State>(state_)] {
        auto s = weak.lock();
        if (!s) return;
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            const std::string detail = error ? error->message : "gst_init";
            if (error) g_error_free(error);
            if (s->host.failedToLoad) s->host.failedToLoad("transport.module.load.failed (" + detail + ")");
            return;
        }
        for (const char* element : {"webrtcbin", "nicesrc", "dtlsenc", "sctpenc"}) {
            GstElementFactory* factory = gst_element_factory_find(element);
            if (!factory) {
                if (s->host.failedToLoad)
                    s->host.failedToLoad(std::string("transport.module.load.failed (") + element + ")");
                return;
            }
            gst_object_unref(factory);
        }
        s->loaded = true;
        if (s->host.loaded) s->host.loaded();
    });
}

namespace {

std::shared_ptr<Connection> startConnection(const std::shared_ptr<GstTransportPage::State>& state, std::int64_t token,
                                            bool offerer, const TransportPage::Options& options,
                                            std::string& error) {
    if (state->connection) {
        state->connection->ended = true;
        state->connection->teardown();
        state->connection.reset();
    }
    auto c = std::make_shared<Connection>();
    c->state = state;
    c->token = token;
    c->offerer = offerer;

    std::string stun;
    if (auto it = options.find("stunURL"); it != options.end() && !it->second.empty()) {
        stun = stunServerFrom(it->second);
        if (stun.empty()) {
            error = "transport.stun.invalid (" + it->second + ")";
            return nullptr;
        }
    }

    c->pipeline = gst_pipeline_new(nullptr);
    c->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!c->pipeline || !c->webrtc) {
        error = "transport.module.load.failed (webrtcbin)";
        return nullptr;
    }
    gst_bin_add(GST_BIN(c->pipeline), c->webrtc);
    g_object_set(c->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!stun.empty()) g_object_set(c->webrtc, "stun-server", stun.c_str(), nullptr);

    GObject* ice = nullptr;
    g_object_get(c->webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        // Data travels over UDP only; router mapping is the application's own work, not the agent's.
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
        NiceAgent* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            g_object_set(agent, "upnp", FALSE, nullptr);
            for (const auto& address : state->configuration.localAddresses) {
                NiceAddress a;
                nice_address_init(&a);
                if (nice_address_set_from_string(&a, address.c_str())) nice_agent_add_local_address(agent, &a);
            }
            g_object_unref(agent);
        }
        g_object_unref(ice);
    }

    g_signal_connect_data(c->webrtc, "notify::connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer data) {
        postTo(data, [](Connection& con) { handleConnectionState(con); });
    }), weakData(c), freeWeakData, GConnectFlags(0));
    g_signal_connect_data(c->webrtc, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer data) {
        postTo(data, [](Connection& con) { handleGatheringState(con); });
    }), weakData(c), freeWeakData, GConnectFlags(0));
    g_signal_connect_data(c->webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
        const auto label = labelOf(channel);
        const bool known = label == controlLabel || label == terminalLabel || label == fileLabel || label == browserLabel;
        if (!known) {
            gst_webrtc_data_channel_close(channel);  // a channel we never asked for
            return;
        }
        connectSignals(*static_cast<WeakConnection*>(data), channel);
        gst_object_ref(channel);
        postTo(data, [channel](Connection& con) {
            if (!con.ended) registerChannel(con, channel);
            gst_object_unref(channel);
        });
    }), weakData(c), freeWeakData, GConnectFlags(0));

    if (gst_element_set_state(c->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "transport.module.load.failed (pipeline)";
        return nullptr;
    }
    if (offerer) {
        for (const char* label : {controlLabel, terminalLabel, fileLabel, browserLabel}) {
            GstWebRTCDataChannel* channel = createChannel(*c, label);
            if (!channel) {
                error = std::string("transport.channel.unavailable (") + label + ")";
                return nullptr;
            }
            connectSignals(c, channel);
            registerChannel(*c, channel);
            gst_object_unref(channel);
        }
    }
    c->tickTimer = after(std::chrono::milliseconds(1000), [weak = WeakConnection(c)] {
        auto con = weak.lock();
        if (!con) return false;
        tick(*con);
        return true;
    });
    state->connection = c;
    return c;
}

std::optional<std::string> optionOf(const TransportPage::Options& options, const char* key) {
    auto it = options.find(key);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

GstWebRTCSessionDescription* parseDescription(const std::string& text, GstWebRTCSDPType type) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp) return nullptr;
    if (gst_sdp_message_medias_len(sdp) == 0) {
        gst_sdp_message_free(sdp);
        return nullptr;
    }
    return gst_webrtc_session_description_new(type, sdp);
}

}  // namespace

void GstTransportPage::call(const std::string& method, std::int64_t token, const Options& options,
                            const std::optional<std::string>& screenScope, Completion done) {
    // Answers always arrive after the call returns, as a script's promise would.
    auto reply = [done = std::move(done)](Reply r) mutable {
        post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    };
    auto& s = *state_;
    if (!s.loaded) return reply(Reply::ofError("transport.module.load.failed"));
    if (screenScope && !screenScope->empty()) return reply(Reply::ofError("transport.screen.scope.invalid"));
    if (isMediaMethod(method)) return reply(Reply::ofError("transport.feature.unavailable (" + method + ")"));

    const auto limit = s.configuration.gatheringLimit;
    if (method == "createOffer") {
        std::string error;
        auto c = startConnection(state_, token, true, options, error);
        if (!c) return reply(Reply::ofError(error));
        c->describing = std::move(reply);
        withPromise(*c, "create-offer", nullptr, [limit](Connection& con, const GstStructure* r) {
            GstWebRTCSessionDescription* offer = nullptr;
            if (r) gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
            if (!offer) {
                if (auto d = std::move(con.describing)) {
                    con.describing = nullptr;
                    d(Reply::ofError("transport.sdp.unavailable (" + replyError(r).value_or("offer") + ")"));
                }
                return;
            }
            setLocalAndGather(con, offer, limit);
            gst_webrtc_session_description_free(offer);
        });
        return;
    }
    if (method == "createAnswer") {
        const auto sdp = optionOf(options, "sdp").value_or("");
        GstWebRTCSessionDescription* offer = parseDescription(sdp, GST_WEBRTC_SDP_TYPE_OFFER);
        if (!offer) return reply(Reply::ofError("transport.sdp.invalid"));
        std::string error;
        auto c = startConnection(state_, token, false, options, error);
        if (!c) {
            gst_webrtc_session_description_free(offer);
            return reply(Reply::ofError(error));
        }
        c->remoteSDP = sdp;
        c->describing = std::move(reply);
        withPromise(*c, "set-remote-description", offer, [limit](Connection& con, const GstStructure* r) {
            if (auto e = replyError(r)) {
                if (auto d = std::move(con.describing)) {
                    con.describing = nullptr;
                    d(Reply::ofError("transport.sdp.invalid (" + *e + ")"));
                }
                return;
            }
            withPromise(con, "create-answer", nullptr, [limit](Connection& c2, const GstStructure* r2) {
                GstWebRTCSessionDescription* answer = nullptr;
                if (r2) gst_structure_get(r2, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
                if (!answer) {
                    if (auto d = std::move(c2.describing)) {
                        c2.describing = nullptr;
                        d(Reply::ofError("transport.sdp.invalid (" + replyError(r2).value_or("answer") + ")"));
                    }
                    return;
                }
                setLocalAndGather(c2, answer, limit);
                gst_webrtc_session_description_free(answer);
            });
        });
        gst_webrtc_session_description_free(offer);
        return;
    }
    if (method == "close") {
        if (auto c = s.connection) {
            c->sendControl({{"bye", true}});
            c->ended = true;
            s.connection.reset();
            // Let the goodbye leave before the pipeline stops.
            after(std::chrono::milliseconds(100), [c] {
                c->teardown();
                return false;
            });
        }
        return reply(Reply::ofValue(""));
    }

    static const std::set<std::string> connectionMethods = {
        "acceptAnswer", "sendExchange", "sendTerminal", "closeTerminalChannel", "reopenTerminalChannel",
        "enableFiles", "enableBrowser", "sendFile", "sendBrowserFrame", "connectionStatistics",
        "requestLANAddresses", "localLANSelection", "replyLANAddresses", "sendDisplayName"};
    if (!connectionMethods.contains(method))
        return reply(Reply::ofError("transport.module.method.unknown (" + method + ")"));
    auto c = s.connection;
    if (!c || c->token != token || c->ended) return reply(Reply::ofError("transport.connection.changed"));

    if (method == "acceptAnswer") {
        if (!c->offerer || !c->remoteSDP.empty()) return reply(Reply::ofError("transport.sdp.unexpected"));
        const auto sdp = optionOf(options, "sdp").value_or("");
        GstWebRTCSessionDescription* answer = parseDescription(sdp, GST_WEBRTC_SDP_TYPE_ANSWER);
        if (!answer) return reply(Reply::ofError("transport.sdp.invalid"));
        c->remoteSDP = sdp;
        withPromise(*c, "set-remote-description", answer, [reply](Connection&, const GstStructure* r) mutable {
            if (auto e = replyError(r)) return reply(Reply::ofError("transport.sdp.invalid (" + *e + ")"));
            reply(Reply::ofValue(""));
        });
        gst_webrtc_session_description_free(answer);
        return;
    }
    if (method == "sendExchange") {
        if (!c->isOpen(controlLabel)) return reply(Reply::ofError("transport.channel.unavailable (control)"));
        if (auto why = c->refusal(optionOf(options, "text").value_or("x"))) return reply(Reply::ofError(*why));
        c->sendControl({{"exchange", optionOf(options, "text").value_or("")}});
        return reply(Reply::ofValue("sent"));
    }
    if (method == "sendTerminal") {
        const auto text = optionOf(options, "text").value_or("");
        auto it = c->channels.find(terminalLabel);
        if (it == c->channels.end() || !it->second.channel) return reply(Reply::ofValue("discarded"));
        if (!it->second.open) {
            GstWebRTCDataChannelState ready{};
            g_object_get(it->second.channel, "ready-state", &ready, nullptr);
            if (ready != GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING) return reply(Reply::ofValue("discarded"));
            it->second.waiting.emplace_back(text, std::move(reply));
            return;
        }
        if (c->refusal(text)) return reply(Reply::ofValue("discarded"));
        if (c->buffered(terminalLabel) > s.configuration.congestedBytes) return reply(Reply::ofValue("congested"));
        return reply(Reply::ofValue(c->sendOn(terminalLabel, text) ? "sent" : "discarded"));
    }
    if (method == "closeTerminalChannel") {
        c->terminalRecoveryAllowed = optionOf(options, "allowRecovery") == "1";
        if (auto it = c->channels.find(terminalLabel); it != c->channels.end() && it->second.channel)
            gst_webrtc_data_channel_close(it->second.channel);
        return reply(Reply::ofValue(""));
    }
    if (method == "reopenTerminalChannel") {
        if (!c->connected || !c->terminalRecoveryAllowed) return reply(Reply::ofValue("refused"));
        if (c->isOpen(terminalLabel)) return reply(Reply::ofValue("open"));
        GstWebRTCDataChannel* channel = createChannel(*c, terminalLabel);
        if (!channel) return reply(Reply::ofValue("refused"));
        connectSignals(c, channel);
        registerChannel(*c, channel);
        gst_object_unref(channel);
        return reply(Reply::ofValue("requested"));
    }
    if (method == "enableFiles" || method == "enableBrowser") {
        const bool files = method == "enableFiles";
        (files ? c->localFiles : c->localBrowser) = true;
        c->sendControl({{"enable", files ? fileLabel : browserLabel}});
        checkReady(*c, files ? fileLabel : browserLabel);
        return reply(Reply::ofValue(""));
    }
    if (method == "sendFile") {
        if (!c->filesReady) return reply(Reply::ofError("transport.channel.unavailable (file)"));
        std::vector<std::string> texts;
        if (auto one = optionOf(options, "text")) {
            texts.push_back(*one);
        } else if (auto many = optionOf(options, "texts")) {
            const auto list = json::parse(*many, nullptr, false);
            if (!list.is_array()) return reply(Reply::ofError("transport.options.invalid (texts)"));
            for (const auto& t : list) {
                if (!t.is_string()) return reply(Reply::ofError("transport.options.invalid (texts)"));
                texts.push_back(t.get<std::string>());
            }
        }
        for (const auto& t : texts)
            if (auto why = c->refusal(t)) return reply(Reply::ofError(*why));
        if (c->buffered(fileLabel) > s.configuration.busyBytes) return reply(Reply::ofValue("busy"));
        for (const auto& t : texts) {
            if (!c->sendOn(fileLabel, t)) return reply(Reply::ofError("transport.channel.unavailable (file)"));
        }
        return reply(Reply::ofValue("sent"));
    }
    if (method == "sendBrowserFrame") {
        if (!c->browserReady) return reply(Reply::ofError("transport.channel.unavailable (browser)"));
        if (auto why = c->refusal(optionOf(options, "text").value_or(""))) return reply(Reply::ofError(*why));
        if (!c->sendOn(browserLabel, optionOf(options, "text").value_or("")))
            return reply(Reply::ofError("transport.channel.unavailable (browser)"));
        return reply(Reply::ofValue("sent"));
    }
    if (method == "connectionStatistics") {
        return reply(Reply::ofValue(statisticsJSON(*c, sampleNow(*c))));
    }
    if (method == "requestLANAddresses") {
        gchar* id = g_uuid_string_random();
        std::string text = id;
        g_free(id);
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::toupper(ch); });
        c->sendControl({{"lanRequest", text}});
        return reply(Reply::ofValue(""));
    }
    if (method == "localLANSelection") {
        if (c->selectedLocal && c->selectedLocal->contains("address"))
            return reply(Reply::ofValue((*c->selectedLocal)["address"].get<std::string>()));
        return reply(Reply::ofValue(""));
    }
    if (method == "replyLANAddresses") {
        const auto addresses = json::parse(optionOf(options, "addresses").value_or(""), nullptr, false);
        if (!addresses.is_array()) return reply(Reply::ofError("transport.options.invalid (addresses)"));
        json body = {{"id", optionOf(options, "requestID").value_or("")}, {"addresses", addresses}};
        if (auto host = optionOf(options, "selectedHost")) body["selectedHost"] = *host;
        if (auto ip = optionOf(options, "selectedIP")) body["selectedIP"] = *ip;
        c->sendControl({{"lanReply", body}});
        return reply(Reply::ofValue(""));
    }
    if (method == "sendDisplayName") {
        c->sendControl({{"displayName", optionOf(options, "name").value_or("")}});
        return reply(Reply::ofValue(""));
    }
    reply(Reply::ofError("transport.module.method.unknown (" + method + ")"));
}

}  // namespace vexa::webrtc
