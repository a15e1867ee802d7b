// The data channels of a peer connection and the control messages that arrive on them.
#include "platform/webrtc/gst_connection.h"

#include "base/debug_log.h"
#include "platform/webrtc/stage_marks.h"

namespace vexa::platform::webrtc {

namespace {

using control::Feature;

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

const char* featureLabel(Feature feature) { return feature == Feature::files ? fileLabel : browserLabel; }

}  // namespace

void PeerConnection::postTo(gpointer data, std::function<void(PeerConnection&)> f) {
    MainLoop::post([weak = *static_cast<Weak*>(data), f = std::move(f)] {
        if (auto c = weak.lock()) f(*c);
    });
}

std::string PeerConnection::labelOf(GstWebRTCDataChannel* channel) {
    gchar* raw = nullptr;
    g_object_get(channel, "label", &raw, nullptr);
    const CharPtr label(raw);
    return label ? label.get() : "";
}

// Safe on any thread, so a received channel is heard from its first message on.
void PeerConnection::connectSignals(const Weak& weak, GstWebRTCDataChannel* channel) {
    g_signal_connect_data(channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel* ch, gpointer data) {
                              postTo(data, [l = labelOf(ch), ref = GstRef<GstWebRTCDataChannel>::retain(ch)](
                                               PeerConnection& c) { c.onChannelOpen(l, ref.get()); });
                          }),
                          weakData(weak), freeWeakData, GConnectFlags(0));
    g_signal_connect_data(channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel* ch, gpointer data) {
                              postTo(data, [l = labelOf(ch), ref = GstRef<GstWebRTCDataChannel>::retain(ch)](
                                               PeerConnection& c) { c.onChannelClosed(l, ref.get()); });
                          }),
                          weakData(weak), freeWeakData, GConnectFlags(0));
    g_signal_connect_data(channel, "on-message-string",
                          G_CALLBACK(+[](GstWebRTCDataChannel* ch, const gchar* str, gpointer data) {
                              if (!str) return;
                              stages::mark(stages::signalled);
                              postTo(data, [l = labelOf(ch), text = std::string(str)](PeerConnection& c) mutable {
                                  stages::mark(stages::dispatched);
                                  c.onMessage(l, std::move(text));
                              });
                          }),
                          weakData(weak), freeWeakData, GConnectFlags(0));
    // Binary messages are no part of our protocol; they are dropped unread.
}

GstRef<GstWebRTCDataChannel> PeerConnection::createChannel(const char* label) {
    const GstStructurePtr init(gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr));
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label, init.get(), &channel);
    return GstRef<GstWebRTCDataChannel>::adopt(channel);
}

// Makes the channel the connection's channel of its label.
void PeerConnection::registerChannel(GstWebRTCDataChannel* channel) {
    const auto label = labelOf(channel);
    auto& entry = channels_[label];
    if (entry.channel && entry.channel.get() != channel) {
        for (auto& [text, done] : entry.waiting) done(Reply::ofValue("creationInterrupted"));
        entry.waiting.clear();
    }
    entry.channel = GstRef<GstWebRTCDataChannel>::retain(channel);
    entry.open = false;
    GstWebRTCDataChannelState ready{};
    g_object_get(channel, "ready-state", &ready, nullptr);
    if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) onChannelOpen(label, channel);
}

void PeerConnection::checkReady(Feature feature) {
    auto& g = gate(feature);
    if (!g.open(isOpen(featureLabel(feature)))) return;
    const bool files = feature == Feature::files;
    emit(files ? "fileReady" : "browserReady");
    for (auto& frame : g.takePending()) emit(files ? "fileFrame" : "browserFrame", {{"value", std::move(frame)}});
}

void PeerConnection::reportConnected() {
    if (connected_ || !isOpen(controlLabel)) return;
    connected_ = true;
    // Enables asked for before the control channel opened reach the peer now.
    if (files_.enabledLocally()) sendControl(control::Enable{Feature::files});
    if (browser_.enabledLocally()) sendControl(control::Enable{Feature::browser});
    sample();
    const auto route =
        selectedLocal_ && selectedLocal_->candidateType ? *selectedLocal_->candidateType : std::string("direct");
    emit("connected", {{"value", route}});
    for (auto feature : {Feature::files, Feature::browser}) checkReady(feature);
}

