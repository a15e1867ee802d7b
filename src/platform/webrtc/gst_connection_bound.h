#pragma once
// The webrtcbin engine's bound on a received message. webrtcbin's SCTP takes a message of any length,
// so the engine watches the SCTP packets on their way in (plaintext, after DTLS): once the pieces of one
// message on a stream pass the bound, each further piece of it is handed on with a stream number no
// association has, which SCTP acknowledges and drops (RFC 9260 section 6.5; an ERROR of Invalid Stream
// Identifier goes back). What SCTP holds of the message stays within the bound, the channel is closed as
// the native engine closes it, and the association and its other channels go on.
//
// A message's pieces carry TSNs in strict sequence (RFC 9260 section 6.9), so pieces are counted by run
// of consecutive TSNs: a lost piece, or a retransmitted one, never makes two messages look like one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace vexa::platform::webrtc {

// What webrtcbin announces by writing no max-message-size (RFC 8841 section 6). It also stays under the
// size past which webrtcbin's SCTP hands a message on in pieces, each as a message of its own (66,000
// bytes with GStreamer 1.22), so no piece of a longer one ever reaches a channel.
inline constexpr std::size_t gstOwnMaximumMessageSize = 65'536;

// Finds a data channel's acknowledgement (RFC 8832 DATA_CHANNEL_ACK) in the SCTP packets as they arrive:
// the peer has taken the channel this side opened on its stream. Each is found once: a retransmitted copy
// (its TSN seen before) can come after the stream was reset and opened again, and is not the new
// channel's.
class ChannelAcknowledgements {
public:
    // The streams acknowledged in this packet.
    std::vector<std::uint16_t> inspect(const std::uint8_t* packet, std::size_t size);

private:
    std::set<std::uint32_t> seen_;  // TSNs of the acknowledgements found
};

class InboundMessageBound {
public:
    explicit InboundMessageBound(std::size_t maximum) : maximum_(maximum) {}

    struct Inspection {
        std::vector<std::uint16_t> passed;  // streams whose message passed the bound in this packet
        std::vector<std::size_t> drop;      // where the DATA chunks to drop start
    };
    // One SCTP packet as it arrives.
    Inspection inspect(const std::uint8_t* packet, std::size_t size);
    // Makes those chunks ones SCTP drops, checksum stamped again.
    static void drop(std::uint8_t* packet, std::size_t size, const std::vector<std::size_t>& chunks);

private:
    // Consecutive pieces that arrived, from `first` to `last` (TSNs less the stream's base).
    struct Run {
        std::uint32_t last = 0;
        std::size_t bytes = 0;
        bool begins = false;  // `first` is a message's first piece
        bool ends = false;    // `last` is a message's last piece
    };
    struct Stream {
        std::uint32_t base = 0;
        std::map<std::uint32_t, Run> runs;  // by first; only runs not yet a whole message
        std::size_t held = 0;               // their bytes together
        // The TSNs of the message being dropped, from its first dropped piece to its end once known.
        std::optional<std::uint32_t> dropFrom, dropTo;
    };
    // Whether the piece is one to drop; `passed` when its message passed the bound with it.
    bool piece(Stream& stream, std::uint32_t tsn, std::uint8_t flags, std::size_t bytes, bool& passed);
    void forwardTo(std::uint32_t cumulative);

    const std::size_t maximum_;
    std::map<std::uint16_t, Stream> streams_;
};

}  // namespace vexa::platform::webrtc
