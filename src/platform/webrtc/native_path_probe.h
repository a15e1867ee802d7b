#pragma once
// Packetization-layer path MTU discovery for the native engine's datagrams (RFC 8899 with SCTP's own
// probe, RFC 8899 section 6.2.1.2): a HEARTBEAT of the size being tried goes out as one DTLS datagram;
// the peer's SCTP answers every HEARTBEAT with a HEARTBEAT ACK that echoes its information, so an answer
// proves the whole path, the peer's DTLS and SCTP included, took a datagram of that size.
//
// What fills the probe suits the peer. One that lists the PAD chunk (RFC 4820) among the extensions of its
// INIT or INIT ACK (RFC 5061) gets a short HEARTBEAT and a PAD chunk to the size; any other gets the
// padding inside the HEARTBEAT's own information, which every SCTP takes and echoes whole. A stack ought
// to skip a PAD chunk it does not know, yet some stop at it. The echo then comes back as large as the
// probe, so such a probe proves the size both ways; a peer whose SCTP sends nothing that large leaves it
// unanswered and the size stays; usrsctp is one (and lists no PAD chunk), so between two of these engines
// the link answers the other's probes itself. The answer's information is ours alone either way.
//
// Datagrams stay at the base size until a probe of a larger size is answered, and fall back at once
// when the route the kernel knows no longer carries the size in use. A lost probe changes nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vexa::platform::webrtc::native {

// The common header the association's own packets carry to the peer.
struct SctpHeader {
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::uint32_t verificationTag = 0;  // the peer's, as its packets must carry it
};

// The header of an outgoing packet, once the association has one (an INIT carries no tag yet).
std::optional<SctpHeader> outgoingHeader(const std::uint8_t* packet, std::size_t size);
// For a packet of the peer's that carries its INIT or INIT ACK: whether it lists the PAD chunk among its
// supported extensions. Nothing for any other packet.
std::optional<bool> peerListsPad(const std::uint8_t* packet, std::size_t size);

enum class ProbePadding { padChunk, heartbeatInformation };
// A probe of exactly `size` bytes (rounded down to a multiple of four; at least the HEARTBEAT alone),
// checksum stamped.
std::vector<std::uint8_t> pathProbePacket(const SctpHeader& header, std::uint64_t nonce, std::size_t size,
                                          ProbePadding padding);
// The nonce of a probe this packet answers, if one of its chunks is a HEARTBEAT ACK of ours.
std::optional<std::uint64_t> pathProbeAnswer(const std::uint8_t* packet, std::size_t size);
// The answer to a packet that is a probe of a peer of our own kind, echoing its information whole, if it
// is one. usrsctp sends no control chunk longer than its own packets, so the echo of a probe larger than
// those would wait there for good: the link answers such probes itself.
std::optional<std::vector<std::uint8_t>> pathProbeEcho(const SctpHeader& header, const std::uint8_t* packet,
                                                       std::size_t size);

// Which datagram size the link uses and which it tries next, in whole datagrams (UDP payload).
class PathMtuSearch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto probeWait = std::chrono::seconds(1);
    static constexpr int probesPerSize = 2;
    // After a search found nothing larger, or after a fall back, before the next.
    static constexpr auto searchAgain = std::chrono::seconds(30);
    // A datagram of Ethernet's 1,500-byte frames after IPv4 and UDP headers: tried below a larger route.
    static constexpr std::size_t ethernetDatagram = 1472;

    PathMtuSearch(std::size_t base, std::size_t largest) : base_(base), largest_(largest), size_(base) {}

    // The datagram the kernel's route takes at most (interface MTU or a learnt path MTU, less headers).
    // Below the size in use, the size falls back at once to the largest proven that fits, else the base.
    void routeAllows(std::size_t datagram, Clock::time_point now);
    // The size of a probe to send now, if one is due.
    std::optional<std::size_t> probeDue(Clock::time_point now);
    // A probe of `datagram` bytes was answered.
    void answered(std::size_t datagram, Clock::time_point now);

    std::size_t size() const { return size_; }

private:
    void startSearch(Clock::time_point now);

    const std::size_t base_, largest_;
    std::size_t size_;
    std::size_t route_ = 0;                // 0 while unknown
    std::size_t proven_ = 0;               // the largest answered on the current route
    std::vector<std::size_t> candidates_;  // still to try, largest first
    int sentOfCandidate_ = 0;
    std::optional<Clock::time_point> waitingSince_;  // a probe out
    std::optional<Clock::time_point> nextSearch_;
};

}  // namespace vexa::platform::webrtc::native
