#include "lan/hotspot_ice_addresses.h"

#include <sstream>

namespace vexa::lan {

namespace {

std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

}  // namespace

std::vector<std::string> HotspotICEAddresses::hostCandidates(const std::string& description) {
    if (description.size() > maximumBytes || description.find('\0') != std::string::npos) throw Unavailable();
    std::vector<std::string> lines;
    std::size_t candidates = 0;
    std::size_t start = 0;
    while (start < description.size()) {
        auto end = description.find('\n', start);
        if (end == std::string::npos) end = description.size();
        std::string line = description.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("a=candidate:") && ++candidates > maximumCandidates) throw Unavailable();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string HotspotICEAddresses::rewrite(const std::vector<std::string>& lines, const std::string& address,
                                         const std::set<std::string>& permittedMDNSNames,
                                         std::optional<std::uint16_t> port) {
    std::string out;
    std::size_t kept = 0;
    for (const auto& line : lines) {
        if (line.starts_with("a=candidate:")) {
            // foundation component transport priority address port "typ" type ...
            const auto f = fields(line);
            const bool udp = f.size() >= 8 && (f[2] == "UDP" || f[2] == "udp");
            const bool host = f.size() >= 8 && f[6] == "typ" && f[7] == "host";
            const bool ours = f.size() >= 8 && (f[4] == address || permittedMDNSNames.contains(f[4]));
            const bool portMatches = !port || (f.size() >= 8 && f[5] == std::to_string(*port));
            if (!(udp && host && ours && portMatches)) continue;
            ++kept;
        }
        if (line.starts_with("a=end-of-candidates")) continue;
        if (!line.empty()) out += line + "\r\n";
    }
    if (kept == 0) throw Unavailable();
    return out + "a=end-of-candidates\r\n";
}

}  // namespace vexa::lan
