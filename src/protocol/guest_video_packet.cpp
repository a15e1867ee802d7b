/*
 * Reads and writes binary video packets: a big-endian header, the codec's parameter sets, then one
 * access unit made of length-prefixed NAL units. `GuestVideoPacketView::parse` does the checking
 * and returns views into the caller's bytes, which must outlive them; `GuestVideoPacket::parse`
 * copies such a view into its own buffers. `encodedData` goes the other way and runs its output
 * through the same parser, so both directions obey one set of rules. The text functions turn
 * enumerators into words and back, giving none for an unknown word.
 */
#include "protocol/guest_video_packet.h"

#include <algorithm>

namespace vexa::protocol {

namespace {

std::uint32_t read16(const std::uint8_t* p) { return std::uint32_t(p[0]) << 8 | p[1]; }
std::uint32_t read32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint64_t read64(const std::uint8_t* p) { return std::uint64_t(read32(p)) << 32 | read32(p + 4); }

// Keeps the low 16 bits and drops the rest without notice, so callers have to bound their values
// first.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

// Steps through the NAL units and requires at least one picture unit that fits `keyFrame`, no unit
// of an unexpected type, and an end exactly on the last byte. An empty access unit fails, and so
// does one with more than 256 NAL units.
bool walkAccessUnit(std::span<const std::uint8_t> unit, GuestVideoCodec codec, bool keyFrame) {
    std::size_t p = 0;
    bool hasPicture = false;
    for (int examined = 0; examined < 256; ++examined) {
        if (unit.size() - p < 5) return false;
        const std::size_t length = read32(unit.data() + p);
        // Compares with what is left instead of adding to `p`, so a huge length cannot wrap
        // around. It also keeps `p` at or below the size, which the subtraction above needs.
        if (length == 0 || length > unit.size() - p - 4) return false;
        const std::uint8_t b = unit[p + 4];
        // The top bit of a NAL header is the forbidden bit in both codecs and must be zero.
        if (b & 0x80) return false;
        if (codec == GuestVideoCodec::h264) {
            // Type 1 is a slice of an ordinary picture and 5 one of an IDR picture; 6, 9 and 12
            // are SEI, delimiter and filler, which may accompany a picture but do not count as
            // one. Parameter sets (7 and 8) are refused here because they travel in their own
            // fields.
            switch (b & 0x1F) {
                case 1:
                    if (keyFrame) return false;
                    hasPicture = true;
                    break;
                case 5:
                    if (!keyFrame) return false;
                    hasPicture = true;
                    break;
                case 6:
                case 9:
                case 12:
                    break;
                default:
                    return false;
            }
        } else {
            // An HEVC NAL header takes two bytes, so three is the least with any payload. The low
            // bit here and the range 1 to 7 for the second byte together demand layer 0 and a
            // nonzero temporal id field.
            if (length < 3 || (b & 1) != 0) return false;
            const std::uint8_t second = unit[p + 5];
            if (second < 1 || second > 7) return false;
            // The type sits one bit up in `b`, so 32 to 42 means types 16 to 21, the random access
            // pictures, and below 20 means types 0 to 9. The values 70, 76, 78 and 80 are
            // delimiter, filler and the two SEI types.
            if (keyFrame && b >= 32 && b <= 42) {
                hasPicture = true;
            } else if (!keyFrame && b < 20) {
                hasPicture = true;
            } else if (b != 70 && b != 76 && b != 78 && b != 80) {
                return false;
            }
        }
        p += 4 + length;
        if (p == unit.size()) return hasPicture;
    }
    return false;
}

bool hevcParameterHeader(std::span<const std::uint8_t> set, std::uint8_t first) {
    return set.size() >= 3 && set[0] == first && set[1] == 1;
}

}  // namespace

std::string_view codecText(GuestVideoCodec codec) { return codec == GuestVideoCodec::h264 ? "h264" : "hevc"; }
std::optional<GuestVideoCodec> codecFromText(std::string_view text) {
    if (text == "h264") return GuestVideoCodec::h264;
    if (text == "hevc") return GuestVideoCodec::hevc;
    return std::nullopt;
}
std::string_view cursorModeText(GuestCursorMode mode) {
    return mode == GuestCursorMode::embedded ? "embedded" : "local";
}
std::optional<GuestCursorMode> cursorModeFromText(std::string_view text) {
    if (text == "embedded") return GuestCursorMode::embedded;
    if (text == "local") return GuestCursorMode::local;
    return std::nullopt;
}
std::string_view deliveryText(GuestVideoDelivery delivery) {
    switch (delivery) {
        case GuestVideoDelivery::delivered:
            return "delivered";
        case GuestVideoDelivery::waitingForKeyframe:
            return "waitingForKeyframe";
        case GuestVideoDelivery::congested:
            return "congested";
    }
    return "delivered";
}
std::optional<GuestVideoDelivery> deliveryFromText(std::string_view text) {
    if (text == "delivered") return GuestVideoDelivery::delivered;
    if (text == "waitingForKeyframe") return GuestVideoDelivery::waitingForKeyframe;
    if (text == "congested") return GuestVideoDelivery::congested;
    return std::nullopt;
}

bool guestVideoSizeAllowed(int width, int height) {
    if (width % 2 != 0 || height % 2 != 0) return false;
    // Limits apply to the shorter and longer side, so portrait and landscape are treated alike.
    // Zero and negative sizes fail the lower bound of 2.
    const int shorter = std::min(width, height), longer = std::max(width, height);
    return shorter >= 2 && shorter <= guestVideoMaximumShortSide && longer <= guestVideoMaximumLongSide;
}

std::optional<GuestVideoPacketView> GuestVideoPacketView::parse(std::span<const std::uint8_t> d) {
    // 37 is the 32 header bytes read below plus the smallest unit the walk can accept, a 4-byte
    // length and one byte. Checking first keeps the fixed-offset reads inside the packet.
    if (d.size() < 37 || d.size() > guestVideoMaximumPacket) return std::nullopt;
    const std::uint8_t* h = d.data();
    GuestVideoPacketView v;
    if (h[0] != 'V' || h[1] != 'H' || h[2] != 'V') return std::nullopt;
    if (h[3] == '1') {
        v.codec = GuestVideoCodec::h264;
    } else if (h[3] == '2') {
        v.codec = GuestVideoCodec::hevc;
    } else {
        return std::nullopt;
    }
    if (h[4] > 1 || h[5] > 1) return std::nullopt;
    v.keyFrame = h[4] == 1;
    v.cursorMode = h[5] == 1 ? GuestCursorMode::local : GuestCursorMode::embedded;
    v.width = int(read16(h + 6));
    v.height = int(read16(h + 8));
    const std::size_t spsLength = read16(h + 10), ppsLength = read16(h + 12), vpsLength = read16(h + 14);
    v.streamID = read64(h + 16);
    v.sequence = read32(h + 24);
    const std::size_t unitLength = read32(h + 28);
    if (v.streamID == 0 || v.sequence == 0) return std::nullopt;
    if (!guestVideoSizeAllowed(v.width, v.height)) return std::nullopt;
    if (spsLength > guestVideoMaximumParameterSet || ppsLength > guestVideoMaximumParameterSet ||
        vpsLength > guestVideoMaximumParameterSet)
        return std::nullopt;
    const bool hevcKey = v.codec == GuestVideoCodec::hevc && v.keyFrame;
    // A VPS exists just in HEVC, so it is required on an HEVC key frame and must be absent
    // everywhere else.
    if (hevcKey ? vpsLength < 3 : vpsLength != 0) return std::nullopt;
    // Header and declared lengths must fill the packet exactly, which refuses both truncated
    // packets and trailing bytes; the subspans below rely on it.
    if (guestVideoHeaderSize + vpsLength + spsLength + ppsLength + unitLength != d.size()) return std::nullopt;
    if (v.keyFrame ? (spsLength < 4 || ppsLength < 2) : (spsLength != 0 || ppsLength != 0)) return std::nullopt;
    std::size_t at = guestVideoHeaderSize;
    v.vps = d.subspan(at, vpsLength);
    at += vpsLength;
    v.sps = d.subspan(at, spsLength);
    at += spsLength;
    v.pps = d.subspan(at, ppsLength);
    at += ppsLength;
    v.accessUnit = d.subspan(at);
    if (v.keyFrame) {
        if (v.codec == GuestVideoCodec::h264) {
            // The mask keeps the forbidden bit and the type but ignores the reference bits, so
            // 0x67 and 0x27 both pass as an SPS. Reading the first byte relies on the minimum
            // lengths checked above.
            if ((v.sps[0] & 0x9F) != 7 || (v.pps[0] & 0x9F) != 8) return std::nullopt;
        } else if (!hevcParameterHeader(v.vps, 0x40) || !hevcParameterHeader(v.sps, 0x42) ||
                   !hevcParameterHeader(v.pps, 0x44)) {
            return std::nullopt;
        }
    }
    if (!walkAccessUnit(v.accessUnit, v.codec, v.keyFrame)) return std::nullopt;
    return v;
}

std::optional<GuestVideoPacket> GuestVideoPacket::parse(std::span<const std::uint8_t> bytes) {
    const auto v = GuestVideoPacketView::parse(bytes);
    if (!v) return std::nullopt;
    GuestVideoPacket p;
    p.codec = v->codec;
    p.streamID = v->streamID;
    p.sequence = v->sequence;
    p.width = v->width;
    p.height = v->height;
    p.vps.assign(v->vps.begin(), v->vps.end());
    p.sps.assign(v->sps.begin(), v->sps.end());
    p.pps.assign(v->pps.begin(), v->pps.end());
    p.accessUnit.assign(v->accessUnit.begin(), v->accessUnit.end());
    p.cursorMode = v->cursorMode;
    return p;
}

std::optional<std::vector<std::uint8_t>> GuestVideoPacket::encodedData() const {
    const std::size_t total = guestVideoHeaderSize + vps.size() + sps.size() + pps.size() + accessUnit.size();
    // The size checks come before the buffer is reserved and before lengths go through `put16`.
    if (total > guestVideoMaximumPacket) return std::nullopt;
    if (vps.size() > guestVideoMaximumParameterSet || sps.size() > guestVideoMaximumParameterSet ||
        pps.size() > guestVideoMaximumParameterSet)
        return std::nullopt;
    if (!guestVideoSizeAllowed(width, height)) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(total);
    const char* magic = codec == GuestVideoCodec::h264 ? "VHV1" : "VHV2";
    out.insert(out.end(), magic, magic + 4);
    out.push_back(isKeyFrame() ? 1 : 0);
    out.push_back(cursorMode == GuestCursorMode::local ? 1 : 0);
    put16(out, std::uint32_t(width));
    put16(out, std::uint32_t(height));
    // The lengths are written as SPS, PPS, VPS, but the sets themselves follow below as VPS, SPS,
    // PPS. The parser reads the same two orders, so they must change together.
    put16(out, std::uint32_t(sps.size()));
    put16(out, std::uint32_t(pps.size()));
    put16(out, std::uint32_t(vps.size()));
    put32(out, std::uint32_t(streamID >> 32));
    put32(out, std::uint32_t(streamID));
    put32(out, sequence);
    put32(out, std::uint32_t(accessUnit.size()));
    out.insert(out.end(), vps.begin(), vps.end());
    out.insert(out.end(), sps.begin(), sps.end());
    out.insert(out.end(), pps.begin(), pps.end());
    out.insert(out.end(), accessUnit.begin(), accessUnit.end());
    // Catches what was not checked above, such as a zero stream id or sequence, or a badly formed
    // access unit.
    if (!GuestVideoPacketView::parse(out)) return std::nullopt;
    return out;
}

}  // namespace vexa::protocol
