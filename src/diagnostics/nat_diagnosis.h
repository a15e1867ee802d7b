#pragma once
// What one NAT diagnosis found: IPv4 and IPv6 reach, how the NAT maps and filters UDP (RFC 5780 terms),
// what the router answered, and whether the route moved meanwhile. The result code is what people copy
// and compare ("V1-EIM-EIF-46-UN"); the summary picks the view's headline. Plain values only.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::diagnostics {

struct NATDiagnosis {
    enum class Mapping { independent, address, addressPort, dependent, differentIPs, unknown };
    enum class Filtering { independent, address, addressPort, unknown };
    enum class Stage { ipv4, mapping, filtering, ipv6, gateway };
    enum class Summary { open, address, strict, varies, partial, vsix, none, changed };

    struct Gateway {
        bool upnp = false;
        bool pcp = false;
        bool natPMP = false;
        bool differentWAN = false;  // the router's external address is not the one STUN saw
        bool operator==(const Gateway&) const = default;
        // "U", "P", "N", "W" in that order for each that holds; "0" for none.
        std::string code() const;
    };

    bool ipv4 = false;
    bool ipv6 = false;
    Mapping mapping = Mapping::unknown;
    Filtering filtering = Filtering::unknown;
    std::optional<Gateway> gateway;  // absent: not asked for, or not reached
    bool routeChanged = false;
    bool operator==(const NATDiagnosis&) const = default;

    // "V1", mapping, filtering, IP part ("46", "4", "6" or "0"), gateway part ("X" when absent), by "-".
    std::string code() const;
    Summary summary() const;

    // What a run gives when the local route moved under it.
    static NATDiagnosis routeChangedResult() { return {false, false, Mapping::unknown, Filtering::unknown, {}, true}; }

    static constexpr std::array allMappings{Mapping::independent, Mapping::address,      Mapping::addressPort,
                                            Mapping::dependent,   Mapping::differentIPs, Mapping::unknown};
    static constexpr std::array allFilterings{Filtering::independent, Filtering::address, Filtering::addressPort,
                                              Filtering::unknown};
    static std::string_view rawValue(Mapping mapping);
    static std::string_view rawValue(Filtering filtering);
    // Exact, case-sensitive raw values only.
    static std::optional<Mapping> mappingNamed(std::string_view raw);
    static std::optional<Filtering> filteringNamed(std::string_view raw);
    static std::string_view name(Stage stage);
    static std::string_view name(Summary summary);
};

}  // namespace vexa::diagnostics
