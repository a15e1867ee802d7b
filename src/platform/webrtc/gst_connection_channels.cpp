// The data channels of a peer connection and the control messages that arrive on them.
#include "platform/webrtc/gst_connection.h"

#include <algorithm>

#include "base/debug_log.h"
#include "platform/webrtc/gst_connection_bound.h"
#include "platform/webrtc/stage_marks.h"

namespace vexa::platform::webrtc {

// The Weak behind `data` is copied here, on the signalling thread, since the handler's data may be
// freed before the main loop runs the task. A connection gone by then fails the lock and the task
// does nothing.
void PeerConnection::postTo(gpointer data, std::function<void(PeerConnection&)> f) {
    MainLoop::post([weak = *static_cast<Weak*>(data), f = std::move(f)] {
        if (auto c = weak.lock()) f(*c);
    });
}

std::string PeerConnection::labelOf(GstWebRTCDataChannel* channel) {
    gchar* raw = nullptr;
    // g_object_get hands out a copy of the string that the caller owns, so `label` has to take it
    // over. A null label reads as the empty string.
    g_object_get(channel, "label", &raw, nullptr);
    const CharPtr label(raw);
    return label ? label.get() : "";
}

// Safe on any thread, so a received channel is heard from its first message on.
void PeerConnection::connectSignals(const Weak& weak, GstWebRTCDataChannel* channel) {
    // The task holds a reference of its own, so the pointer that onChannelOpen compares with the
    // registered channel still names this channel when the main loop gets there. Each handler has
    // its own weakData, which GLib releases through freeWeakData when the handler goes.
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
                                  c.received(l, std::move(text));
                              });
                          }),
                          weakData(weak), freeWeakData, GConnectFlags(0));
    // Binary messages carry video fragments: copied off webrtcbin's thread, joined on the main context.
    g_signal_connect_data(channel, "on-message-data",
                          G_CALLBACK(+[](GstWebRTCDataChannel* ch, GBytes* bytes, gpointer data) {
                              if (!bytes) return;
                              gsize size = 0;
                              const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                              if (!raw || size == 0) return;
                              // Built with its size, as binary data may contain zero bytes that
                              // would end a C string early.
                              postTo(data, [l = labelOf(ch), d = std::string(raw, size)](PeerConnection& c) mutable {
                                  c.receivedBinary(l, std::move(d));
                              });
                          }),
                          weakData(weak), freeWeakData, GConnectFlags(0));
    g_signal_connect_data(channel, "on-buffered-amount-low", G_CALLBACK(+[](GstWebRTCDataChannel* ch, gpointer data) {
                              postTo(data, [l = labelOf(ch), ref = GstRef<GstWebRTCDataChannel>::retain(ch)](
                                               PeerConnection& c) {
                                  // By this turn the label may name a newer channel, whose buffer
                                  // this signal says nothing about.
                                  if (c.handle(l) == ref.get()) c.bufferedLow(l);
                              });
                          }),
                          weakData(weak), freeWeakData, GConnectFlags(0));
}

// webrtcbin signals a fall from at or above its threshold to below it: one more than ours makes that a
// fall from above ours to it or below.
void PeerConnection::applyLowThreshold(const std::string& label, std::uint64_t threshold) {
    // With a threshold of 1000 the property becomes 1001, so a fall from 1001 to 1000 signals and
    // one from 1000 to 999 does not. Without a channel of that label nothing is set.
    if (auto* channel = handle(label))
        g_object_set(channel, "buffered-amount-low-threshold", guint64(threshold + 1), nullptr);
}

// An unreliable channel is unordered with zero retransmits: a lost message is not sent again and
// holds up none behind it. The signal returns a reference the caller owns, hence adopt and not
// retain.
GstRef<GstWebRTCDataChannel> PeerConnection::createChannel(const char* label, Reliability reliability) {
    const GstStructurePtr init(
        reliability == Reliability::unreliable ? gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN, FALSE,
                                                    "max-retransmits", G_TYPE_INT, 0, nullptr)
                                : gst_structure_new("data-channel-options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr));
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label, init.get(), &channel);
    return GstRef<GstWebRTCDataChannel>::adopt(channel);
}

