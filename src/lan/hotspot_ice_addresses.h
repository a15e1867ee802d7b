#pragma once
// Session descriptions scoped to the direct Wi-Fi hotspot route: only host candidates on the route's
// own address stay. Remote-candidate lines, mDNS names and the media line
// are left as they are.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace vexa::lan {

struct HotspotICEAddresses {
    class Unavailable : public KeyedError {
    public:
        Unavailable() : KeyedError("transport.udp.candidates.unavailable") {}
    };

    static constexpr std::size_t maximumBytes = 65'536;
    static constexpr std::size_t maximumCandidates = 64;

    static std::vector<std::string> hostCandidates(const std::string& description);
    static std::string rewrite(const std::vector<std::string>& lines, const std::string& address,
                               const std::set<std::string>& permittedMDNSNames, std::optional<std::uint16_t> port);
};

}  // namespace vexa::lan
