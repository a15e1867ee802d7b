#include "platform/webrtc/gst_connection.h"

#include <nice/agent.h>

#include "base/debug_log.h"
#include "platform/webrtc/gst_connection_bound.h"
#include "platform/webrtc/stage_marks.h"

namespace vexa::platform::webrtc {

namespace {

void configureAgent(GstElement* webrtc, const std::vector<std::string>& localAddresses) {
    auto ice = objectProperty<GObject>(webrtc, "ice-agent");
    if (!ice) return;
    // Data travels over UDP only; router mapping is the application's own work, not the agent's.
    g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    auto agent = objectProperty<NiceAgent>(ice.get(), "agent");
    if (!agent) return;
    g_object_set(agent.get(), "upnp", FALSE, nullptr);
    for (const auto& address : localAddresses) {
        NiceAddress a;
        nice_address_init(&a);
        if (nice_address_set_from_string(&a, address.c_str())) nice_agent_add_local_address(agent.get(), &a);
    }
}

// Calls `each` with every object of `items` (going over them again when they change meanwhile), then frees it.
template <typename Each>
void forEachObject(GstIterator* items, Each each) {
    GValue item = G_VALUE_INIT;
    for (bool more = true; more;) {
        switch (gst_iterator_next(items, &item)) {
            case GST_ITERATOR_OK:
                each(g_value_get_object(&item));
                g_value_reset(&item);
                break;
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(items);
                break;
            default:
                more = false;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(items);
}

// sctpdec gives a stream its source pad on the stream's first packet and starts the pad's task only after
// adding it; a pipeline stopping in between takes the pad away first, and the task then runs on a pad
// without its element and crashes. So before the stop nothing more reaches the decoder, and the packet it
// may be handling is waited out (the stream lock).
// A channel's message waits in sctpenc for room in the association's buffer, holding its pad's stream lock,
// until the peer acknowledges or the pad flushes; a peer gone without a word never acknowledges, and the stop
// would wait for that lock forever. So the encoder's input pads are flushed first.
void stopSctp(GstElement* pipeline) {
    forEachObject(gst_bin_iterate_recurse(GST_BIN(pipeline)), [](gpointer object) {
        auto* element = GST_ELEMENT(object);
        GstElementFactory* factory = gst_element_get_factory(element);
        if (!factory) return;
        if (g_str_equal(GST_OBJECT_NAME(factory), "sctpenc"))
            forEachObject(gst_element_iterate_sink_pads(element),
                          [](gpointer pad) { gst_pad_send_event(GST_PAD(pad), gst_event_new_flush_start()); });
        if (!g_str_equal(GST_OBJECT_NAME(factory), "sctpdec")) return;
        GstPad* sink = gst_element_get_static_pad(element, "sink");
        if (!sink) return;
        gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          +[](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
        GST_PAD_STREAM_LOCK(sink);
        GST_PAD_STREAM_UNLOCK(sink);
        gst_object_unref(sink);
    });
}

}  // namespace

// The SCTP packets on their way to sctpdec, on its streaming thread.
struct PeerConnection::BoundedInput {
    Weak connection;
    InboundMessageBound bound{gstOwnMaximumMessageSize};
    ChannelAcknowledgements acknowledgements;

    GstBuffer* pass(GstBuffer* buffer) {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return buffer;
        auto inspection = bound.inspect(map.data, map.size);
        const auto acknowledged = acknowledgements.inspect(map.data, map.size);
        gst_buffer_unmap(buffer, &map);
        for (const auto stream : inspection.passed)
            postTo(&connection, [stream](PeerConnection& c) { c.closeOversized(stream); });
        for (const auto stream : acknowledged)
            postTo(&connection, [stream](PeerConnection& c) { c.onAcknowledged(stream); });
        if (inspection.drop.empty()) return buffer;
        buffer = gst_buffer_make_writable(buffer);
        if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
            InboundMessageBound::drop(map.data, map.size, inspection.drop);
            gst_buffer_unmap(buffer, &map);
        }
        return buffer;
    }

    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& self = *static_cast<BoundedInput*>(data);
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            GST_PAD_PROBE_INFO_DATA(info) = self.pass(GST_PAD_PROBE_INFO_BUFFER(info));
        } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
            GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
            GST_PAD_PROBE_INFO_DATA(info) = list;
            for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
                GstBuffer* buffer = gst_buffer_list_get(list, i);
                GstBuffer* passed = self.pass(gst_buffer_ref(buffer));
                if (passed == buffer) {
                    gst_buffer_unref(passed);
                } else {
                    gst_buffer_list_remove(list, i, 1);
                    gst_buffer_list_insert(list, gint(i), passed);
                }
            }
        }
        return GST_PAD_PROBE_OK;
    }
};

