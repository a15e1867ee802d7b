#pragma once
// What both engines' peer connections share: the connection's token and events, the state of every
// channel by label (open, closing, terminal frames waiting for it), sending and what became of it, the
// readiness of the file and browser channels, the control messages between the two engines, the routing
// of what arrives on each channel, the statistics, and the typed requests with their checks
// (connection_requests.cpp, connection_guest.cpp). Each engine's connection derives from it and carries
// only its network part: the channels' handles, descriptions, and the engine's own figures.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webrtc/channel_gate.h"
#include "platform/webrtc/channel_labels.h"
#include "platform/webrtc/connection_statistics.h"
#include "platform/webrtc/control_message.h"
#include "platform/webrtc/engine_connection.h"

namespace vexa::platform::webrtc {

using ConnectionStatistics = Statistics;

class ConnectionCore : public EngineConnection {
public:
    // What became of a terminal frame, once the channel took it or could not.
    using TerminalDone = std::function<void(SendResult)>;
    // What a channel holds before a send to it is busy: a file batch past `busyBytes`, a terminal frame
    // past `congestedBytes`.
    struct Budgets {
        std::uint64_t busyBytes = 1u << 20;
        std::uint64_t congestedBytes = 8u << 20;
    };

    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    std::int64_t token() const override { return token_; }
    bool offerer() const { return offerer_; }
    bool connected() const { return connected_; }
    bool ended() const override { return ended_; }
    bool hasRemoteDescription() const { return !remoteSDP_.empty(); }
    const Budgets& budgets() const { return budgets_; }

    // The typed requests and bytes (connection_requests.cpp).
    void request(const Request& request, Answered done) override;
    void sendPayload(Payload payload, Answered done) override;
    bool ready(requests::Feature feature) const override;
    // The answer to this side's offer, read as the engine reads descriptions.
    virtual void acceptAnswer(std::string sdp, Answered done) = 0;
    // Lets a held peer's candidates into ICE; nothing when none is held.
    virtual void releasePeerCandidates() = 0;

    bool isOpen(const std::string& label) const;
    // The largest message the peer takes; 0 while unknown.
    virtual std::uint64_t messageLimit() const = 0;
    // Opens (or opens again) the channel `label`; false when the engine cannot make it.
    virtual bool openChannel(const std::string& label, Reliability reliability) = 0;
    // One text message on the channel `label`.
    SendResult send(const std::string& label, const std::string& text);
    // Every message of the batch or none: busy while the channel holds more than `budget`.
    SendResult sendBatch(const std::string& label, const std::vector<std::string>& texts, std::uint64_t budget);
    void reportBufferedLow(const std::string& label, std::uint64_t threshold, std::function<void()> low) override;
    bool sendOn(const std::string& label, const std::string& text) { return send(label, text) == SendResult::sent; }
    bool sendControl(const control::Message& message) { return sendOn(controlLabel, control::encode(message)); }
    // Why a text cannot go out on this connection at all, or nothing.
    std::optional<std::string> refusal(const std::string& text) const;

    void enable(control::Feature feature);

    // The terminal channel: `done` hears the frame's result once the channel took it or could not, later
    // for a channel still opening (interrupted when it goes away first); busy past `congestedBytes`.
    void sendTerminal(const std::string& text, std::uint64_t congestedBytes, TerminalDone done);
    // Closes the terminal channel; `allowRecovery` lets a later reopen make it again.
    void closeTerminal(bool allowRecovery);
    TerminalReopen reopenTerminal();

    ConnectionStatistics statistics();
    // The address of the selected local candidate, once there is one.
    std::optional<std::string> localLANSelection();

    // One screen video packet, cut under the peer's message size on the "video" channel
    // (connection_video.cpp).
    VideoResult sendVideo(std::string_view packet, bool keyFrame);
    // What the connection counts for the audio it sends: the sequence runs per request revision.
    struct AudioCount {
        std::int64_t revision = -1;
        std::uint32_t sequence = 0;
    };
    AudioCount& audioCount() { return audioCount_; }

    // A screen request for the peer, raised there as the page event `kind`.
    bool sendMedia(const std::string& kind, const std::string& value) {
        return sendControl(control::Media{kind, value});
    }

    // Says goodbye to the peer, closes every channel and tears down once the peer has answered the closes
    // (at most `closeLimit` later); `closed` runs then, so a caller that waits for it, a program about to
    // exit among them, does not cut the goodbye or the closes off.
    void close(std::function<void()> closed) override;
    static constexpr std::int64_t closeLimitMicroseconds = 5'000'000;
    // Stops everything now; a waiting description fails with "transport.connection.changed".
    virtual void teardown() = 0;
    // Closes every channel, as a closing peer connection does (RFC 8831): what follows is a teardown.
    void closeChannels();
    // Whether the channels' closes have left, as far as the engine knows.
    virtual bool channelsClosed() const = 0;
    void stop() override {
        ended_ = true;
        teardown();
    }

protected:
    ConnectionCore(std::int64_t token, bool offerer, Budgets budgets, ConnectionEvents events)
        : token_(token), offerer_(offerer), budgets_(budgets), events_(std::move(events)) {}
    ~ConnectionCore() override = default;