void PeerConnection::onChannelOpen(const std::string& label, GstWebRTCDataChannel* channel) {
    auto it = channels_.find(label);
    if (it == channels_.end() || it->second.channel.get() != channel || it->second.open) return;
    it->second.open = true;
    if (label == controlLabel) {
        reportConnected();
    } else if (label == terminalLabel) {
        auto waiting = std::move(it->second.waiting);
        it->second.waiting.clear();
        emit("terminalReady");
        for (auto& [text, done] : waiting) done(Reply::ofValue(sendOn(terminalLabel, text) ? "sent" : "discarded"));
    } else {
        checkReady(label == fileLabel ? Feature::files : Feature::browser);
    }
}

void PeerConnection::onChannelClosed(const std::string& label, GstWebRTCDataChannel* channel) {
    auto it = channels_.find(label);
    if (it == channels_.end() || it->second.channel.get() != channel) return;
    const bool wasOpen = it->second.open;
    for (auto& [text, done] : it->second.waiting) done(Reply::ofValue("creationInterrupted"));
    it->second.waiting.clear();
    it->second.open = false;
    if (label == controlLabel) {
        if (connected_) end("disconnected");
    } else if (label == terminalLabel) {
        if (wasOpen) emit("terminalClosed");
    } else if (label == fileLabel) {
        if (files_.close()) emit("fileClosed");
    } else if (label == browserLabel) {
        if (browser_.close()) emit("browserClosed");
    }
}

void PeerConnection::onMessage(const std::string& label, std::string text) {
    if (ended_) return;
    receivedBytes_ += text.size();
    if (label == controlLabel) return onControl(text);
    if (label == terminalLabel) return emit("terminal", {{"value", std::move(text)}});
    if (label != fileLabel && label != browserLabel) return;
    const auto feature = label == fileLabel ? Feature::files : Feature::browser;
    auto& g = gate(feature);
    if (g.ready()) return emit(feature == Feature::files ? "fileFrame" : "browserFrame", {{"value", std::move(text)}});
    // The peer's enable is still on its way on the control channel.
    if (g.keep(std::move(text)) == ChannelGate::Kept::droppedFirst)
        DebugLogStore::log(std::string("transport.frames.dropped channel=") + label + " reason=peer.not.ready");
}

void PeerConnection::onControl(const std::string& text) {
    auto message = control::decode(text);
    if (!message) return;
    std::visit(Overloaded{
                   [&](const control::Enable& m) {
                       gate(m.feature).enabledByPeer();
                       checkReady(m.feature);
                   },
                   [&](const control::Exchange& m) {
                       emit("message", {{"value", m.text}});
                   },
                   [&](const control::DisplayName& m) {
                       emit("peerDisplayName", {{"value", m.name}});
                   },
                   [&](const control::LANRequest& m) {
                       emit("lanAddressesRequested", {{"value", m.id}});
                   },
                   [&](const control::LANReply& m) { remoteLAN_ = m.addresses; },
                   [&](const control::Ping& m) { sendControl(control::Pong{m.milliseconds}); },
                   [&](const control::Pong& m) {
                       const double now = static_cast<double>(g_get_monotonic_time()) / 1000.0;
                       if (now >= m.milliseconds && now - m.milliseconds < 60'000)
                           roundTripSeconds_ = (now - m.milliseconds) / 1000.0;
                   },
                   [&](const control::Report& m) {
                       if (m.local) peerLocal_ = m.local;
                       if (m.remote) peerRemote_ = m.remote;
                   },
                   [&](const control::Bye&) { end("disconnected"); },
                   [&](const control::Media&) {},  // this engine carries no screen video
               },
               *message);
}

void PeerConnection::onConnectionState() {
    if (!webrtc_) return;
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc_, "connection-state", &state, nullptr);
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            if (!reportedConnecting_) {
                reportedConnecting_ = true;
                emit("connecting");
            }
            break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            end("failed", {{"value", std::string("transport.connection.failed")}, {"networkInterrupted", connected_}});
            break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            if (connected_) end("disconnected");
            break;
        default:
            break;
    }
}

}  // namespace vexa::platform::webrtc
