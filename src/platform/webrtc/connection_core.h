#pragma once
// What both engines' peer connections share: the connection's token and events, the readiness of the
// file and browser channels, the control messages between the two engines, the routing of what arrives
// on each channel and the figures the statistics report. Each engine's connection derives from it and
// carries the channels themselves.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/channel_gate.h"
#include "platform/webrtc/channel_labels.h"
#include "platform/webrtc/connection_statistics.h"
#include "platform/webrtc/control_message.h"
#include "platform/webrtc/page_guest.h"
#include "platform/webrtc/transport_page.h"

namespace vexa::platform::webrtc {

class ConnectionCore {
public:
    using Completion = TransportPage::Completion;
    using Reply = TransportPage::Reply;
    // Receives every event body, "token" and "event" already set.
    using Emit = std::function<void(PageBody)>;

    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    std::int64_t token() const { return token_; }
    bool offerer() const { return offerer_; }
    bool connected() const { return connected_; }
    bool ended() const { return ended_; }
    bool hasRemoteDescription() const { return !remoteSDP_.empty(); }

    virtual bool isOpen(const std::string& label) const = 0;
    virtual std::uint64_t buffered(const std::string& label) const = 0;
    virtual bool sendOn(const std::string& label, const std::string& text) = 0;
    bool sendControl(const control::Message& message) { return sendOn(controlLabel, control::encode(message)); }

    void enable(control::Feature feature);
    bool ready(control::Feature feature) const { return gate(feature).ready(); }

    // Screen video on the "video" channel (connection_video.cpp): "delivered", "congested" or
    // "waitingForKeyframe"; an error text when the channel is not open or the packet is out of bounds.
    Reply sendVideo(const std::string& packet, bool keyFrame);
    // The largest message the peer takes; 0 while unknown.
    virtual std::uint64_t messageLimit() const = 0;
    guest::AudioCount& audioCount() { return audioCount_; }

    // A screen request for the peer, raised there as the page event `kind`.
    bool sendMedia(const std::string& kind, const std::string& value) {
        return sendControl(control::Media{kind, value});
    }

    // Says goodbye to the peer and tears down once the goodbye has left the control channel (at most a
    // second later); `closed` runs then, so a caller that waits for it, a program about to exit among
    // them, does not cut the goodbye off.
    void close(std::function<void()> closed = nullptr);
    // Stops everything now; a waiting description fails with "transport.connection.changed".
    virtual void teardown() = 0;
    // Closes every channel, as a closing peer connection does (RFC 8831): what follows is a teardown.
    virtual void closeChannels() = 0;
    // Whether the channels' closes have left, as far as the engine knows.
    virtual bool channelsClosed() const = 0;
    // Ends the connection without a word to the host, then tears it down.
    void stop() {
        ended_ = true;
        teardown();
    }

protected:
    ConnectionCore(std::int64_t token, bool offerer, Emit emit)
        : token_(token), offerer_(offerer), emit_(std::move(emit)) {}
    virtual ~ConnectionCore() = default;

    // The engine's connection, held while a close waits for its goodbye.
    virtual std::shared_ptr<ConnectionCore> keepAlive() = 0;
    // The route of the selected local candidate once connected ("host", "srflx" … or "direct").
    virtual std::string connectedRoute() = 0;
    // A screen request of the peer: raised as the page event it names.
    void onMedia(const control::Media& media) { emit(media.kind, {{"value", media.value}}); }
    // One binary message onto the channel `label`, already cut under the association's message size.
    virtual bool sendBinaryOn(const std::string& label, std::string data) = 0;
    // What the association took from every channel and has not sent yet, where the engine knows it.
    virtual std::uint64_t associationUnsent() const { return 0; }

    void emit(const std::string& event, PageBody fields = {});
    void end(const std::string& event, PageBody fields = {});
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
    // The video channel opened or closed: a new stream starts with whatever packet comes first.
    void videoChannelChanged();
    // The guest channel opened or closed: remote control is possible exactly while it is open.
    void guestChannelChanged(bool open) { emit("guestControlAvailable", {{"value", std::string(open ? "1" : "0")}}); }
    // Called every second while connected. A connected peer pings every second, so this long without
    // a word from it means the link is gone even where the ICE agent keeps no consent (RFC 7675):
    // the connection fails as interrupted.
    static constexpr std::int64_t silenceLimitMicroseconds = 30'000'000;
    void endIfPeerSilent();
    // The figures this object keeps, into the statistics the engine fills with the rest.
    void describe(Statistics& statistics) const;

    const std::int64_t token_;
    const bool offerer_;
    const Emit emit_;
    std::string localSDP_, remoteSDP_;
    bool reportedConnecting_ = false;
    bool connected_ = false;
    bool ended_ = false;
    bool terminalRecoveryAllowed_ = true;
    ChannelGate files_, browser_;
    std::optional<Candidate> peerLocal_, peerRemote_;  // the peer's report of its selected pair
    std::optional<std::vector<std::string>> remoteLAN_;
    std::optional<double> roundTripSeconds_;
    std::uint64_t sentBytes_ = 0, receivedBytes_ = 0;
    std::int64_t lastHeard_ = 0;  // monotonic microseconds
    guest::AudioCount audioCount_;
    bool videoWaitsForKeyframe_ = false;
    std::string incomingVideo_;
    bool incomingVideoBroken_ = false;

private:
    void onControl(const std::string& text);
};

}  // namespace vexa::platform::webrtc
