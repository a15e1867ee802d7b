#pragma once
// The network side of one native peer connection: its ICE agent (libnice, RFC 5245), DTLS session and
// SCTP association (usrsctp over DTLS) with the data channel establishment protocol of RFC 8832.
// A received message is held to `ownMaximumMessageSize`: the pieces of a longer one are dropped as
// they arrive and its channel is closed.
//
// Every process has one network thread running its own GLib context; the agent, DTLS and SCTP of
// every link run only there. The calls below are made on the main context and each posts one closure
// to the network thread; the events are called on the network thread and post to the main context.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/native_sdp.h"

namespace vexa::platform::webrtc::native {

class DtlsIdentity;

// A data channel, shared by both threads: label and id never change; `buffered` is what was given to
// `send` and not yet taken by the SCTP association.
struct LinkChannel {
    LinkChannel(std::uint32_t id, std::string label, bool unordered = false)
        : id(id), label(std::move(label)), unordered(unordered) {}
    const std::uint32_t id;
    const std::string label;
    // Unordered and never retransmitted (PR-SCTP, RFC 3758): a late message is worth nothing.
    const bool unordered;
    std::atomic<std::uint64_t> buffered{0};
    // `bufferedLow` is raised each time `buffered` falls from above this to it or below; none by default.
    std::atomic<std::uint64_t> lowThreshold{UINT64_MAX};
};

struct LinkCandidate {
    std::string address;
    std::uint16_t port = 0;
    std::string protocol;  // "udp"
    std::string type;      // "host", "srflx", "prflx" or "relay"
};

// The link's transports, as webrtcbin's state names have them.
struct LinkStates {
    std::string connection = "new";  // new, connecting, connected, failed, closed
    std::string ice = "new";         // new, checking, connected, failed, closed
    std::string dtls = "new";        // new, connecting, connected, failed, closed
    std::string sctp = "new";        // new, connecting, connected, closed
    bool dtlsClient = false;
    bool controlling = false;
    std::optional<LinkCandidate> local, remote;  // the selected pair
};

class Link : public std::enable_shared_from_this<Link> {
public:
    struct Settings {
        bool controlling = false;
        std::vector<std::string> localAddresses;  // empty: every interface
        std::string stunHost;
        std::uint16_t stunPort = 0;
    };
    struct Events {
        std::function<void(std::string ufrag, std::string pwd, std::vector<std::string> candidates)> gathered;
        std::function<void(LinkStates)> states;
        std::function<void(std::shared_ptr<LinkChannel>)> channelOpen;  // ours acknowledged, or the peer's
        // `error` is empty for a close of either side, else why the link closed the channel.
        std::function<void(std::uint32_t id, std::string error)> channelClosed;
        std::function<void(std::uint32_t id, std::string text)> message;
        std::function<void(std::uint32_t id, std::string data)> binary;
        std::function<void(std::uint32_t id)> bufferedLow;  // the channel's `buffered` fell to `lowThreshold`
    };

    static std::shared_ptr<Link> create(Settings settings, std::shared_ptr<DtlsIdentity> identity, Events events);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Starts gathering; `gathered` follows once every candidate is known.
    void gather();
    // Hands out the candidates gathered so far, when gathering takes too long.
    void describeNow();
    // The peer's description and this side's DTLS role; checks, DTLS and SCTP follow.
    void connect(SessionDescription remote, bool dtlsClient);
    // A channel of ours: opened as soon as the association is up; `channelOpen` tells when acknowledged.
    std::shared_ptr<LinkChannel> open(std::string label, bool unordered = false);
    void send(const std::shared_ptr<LinkChannel>& channel, std::string text);
    void sendBinary(const std::shared_ptr<LinkChannel>& channel, std::string data);
    // Resets the channel's stream; `channelClosed` follows.
    void close(const std::shared_ptr<LinkChannel>& channel);
    // Resets every open stream in one request, so a peer sees each channel close before a `stop`;
    // `closing` holds until the peer answered it.
    void closeAll();
    bool closing() const;
    // Ends everything; no event follows.
    void stop();
    // Bytes of every channel the association took and has not sent yet, as of the network
    // thread's last look (at least every 10 ms).
    std::uint64_t unsent() const;

    // Runs `work` on the network thread.
    static void post(std::function<void()> work);

    struct Network;  // the network thread's side

private:
    Link() = default;
    std::shared_ptr<Network> network_;
};

}  // namespace vexa::platform::webrtc::native
