/*
 * Writes the bytes of a Binding request, reads a received datagram back into a STUNBinding, and
 * judges whether the address a server names as its other one may be used. The transaction id ties
 * the first two together: the id given to the request must also be given to the parser, which
 * compares it and builds the XOR mask from it. A binding parsed without origin and other yields no
 * alternate. No state is kept between calls, and a refusal is nullopt without a reason.
 */
#include "diagnostics/stun_binding.h"

#include <arpa/inet.h>

#include <algorithm>

#include "diagnostics/big_endian.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::diagnostics {

using platform::net::LANInterfaceAddresses;

namespace {

constexpr std::uint16_t kXorMapped = 0x0020, kOrigin = 0x802B, kOther = 0x802C;

bool isGlobal(LANInterfaceAddresses::Scope scope) {
    return scope == LANInterfaceAddresses::Scope::globalIPv4 || scope == LANInterfaceAddresses::Scope::globalIPv6;
}

// One address attribute's value; `mask` (cookie and transaction id) is applied when given.
std::optional<STUNEndpoint> endpointOf(const std::uint8_t* value, std::size_t length, const std::uint8_t* mask) {
    // The length is tested first, so the family byte is read only from a value long enough to hold
    // it.
    const bool v4 = length == 8 && value[1] == 0x01;
    const bool v6 = length == 20 && value[1] == 0x02;
    if (!v4 && !v6) return std::nullopt;
    std::uint16_t port = read16(value + 2);
    std::uint8_t address[16];
    const std::size_t size = v4 ? 4 : 16;
    for (std::size_t i = 0; i < size; ++i) address[i] = static_cast<std::uint8_t>(value[4 + i] ^ (mask ? mask[i] : 0));
    // Unmasking comes before the zero test: a masked port of 0x2112 is really port 0 and is
    // refused.
    if (mask) port ^= 0x2112;
    if (port == 0) return std::nullopt;
    char text[46];
    if (!inet_ntop(v4 ? AF_INET : AF_INET6, address, text, sizeof text)) return std::nullopt;
    const auto parsed = LANInterfaceAddresses::parseAddress(text);
    if (!parsed || !isGlobal(parsed->scope)) return std::nullopt;
    return STUNEndpoint{parsed->literal, port};
}

}  // namespace

Bytes STUNBinding::request(const TransactionID& id, Change change) {
    Bytes out;
    put16(out, 0x0001);
    // The length field leaves out the 20-byte header: 4 bytes of attribute header and 4 of value
    // make 8.
    put16(out, change == Change::none ? 0 : 8);
    put32(out, magicCookie);
    out.insert(out.end(), id.begin(), id.end());
    if (change != Change::none) {
        put16(out, 0x0003);
        put16(out, 4);
        put32(out, change == Change::port ? 0x00000002 : 0x00000006);
    }
    return out;
}

std::optional<STUNBinding> STUNBinding::parse(const Bytes& response, const TransactionID& id,
                                              bool readOriginAndOther) {
    // 32 is the header plus the smallest usable attribute, an IPv4 address: 20 + 4 + 8.
    if (response.size() < 32 || response.size() > maximumResponse || response.size() % 4) return std::nullopt;
    if (response[0] != 0x01 || response[1] != 0x01 || read32(&response[4]) != magicCookie ||
        !std::equal(id.begin(), id.end(), response.begin() + 8) || static_cast<std::size_t>(read16(&response[2])) != response.size() - 20)
        return std::nullopt;
    std::uint8_t mask[16];
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(magicCookie >> (24 - 8 * i));
    std::copy(id.begin(), id.end(), mask + 4);
    std::optional<STUNEndpoint> mapped, origin, other;
    std::size_t at = 20;
    while (at < response.size()) {
        if (at + 4 > response.size()) return std::nullopt;
        const auto type = read16(&response[at]);
        const std::size_t length = read16(&response[at + 2]);
        // Values are padded to 4 bytes: length 5 gives (5 + 3) / 4 * 4 = 8, so the next attribute
        // starts 12 bytes on. The bound is checked before the value is read.
        const auto end = at + 4 + (length + 3) / 4 * 4;
        if (end > response.size()) return std::nullopt;
        std::optional<STUNEndpoint>* slot = type == kXorMapped                          ? &mapped
                                            : readOriginAndOther && type == kOrigin ? &origin
                                            : readOriginAndOther && type == kOther  ? &other
                                                                                    : nullptr;
        if (slot) {
            // A repeated or unusable address refuses the whole response, whereas types without a
            // slot are skipped.
            if (slot->has_value()) return std::nullopt;
            *slot = endpointOf(&response[at + 4], length, type == kXorMapped ? mask : nullptr);
            if (!slot->has_value()) return std::nullopt;
        }
        at = end;
    }
    if (!mapped) return std::nullopt;
    return STUNBinding{std::move(*mapped), std::move(origin), std::move(other)};
}

std::optional<STUNEndpoint> STUNBinding::alternateServer(const std::string& primary, std::uint16_t primaryPort,
                                                         const STUNBinding& binding) {
    if (!binding.origin || binding.origin->ip != primary || primaryPort != 3478 || binding.origin->port != 3478)
        return std::nullopt;
    if (!binding.other || binding.other->port != 3479 || binding.other->ip.find(':') != std::string::npos)
        return std::nullopt;
    // The text must come back unchanged, so an address in another spelling is refused as well as
    // one that is not global.
    if (LANInterfaceAddresses::globalAddress(binding.other->ip) != binding.other->ip) return std::nullopt;
    if (binding.other->ip == primary || binding.other->ip == binding.mapped.ip) return std::nullopt;
    return STUNEndpoint{binding.other->ip, 3479};
}

}  // namespace vexa::diagnostics
