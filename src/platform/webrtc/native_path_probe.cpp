/*
 * Builds and reads the raw SCTP packets of path MTU probes, and decides which datagram size to try
 * next. The packet functions keep no state: a header learnt by `outgoingHeader` goes into probes
 * and echoes, and the nonce written into a probe comes back out of `pathProbeAnswer`.
 * `PathMtuSearch` touches no packet; it takes route sizes, the time and answered sizes, and hands
 * back sizes to probe. It needs `routeAllows` first, since with the route still 0 no probe falls
 * due and no answer counts.
 */
#include "platform/webrtc/native_path_probe.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/webrtc/native_checksum.h"

namespace vexa::platform::webrtc::native {

namespace {

constexpr std::size_t commonHeader = 12;
constexpr std::uint8_t chunkInit = 1, chunkInitAck = 2, chunkHeartbeat = 4, chunkHeartbeatAck = 5, chunkPad = 0x84;
constexpr std::uint16_t heartbeatInfo = 1, supportedExtensions = 0x8008;
// An INIT's or INIT ACK's fixed fields after the chunk header: tag, window, streams both ways, first TSN.
constexpr std::size_t initFixed = 16;
// The information is as long as usrsctp's own, which takes a HEARTBEAT of another length for none of its
// peers'. Its address family (byte 20 of the parameter) stays zero, so an answer usrsctp sees as its own
// names no path of the association and is dropped there; a padded one is of another length and is too.
constexpr std::size_t infoBytes = 88;
constexpr std::size_t heartbeatBytes = 4 + infoBytes;
constexpr std::array<std::uint8_t, 8> marker = {'p', 'l', 'p', 'm', 't', 'u', 'd', 1};
// Counted from the start of the parameter, its 4-byte header included: the marker fills bytes 4 to
// 11 and the nonce 12 to 19, just short of the address family.
constexpr std::size_t markerAt = 4, nonceAt = 12;

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void write16(std::uint8_t* p, std::size_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

// Ports are turned to host order, while the tag is copied as raw bytes and later written back the
// same way, so its number depends on the machine but its bytes on the wire do not.
std::optional<SctpHeader> outgoingHeader(const std::uint8_t* packet, std::size_t size) {
    if (size < commonHeader + 4 || packet[commonHeader] == chunkInit) return std::nullopt;
    SctpHeader header;
    header.sourcePort = read16(packet);
    header.destinationPort = read16(packet + 2);
    std::memcpy(&header.verificationTag, packet + 4, 4);
    if (header.verificationTag == 0) return std::nullopt;
    return header;
}

std::optional<bool> peerListsPad(const std::uint8_t* packet, std::size_t size) {
    if (size < commonHeader + 4 + initFixed) return std::nullopt;
    const auto* chunk = packet + commonHeader;
    if (chunk[0] != chunkInit && chunk[0] != chunkInitAck) return std::nullopt;
    // The chunk's own length is cut to what arrived, so a truncated packet is not read past its
    // end.
    const std::size_t end = commonHeader + std::min<std::size_t>(read16(chunk + 2), size - commonHeader);
    for (std::size_t at = commonHeader + 4 + initFixed; at + 4 <= end;) {
        const std::size_t length = read16(packet + at + 2);
        if (length < 4 || at + length > end) break;
        if (read16(packet + at) == supportedExtensions)
            return std::find(packet + at + 4, packet + at + length, chunkPad) != packet + at + length;
        // Parameters start on multiples of four, but their length leaves the padding out: one of
        // 41 bytes moves on by 44.
        at += (length + 3) & ~std::size_t{3};
    }
    return false;
}

std::vector<std::uint8_t> pathProbePacket(const SctpHeader& header, std::uint64_t nonce, std::size_t size,
                                          ProbePadding padding) {
    // 107 becomes 104, the HEARTBEAT alone (12 + 92); 108 leaves a rest of 4, a PAD chunk of
    // nothing but its header.
    size = std::max(size & ~std::size_t{3}, commonHeader + heartbeatBytes);
    std::vector<std::uint8_t> packet(size, 0);
    // Whatever the HEARTBEAT does not fill, as a PAD chunk after it or inside its information.
    const std::size_t rest = size - commonHeader - heartbeatBytes;
    const std::size_t inside = padding == ProbePadding::heartbeatInformation ? rest : 0;
    auto* p = packet.data();
    write16(p, header.sourcePort);
    write16(p + 2, header.destinationPort);
    std::memcpy(p + 4, &header.verificationTag, 4);
    auto* chunk = p + commonHeader;
    chunk[0] = chunkHeartbeat;
    write16(chunk + 2, heartbeatBytes + inside);
    auto* info = chunk + 4;
    write16(info, heartbeatInfo);
    write16(info + 2, infoBytes + inside);
    std::memcpy(info + markerAt, marker.data(), marker.size());
    std::memcpy(info + nonceAt, &nonce, sizeof nonce);
    if (rest > inside) {  // a multiple of four, so room for the PAD chunk's header
        auto* pad = chunk + heartbeatBytes;
        pad[0] = chunkPad;
        write16(pad + 2, rest);
    }
    // Last, because the checksum covers every byte written above.
    stampSctpChecksum(packet.data(), packet.size());
    return packet;
}

namespace {

// The length test comes first: 24 bytes must be there before the marker, and later the nonce, may
// be read.
bool carriesOurInformation(const std::uint8_t* chunk, std::size_t length) {
    const auto* info = chunk + 4;
    return length >= 4 + nonceAt + 8 && read16(info) == heartbeatInfo &&
           std::equal(marker.begin(), marker.end(), info + markerAt);
}

}  // namespace

// Walks every chunk, since an answer may be bundled behind others such as a SACK. A chunk length
// under 4 or past the end stops the walk, which also keeps it from looping on a zero length. The
// nonce is returned without being compared with any probe sent.
std::optional<std::uint64_t> pathProbeAnswer(const std::uint8_t* packet, std::size_t size) {
    for (std::size_t at = commonHeader; at + 4 <= size;) {
        const std::size_t length = read16(packet + at + 2);
        if (length < 4 || at + length > size) return std::nullopt;
        if (packet[at] == chunkHeartbeatAck && carriesOurInformation(packet + at, length)) {
            std::uint64_t nonce = 0;
            std::memcpy(&nonce, packet + at + 4 + nonceAt, sizeof nonce);
            return nonce;
        }
        at += (length + 3) & ~std::size_t{3};
    }
    return std::nullopt;
}

// `header` is this side's own outgoing one, not the probe's. A probe of 1432 bytes gives an echo
// of 104 when padded by a PAD chunk, and of 1432 when padded inside its information.
std::optional<std::vector<std::uint8_t>> pathProbeEcho(const SctpHeader& header, const std::uint8_t* packet,
                                                       std::size_t size) {
    if (size < commonHeader + heartbeatBytes) return std::nullopt;
    const auto* chunk = packet + commonHeader;
    const std::size_t length = read16(chunk + 2);
    if (chunk[0] != chunkHeartbeat || length % 4 != 0 || commonHeader + length > size ||
        !carriesOurInformation(chunk, length))
        return std::nullopt;
    // Nothing after the HEARTBEAT but its PAD chunk, which is not echoed.
    if (const std::size_t rest = commonHeader + length; rest < size) {
        // The PAD chunk must end exactly where the packet does, so a packet bundling anything else
        // is refused.
        if (rest + 4 > size || packet[rest] != chunkPad || rest + read16(packet + rest + 2) != size)
            return std::nullopt;
    }
    std::vector<std::uint8_t> echo(commonHeader + length, 0);
    auto* p = echo.data();
    write16(p, header.sourcePort);
    write16(p + 2, header.destinationPort);
    std::memcpy(p + 4, &header.verificationTag, 4);
    std::memcpy(p + commonHeader, chunk, length);
    // Type and flags are rewritten after the copy; length and information stay as they came.
    p[commonHeader] = chunkHeartbeatAck;
    p[commonHeader + 1] = 0;
    stampSctpChecksum(echo.data(), echo.size());
    return echo;
}

// With 1237 in use, a route of 16384 gives 16384 then 1472, a route of 1472 gives it once, and
// 1252 gives only itself. The order matters: `probeDue` takes from the front.
void PathMtuSearch::startSearch(Clock::time_point now) {
    candidates_.clear();
    sentOfCandidate_ = 0;
    waitingSince_.reset();
    nextSearch_ = now + searchAgain;
    for (const auto size : {route_, ethernetDatagram})
        if (size > size_ && size <= route_ &&
            std::find(candidates_.begin(), candidates_.end(), size) == candidates_.end())
            candidates_.push_back(size);
}

void PathMtuSearch::routeAllows(std::size_t datagram, Clock::time_point now) {
    datagram = std::min(datagram, largest_);
    // A repeated report of the same route must not restart the search or its wait.
    if (datagram == route_) return;
    const bool first = route_ == 0;
    route_ = datagram;
    // Only one proven size is remembered: if 1472 was proven and the route falls to 1372, the size
    // returns to the base, even if 1252 was answered earlier. The base holds even under a smaller
    // route.
    if (proven_ > route_) proven_ = 0;
    if (size_ > route_) size_ = std::max(base_, proven_);
    if (first || route_ > size_) startSearch(now);
}

// Not a mere query: a returned size is counted as sent and starts the one-second wait. An
// unanswered 16384 is given at 0 s and 1 s, then dropped for 1472 at 2 s.
std::optional<std::size_t> PathMtuSearch::probeDue(Clock::time_point now) {
    if (waitingSince_) {
        if (now - *waitingSince_ < probeWait) return std::nullopt;
        waitingSince_.reset();
        if (sentOfCandidate_ >= probesPerSize && !candidates_.empty()) {
            candidates_.erase(candidates_.begin());
            sentOfCandidate_ = 0;
        }
    }
    if (candidates_.empty()) {
        if (route_ == 0 || size_ >= route_ || !nextSearch_ || now < *nextSearch_) return std::nullopt;
        startSearch(now);
        if (candidates_.empty()) return std::nullopt;
    }
    ++sentOfCandidate_;
    waitingSince_ = now;
    return candidates_.front();
}

void PathMtuSearch::answered(std::size_t datagram, Clock::time_point now) {
    if (datagram > route_) return;  // proven on a route that has since shrunk
    proven_ = std::max(proven_, datagram);
    size_ = std::max(size_, datagram);
    // A late answer for a larger size also removes the smaller ones still queued; larger ones stay
    // and start with a fresh count.
    std::erase_if(candidates_, [&](std::size_t c) { return c <= size_; });
    sentOfCandidate_ = 0;
    waitingSince_.reset();
    nextSearch_ = now + searchAgain;
}

}  // namespace vexa::platform::webrtc::native