PeerConnection::PeerConnection(std::int64_t token, bool offerer, Settings settings, ConnectionEvents events)
    : ConnectionCore(token, offerer, settings.budgets, std::move(events)), settings_(std::move(settings)) {}

PeerConnection::~PeerConnection() { teardown(); }

std::shared_ptr<PeerConnection> PeerConnection::start(std::int64_t token, bool offerer, Settings settings, ConnectionEvents events,
                                                      std::string& error) {
    std::shared_ptr<PeerConnection> c(new PeerConnection(token, offerer, std::move(settings), std::move(events)));
    if (!c->build(error)) return nullptr;
    return c;
}

bool PeerConnection::build(std::string& error) {
    auto* pipeline = gst_pipeline_new(nullptr);
    if (pipeline) pipeline_ = GstRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(pipeline)));
    webrtc_ = pipeline_ ? gst_element_factory_make("webrtcbin", nullptr) : nullptr;
    if (!webrtc_) {
        error = "transport.module.load.failed (webrtcbin)";
        return false;
    }
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!settings_.stunServer.empty()) g_object_set(webrtc_, "stun-server", settings_.stunServer.c_str(), nullptr);
    configureAgent(webrtc_, settings_.localAddresses);

    const Weak weak = weak_from_this();
    // Nothing reads the bus, so its messages are dropped as they come; one tells of the peer's end:
    // webrtcbin's connection state stays "connected" when the peer aborts the SCTP association (as a
    // closing peer does), and only sctpenc's error says so.
    GstBus* bus = gst_element_get_bus(pipeline_.get());
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && GST_IS_ELEMENT(GST_MESSAGE_SRC(message))) {
                GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(message)));
                if (factory && g_str_equal(GST_OBJECT_NAME(factory), "sctpenc"))
                    postTo(data, [](PeerConnection& c) { c.connectionStateChanged("closed"); });
            }
            return GST_BUS_DROP;
        },
        weakData(weak), [](gpointer data) { delete static_cast<Weak*>(data); });
    gst_object_unref(bus);
    g_signal_connect_data(webrtc_, "notify::connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer d) {
                              postTo(d, [](PeerConnection& c) { c.onConnectionState(); });
                          }),
                          weakData(weak), freeWeakData, GConnectFlags(0));
    g_signal_connect_data(webrtc_, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer d) {
                              postTo(d, [](PeerConnection& c) { c.onGatheringState(); });
                          }),
                          weakData(weak), freeWeakData, GConnectFlags(0));
    g_signal_connect_data(webrtc_, "on-data-channel",
                          G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer d) {
                              const auto label = labelOf(channel);
                              if (!isChannelLabel(label)) {
                                  gst_webrtc_data_channel_close(channel);  // a channel we never asked for
                                  return;
                              }
                              connectSignals(*static_cast<Weak*>(d), channel);
                              postTo(d, [ch = GstRef<GstWebRTCDataChannel>::retain(channel)](PeerConnection& c) {
                                  if (!c.ended()) c.registerChannel(ch.get(), true);
                              });
                          }),
                          weakData(weak), freeWeakData, GConnectFlags(0));
    // Every SCTP packet in passes the message bound before webrtcbin's SCTP takes it.
    g_signal_connect_data(
        pipeline_.get(), "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer d) {
            GstElementFactory* factory = gst_element_get_factory(element);
            if (!factory || !g_str_equal(GST_OBJECT_NAME(factory), "sctpdec")) return;
            GstPad* sink = gst_element_get_static_pad(element, "sink");
            if (!sink) return;
            gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              &BoundedInput::probe, new BoundedInput{*static_cast<Weak*>(d)},
                              [](gpointer p) { delete static_cast<BoundedInput*>(p); });
            gst_object_unref(sink);
        }),
        weakData(weak), freeWeakData, GConnectFlags(0));
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "transport.module.load.failed (pipeline)";
        return false;
    }
    if (offerer_) {
        for (const char* label : channelLabels) {
            auto channel = createChannel(label, isUnorderedLabel(label) ? Reliability::unreliable : Reliability::reliable);
            if (!channel) {
                error = std::string("transport.channel.unavailable (") + label + ")";
                return false;
            }
            connectSignals(weak, channel.get());
            opening_.push_back({channel});
            registerChannel(channel.get());
        }
    }
    tickTimer_.start(std::chrono::milliseconds(1000), true, [weak] {
        if (auto c = weak.lock()) c->tick();
    });
    return true;
}

