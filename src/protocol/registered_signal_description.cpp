#include "protocol/registered_signal_description.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/unicode.h"

namespace vexa::protocol {

namespace {

constexpr std::uint8_t refusalFlags = 0x15;
constexpr std::uint8_t rejectionFlags = 0x19;
constexpr std::size_t maximumRefusalBytes = 160;

std::string versionsJSON(const ProtocolVersionList& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(list[i]);
    }
    return out + "]";
}

// A JSON array of integers, as a strict reader sees it: blanks between tokens, no fractions or exponents.
std::optional<ProtocolVersionList> parseVersionsJSON(std::string_view s) {
    auto skip = [&](std::size_t& i) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    };
    std::size_t i = 0;
    skip(i);
    if (i >= s.size() || s[i] != '[') return std::nullopt;
    ++i;
    ProtocolVersionList list;
    skip(i);
    if (i < s.size() && s[i] == ']') {
        ++i;
    } else {
        while (true) {
            skip(i);
            const auto begin = i;
            if (i < s.size() && s[i] == '-') ++i;
            const auto digits = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
            if (i == digits || (s[digits] == '0' && i - digits > 1)) return std::nullopt;
            if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return std::nullopt;
            ProtocolVersion value = 0;
            const auto [end, ec] = std::from_chars(s.data() + begin, s.data() + i, value);
            if (ec != std::errc() || end != s.data() + i) return std::nullopt;
            list.push_back(value);
            skip(i);
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            if (i < s.size() && s[i] == ']') {
                ++i;
                break;
            }
            return std::nullopt;
        }
    }
    skip(i);
    if (i != s.size()) return std::nullopt;
    return list;
}

}  // namespace

bool RegisteredSignalDescription::isValidSDP(std::string_view sdp, Kind kind) {
    if (sdp.empty() || sdp.size() > maximumPayloadBytes) return false;
    if (sdp.size() <= VEXAProtocolVersion::maximumDescriptionBytes) return true;
    try {
        const auto stripped = VEXAProtocolVersion::integerList(
            sdp, kind == Kind::offer ? VEXAProtocolVersion::supportedVersionsName : VEXAProtocolVersion::versionName);
        return stripped.versions.has_value();
    } catch (const VEXAProtocolVersion::Failure&) {
        return false;
    }
}

std::optional<Bytes> RegisteredSignalDescription::encode(const RegisteredSignalDescription& d) {
    if (!std::isfinite(d.issuedAt)) return std::nullopt;
    std::uint8_t flags = 0x10;
    Bytes payload;
    if (!d.connectionRejection) {
        if (!d.rejectionVersions) {
            if (!isValidSDP(d.sdp, d.kind)) return std::nullopt;
            const Bytes plain(d.sdp.begin(), d.sdp.end());
            if (auto compact = compressSignal(plain)) {
                flags |= 0x02;
                payload = std::move(*compact);
            } else {
                payload = plain;
            }
            flags |= static_cast<std::uint8_t>(d.kind);
        } else {
            if (d.kind != Kind::answer || !d.sdp.empty() || !VEXAProtocolVersion::isValidList(*d.rejectionVersions))
                return std::nullopt;
            const auto json = versionsJSON(*d.rejectionVersions);
            if (json.size() > maximumRefusalBytes) return std::nullopt;
            flags = refusalFlags;
            payload.assign(json.begin(), json.end());
        }
    } else {
        if (d.kind != Kind::answer || !d.sdp.empty() || d.rejectionVersions) return std::nullopt;
        flags = rejectionFlags;
        payload.push_back(*d.connectionRejection == ConnectionRejectionReason::capacity ? 1 : 2);
    }
    Bytes out;
    out.reserve(headerBytes + payload.size());
    out.push_back(flags);
    out.insert(out.end(), d.id.begin(), d.id.end());
    const auto bits = std::bit_cast<std::uint64_t>(d.issuedAt);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<RegisteredSignalDescription> RegisteredSignalDescription::decode(const Bytes& data) {
    if (data.size() < headerBytes + 1 || data.size() > headerBytes + maximumPayloadBytes) return std::nullopt;
    const auto flags = data[0];
    if ((flags & 0xF0) != 0x10) return std::nullopt;
    RegisteredSignalDescription d;
    std::memcpy(d.id.data(), data.data() + 1, 16);
    std::uint64_t bits = 0;
    for (std::size_t i = 17; i < 25; ++i) bits = bits << 8 | data[i];
    d.issuedAt = std::bit_cast<double>(bits);
    if (!std::isfinite(d.issuedAt)) return std::nullopt;
    const auto* payload = data.data() + headerBytes;
    const auto payloadSize = data.size() - headerBytes;

    if (flags & 0x08) {
        if (flags != rejectionFlags || payloadSize != 1 || (payload[0] != 1 && payload[0] != 2)) return std::nullopt;
        d.kind = Kind::answer;
        d.connectionRejection =
            payload[0] == 1 ? ConnectionRejectionReason::capacity : ConnectionRejectionReason::alreadyConnected;
        return d;
    }
    if (flags & 0x04) {
        if (flags != refusalFlags || payloadSize > maximumRefusalBytes) return std::nullopt;
        auto list = parseVersionsJSON(std::string_view(reinterpret_cast<const char*>(payload), payloadSize));
        if (!list || !VEXAProtocolVersion::isValidList(*list)) return std::nullopt;
        d.kind = Kind::answer;
        d.rejectionVersions = std::move(list);
        return d;
    }
    Bytes text;
    if (flags & 0x02) {
        auto inflated = decompressSignal(payload, payloadSize, static_cast<std::int64_t>(maximumPayloadBytes));
        if (!inflated) return std::nullopt;
        text = std::move(*inflated);
    } else {
        text.assign(payload, payload + payloadSize);
    }
    if (!isValidUtf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()))) return std::nullopt;
    d.kind = (flags & 0x01) ? Kind::answer : Kind::offer;
    d.sdp.assign(text.begin(), text.end());
    if (!isValidSDP(d.sdp, d.kind)) return std::nullopt;
    return d;
}

}  // namespace vexa::protocol
