#include "protocol/protocol_version.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/bytes.h"

namespace vexa::protocol {

namespace {

using Failure = VEXAProtocolVersion::Failure;

[[noreturn]] void invalid() { throw Failure(Failure::Case::invalidNegotiation); }

struct Line {
    std::size_t start = 0;
    std::size_t fullLength = 0;  // with its terminator
    std::string_view text;       // without its terminator
};

struct Scan {
    std::optional<std::size_t> firstMedia;
    std::optional<Line> match;
};

// Length of the line terminator at offset i (0 when none starts there). Besides LF, CR and CRLF the
// Unicode line ends NEL, LS and PS also end a line, as a platform line enumeration sees them.
std::size_t terminatorAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') return 1;
    if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const auto d = static_cast<unsigned char>(s[i + 2]);
        if (d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
}

template <typename F>
void forEachLine(std::string_view s, F&& f) {
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto t = terminatorAt(s, i);
        if (t == 0) {
            ++i;
            continue;
        }
        f(Line{start, i + t - start, s.substr(start, i - start)});
        i += t;
        start = i;
    }
    if (start < s.size()) f(Line{start, s.size() - start, s.substr(start)});
}

Scan scanLines(std::string_view description, std::initializer_list<std::string_view> prefixes) {
    Scan scan;
    forEachLine(description, [&](const Line& line) {
        if (!scan.firstMedia && line.text.starts_with("m=")) scan.firstMedia = line.start;
        for (auto prefix : prefixes) {
            if (line.text.starts_with(prefix)) {
                if (scan.match) invalid();
                scan.match = line;
                break;
            }
        }
    });
    return scan;
}

Scan scanFamily(std::string_view description) {
    return scanLines(description, {VEXAProtocolVersion::supportedVersionsName, VEXAProtocolVersion::versionName});
}

std::string insertAttributeLine(std::string_view line, std::string_view description) {
    if (description.empty() || description.size() > VEXAProtocolVersion::maximumDescriptionBytes) invalid();
    if (line.size() + 2 > VEXAProtocolVersion::maximumAttributeLineBytes) invalid();
    const auto scan = scanFamily(description);
    if (scan.match) invalid();
    const auto at = scan.firstMedia.value_or(0);
    std::string out;
    out.reserve(description.size() + line.size() + 2);
    out.append(description.substr(0, at)).append(line).append("\r\n").append(description.substr(at));
    return out;
}

bool isValidVersion(ProtocolVersion v) { return v >= 1 && v <= VEXAProtocolVersion::maximumVersion; }

std::string joined(const ProtocolVersionList& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(list[i]);
    }
    return out;
}

std::optional<ProtocolVersion> parseCanonical(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    ProtocolVersion value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    if (std::to_string(value) != piece) return std::nullopt;
    return value;
}

}  // namespace

std::string_view VEXAProtocolVersion::Failure::key() const noexcept {
    switch (case_) {
        case Case::updateLocal:
            return "connection.protocol.peer.newer";
        case Case::updatePeer:
            return "connection.protocol.peer.older";
        case Case::invalidNegotiation:
            break;
    }
    return "connection.protocol.version.invalid";
}

const ProtocolVersionList& VEXAProtocolVersion::supported() {
    static const ProtocolVersionList list{1};
    return list;
}

bool VEXAProtocolVersion::isValidList(const ProtocolVersionList& list) {
    if (list.empty()) return false;
    std::set<ProtocolVersion> seen;
    for (auto v : list) {
        if (!isValidVersion(v) || !seen.insert(v).second) return false;
    }
    return true;
}

ProtocolVersion VEXAProtocolVersion::negotiate(const std::optional<ProtocolVersionList>& peer,
                                               const ProtocolVersionList& local) {
    const ProtocolVersionList peerList = peer.value_or(ProtocolVersionList{1});
    if (!isValidList(local) || !isValidList(peerList)) invalid();
    std::optional<ProtocolVersion> best;
    for (auto v : peerList) {
        if (std::find(local.begin(), local.end(), v) != local.end() && (!best || v > *best)) best = v;
    }
    if (best) return *best;
    const auto localMax = *std::max_element(local.begin(), local.end());
    const auto peerMax = *std::max_element(peerList.begin(), peerList.end());
    throw Failure(localMax >= peerMax ? Failure::Case::updatePeer : Failure::Case::updateLocal);
}