// Makes the channel the connection's channel of its label. One the peer opened has opened, even when
// it closed again before this turn: its close is heard, so the open is too.
void PeerConnection::registerChannel(GstWebRTCDataChannel* channel, bool peers) {
    const auto label = labelOf(channel);
    auto& entry = handles_[label];
    // Registering the same channel again does not count as a replacement, nor does the first
    // channel of a label.
    const bool replaced = entry && entry.get() != channel;
    entry = GstRef<GstWebRTCDataChannel>::retain(channel);
    channelRegistered(label, replaced);
    GstWebRTCDataChannelState ready{};
    g_object_get(channel, "ready-state", &ready, nullptr);
    // The state is read because on-open may have fired before this turn. If its task still
    // follows, onChannelOpen finds the channel open and returns. The handle is stored first, since
    // onChannelOpen ignores a channel that is not its label's.
    if (peers || ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) onChannelOpen(label, channel);
}

void PeerConnection::onChannelOpen(const std::string& label, GstWebRTCDataChannel* channel) {
    settleOpening(channel);  // replaced since, it may still owe the peer its close
    if (handle(label) != channel) return;
    const auto* state = channelState(label);
    if (!state || state->open) return;
    // If the acknowledgement came first, settleOpening above has already removed the entry, so
    // this closes at once. Otherwise the close is noted and onAcknowledged carries it out.
    if (state->closing) return closeOnceTaken(channel);  // closed while it was opening
    channelOpened(label);
}

void PeerConnection::onChannelClosed(const std::string& label, GstWebRTCDataChannel* channel) {
    // The entry goes even for a replaced channel, as nothing is left to close. Only the label's
    // current channel may report the label closed.
    std::erase_if(opening_, [&](const Opening& o) { return o.channel.get() == channel; });
    if (handle(label) == channel) channelClosed(label);
}

void PeerConnection::closeOnceTaken(GstWebRTCDataChannel* channel) {
    auto it = std::ranges::find_if(opening_, [&](const Opening& o) { return o.channel.get() == channel; });
    if (it == opening_.end()) return closeIfOpen(channel);
    it->closeWanted = true;
    // Acknowledgement and opening may both have happened already, with no later event to trigger
    // the close.
    settleOpening(channel);
}

void PeerConnection::onAcknowledged(std::uint16_t stream) {
    for (auto& o : opening_) {
        // An id that stays -1 equals no stream, as streams are unsigned 16-bit numbers.
        gint id = -1;
        g_object_get(o.channel.get(), "id", &id, nullptr);
        if (id != stream || o.acknowledged) continue;
        o.acknowledged = true;
        // Must leave the loop here: settleOpening may erase from `opening_`, which would
        // invalidate the iteration.
        return settleOpening(o.channel.get());
    }
}

// An entry settles once its channel is both acknowledged and past connecting, in whichever order
// these come; onAcknowledged and onChannelOpen each try, and the later one succeeds. Without a
// wanted close, settling merely drops the entry.
void PeerConnection::settleOpening(GstWebRTCDataChannel* channel) {
    auto it = std::ranges::find_if(opening_, [&](const Opening& o) { return o.channel.get() == channel; });
    if (it == opening_.end() || !it->acknowledged) return;
    GstWebRTCDataChannelState ready{};
    g_object_get(channel, "ready-state", &ready, nullptr);
    if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING) return;  // its open comes next
    // The entry may hold the last reference of a channel replaced since.
    const auto held = std::move(it->channel);
    // Copied out before the erase destroys the entry.
    const bool close = it->closeWanted;
    opening_.erase(it);
    if (close) closeIfOpen(held.get());
}

void PeerConnection::closeOversized(std::uint16_t stream) {
    for (const auto& [label, channel] : handles_) {
        // Set anew for each channel, so an empty handle keeps -1 and matches no stream.
        gint id = -1;
        if (channel) g_object_get(channel.get(), "id", &id, nullptr);
        if (id != stream) continue;
        DebugLogStore::log("transport.channel.closed channel=" + label + " reason=transport.message.too.large (" +
                           std::to_string(gstOwnMaximumMessageSize) + ")");
        return closeIfOpen(channel.get());
    }
}

void PeerConnection::onConnectionState() {
    if (!webrtc_) return;
    GstWebRTCPeerConnectionState state{};
    // This reads the state as it is now, not the change that led here, so of several quick changes
    // only the latest may be seen.
    g_object_get(webrtc_, "connection-state", &state, nullptr);
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return connectionStateChanged("connecting");
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return connectionStateChanged("failed");
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return connectionStateChanged("closed");
        // New, connected and disconnected are not reported from here.
        default:
            break;
    }
}

}  // namespace vexa::platform::webrtc
