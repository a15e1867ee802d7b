#include "platform/webrtc/mapped_candidates.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <sstream>

namespace vexa::platform::webrtc {

namespace {

struct Candidate {
    int component = 0;
    std::string transport;
    std::uint32_t priority = 0;
    std::string address;
    std::string port;
    std::string type;
};

std::optional<Candidate> parseCandidate(const std::string& line) {
    if (!line.starts_with("a=candidate:")) return std::nullopt;
    std::istringstream fields(line.substr(12));
    std::string foundation, typ;
    Candidate c;
    if (!(fields >> foundation >> c.component >> c.transport >> c.priority >> c.address >> c.port >> typ >> c.type) ||
        typ != "typ")
        return std::nullopt;
    return c;
}

bool isIPv4(const std::string& text) {
    in_addr bytes;
    return inet_pton(AF_INET, text.c_str(), &bytes) == 1;
}

std::optional<std::pair<std::string, std::string>> endpointOf(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || !isIPv4(text.substr(0, colon))) return std::nullopt;
    const auto port = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535 || port[0] == '0')
        return std::nullopt;
    return std::pair{text.substr(0, colon), port};
}

std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

}  // namespace

std::optional<std::string> withMappedCandidates(const std::string& description,
                                                const std::vector<std::string>& endpoints) {
    std::vector<std::pair<std::string, std::string>> mapped;
    for (const auto& text : endpoints) {
        auto endpoint = endpointOf(text);
        if (!endpoint) return std::nullopt;
        mapped.push_back(std::move(*endpoint));
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < description.size();) {
        const auto end = description.find("\r\n", start);
        lines.push_back(description.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? description.size() : end + 2;
    }
    std::optional<Candidate> host;
    std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
    std::size_t last = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto candidate = parseCandidate(lines[i]);
        if (!candidate) continue;
        last = i;
        lowest = std::min(lowest, candidate->priority);
        if (!host && candidate->component == 1 && lowered(candidate->transport) == "udp" &&
            candidate->type == "host" && isIPv4(candidate->address))
            host = candidate;
    }
    if (!host || lowest <= mapped.size()) return std::nullopt;
    std::vector<std::string> added;
    for (std::size_t i = 0; i < mapped.size(); ++i)
        added.push_back("a=candidate:mapped" + std::to_string(i + 1) + " 1 udp " + std::to_string(lowest - 1 - i) +
                        " " + mapped[i].first + " " + mapped[i].second + " typ srflx raddr " + host->address +
                        " rport " + host->port);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last) + 1, added.begin(), added.end());
    std::string out;
    for (const auto& line : lines) out += line + "\r\n";
    if (!description.ends_with("\r\n") && !out.empty()) out.resize(out.size() - 2);
    return out;
}

CandidateSplit withoutCandidates(const std::string& description) {
    CandidateSplit split;
    int section = -1;
    std::size_t start = 0;
    while (start < description.size()) {
        auto end = description.find('\n', start);
        end = end == std::string::npos ? description.size() : end + 1;
        const std::string_view line(description.data() + start, end - start);
        std::string_view content = line;
        while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
        if (content.starts_with("m=")) ++section;
        if (content.starts_with("a=candidate:") && section >= 0)
            split.candidates.emplace_back(static_cast<unsigned>(section), std::string(content.substr(2)));
        else
            split.description += line;
        start = end;
    }
    return split;
}

}  // namespace vexa::platform::webrtc