ProtocolVersion VEXAProtocolVersion::verifyNegotiated(std::optional<ProtocolVersion> claimed,
                                                      const std::optional<ProtocolVersionList>& offered,
                                                      const ProtocolVersionList& supportedList) {
    const auto version = negotiate(ProtocolVersionList{claimed.value_or(1)}, supportedList);
    const auto& list = offered ? *offered : supportedList;
    if (!isValidList(list) || std::find(list.begin(), list.end(), version) == list.end()) invalid();
    return version;
}

VEXAProtocolVersion::Stripped VEXAProtocolVersion::integerList(std::string_view description, std::string_view name) {
    if (description.empty() || description.size() > maximumDescriptionWithLineBytes) invalid();
    const auto scan = scanFamily(description);
    if (!scan.match) {
        if (description.size() > maximumDescriptionBytes) invalid();
        return {std::string(description), std::nullopt};
    }
    const auto& line = *scan.match;
    if (!line.text.starts_with(name) || line.text.size() <= name.size() || line.text[name.size()] != ':') invalid();
    if (line.text.size() + 2 > maximumAttributeLineBytes) invalid();

    ProtocolVersionList values;
    auto rest = line.text.substr(name.size() + 1);
    while (true) {
        const auto comma = rest.find(',');
        const auto value = parseCanonical(rest.substr(0, comma));
        if (!value) invalid();
        values.push_back(*value);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }

    std::string remaining;
    remaining.append(description.substr(0, line.start)).append(description.substr(line.start + line.fullLength));
    if (!isValidList(values)) invalid();
    if (name == versionName && values.size() != 1) invalid();
    if (remaining.empty() || remaining.size() > maximumDescriptionBytes) invalid();
    return {std::move(remaining), std::move(values)};
}

VEXAProtocolVersion::OfferAttributes VEXAProtocolVersion::offerAttributes(std::string_view offer) {
    auto stripped = integerList(offer, supportedVersionsName);
    const auto scan = scanLines(stripped.description, {replacesName});
    if (!scan.match) return {std::move(stripped.description), std::move(stripped.versions), std::nullopt};
    const auto& line = *scan.match;
    const std::string_view prefix = "a=x-vexa-replaces:";
    if (!line.text.starts_with(prefix)) invalid();
    if (scan.firstMedia && line.start >= *scan.firstMedia) invalid();
    const auto id = parseUUID(line.text.substr(prefix.size()));
    if (!id) invalid();
    std::string remaining;
    remaining.append(std::string_view(stripped.description).substr(0, line.start))
        .append(std::string_view(stripped.description).substr(line.start + line.fullLength));
    if (remaining.empty()) invalid();
    return {std::move(remaining), std::move(stripped.versions), id};
}

std::string VEXAProtocolVersion::insertVersionAttribute(std::string_view answer, ProtocolVersion version) {
    if (!isValidVersion(version)) invalid();
    return insertAttributeLine(std::string(versionName) + ":" + std::to_string(version), answer);
}

std::string VEXAProtocolVersion::insertSupportedVersionsAttribute(std::string_view offer,
                                                                  const ProtocolVersionList& versions) {
    if (!isValidList(versions)) invalid();
    return insertAttributeLine(std::string(supportedVersionsName) + ":" + joined(versions), offer);
}

std::string VEXAProtocolVersion::insertReplacesAttribute(std::string_view offer, const ProtocolVersionList& versions,
                                                         const std::optional<SessionID>& replaces) {
    if (!replaces) return insertSupportedVersionsAttribute(offer, versions);
    const auto line = std::string(replacesName) + ":" + uuidText(*replaces);
    if (offer.size() + line.size() + 2 > maximumDescriptionBytes)
        return insertSupportedVersionsAttribute(offer, versions);
    return insertSupportedVersionsAttribute(insertAttributeLine(line, offer), versions);
}

std::string uuidText(const SessionID& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[id[i] >> 4];
        out += digits[id[i] & 0xF];
    }
    return out;
}

std::optional<SessionID> parseUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    SessionID id{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexDigitValue(text[i]);
        const int lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return id;
}

}  // namespace vexa::protocol
