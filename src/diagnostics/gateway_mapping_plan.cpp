#include "diagnostics/gateway_mapping_plan.h"

#include <algorithm>
#include <charconv>

#include "diagnostics/text_fields.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::diagnostics {

using platform::net::LANInterfaceAddresses;

namespace {

// The length in bytes of the newline scalar at `i`, 0 when there is none. CR LF counts as one.
std::size_t newlineAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned c = byte(i);
    if (c == '\r') return byte(i + 1) == '\n' ? 2 : 1;
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (c == 0xC2 && byte(i + 1) == 0x85) return 2;
    if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return 3;
    return 0;
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text, std::size_t maximumSplits, bool dropEmpty) {
    std::vector<std::string> pieces;
    std::size_t start = 0, splits = 0, i = 0;
    while (i < text.size() && splits < maximumSplits) {
        const auto length = newlineAt(text, i);
        if (length == 0) {
            ++i;
            continue;
        }
        if (!dropEmpty || i > start) {
            pieces.emplace_back(text.substr(start, i - start));
            ++splits;
        }
        i += length;
        start = i;
    }
    if (!dropEmpty || start < text.size()) pieces.emplace_back(text.substr(start));
    return pieces;
}

std::optional<GatewayMappingPlan::Candidate> GatewayMappingPlan::parseCandidate(std::string_view line) {
    if (!line.starts_with("a=candidate:")) return std::nullopt;
    const auto fields = blankSeparatedFields(line);
    if (fields.size() < 8 || fields[1] != "1" || asciiLower(fields[2]) != "udp" || fields[6] != "typ")
        return std::nullopt;
    std::uint16_t port = 0;
    const auto& text = fields[5];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return Candidate{std::string(fields[4]), port, std::string(fields[7])};
}

std::vector<GatewayMappingPlan> GatewayMappingPlan::plans(std::string_view description) {
    if (description.size() > maximumDescriptionBytes) return {};
    std::vector<Candidate> candidates;
    for (const auto& line : splitLines(description))
        if (auto candidate = parseCandidate(line)) candidates.push_back(std::move(*candidate));
    const auto n = candidates.size();
    if (n == 0 || n >= 64) return {};
    const std::size_t limit = n >= 62 ? 64 - n : 3;
    const auto taken = [&](const std::string& address, std::uint16_t port) {
        return std::ranges::any_of(candidates,
                                   [&](const Candidate& c) { return c.address == address && c.port == port; });
    };
    std::vector<GatewayMappingPlan> result;
    for (const auto& candidate : candidates) {
        if (candidate.type != "srflx" || candidate.port < 1024) continue;
        if (candidate.address.find(':') != std::string::npos) continue;
        const auto parsed = LANInterfaceAddresses::parseAddress(candidate.address);
        if (!parsed || parsed->scope != LANInterfaceAddresses::Scope::globalIPv4 || parsed->literal != candidate.address)
            continue;
        std::vector<GatewayMappingPlan> own;
        for (std::uint16_t t = 1; t <= 3; ++t) {
            const auto port = static_cast<std::uint16_t>(candidate.port ^ t);
            if (!taken(candidate.address, port)) own.push_back({candidate.address, port});
        }
        if (own.size() > limit) own.resize(limit);
        if (!own.empty() && own.front().externalPort == (candidate.port ^ 1)) return own;
        if (result.empty()) result = std::move(own);
    }
    return result;
}

}  // namespace vexa::diagnostics
