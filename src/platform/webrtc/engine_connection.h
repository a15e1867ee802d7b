#pragma once
// One peer connection as both engines offer it, in types: channels by label, bytes sent and what became
// of them, the terminal channel, screen video, the statistics and the connection's events. The
// transport page's named calls and event bodies are an adapter over this (page_state.h); each engine
// implements only its network part beneath the shared core (connection_core.h), descriptions among it:
// their parsed forms are the engine's own.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/webrtc/connection_results.h"
#include "platform/webrtc/connection_statistics.h"
#include "platform/webrtc/peer_message.h"

namespace vexa::platform::webrtc {

// What a channel promises: ordered and retransmitted, or unordered and never retransmitted.
enum class Reliability { reliable, unreliable };

using ConnectionStatistics = Statistics;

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
    virtual bool offerer() const = 0;
    virtual bool connected() const = 0;
    virtual bool ended() const = 0;

    virtual bool isOpen(const std::string& label) const = 0;
    virtual std::uint64_t buffered(const std::string& label) const = 0;
    // The largest message the peer takes; 0 while unknown.
    virtual std::uint64_t messageLimit() const = 0;

    // Opens (or opens again) the channel `label`; false when the engine cannot make it.
    virtual bool openChannel(const std::string& label, Reliability reliability) = 0;
    // One text message on the channel `label`.
    virtual SendResult send(const std::string& label, const std::string& bytes) = 0;
    // Every message of the batch or none: busy while the channel holds more than `budget`.
    virtual SendResult sendBatch(const std::string& label, const std::vector<std::string>& messages,
                                 std::uint64_t budget) = 0;
    // Each time what the channel `label` buffers falls from above `threshold` to it or below, `low` runs on
    // the main context; it holds for a channel of that label made again, until the next call replaces it.
    virtual void reportBufferedLow(const std::string& label, std::uint64_t threshold, std::function<void()> low) = 0;

    // The terminal channel: `done` hears the frame's result once the channel took it or could not, later
    // for a channel still opening (interrupted when it goes away first); busy past `congestedBytes`.
    virtual void sendTerminal(const std::string& text, std::uint64_t congestedBytes,
                              std::function<void(SendResult)> done) = 0;
    // Closes the terminal channel; `allowRecovery` lets a later reopen make it again.
    virtual void closeTerminal(bool allowRecovery) = 0;
    virtual TerminalReopen reopenTerminal() = 0;

    // One screen video packet, cut under the peer's message size on the "video" channel.
    virtual VideoResult sendVideo(std::string_view packet, bool keyFrame) = 0;

    virtual ConnectionStatistics statistics() = 0;
    // The address of the selected local candidate, once there is one.
    virtual std::optional<std::string> localLANSelection() = 0;
};

}  // namespace vexa::platform::webrtc
