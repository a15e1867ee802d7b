#include "diagnostics/candidate_inspection.h"

#include <algorithm>

#include "diagnostics/big_endian.h"
#include "diagnostics/gateway_mapping_plan.h"
#include "diagnostics/text_fields.h"
#include "platform/crypto/crypto.h"

namespace vexa::diagnostics {

namespace {

constexpr std::uint16_t kUsername = 0x0006, kPriority = 0x0024, kIntegrity = 0x0008, kFingerprint = 0x8028;
constexpr std::uint16_t kControlled = 0x8029, kControlling = 0x802A;

std::optional<std::uint16_t> portOf(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto value = std::stoul(std::string(text));
    if (value > 65535 || value < 1024) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

void attribute(Bytes& out, std::uint16_t type, const std::uint8_t* value, std::size_t size) {
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(size));
    out.insert(out.end(), value, value + size);
    while (out.size() % 4) out.push_back(0);
}

Bytes hmacOver(std::string_view password, const Bytes& message) {
    return platform::crypto::hmacSha1(platform::crypto::viewOf(password), message);
}

}  // namespace

std::optional<std::uint16_t> candidatePort(std::string_view line, bool forGatewayMapping) {
    if (!line.starts_with("a=candidate:")) return std::nullopt;
    const auto fields = blankSeparatedFields(line);
    if (fields.size() < 8 || fields[1] != "1" || asciiLower(fields[2]) != "udp" || fields[6] != "typ")
        return std::nullopt;
    if (fields[7] == "host") return portOf(fields[5]);
    if (!forGatewayMapping || fields[7] != "srflx") return std::nullopt;
    const auto rport = std::ranges::find(fields, std::string_view("rport"));
    if (rport == fields.end() || rport + 1 == fields.end()) return std::nullopt;
    return portOf(*(rport + 1));
}

std::optional<std::string> iceCredential(std::string_view prefix, const std::vector<std::string>& lines) {
    const auto last = std::ranges::find_if(lines.rbegin(), lines.rend(),
                                           [&](const std::string& line) { return line.starts_with(prefix); });
    if (last == lines.rend()) return std::nullopt;
    const std::string_view value = std::string_view(*last).substr(prefix.size());
    if (value.size() < 4 || value.size() > 256) return std::nullopt;
    if (!std::ranges::all_of(value, [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 0x21 && b <= 0x7E && b != ':';
        }))
        return std::nullopt;
    return std::string(value);
}

std::optional<ProbeTargets> ProbeTargets::of(std::string_view description, bool forGatewayMapping) {
    if (description.size() > maximumDescriptionBytes) return std::nullopt;
    const auto lines = splitLines(description);
    auto fragment = iceCredential("a=ice-ufrag:", lines);
    auto password = iceCredential("a=ice-pwd:", lines);
    if (!fragment || !password) return std::nullopt;
    ProbeTargets targets{std::move(*fragment), std::move(*password),
                         std::ranges::find(lines, std::string("a=setup:actpass")) != lines.end(), {}};
    for (const auto& line : lines)
        if (const auto port = candidatePort(line, forGatewayMapping);
            port && std::ranges::find(targets.ports, *port) == targets.ports.end())
            targets.ports.push_back(*port);
    if (targets.ports.empty() || targets.ports.size() > maximumPorts) return std::nullopt;
    return targets;
}

Bytes ConnectivityCheck::request(std::string_view userFragment, std::string_view password, const TransactionID& id,
                                 std::string_view probeFragment, const std::array<std::uint8_t, 8>& tieBreaker,
                                 bool controlled) {
    Bytes out;
    put16(out, 0x0001);
    put16(out, 0);
    put32(out, magicCookie);
    out.insert(out.end(), id.begin(), id.end());
    const std::string username = std::string(userFragment) + ":" + std::string(probeFragment);
    attribute(out, kUsername, reinterpret_cast<const std::uint8_t*>(username.data()), username.size());
    const std::uint8_t priority[4] = {0x6E, 0x00, 0x00, 0xFF};
    attribute(out, kPriority, priority, 4);
    attribute(out, controlled ? kControlled : kControlling, tieBreaker.data(), tieBreaker.size());
    set16(out, 2, static_cast<std::uint16_t>(out.size() + 24 - 20));
    const auto integrity = hmacOver(password, out);
    attribute(out, kIntegrity, integrity.data(), integrity.size());
    set16(out, 2, static_cast<std::uint16_t>(out.size() + 8 - 20));
    std::uint8_t fingerprint[4];
    const auto crc = crc32(out.data(), out.size()) ^ 0x5354554Eu;
    for (int i = 0; i < 4; ++i) fingerprint[i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    attribute(out, kFingerprint, fingerprint, 4);
    return out;
}

bool ConnectivityCheck::isAuthenticBindingResponse(const Bytes& reply, const TransactionID& id,
                                                   std::string_view password) {
    if (reply.size() < minimumReply || reply[0] != 0x01 || (reply[1] != 0x01 && reply[1] != 0x11)) return false;
    if (reply.size() != static_cast<std::size_t>(read16(&reply[2])) + 20) return false;
    if (read32(&reply[4]) != magicCookie || !std::equal(id.begin(), id.end(), reply.begin() + 8)) return false;
    std::size_t at = 20;
    while (at + 4 <= reply.size()) {
        const auto type = read16(&reply[at]);
        const std::size_t length = read16(&reply[at + 2]);
        if (at + 4 + length > reply.size()) return false;
        if (type == kIntegrity) {
            if (length != 20) return false;
            Bytes copy(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(at));
            set16(copy, 2, static_cast<std::uint16_t>(at + 24 - 20));
            const auto expected = hmacOver(password, copy);
            return platform::crypto::constantTimeEqual(
                expected, platform::crypto::ByteView(reply.data() + at + 4, 20));
        }
        at += 4 + (length + 3) / 4 * 4;
    }
    return false;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace vexa::diagnostics
