#pragma once
// One peer connection as both engines offer it, in types: its descriptions, the requests and bytes of
// connection_requests.h and their answers, what its file channel buffers, its close, and the
// connection's events. Each engine implements only its network part beneath the shared core
// (connection_core.h), descriptions among it: their parsed forms are the engine's own.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/webrtc/connection_requests.h"
#include "platform/webrtc/connection_results.h"
#include "platform/webrtc/peer_message.h"

namespace vexa::platform::webrtc {

// What a channel promises: ordered and retransmitted, or unordered and never retransmitted.
enum class Reliability { reliable, unreliable };

// What one connection reports, on the main context. Nothing follows `failed` or `disconnected`.
struct ConnectionEvents {
    // `detail`: the route once connected ("host", "srflx" … or "direct"), the error text once failed;
    // `networkInterrupted`: a connection that failed after it had connected.
    std::function<void(ConnectionState state, const std::string& detail, bool networkInterrupted)> stateChanged;
    // A channel became usable or stopped being so: "terminal", "guest", and "file" and "browser" once both
    // sides enabled them.
    std::function<void(const std::string& label, bool usable)> channelChanged;
    // One message of the "terminal", "file" or "browser" channel.
    std::function<void(const std::string& label, std::string bytes)> received;
    // One whole screen video packet.
    std::function<void(std::string packet, bool keyFrame)> videoPacket;
    // A message of the peer's engine on the guest or media channel, or one of the control channel's that
    // the connection does not answer itself (peer_message.h).
    std::function<void(PeerMessage message)> message;
};

class EngineConnection {
public:
    virtual ~EngineConnection() = default;

    virtual std::int64_t token() const = 0;
    // Nothing more is heard of a connection that ended.
    virtual bool ended() const = 0;

    // The complete local description, once gathering ended (or its limit passed).
    virtual void createOffer(Answered done) = 0;
    // `holdPeer`: the peer's candidates wait until `requests::ReleaseManualCandidates`.
    virtual void createAnswer(std::string offer, bool holdPeer, Answered done) = 0;
    // A request (neither a description nor the close), with its checks; `done` runs once, perhaps
    // within the call.
    virtual void request(const Request& request, Answered done) = 0;
    // Bytes as they are. A file batch goes now or is busy: waiting for room is the caller's.
    virtual void sendPayload(Payload payload, Answered done) = 0;

    // The room on a channel: whether a feature's channel is ready, what a channel buffers, and each
    // time that falls from above `threshold` to it or below, `low` on the main context (it holds for a
    // channel of that label made again, until the next call replaces it).
    virtual bool ready(requests::Feature feature) const = 0;
    virtual std::uint64_t buffered(const std::string& label) const = 0;
    virtual void reportBufferedLow(const std::string& label, std::uint64_t threshold, std::function<void()> low) = 0;

    // Says goodbye to the peer, closes every channel and tears down; `closed` runs once that is done, so
    // a caller about to exit does not cut the goodbye off.
    virtual void close(std::function<void()> closed) = 0;
    // Ends the connection without a word to the host, then tears it down.
    virtual void stop() = 0;
};

}  // namespace vexa::platform::webrtc
