#include "platform/webrtc/gst_connection.h"

#include <nice/agent.h>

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

// sctpdec gives a stream its source pad on the stream's first packet and starts the pad's task only after
// adding it; a pipeline stopping in between takes the pad away first, and the task then runs on a pad
// without its element and crashes. So before the stop nothing more reaches the decoder, and the packet it
// may be handling is waited out (the stream lock).
void stopSctpInput(GstElement* pipeline) {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    for (bool more = true; more;) {
        switch (gst_iterator_next(elements, &item)) {
            case GST_ITERATOR_OK: {
                auto* element = GST_ELEMENT(g_value_get_object(&item));
                GstElementFactory* factory = gst_element_get_factory(element);
                GstPad* sink = factory && g_str_equal(GST_OBJECT_NAME(factory), "sctpdec")
                                   ? gst_element_get_static_pad(element, "sink")
                                   : nullptr;
                if (sink) {
                    gst_pad_add_probe(
                        sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        +[](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
                    GST_PAD_STREAM_LOCK(sink);
                    GST_PAD_STREAM_UNLOCK(sink);
                    gst_object_unref(sink);
                }
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(elements);
                break;
            default:
                more = false;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
}

}  // namespace

PeerConnection::PeerConnection(std::int64_t token, bool offerer, Settings settings, Emit emit)
    : ConnectionCore(token, offerer, std::move(emit)), settings_(std::move(settings)) {}

PeerConnection::~PeerConnection() { teardown(); }

std::shared_ptr<PeerConnection> PeerConnection::start(std::int64_t token, bool offerer, Settings settings, Emit emit,
                                                      std::string& error) {
    std::shared_ptr<PeerConnection> c(new PeerConnection(token, offerer, std::move(settings), std::move(emit)));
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
                                  if (!c.ended_) c.registerChannel(ch.get());
                              });
                          }),
                          weakData(weak), freeWeakData, GConnectFlags(0));
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        error = "transport.module.load.failed (pipeline)";
        return false;
    }
    if (offerer_) {
        for (const char* label : channelLabels) {
            auto channel = createChannel(label);
            if (!channel) {
                error = std::string("transport.channel.unavailable (") + label + ")";
                return false;
            }
            connectSignals(weak, channel.get());
            registerChannel(channel.get());
        }
    }
    tickTimer_.start(std::chrono::milliseconds(1000), true, [weak] {
        if (auto c = weak.lock()) c->tick();
    });
    return true;
}

std::uint64_t PeerConnection::buffered(const std::string& label) const {
    auto it = channels_.find(label);
    if (it == channels_.end() || !it->second.channel) return 0;
    guint64 amount = 0;
    g_object_get(it->second.channel.get(), "buffered-amount", &amount, nullptr);
    return amount;
}

bool PeerConnection::isOpen(const std::string& label) const {
    auto it = channels_.find(label);
    return it != channels_.end() && it->second.open;
}

std::uint64_t PeerConnection::messageLimit() const {
    guint64 maximum = 0;
    if (webrtc_) {
        if (auto sctp = objectProperty<GObject>(webrtc_, "sctp-transport"))
            g_object_get(sctp.get(), "max-message-size", &maximum, nullptr);
    }
    return maximum;
}

std::optional<std::string> PeerConnection::refusal(const std::string& text) const {
    // webrtcbin closes a channel on an empty message, so none is ever sent.
    if (text.empty()) return "transport.message.empty";
    const auto maximum = messageLimit();
    if (maximum && text.size() > maximum) return "transport.message.too.large (" + std::to_string(maximum) + ")";
    return std::nullopt;
}

bool PeerConnection::sendOn(const std::string& label, const std::string& text) {
    auto it = channels_.find(label);
    if (it == channels_.end() || !it->second.open || refusal(text)) return false;
    GError* raw = nullptr;
    stages::mark(stages::sendCalled);
    const bool ok = gst_webrtc_data_channel_send_string_full(it->second.channel.get(), text.c_str(), &raw);
    stages::mark(stages::sendReturned);
    const ErrorPtr error(raw);
    if (ok) sentBytes_ += text.size();
    return ok;
}

bool PeerConnection::sendBinaryOn(const std::string& label, std::string data) {
    auto it = channels_.find(label);
    if (it == channels_.end() || !it->second.open || data.empty()) return false;
    auto* heap = new std::string(std::move(data));
    GBytes* bytes = g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GError* raw = nullptr;
    const bool ok = gst_webrtc_data_channel_send_data_full(it->second.channel.get(), bytes, &raw);
    g_bytes_unref(bytes);
    const ErrorPtr error(raw);
    return ok;
}

