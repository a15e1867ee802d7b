#include "platform/webrtc/gst_connection_bound.h"

#include <iterator>

#include "platform/webrtc/native_checksum.h"

namespace vexa::platform::webrtc {

namespace {

constexpr std::size_t commonHeader = 12, dataHeader = 16;
constexpr std::uint8_t chunkData = 0, chunkForwardTsn = 192, flagEnd = 0x01, flagBeginning = 0x02;
// Above any number of streams an association can have, which is 65,535 at most.
constexpr std::uint8_t noStream = 0xFF;
// The bytes one stream may hold in messages not yet whole, in messages of the bound.
constexpr std::size_t heldMessages = 64;

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t read32(const std::uint8_t* p) { return std::uint32_t(read16(p)) << 16 | read16(p + 2); }
// TSNs compare in serial number arithmetic (RFC 1982).
bool notBefore(std::uint32_t a, std::uint32_t b) { return std::uint32_t(a - b) < 0x80000000u; }

}  // namespace

void InboundMessageBound::forget(Runs::iterator run) {
    const std::uint16_t id = run->second.stream;
    auto& s = streams_[id];
    s.held -= run->second.bytes;
    s.runs.erase(run->first);
    runs_.erase(run);
    settle(id);
}

void InboundMessageBound::settle(std::uint16_t id) {
    auto found = streams_.find(id);
    if (found != streams_.end() && found->second.runs.empty() && !found->second.dropFrom) streams_.erase(found);
}

void InboundMessageBound::pass(std::uint16_t id, std::uint32_t from, std::optional<std::uint32_t> to,
                               std::vector<std::uint16_t>& passed) {
    auto& s = streams_[id];
    for (const auto first : s.runs) runs_.erase(first);
    s.runs.clear();
    s.held = 0;
    s.dropFrom = from;
    s.dropTo = to;
    passed.push_back(id);
}

bool InboundMessageBound::piece(std::uint16_t id, std::uint32_t tsn, std::uint8_t flags, std::size_t bytes,
                                std::vector<std::uint16_t>& passed) {
    const bool begins = (flags & flagBeginning) != 0, ends = (flags & flagEnd) != 0;
    const auto dropping = [&] {
        auto found = streams_.find(id);
        if (found == streams_.end()) return false;
        auto& s = found->second;
        if (!s.dropFrom || !notBefore(tsn, *s.dropFrom) || (s.dropTo && !notBefore(*s.dropTo, tsn))) return false;
        if (ends && !s.dropTo) s.dropTo = tsn;
        return true;
    };
    if (dropping()) return true;
    if (!runs_.empty()) {
        // A piece this far behind every run is not one SCTP can still be missing; runs this far behind the
        // piece are of messages that never end. Either passes its message, so the runs kept stay close
        // enough together for their order to hold.
        if (std::uint32_t(std::prev(runs_.end())->first - tsn) - 1 < 0x7FFFFFFFu &&
            std::prev(runs_.end())->first - tsn > window) {
            pass(id, tsn, ends ? std::optional(tsn) : std::nullopt, passed);
            return true;
        }
        while (!runs_.empty() && notBefore(tsn, runs_.begin()->first) && tsn - runs_.begin()->first > window) {
            const Run old = runs_.begin()->second;
            pass(old.stream, runs_.begin()->first, old.ends ? std::optional(old.last) : std::nullopt, passed);
        }
        if (dropping()) return true;
    }
    auto next = runs_.upper_bound(tsn);
    if (next != runs_.begin() && notBefore(std::prev(next)->second.last, tsn)) return false;  // a piece that came before
    auto& s = streams_[id];
    // The piece as a run of its own, joined to the runs just before and after it when they are of one
    // message with it.
    std::uint32_t first = tsn;
    Run run{id, tsn, bytes, begins, ends};
    if (next != runs_.begin()) {
        auto previous = std::prev(next);
        if (previous->second.stream == id && previous->second.last + 1 == tsn && !previous->second.ends && !begins) {
            first = previous->first;
            run.bytes += previous->second.bytes;
            run.begins = previous->second.begins;
            s.runs.erase(previous->first);
            runs_.erase(previous);
        }
    }
    if (next != runs_.end() && next->second.stream == id && next->first == tsn + 1 && !run.ends &&
        !next->second.begins) {
        run.last = next->second.last;
        run.bytes += next->second.bytes;
        run.ends = next->second.ends;
        s.runs.erase(next->first);
        runs_.erase(next);
    }
    s.held += bytes;
    const bool whole = run.begins && run.ends;
    if (run.bytes > maximum_ || (!whole && runs_.size() >= mostRuns) || s.held > heldMessages * maximum_) {
        // This piece and the rest of its message go; what came of it before stays with SCTP.
        pass(id, tsn, run.ends ? std::optional(run.last) : std::nullopt, passed);
        return true;
    }
    if (whole) {
        s.held -= run.bytes;
        settle(id);
    } else {
        runs_.emplace(first, run);
        s.runs.insert(first);
    }
    return false;
}

void InboundMessageBound::forwardTo(std::uint32_t cumulative) {
    // The peer gave up on every piece up to the TSN: the runs held there never become a message. They are
    // the first ones, in order.
    while (!runs_.empty() && notBefore(cumulative, runs_.begin()->second.last)) forget(runs_.begin());
}

InboundMessageBound::Inspection InboundMessageBound::inspect(const std::uint8_t* packet, std::size_t size) {
    Inspection result;
    for (std::size_t at = commonHeader; at + 4 <= size;) {
        const auto* chunk = packet + at;
        const std::size_t length = read16(chunk + 2);
        if (length < 4 || at + length > size) break;
        if (chunk[0] == chunkData && length >= dataHeader) {
            if (piece(read16(chunk + 8), read32(chunk + 4), chunk[1], length - dataHeader, result.passed))
                result.drop.push_back(at);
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
            chunk[dataHeader] == acknowledgement && seen_.insert(read32(chunk + 4)).second) {
            order_.push_back(read32(chunk + 4));
            if (order_.size() > remembered) {
                seen_.erase(order_.front());
                order_.pop_front();
            }
            streams.push_back(read16(chunk + 8));
        }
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
