#pragma once
// Session descriptions on a direct route carry exactly the two addresses of the direct signaling
// connection: UDP host candidates of component 1 on that address, and connection and origin lines
// naming it.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"

namespace vexa::lan {

struct HotspotICEAddresses {
    class Unavailable : public KeyedError {
    public:
        Unavailable() : KeyedError("transport.udp.candidates.unavailable") {}
    };

    struct HostCandidate {
        std::string foundation;  // "a=candidate:" and the foundation
        std::string priority;
        std::string address;  // an IP literal or a multicast-DNS host name
        std::string port;
    };

    // Turns a candidate's connection address into the multicast-DNS name it stands for, if any.
    using NameCheck = std::function<std::optional<std::string>(std::string_view)>;
    // Resolves a multicast-DNS name to an address text, or nothing.
    using Resolver = std::function<Task<std::optional<std::string>>(std::string name)>;

    static constexpr std::size_t maximumBytes = 65'536;
    static constexpr std::size_t maximumCandidates = 64;

    std::string local;
    std::string peer;
    bool operator==(const HotspotICEAddresses&) const = default;

    // Both must parse and be of one family; the literals are stored normalised, without zone.
    static std::optional<HotspotICEAddresses> make(std::string_view local, std::string_view peer);

    static std::vector<std::string> checkedLines(const std::string& description);
    static std::optional<HostCandidate> parseHostCandidate(std::string_view line);
    static std::string rewrite(const std::vector<std::string>& lines, const std::string& address,
                               const std::set<std::string>& names, std::optional<std::uint16_t> port,
                               const NameCheck& nameOf = {});

    // Rewrites to `local`, accepting the multicast-DNS names that the resolver answers with `local`.
    // With `firstMatch`, a plain rewrite is tried first and the first accepted name ends the lookups.
    Task<std::string> resolveAndRewrite(std::string description, bool firstMatch, Resolver resolver,
                                        NameCheck nameOf) const;
};

}  // namespace vexa::lan
