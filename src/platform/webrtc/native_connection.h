#pragma once
// One peer connection of the native engine, on the main context: its data channels by label, the
// control messages between the two engines and the complete descriptions handed out. The network
// side (ICE, DTLS, SCTP) is a `native::Link` on the network thread; its events reach this object by one
// post each, holding it weakly, so a late event of a connection that was replaced finds nothing.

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
#include "platform/webrtc/native_link.h"
#include "platform/webrtc/native_sdp.h"

namespace vexa::platform::webrtc::native {

class NativeConnection final : public ConnectionCore, public std::enable_shared_from_this<NativeConnection> {
public:
    struct Settings {
        std::vector<std::string> localAddresses;  // empty: every interface
        std::string stunHost;                     // empty: no STUN server
        std::uint16_t stunPort = 3478;
        std::chrono::milliseconds gatheringLimit{5000};
        Budgets budgets;
    };

    // The offerer also opens the channels. Nothing, with the error text in `error`, when the
    // connection cannot be made.
    static std::shared_ptr<NativeConnection> start(std::int64_t token, bool offerer, Settings settings, ConnectionEvents events,
                                                   std::string& error);
    ~NativeConnection();
    NativeConnection(const NativeConnection&) = delete;
    NativeConnection& operator=(const NativeConnection&) = delete;

    // Descriptions: `done` gets the complete local description text, or the refusal. A held peer is not
    // reached (nor heard) until `releasePeerCandidates`.
    void createOffer(Answered done) override;
    void createAnswer(std::string offer, bool holdPeer, Answered done) override;
    // Hands the held peer to the link; nothing when none is held.
    void releasePeerCandidates() override;
    void acceptAnswer(std::string sdp, Answered done) override;

    std::uint64_t buffered(const std::string& label) const override;
    std::uint64_t messageLimit() const override { return maximumMessageSize_; }
    bool openChannel(const std::string& label, Reliability reliability) override;

    void teardown() override;
    // usrsctp sends a stream's reset only once what the stream sent is acknowledged.
    bool channelsClosed() const override { return !link_ || !link_->closing(); }

private:
    using Weak = std::weak_ptr<NativeConnection>;

    NativeConnection(std::int64_t token, bool offerer, Settings settings, ConnectionEvents events);
    bool build(std::string& error);
    Link::Events linkEvents();

    std::shared_ptr<ConnectionCore> keepAlive() override { return shared_from_this(); }
    bool transmit(const std::string& label, const std::string& text) override;
    bool sendBinaryOn(const std::string& label, std::string data) override;
    void applyLowThreshold(const std::string& label, std::uint64_t threshold) override;
    std::uint64_t associationUnsent() const override { return link_ ? link_->unsent() : 0; }
    void closeChannel(const std::string& label) override;
    void closeEveryChannel() override;
    SelectedPair currentPair() override;
    TransportStates currentStates() override;

    void registerChannel(std::shared_ptr<LinkChannel> channel, bool open);
    // The label of the registered channel `id`; nothing for a channel this connection does not hold.
    const std::string* labelOf(std::uint32_t id) const;
    void onChannelOpen(std::shared_ptr<LinkChannel> channel);
    void onChannelClosed(std::uint32_t id, const std::string& error);
    void onMessage(std::uint32_t id, std::string text);
    void onBinary(std::uint32_t id, std::string data);
    void onStates(LinkStates states);
    void onGathered(std::string ufrag, std::string pwd, std::vector<std::string> candidates);
    void startGathering(Answered done);

    const Settings settings_;
    std::shared_ptr<DtlsIdentity> identity_;
    std::shared_ptr<Link> link_;
    LinkStates states_;
    std::map<std::string, std::shared_ptr<LinkChannel>> handles_;
    // Channels we opened that the peer has not acknowledged yet, and whether a close waits for that: a
    // stream reset the peer meets before it has taken the channel's open can leave it holding a channel
    // that never closes (a webrtcbin peer drops the open then).
    std::map<std::shared_ptr<LinkChannel>, bool> opening_;
    std::string setup_ = "actpass";
    std::uint64_t maximumMessageSize_ = 0;  // 0 until the peer's description is known
    std::optional<SessionDescription> answering_;  // the offer this side answers
    struct HeldPeer {
        SessionDescription offer;
        bool client = false;
    };
    std::optional<HeldPeer> heldPeer_;
    MainTimer gatheringTimer_, tickTimer_;
};

}  // namespace vexa::platform::webrtc::native
