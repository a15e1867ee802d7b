#include "platform/webrtc/native_path_probe.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/webrtc/native_checksum.h"

namespace vexa::platform::webrtc::native {

namespace {

constexpr std::size_t commonHeader = 12;
constexpr std::uint8_t chunkInit = 1, chunkHeartbeat = 4, chunkHeartbeatAck = 5, chunkPad = 0x84;
constexpr std::uint16_t heartbeatInfo = 1;
// The information is as long as usrsctp's own, which takes a HEARTBEAT of another length for none of its
// peers'. Its address family (byte 20 of the parameter) stays zero, so an answer usrsctp sees as its own
// names no path of the association and is dropped there.
constexpr std::size_t infoBytes = 88;
constexpr std::size_t heartbeatBytes = 4 + infoBytes;
constexpr std::array<std::uint8_t, 8> marker = {'p', 'l', 'p', 'm', 't', 'u', 'd', 1};
constexpr std::size_t markerAt = 4, nonceAt = 12;

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void write16(std::uint8_t* p, std::size_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::optional<SctpHeader> outgoingHeader(const std::uint8_t* packet, std::size_t size) {
    if (size < commonHeader + 4 || packet[commonHeader] == chunkInit) return std::nullopt;
    SctpHeader header;
    header.sourcePort = read16(packet);
    header.destinationPort = read16(packet + 2);
    std::memcpy(&header.verificationTag, packet + 4, 4);
    if (header.verificationTag == 0) return std::nullopt;
    return header;
}

std::vector<std::uint8_t> pathProbePacket(const SctpHeader& header, std::uint64_t nonce, std::size_t size) {
    size = std::max(size & ~std::size_t{3}, commonHeader + heartbeatBytes);
    std::vector<std::uint8_t> packet(size, 0);
    auto* p = packet.data();
    write16(p, header.sourcePort);
    write16(p + 2, header.destinationPort);
    std::memcpy(p + 4, &header.verificationTag, 4);
    auto* chunk = p + commonHeader;
    chunk[0] = chunkHeartbeat;
    write16(chunk + 2, heartbeatBytes);
    auto* info = chunk + 4;
    write16(info, heartbeatInfo);
    write16(info + 2, infoBytes);
    std::memcpy(info + markerAt, marker.data(), marker.size());
    std::memcpy(info + nonceAt, &nonce, sizeof nonce);
    // A PAD chunk needs its own four bytes: a remainder shorter than that stays off the packet.
    const std::size_t rest = size - commonHeader - heartbeatBytes;
    if (rest >= 4) {
        auto* pad = chunk + heartbeatBytes;
        pad[0] = chunkPad;
        write16(pad + 2, rest);
    } else {
        packet.resize(commonHeader + heartbeatBytes);
    }
    stampSctpChecksum(packet.data(), packet.size());
    return packet;
}

std::optional<std::uint64_t> pathProbeAnswer(const std::uint8_t* packet, std::size_t size) {
    for (std::size_t at = commonHeader; at + 4 <= size;) {
        const std::size_t length = read16(packet + at + 2);
        if (length < 4 || at + length > size) return std::nullopt;
        if (packet[at] == chunkHeartbeatAck && length >= 4 + nonceAt + 8) {
            const auto* info = packet + at + 4;
            if (read16(info) == heartbeatInfo && std::equal(marker.begin(), marker.end(), info + markerAt)) {
                std::uint64_t nonce = 0;
                std::memcpy(&nonce, info + nonceAt, sizeof nonce);
                return nonce;
            }
        }
        at += (length + 3) & ~std::size_t{3};
    }
    return std::nullopt;
}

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
    if (datagram == route_) return;
    const bool first = route_ == 0;
    route_ = datagram;
    if (proven_ > route_) proven_ = 0;
    if (size_ > route_) size_ = std::max(base_, proven_);
    if (first || route_ > size_) startSearch(now);
}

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
    std::erase_if(candidates_, [&](std::size_t c) { return c <= size_; });
    sentOfCandidate_ = 0;
    waitingSince_.reset();
    nextSearch_ = now + searchAgain;
}

}  // namespace vexa::platform::webrtc::native
