#include "platform/webrtc/gst_connection_bound.h"

#include <iterator>

#include "platform/webrtc/native_checksum.h"

namespace vexa::platform::webrtc {

namespace {

constexpr std::size_t commonHeader = 12, dataHeader = 16;
constexpr std::uint8_t chunkData = 0, chunkForwardTsn = 192, flagEnd = 0x01, flagBeginning = 0x02;
// Above any number of streams an association can have, which is 65,535 at most.
constexpr std::uint8_t noStream = 0xFF;
// Keys are TSNs less a base this far below the stream's first, so a piece that comes late still sorts
// before those that came first.
constexpr std::uint32_t behind = 1u << 30;
// Pieces held between gaps that losses leave: far more than any loss leaves behind, so a peer that
// only ever sends runs with gaps between them still ends its channel.
constexpr std::size_t mostRuns = 4096, heldMessages = 64;

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t read32(const std::uint8_t* p) { return std::uint32_t(read16(p)) << 16 | read16(p + 2); }
// TSNs compare in serial number arithmetic (RFC 1982).
bool notBefore(std::uint32_t a, std::uint32_t b) { return std::uint32_t(a - b) < 0x80000000u; }

}  // namespace

bool InboundMessageBound::piece(Stream& s, std::uint32_t tsn, std::uint8_t flags, std::size_t bytes, bool& passed) {
    if (s.dropFrom && notBefore(tsn, *s.dropFrom) && (!s.dropTo || notBefore(*s.dropTo, tsn))) {
        if ((flags & flagEnd) && !s.dropTo) s.dropTo = tsn;
        return true;
    }
    if (s.runs.empty()) s.base = tsn - behind;
    const std::uint32_t key = tsn - s.base;
    auto next = s.runs.upper_bound(key);
    if (next != s.runs.begin()) {
        auto previous = std::prev(next);
        if (key <= previous->second.last) return false;  // a piece that came before
    }
    // The piece as a run of its own, joined to the runs just before and after it when they are of
    // one message with it.
    std::uint32_t first = key;
    Run run{key, bytes, (flags & flagBeginning) != 0, (flags & flagEnd) != 0};
    if (next != s.runs.begin()) {
        auto previous = std::prev(next);
        if (previous->second.last + 1 == key && !previous->second.ends && !run.begins) {
            first = previous->first;
            run.bytes += previous->second.bytes;
            run.begins = previous->second.begins;
            s.runs.erase(previous);
        }
    }
    if (next != s.runs.end() && next->first == key + 1 && !run.ends && !next->second.begins) {
        run.last = next->second.last;
        run.bytes += next->second.bytes;
        run.ends = next->second.ends;
        s.runs.erase(next);
    }
    s.held += bytes;
    if (run.bytes > maximum_ || s.runs.size() >= mostRuns || s.held > heldMessages * maximum_) {
        // This piece and the rest of its message go; what came of it before stays with SCTP.
        passed = true;
        s.dropFrom = tsn;
        s.dropTo.reset();
        if (run.ends) s.dropTo = run.last + s.base;
        s.runs.clear();
        s.held = 0;
        return true;
    }
    if (run.begins && run.ends) {
        s.held -= run.bytes;  // a whole message
    } else {
        s.runs.emplace(first, run);
    }
    return false;
}

void InboundMessageBound::forwardTo(std::uint32_t cumulative) {
    // The peer gave up on every piece up to the TSN: the runs held there never become a message.
    for (auto& [id, s] : streams_) {
        for (auto it = s.runs.begin(); it != s.runs.end();) {
            if (notBefore(cumulative, it->second.last + s.base)) {
                s.held -= it->second.bytes;
                it = s.runs.erase(it);
            } else {
                ++it;
            }
        }
    }
}

InboundMessageBound::Inspection InboundMessageBound::inspect(const std::uint8_t* packet, std::size_t size) {
    Inspection result;
    for (std::size_t at = commonHeader; at + 4 <= size;) {
        const auto* chunk = packet + at;
        const std::size_t length = read16(chunk + 2);
        if (length < 4 || at + length > size) break;
        if (chunk[0] == chunkData && length >= dataHeader) {
            const std::uint16_t id = read16(chunk + 8);
            bool passed = false;
            if (piece(streams_[id], read32(chunk + 4), chunk[1], length - dataHeader, passed))
                result.drop.push_back(at);
            if (passed) result.passed.push_back(id);
        } else if (chunk[0] == chunkForwardTsn && length >= 8) {
            forwardTo(read32(chunk + 4));
        }
        at += (length + 3) & ~std::size_t{3};
    }
    return result;
}

std::vector<std::uint16_t> ChannelAcknowledgements::inspect(const std::uint8_t* packet, std::size_t size) {
    constexpr std::uint32_t ppidEstablishment = 50;
    constexpr std::uint8_t acknowledgement = 0x02;
    std::vector<std::uint16_t> streams;
    for (std::size_t at = commonHeader; at + 4 <= size;) {
        const auto* chunk = packet + at;
        const std::size_t length = read16(chunk + 2);
        if (length < 4 || at + length > size) break;
        const bool whole = (chunk[1] & (flagBeginning | flagEnd)) == (flagBeginning | flagEnd);
        if (chunk[0] == chunkData && whole && length > dataHeader && read32(chunk + 12) == ppidEstablishment &&
            chunk[dataHeader] == acknowledgement && seen_.insert(read32(chunk + 4)).second)
            streams.push_back(read16(chunk + 8));
        at += (length + 3) & ~std::size_t{3};
    }
    return streams;
}

void InboundMessageBound::drop(std::uint8_t* packet, std::size_t size, const std::vector<std::size_t>& chunks) {
    if (chunks.empty()) return;
    for (const auto at : chunks)
        if (at + dataHeader <= size) packet[at + 8] = packet[at + 9] = noStream;
    native::stampSctpChecksum(packet, size);
}

}  // namespace vexa::platform::webrtc
