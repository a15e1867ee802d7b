#pragma once
// One peer connection of the engine: a pipeline holding one webrtcbin, its data channels, the
// control messages between the two engines and the complete descriptions handed out.
//
// A received message is bounded as the native engine bounds one, at what this engine announces: webrtcbin
// writes no max-message-size, which tells a peer 65,536 bytes. webrtcbin itself bounds nothing (a message
// that never ends goes on arriving, in pieces handed out as messages), so the SCTP packets are watched on
// their way in and the pieces of a longer message are dropped until it ends (gst_connection_bound.h); its
// channel closes with transport.message.too.large (65536) and the other channels go on.
//
// A channel this side opens is "open" as soon as its open message leaves, before the peer has taken it.
// Its close waits until the peer's acknowledgement has come back: a stream reset that reaches webrtcbin
// while the open message still waits on its stream there flushes that message, and the peer then holds a
// channel that never opens nor closes while this side waits for its close for good.
//
// Lives on the main context. webrtcbin's own threads only post to it, holding it weakly, so a late
// signal of a connection that was replaced finds nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/main_loop.h"
#include "platform/webrtc/channel_gate.h"
#include "platform/webrtc/channel_labels.h"
#include "platform/webrtc/connection_core.h"
#include "platform/webrtc/connection_statistics.h"
#include "platform/webrtc/control_message.h"
#include "platform/webrtc/gst_handles.h"

namespace vexa::platform::webrtc {

// A description's text as webrtcbin takes it: nothing for one that does not parse or has no media.
DescriptionPtr parseGstDescription(const std::string& text, GstWebRTCSDPType type);

class PeerConnection final : public ConnectionCore, public std::enable_shared_from_this<PeerConnection> {
public:
    struct Settings {
        std::vector<std::string> localAddresses;  // empty: every interface
        std::string stunServer;                   // "stun://host:port" or empty
        std::chrono::milliseconds gatheringLimit{5000};
        Budgets budgets;
    };

    // Builds and starts the pipeline; the offerer also opens the channels. Nothing, with the
    // error text in `error`, when the pipeline cannot run.
    static std::shared_ptr<PeerConnection> start(std::int64_t token, bool offerer, Settings settings, ConnectionEvents events,
                                                 std::string& error);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Descriptions: `done` gets the complete local description text, or the refusal. A held peer's
    // candidates are taken out of the offer and given to ICE only by `releasePeerCandidates`.
    void createOffer(Answered done) override;
    void createAnswer(std::string offer, bool holdPeer, Answered done) override;
    void releasePeerCandidates() override;
    void acceptAnswer(std::string sdp, Answered done) override;
    // The peer's candidates, each with the index of its media section.
    using Candidates = std::vector<std::pair<unsigned, std::string>>;

    std::uint64_t buffered(const std::string& label) const override;
    std::uint64_t messageLimit() const override;
    bool openChannel(const std::string& label, Reliability reliability) override;

    void teardown() override;
    bool channelsClosed() const override;

private:
    using Weak = std::weak_ptr<PeerConnection>;

    PeerConnection(std::int64_t token, bool offerer, Settings settings, ConnectionEvents events);
    bool build(std::string& error);

    std::shared_ptr<ConnectionCore> keepAlive() override { return shared_from_this(); }
    bool transmit(const std::string& label, const std::string& text) override;
    bool sendBinaryOn(const std::string& label, std::string data) override;
    void applyLowThreshold(const std::string& label, std::uint64_t threshold) override;
    void closeChannel(const std::string& label) override;
    void closeEveryChannel() override;
    bool channelEnding(const std::string& label) const override;
    SelectedPair currentPair() override { return selectedPair(webrtc_); }
    TransportStates currentStates() override { return transportStates(webrtc_); }

    // Signal handlers carry a heap copy of a weak pointer and only post to the main context.
    static gpointer weakData(const Weak& weak) { return new Weak(weak); }
    static void freeWeakData(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }
    static void postTo(gpointer data, std::function<void(PeerConnection&)> f);
    static std::string labelOf(GstWebRTCDataChannel* channel);
    static void closeIfOpen(GstWebRTCDataChannel* channel);

    // Channels and control messages.
    static void connectSignals(const Weak& weak, GstWebRTCDataChannel* channel);
    GstRef<GstWebRTCDataChannel> createChannel(const char* label, Reliability reliability);
    // `peers`: the peer opened it (webrtcbin announces such a channel once it opened).
    void registerChannel(GstWebRTCDataChannel* channel, bool peers = false);
    void onChannelOpen(const std::string& label, GstWebRTCDataChannel* channel);
    void onChannelClosed(const std::string& label, GstWebRTCDataChannel* channel);
    // Closes a channel, or has it closed once the peer took it when it is one of ours still opening.
    void closeOnceTaken(GstWebRTCDataChannel* channel);
    // The peer acknowledged the channel we opened on `stream`.
    void onAcknowledged(std::uint16_t stream);
    // Sends the close that waited for the channel, once it is both acknowledged and open.
    void settleOpening(GstWebRTCDataChannel* channel);
    // The peer's message on `stream` passed the bound: its channel closes.
    void closeOversized(std::uint16_t stream);
    struct BoundedInput;
    void onConnectionState();
    GstWebRTCDataChannel* handle(const std::string& label) const;

    // Descriptions.
    void answer(DescriptionPtr offer, std::string text, Answered done, Candidates held);
    void withPromise(const char* action, gpointer argument,
                     std::function<void(PeerConnection&, const GstStructure*)> then);
    void setLocalAndGather(GstWebRTCSessionDescription* description);
    void onGatheringState();
    void finishDescription();

    const Settings settings_;
    GstRef<GstElement> pipeline_;
    GstElement* webrtc_ = nullptr;  // held by the pipeline
    std::map<std::string, GstRef<GstWebRTCDataChannel>> handles_;
    // Channels we opened that the peer has not acknowledged yet, or that are not open yet, registered or
    // replaced: a close asked for meanwhile waits here.
    struct Opening {
        GstRef<GstWebRTCDataChannel> channel;
        bool acknowledged = false;
        bool closeWanted = false;
    };
    std::vector<Opening> opening_;
    Candidates heldCandidates_;
    MainTimer gatheringTimer_, tickTimer_;
};

}  // namespace vexa::platform::webrtc