void PeerConnection::sendTerminal(const std::string& text, std::uint64_t congestedBytes, Completion done) {
    auto it = channels_.find(terminalLabel);
    if (it == channels_.end() || !it->second.channel || it->second.closing) return done(Reply::ofValue("discarded"));
    if (!it->second.open) {
        GstWebRTCDataChannelState ready{};
        g_object_get(it->second.channel.get(), "ready-state", &ready, nullptr);
        // A channel just created is not even connecting yet.
        if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING || ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED)
            return done(Reply::ofValue("discarded"));
        it->second.waiting.emplace_back(text, std::move(done));
        return;
    }
    if (refusal(text)) return done(Reply::ofValue("discarded"));
    if (buffered(terminalLabel) > congestedBytes) return done(Reply::ofValue("congested"));
    done(Reply::ofValue(sendOn(terminalLabel, text) ? "sent" : "discarded"));
}

void PeerConnection::closeTerminal(bool allowRecovery) {
    terminalRecoveryAllowed_ = allowRecovery;
    if (auto it = channels_.find(terminalLabel); it != channels_.end() && it->second.channel) {
        it->second.closing = true;
        // webrtcbin may never report the close of a channel closed while opening: frames that waited
        // for it are answered now.
        auto waiting = std::move(it->second.waiting);
        it->second.waiting.clear();
        for (auto& [text, done] : waiting) done(Reply::ofValue("creationInterrupted"));
        closeIfOpen(it->second.channel.get());
    }
}

// A second close of a closing channel would end it without telling the peer.
void PeerConnection::closeIfOpen(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState ready{};
    g_object_get(channel, "ready-state", &ready, nullptr);
    if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(channel);
}

std::string PeerConnection::reopenTerminal() {
    if (!connected_ || !terminalRecoveryAllowed_) return "refused";
    if (isOpen(terminalLabel)) return "open";
    auto channel = createChannel(terminalLabel);
    if (!channel) return "refused";
    connectSignals(weak_from_this(), channel.get());
    registerChannel(channel.get());
    return "requested";
}

SelectedPair PeerConnection::sample() {
    auto pair = selectedPair(webrtc_);
    if (pair.local) selectedLocal_ = pair.local;
    if (pair.remote) selectedRemote_ = pair.remote;
    return pair;
}

void PeerConnection::tick() {
    if (ended_ || !connected_) return;
    endIfPeerSilent();
    if (ended_) return;
    sendControl(control::Ping{static_cast<double>(g_get_monotonic_time()) / 1000.0});
    sample();
    sendControl(control::Report{selectedLocal_, selectedRemote_});
}

std::string PeerConnection::statistics() {
    Statistics s;
    s.pair = sample();
    s.states = transportStates(webrtc_);
    describe(s);
    return statisticsText(s);
}

std::optional<std::string> PeerConnection::localLANSelection() const {
    if (selectedLocal_) return selectedLocal_->address;
    return std::nullopt;
}

void PeerConnection::closeChannels() {
    for (auto& [label, ch] : channels_) {
        if (!ch.channel) continue;
        ch.closing = true;
        for (auto& [text, done] : ch.waiting) done(Reply::ofValue("creationInterrupted"));
        ch.waiting.clear();
        closeIfOpen(ch.channel.get());
    }
}

// webrtcbin resets a closing channel's stream on its own thread; stopping the pipeline first would
// cut that off.
bool PeerConnection::channelsClosed() const {
    for (const auto& [label, ch] : channels_) {
        if (!ch.channel) continue;
        GstWebRTCDataChannelState ready{};
        g_object_get(ch.channel.get(), "ready-state", &ready, nullptr);
        if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) return false;
    }
    return true;
}

void PeerConnection::teardown() {
    gatheringTimer_.stop();
    tickTimer_.stop();
    for (auto& [label, ch] : channels_) {
        for (auto& [text, done] : ch.waiting) done(Reply::ofValue("creationInterrupted"));
        ch.waiting.clear();
    }
    // Handlers hold the connection weakly, so late signals of these channels find nothing.
    channels_.clear();
    failDescription("transport.connection.changed");
    if (pipeline_) {
        stopSctpInput(pipeline_.get());
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        pipeline_.reset();
        webrtc_ = nullptr;
    }
}

}  // namespace vexa::platform::webrtc
