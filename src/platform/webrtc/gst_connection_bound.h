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
#include <deque>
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
// channel's. Only the latest acknowledgements' TSNs are kept: a copy comes while the original is in the
// peer's window, and a channel is opened far less often than that window passes.
class ChannelAcknowledgements {
public:
    // The streams acknowledged in this packet.
    std::vector<std::uint16_t> inspect(const std::uint8_t* packet, std::size_t size);
    // The TSNs kept, at most `remembered` whatever the peer sends.
    std::size_t kept() const { return seen_.size(); }
    static constexpr std::size_t remembered = 1024;

private:
    std::set<std::uint32_t> seen_;     // TSNs of the acknowledgements found
    std::deque<std::uint32_t> order_;  // the same, oldest first
};

// What the bound keeps is bounded whatever the peer sends (`mostRuns` runs over all streams, and one entry
// for each stream that holds a run or drops a message), and the work of a packet is linear in its chunks:
// a FORWARD TSN forgets the runs it passes, oldest first, and looks at nothing else.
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

    // Pieces held between gaps that losses leave, over all streams: far more than any loss leaves behind,
    // so a peer that only ever sends runs with gaps between them still ends its channels. A piece that
    // would start one more passes its stream's message.
    static constexpr std::size_t mostRuns = 4096;
    // Runs and streams kept.
    std::size_t kept() const { return runs_.size() + streams_.size(); }

private:
    // TSNs in serial number arithmetic (RFC 1982): the runs kept never lie further apart than 2 * `window`,
    // well within the half of the number space in which that order holds.
    struct Earlier {
        bool operator()(std::uint32_t a, std::uint32_t b) const { return std::int32_t(a - b) < 0; }
    };
    static constexpr std::uint32_t window = 1u << 29;
    // Consecutive pieces of one stream that arrived, from the TSN it is kept under to `last`. TSNs are the
    // association's, so the runs of all streams never overlap.
    struct Run {
        std::uint16_t stream = 0;
        std::uint32_t last = 0;
        std::size_t bytes = 0;
        bool begins = false;  // its first piece is a message's first
        bool ends = false;    // `last` is a message's last piece
    };
    using Runs = std::map<std::uint32_t, Run, Earlier>;
    struct Stream {
        std::set<std::uint32_t, Earlier> runs;  // the first TSNs of its runs, not yet a whole message
        std::size_t held = 0;                   // their bytes together
        // The TSNs of the message being dropped, from its first dropped piece to its end once known.
        std::optional<std::uint32_t> dropFrom, dropTo;
    };
    // Whether the piece is one to drop; the streams whose message passed the bound with it go to `passed`.
    bool piece(std::uint16_t id, std::uint32_t tsn, std::uint8_t flags, std::size_t bytes,
               std::vector<std::uint16_t>& passed);
    // From `from` on, the rest of the stream's message goes; what it holds is forgotten.
    void pass(std::uint16_t id, std::uint32_t from, std::optional<std::uint32_t> to,
              std::vector<std::uint16_t>& passed);
    void forwardTo(std::uint32_t cumulative);
    void forget(Runs::iterator run);
    void settle(std::uint16_t id);

    const std::size_t maximum_;
    Runs runs_;
    std::map<std::uint16_t, Stream> streams_;  // only those that hold a run or drop a message
};

}  // namespace vexa::platform::webrtc
