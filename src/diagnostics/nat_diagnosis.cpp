/*
 * Turns a diagnosis into its short code and its summary, and the enums into fixed text and back.
 * The code is put together from rawValue and the gateway's letters, while summary reads the fields
 * directly, so two results with the same code can have different summaries.
 */
#include "diagnostics/nat_diagnosis.h"

namespace vexa::diagnostics {

std::string NATDiagnosis::Gateway::code() const {
    std::string letters;
    if (upnp) letters += 'U';
    if (pcp) letters += 'P';
    if (natPMP) letters += 'N';
    if (differentWAN) letters += 'W';
    return letters.empty() ? "0" : letters;
}

std::string NATDiagnosis::code() const {
    // With both flags set this gives "46", with IPv6 alone "6", and with neither the "0" below.
    std::string ip = std::string(ipv4 ? "4" : "") + (ipv6 ? "6" : "");
    if (ip.empty()) ip = "0";
    return "V1-" + std::string(rawValue(mapping)) + "-" + std::string(rawValue(filtering)) + "-" + ip + "-" +
           (gateway ? gateway->code() : "X");
}

NATDiagnosis::Summary NATDiagnosis::summary() const {
    // The order of these tests decides the result. A moved route outranks even complete findings,
    // and mapping and filtering count only once IPv4 was reached.
    if (routeChanged) return Summary::changed;
    if (!ipv4) return ipv6 ? Summary::vsix : Summary::none;
    // Filtering is looked at only for an independent mapping: address mapping with unknown
    // filtering is already "varies", while an unknown mapping is "partial" whatever the filtering.
    if (mapping != Mapping::independent) return mapping == Mapping::unknown ? Summary::partial : Summary::varies;
    switch (filtering) {
        case Filtering::independent: return Summary::open;
        case Filtering::address: return Summary::address;
        case Filtering::addressPort: return Summary::strict;
        case Filtering::unknown: break;
    }
    return Summary::partial;
}

std::string_view NATDiagnosis::rawValue(Mapping mapping) {
    switch (mapping) {
        case Mapping::independent: return "EIM";
        case Mapping::address: return "ADM";
        case Mapping::addressPort: return "APDM";
        case Mapping::dependent: return "DM";
        case Mapping::differentIPs: return "IP";
        case Mapping::unknown: break;
    }
    return "X";
}

std::string_view NATDiagnosis::rawValue(Filtering filtering) {
    switch (filtering) {
        case Filtering::independent: return "EIF";
        case Filtering::address: return "ADF";
        case Filtering::addressPort: return "APDF";
        case Filtering::unknown: break;
    }
    return "X";
}

std::optional<NATDiagnosis::Mapping> NATDiagnosis::mappingNamed(std::string_view raw) {
    // Searching through rawValue keeps both directions in step. "X" gives Mapping::unknown, while
    // nullopt means that no value has this text. A new enumerator must also go into allMappings to
    // be found.
    for (auto mapping : allMappings)
        if (rawValue(mapping) == raw) return mapping;
    return std::nullopt;
}

std::optional<NATDiagnosis::Filtering> NATDiagnosis::filteringNamed(std::string_view raw) {
    for (auto filtering : allFilterings)
        if (rawValue(filtering) == raw) return filtering;
    return std::nullopt;
}

std::string_view NATDiagnosis::name(Stage stage) {
    switch (stage) {
        case Stage::ipv4: return "ipv4";
        case Stage::mapping: return "mapping";
        case Stage::filtering: return "filtering";
        case Stage::ipv6: return "ipv6";
        case Stage::gateway: break;
    }
    return "gateway";
}

std::string_view NATDiagnosis::name(Summary summary) {
    switch (summary) {
        case Summary::open: return "open";
        case Summary::address: return "address";
        case Summary::strict: return "strict";
        case Summary::varies: return "varies";
        case Summary::partial: return "partial";
        case Summary::vsix: return "vsix";
        case Summary::none: return "none";
        case Summary::changed: break;
    }
    return "changed";
}

}  // namespace vexa::diagnostics