GstWebRTCDataChannel* PeerConnection::handle(const std::string& label) const {
    auto it = handles_.find(label);
    return it == handles_.end() ? nullptr : it->second.get();
}

std::uint64_t PeerConnection::buffered(const std::string& label) const {
    auto* channel = handle(label);
    if (!channel) return 0;
    guint64 amount = 0;
    g_object_get(channel, "buffered-amount", &amount, nullptr);
    return amount;
}

std::uint64_t PeerConnection::messageLimit() const {
    guint64 maximum = 0;
    if (webrtc_) {
        if (auto sctp = objectProperty<GObject>(webrtc_, "sctp-transport"))
            g_object_get(sctp.get(), "max-message-size", &maximum, nullptr);
    }
    return maximum;
}

bool PeerConnection::transmit(const std::string& label, const std::string& text) {
    auto* channel = handle(label);
    if (!channel) return false;
    GError* raw = nullptr;
    stages::mark(stages::sendCalled);
    const bool ok = gst_webrtc_data_channel_send_string_full(channel, text.c_str(), &raw);
    stages::mark(stages::sendReturned);
    const ErrorPtr error(raw);
    return ok;
}

bool PeerConnection::sendBinaryOn(const std::string& label, std::string data) {
    auto* channel = handle(label);
    if (!channel || !isOpen(label) || data.empty()) return false;
    auto* heap = new std::string(std::move(data));
    GBytes* bytes = g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GError* raw = nullptr;
    const bool ok = gst_webrtc_data_channel_send_data_full(channel, bytes, &raw);
    g_bytes_unref(bytes);
    const ErrorPtr error(raw);
    return ok;
}

// A channel just created is not even connecting yet; one the peer is closing will not open.
bool PeerConnection::channelEnding(const std::string& label) const {
    auto* channel = handle(label);
    if (!channel) return true;
    GstWebRTCDataChannelState ready{};
    g_object_get(channel, "ready-state", &ready, nullptr);
    return ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING || ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
}

void PeerConnection::closeChannel(const std::string& label) {
    if (auto* channel = handle(label)) closeOnceTaken(channel);
}

// A second close of a closing channel would end it without telling the peer.
void PeerConnection::closeIfOpen(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState ready{};
    g_object_get(channel, "ready-state", &ready, nullptr);
    if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(channel);
}

bool PeerConnection::openChannel(const std::string& label, Reliability reliability) {
    auto channel = createChannel(label.c_str(), reliability);
    if (!channel) return false;
    connectSignals(weak_from_this(), channel.get());
    opening_.push_back({channel});
    registerChannel(channel.get());
    return true;
}

void PeerConnection::closeEveryChannel() {
    // Ours still opening, replaced or not, close once the peer took them.
    for (auto& o : opening_) o.closeWanted = true;
    for (auto& [label, channel] : handles_)
        if (channel) closeOnceTaken(channel.get());
}

// webrtcbin resets a closing channel's stream on its own thread; stopping the pipeline first would
// cut that off. A close waiting for the peer's acknowledgement is waited for too, where one can come.
bool PeerConnection::channelsClosed() const {
    if (connected())
        for (const auto& o : opening_)
            if (o.closeWanted) return false;
    for (const auto& [label, channel] : handles_) {
        if (!channel) continue;
        GstWebRTCDataChannelState ready{};
        g_object_get(channel.get(), "ready-state", &ready, nullptr);
        if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) return false;
    }
    return true;
}

void PeerConnection::teardown() {
    gatheringTimer_.stop();
    tickTimer_.stop();
    forgetChannels();
    // Handlers hold the connection weakly, so late signals of these channels find nothing.
    handles_.clear();
    opening_.clear();
    failDescription("transport.connection.changed");
    if (pipeline_) {
        stopSctp(pipeline_.get());
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        pipeline_.reset();
        webrtc_ = nullptr;
    }
}

}  // namespace vexa::platform::webrtc
