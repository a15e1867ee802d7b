#pragma once
// One peer connection of the engine: a pipeline holding one webrtcbin, its data channels, the
// control messages between the two engines and the complete descriptions handed out.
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
#include "platform/webrtc/transport_page.h"

namespace vexa::platform::webrtc {

class PeerConnection final : public ConnectionCore, public std::enable_shared_from_this<PeerConnection> {
public:
    struct Settings {
        std::vector<std::string> localAddresses;  // empty: every interface
        std::string stunServer;                   // "stun://host:port" or empty
        std::chrono::milliseconds gatheringLimit{5000};
    };

    // Builds and starts the pipeline; the offerer also opens the channels. Nothing, with the
    // error text in `error`, when the pipeline cannot run.
    static std::shared_ptr<PeerConnection> start(std::int64_t token, bool offerer, Settings settings, Emit emit,
                                                 std::string& error);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Descriptions: `done` gets the complete local description text, or an error text.
    void createOffer(Completion done);
    void createAnswer(DescriptionPtr offer, std::string text, Completion done);
    void acceptAnswer(DescriptionPtr answer, std::string text, Completion done);

    bool isOpen(const std::string& label) const override;
    std::uint64_t buffered(const std::string& label) const override;
    // Why a text cannot go out on this connection at all, or nothing.
    std::optional<std::string> refusal(const std::string& text) const;
    bool sendOn(const std::string& label, const std::string& text) override;

    // The terminal channel: "sent"/"discarded" now, or later for a channel still opening.
    void sendTerminal(const std::string& text, std::uint64_t congestedBytes, Completion done);
    void closeTerminal(bool allowRecovery);
    std::string reopenTerminal();  // "refused", "open" or "requested"

    std::string statistics();
    std::optional<std::string> localLANSelection() const;

    void teardown() override;
    void closeChannels() override;
    bool channelsClosed() const override;

private:
    struct Channel {
        GstRef<GstWebRTCDataChannel> channel;
        bool open = false;
        // Closed by us: webrtcbin ignores a close made before the channel is open, so it is made
        // again once it opens.
        bool closing = false;
        std::vector<std::pair<std::string, Completion>> waiting;  // terminal frames sent while opening
    };
    using Weak = std::weak_ptr<PeerConnection>;

    PeerConnection(std::int64_t token, bool offerer, Settings settings, Emit emit);
    bool build(std::string& error);

    std::shared_ptr<ConnectionCore> keepAlive() override { return shared_from_this(); }
    std::string connectedRoute() override;
    bool sendBinaryOn(const std::string& label, std::string data) override;
    std::uint64_t messageLimit() const override;

    // Signal handlers carry a heap copy of a weak pointer and only post to the main context.
    static gpointer weakData(const Weak& weak) { return new Weak(weak); }
    static void freeWeakData(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }
    static void postTo(gpointer data, std::function<void(PeerConnection&)> f);
    static std::string labelOf(GstWebRTCDataChannel* channel);
    static void closeIfOpen(GstWebRTCDataChannel* channel);

    // Channels and control messages.
    static void connectSignals(const Weak& weak, GstWebRTCDataChannel* channel);
    GstRef<GstWebRTCDataChannel> createChannel(const char* label);
    void registerChannel(GstWebRTCDataChannel* channel);
    void onChannelOpen(const std::string& label, GstWebRTCDataChannel* channel);
    void onChannelClosed(const std::string& label, GstWebRTCDataChannel* channel);
    void onConnectionState();
    void tick();
    SelectedPair sample();  // also keeps the pair it found

    // Descriptions.
    void withPromise(const char* action, gpointer argument,
                     std::function<void(PeerConnection&, const GstStructure*)> then);
    void setLocalAndGather(GstWebRTCSessionDescription* description);
    void onGatheringState();
    void finishDescription();
    void failDescription(const std::string& error);

    const Settings settings_;
    GstRef<GstElement> pipeline_;
    GstElement* webrtc_ = nullptr;  // held by the pipeline
    std::map<std::string, Channel> channels_;
    Completion describing_;  // the description call waiting for gathering
    MainTimer gatheringTimer_, tickTimer_;
    std::optional<Candidate> selectedLocal_, selectedRemote_;  // this side's selected pair
};

}  // namespace vexa::platform::webrtc
