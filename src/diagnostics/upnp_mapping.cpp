#include "diagnostics/upnp_mapping.h"

#include "base/bytes.h"
#include "diagnostics/text_fields.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::diagnostics {

using platform::net::LANInterfaceAddresses;

namespace {

constexpr long long kNoSuchEntry = 714;

bool isFault(const UPnPError& error, long long code) { return error == UPnPError::fault(code); }

// What a confirming lookup must show: the entry enabled, for 1 to `asked` seconds.
std::optional<std::uint32_t> grantedSeconds(const SOAPFields& entry, std::uint32_t asked) {
    const auto enabled = entry.find("NewEnabled");
    if (enabled == entry.end() || (asciiLower(enabled->second) != "1" && asciiLower(enabled->second) != "true"))
        return std::nullopt;
    const auto lease = entry.find("NewLeaseDuration");
    if (lease == entry.end()) return std::nullopt;
    const auto value = parseDecimal(lease->second, false);
    if (!value || *value <= 0 || *value > static_cast<long long>(asked)) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::string SOAP::envelope(const std::string& action, const SOAPArguments& arguments, const std::string& serviceType) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
    text += "<u:" + action + " xmlns:u=\"" + serviceType + "\">";
    for (const auto& [name, value] : arguments) text += "<" + name + ">" + value + "</" + name + ">";
    return text + "</u:" + action + "></s:Body></s:Envelope>";
}

std::expected<SOAPFields, UPnPError> SOAP::result(const Bytes& body, const std::string& action) {
    auto xml = UPnPXML::parse(body);
    if (!xml) return std::unexpected(UPnPError::invalid());
    if (const auto code = xml->fields.find("errorCode"); code != xml->fields.end())
        if (const auto number = parseDecimal(code->second, true)) return std::unexpected(UPnPError::fault(*number));
    if (!xml->elements.contains(action + "Response")) return std::unexpected(UPnPError::invalid());
    return std::move(xml->fields);
}

std::string UPnPMapping::makeMarker() { return "VEXA-" + Uuid::random().string().substr(0, 10); }

SOAPArguments UPnPMapping::entryArguments() const {
    return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(externalPort)}, {"NewProtocol", "UDP"}};
}

SOAPArguments UPnPMapping::addArguments() const {
    auto arguments = entryArguments();
    arguments.insert(arguments.end(), {{"NewInternalPort", std::to_string(internalPort)},
                                       {"NewInternalClient", local},
                                       {"NewEnabled", "1"},
                                       {"NewPortMappingDescription", marker},
                                       {"NewLeaseDuration", std::to_string(seconds)}});
    return arguments;
}

std::expected<std::optional<SOAPFields>, UPnPError> UPnPMapping::lookup() const {
    auto entry = call("GetSpecificPortMappingEntry", entryArguments());
    if (entry) return std::optional<SOAPFields>(std::move(*entry));
    if (isFault(entry.error(), kNoSuchEntry)) return std::optional<SOAPFields>();
    return std::unexpected(entry.error());
}

bool UPnPMapping::isOurs(const SOAPFields& entry) const {
    const auto is = [&](const char* name, const std::string& value) {
        const auto found = entry.find(name);
        return found != entry.end() && found->second == value;
    };
    return is("NewInternalClient", local) && is("NewInternalPort", std::to_string(internalPort)) &&
           is("NewPortMappingDescription", marker);
}

std::expected<std::optional<std::uint32_t>, UPnPError> UPnPMapping::add() const {
    const auto added = call("AddPortMapping", addArguments());
    if (!added && added.error().kind == UPnPError::Kind::fault) return std::optional<std::uint32_t>();
    const auto entry = lookup();
    if (entry && *entry && isOurs(**entry))
        if (const auto lease = grantedSeconds(**entry, seconds)) return std::optional<std::uint32_t>(*lease);
    remove();
    return std::unexpected(UPnPError::unconfirmedMapping());
}

void UPnPMapping::remove() const {
    for (int round = 0; round < 2; ++round) {
        const auto entry = call("GetSpecificPortMappingEntry", entryArguments());
        if (!entry && isFault(entry.error(), kNoSuchEntry)) return;
        if (!entry) continue;
        if (!isOurs(*entry)) return;
        if (call("DeletePortMapping", entryArguments())) return;
    }
}

bool UPnPMapping::renew(std::uint32_t previous) const {
    const auto entry = lookup();
    if (!entry || !*entry || !isOurs(**entry)) return false;
    const auto granted = add();
    if (!granted || !*granted) return false;
    if (previous > **granted && previous - **granted != 1) {
        remove();
        return false;
    }
    return true;
}

UPnPMapping::Outcome UPnPMapping::attempt(const std::optional<std::string>& expectedExternal,
                                          const std::atomic<bool>& cancelled, std::string& external,
                                          std::uint32_t& granted) const {
    const auto address = call("GetExternalIPAddress", {});
    if (!address) return Outcome::unavailable;
    const auto value = address->find("NewExternalIPAddress");
    if (value == address->end() || value->second.find(':') != std::string::npos ||
        LANInterfaceAddresses::globalAddress(value->second) != value->second ||
        (expectedExternal && *expectedExternal != value->second))
        return Outcome::unavailable;
    const auto existing = call("GetSpecificPortMappingEntry", entryArguments());
    if (existing || !isFault(existing.error(), kNoSuchEntry)) return Outcome::unavailable;
    if (cancelled.load()) return Outcome::unavailable;
    const auto added = add();
    if (!added) return Outcome::uncertain;
    if (!*added) return Outcome::unavailable;
    external = value->second;
    granted = **added;
    return Outcome::granted;
}

}  // namespace vexa::diagnostics