    struct ChannelState {
        bool open = false;
        bool closing = false;  // closed by us: takes no more text
        bool closed = false;   // reported closed by the engine
        std::vector<std::pair<std::string, TerminalDone>> waiting;  // terminal frames sent while opening
    };
    // Nothing for a label the engine has no channel of.
    ChannelState* channelState(const std::string& label);

    // --- what each engine implements: its network part

    // The engine's connection, held while a close waits for its goodbye.
    virtual std::shared_ptr<ConnectionCore> keepAlive() = 0;
    // One text message onto the open channel `label`; false when the engine refused it.
    virtual bool transmit(const std::string& label, const std::string& text) = 0;
    // One binary message onto the channel `label`, already cut under the association's message size.
    virtual bool sendBinaryOn(const std::string& label, std::string data) = 0;
    // Sets the low threshold of the engine's channel `label`, when it has one.
    virtual void applyLowThreshold(const std::string& label, std::uint64_t threshold) = 0;
    // What the association took from every channel and has not sent yet, where the engine knows it.
    virtual std::uint64_t associationUnsent() const { return 0; }
    // Starts closing the channel `label`, or every channel.
    virtual void closeChannel(const std::string& label) = 0;
    virtual void closeEveryChannel() = 0;
    // Whether the engine already knows a channel that is not open yet will never open.
    virtual bool channelEnding(const std::string&) const { return false; }
    // The selected pair as the ICE agent has it now, and the transport's states.
    virtual SelectedPair currentPair() = 0;
    virtual TransportStates currentStates() = 0;

    // --- what each engine calls as its channels change

    // A new channel of `label` replaces whatever had that label; `replaced` when it was another channel.
    // Called once the engine has the channel's handle, which gets the low threshold asked for the label.
    void channelRegistered(const std::string& label, bool replaced);
    // The channel `label` opened (the engine checked it is the registered one).
    void channelOpened(const std::string& label);
    void channelClosed(const std::string& label);
    // What the channel `label` buffers fell to its low threshold.
    void bufferedLow(const std::string& label);
    // Forgets every channel, answering the frames that waited for one.
    void forgetChannels();

    // The route of the selected local candidate once connected ("host", "srflx" … or "direct").
    std::string connectedRoute();
    // The description call waiting for gathering: answered once, with the local description or an error.
    Answered describing_;
    void describe(std::string localDescription);
    void failDescription(const std::string& error);

    // The connection's events (engine_connection.h); nothing once the connection ended. The guest
    // channel is usable exactly while it is open: remote control is possible then.
    void peerMessage(PeerMessage message);
    void usable(const std::string& label, bool usable);
    void deliver(const char* label, std::string bytes);
    // Reports a state; `failed` and `disconnected` end the connection.
    void report(ConnectionState state, const std::string& detail = "", bool networkInterrupted = false);
    ChannelGate& gate(control::Feature feature) { return feature == control::Feature::files ? files_ : browser_; }
    const ChannelGate& gate(control::Feature feature) const {
        return feature == control::Feature::files ? files_ : browser_;
    }
    void checkReady(control::Feature feature);
    // Connected once the control channel is open.
    void reportConnected();
    // "connecting", "failed" or "closed" from the engine; other states say nothing.
    void connectionStateChanged(const std::string& state);
    // A text that arrived on the channel `label`.
    void received(const std::string& label, std::string text);
    // A binary message that arrived on the channel `label` (only video fragments are binary).
    void receivedBinary(const std::string& label, std::string data);
    // Every second while connected: a ping, and this side's selected pair for the peer.
    void tick();
    // A connected peer pings every second, so this long without a word from it means the link is gone
    // even where the ICE agent keeps no consent (RFC 7675): the connection fails as interrupted.
    static constexpr std::int64_t silenceLimitMicroseconds = 30'000'000;

    const std::int64_t token_;
    const bool offerer_;
    const Budgets budgets_;
    const ConnectionEvents events_;
    std::string localSDP_, remoteSDP_;

private:
    void onControl(const std::string& text);
    void endIfPeerSilent();
    // The video channel opened or closed: a new stream starts with whatever packet comes first.
    void videoChannelChanged();
    // Samples the selected pair, keeping what it found.
    SelectedPair samplePair();

    std::map<std::string, ChannelState> channels_;
    struct LowWatch {
        std::uint64_t threshold = 0;
        std::function<void()> low;
    };
    std::map<std::string, LowWatch> lowWatches_;
    bool reportedConnecting_ = false;
    bool connected_ = false;
    bool ended_ = false;
    bool terminalRecoveryAllowed_ = true;
    ChannelGate files_, browser_;
    std::optional<Candidate> selectedLocal_, selectedRemote_;  // this side's selected pair, as last seen
    std::optional<Candidate> peerLocal_, peerRemote_;          // the peer's report of its selected pair
    std::optional<std::vector<std::string>> remoteLAN_;
    std::optional<double> roundTripSeconds_;
    std::uint64_t sentBytes_ = 0, receivedBytes_ = 0;
    std::int64_t lastHeard_ = 0;  // monotonic microseconds
    AudioCount audioCount_;
    bool videoWaitsForKeyframe_ = false;
    std::string incomingVideo_;
    bool incomingVideoBroken_ = false;
};

}  // namespace vexa::platform::webrtc
