/*
 * Builds and reads PCP and NAT-PMP messages, and drives one mapping through its life with them.
 * The announce decides the protocol, requestMapping sends the request, and accept checks the grant
 * before it counts. The mapper reaches the network through the exchange function it was given,
 * where no answer is an empty optional. After release() it is retired and can't renew. A lost or
 * unreadable answer to a mapping request is kept apart from a refusal, because the router may have
 * made the mapping.
 */
#include "diagnostics/gateway_datagram_mapper.h"

#include <arpa/inet.h>

#include <algorithm>

#include "diagnostics/big_endian.h"
#include "diagnostics/text_fields.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::diagnostics {

using platform::net::LANInterfaceAddresses;

namespace {

// Stands before the four IPv4 bytes to fill PCP's 16-byte address fields.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
// Milliseconds to wait after each send, so the number of entries is the number of sends: one for
// PCP, up to two for NAT-PMP.
const std::vector<std::uint32_t> kPCPAnnounce{450}, kPCPMap{900}, kNATPMP{250, 500};

// Writes 24 bytes: version, opcode, two reserved bytes, lifetime and the 16-byte client address.
// An announce is this header alone.
void pcpHeader(Bytes& out, std::uint8_t opcode, std::uint32_t lifetime, const GatewayDatagram::IPv4& local) {
    out.push_back(2);
    out.push_back(opcode);
    put16(out, 0);
    put32(out, lifetime);
    out.insert(out.end(), std::begin(kMappedPrefix), std::end(kMappedPrefix));
    out.insert(out.end(), local.begin(), local.end());
}

// The size test comes first, so callers may read the header bytes of an answer that passes. An
// answer carries the request's opcode plus 0x80: 0x81 for a map request, opcode 1.
bool isPCPAnswer(const Bytes& answer, std::uint8_t opcode) {
    return answer.size() >= 24 && answer[0] == 2 && answer[1] == opcode;
}

}  // namespace

std::optional<GatewayDatagram::IPv4> GatewayDatagram::ipv4Bytes(const std::string& dotted) {
    IPv4 bytes{};
    if (inet_pton(AF_INET, dotted.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

Bytes GatewayDatagram::pcpAnnounce(const IPv4& local) {
    Bytes out;
    pcpHeader(out, 0, 0, local);
    return out;
}

// The message is 60 bytes: header 24, nonce 12, protocol 4 (17 is UDP), ports 4 and address 16.
// The option that asks the router to fail rather than give another port adds 4. Lifetime 0 asks
// for removal and leaves the option out.
std::optional<Bytes> GatewayDatagram::pcpMap(const IPv4& local, std::uint32_t lifetime, const Nonce& nonce,
                                             std::uint16_t internalPort, std::uint16_t suggestedPort,
                                             const std::string& suggestedAddress, bool preferFailure) {
    const auto address = ipv4Bytes(suggestedAddress);
    if (!address) return std::nullopt;
    Bytes out;
    pcpHeader(out, 1, lifetime, local);
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), {17, 0, 0, 0});
    put16(out, internalPort);
    put16(out, suggestedPort);
    out.insert(out.end(), std::begin(kMappedPrefix), std::end(kMappedPrefix));
    out.insert(out.end(), address->begin(), address->end());
    if (lifetime != 0 && preferFailure) out.insert(out.end(), {2, 0, 0, 0});
    return out;
}

// Twelve bytes, with no room for an address or a nonce: the router is told just the ports and the
// lifetime. Lifetime 0 removes the mapping.
Bytes GatewayDatagram::natpmpMap(std::uint16_t internalPort, std::uint16_t suggestedPort, std::uint32_t lifetime) {
    Bytes out{0, 1, 0, 0};
    put16(out, internalPort);
    put16(out, suggestedPort);
    put32(out, lifetime);
    return out;
}

GatewayDatagram::Announce GatewayDatagram::readAnnounce(const std::optional<Bytes>& answer) {
    if (!answer || !isPCPAnswer(*answer, 0x80)) return Announce::notPCP;
    // Result 4 also counts as PCP: the server answered in that protocol, so a map request is worth
    // sending.
    return (*answer)[3] == 0 || (*answer)[3] == 4 ? Announce::pcp : Announce::refused;
}

std::optional<std::string> GatewayDatagram::natpmpExternalAddress(const std::optional<Bytes>& answer) {
    // The exact length is required; the address is in the last four of the 12 bytes.
    if (!answer || answer->size() != 12 || (*answer)[0] != 0 || (*answer)[1] != 128 || (*answer)[2] != 0 ||
        (*answer)[3] != 0)
        return std::nullopt;
    return dottedIPv4(answer->data() + 8);
}

GatewayDatagram::MapAnswer GatewayDatagram::readPCPMap(const std::optional<Bytes>& answer, const Nonce& nonce,
                                                       std::uint16_t internalPort) {
    if (!answer || !isPCPAnswer(*answer, 0x81)) return Unconfirmed{};
    const auto& a = *answer;
    // Read before the length and nonce checks, so a bare 24-byte error is a refusal and not an
    // unconfirmed mapping.
    if (a[3] != 0) return Refused{};
    // Nonce, protocol and internal port must be those of our request, or the answer may belong to
    // another mapping. The assigned address must be IPv4 in its 16-byte form: prefix at 44,
    // address at 56.
    if (a.size() < 60 || a.size() % 4 || !std::equal(nonce.begin(), nonce.end(), a.begin() + 24) || a[36] != 17 ||
        read16(&a[40]) != internalPort || !std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), a.begin() + 44))
        return Unconfirmed{};
    return Granted{dottedIPv4(&a[56]), read16(&a[42]), read32(&a[4])};
}

// The answer names no external address, so the caller passes in the one it asked for beforehand.
// Eight bytes are enough for a refusal; a grant needs exactly 16.
GatewayDatagram::MapAnswer GatewayDatagram::readNATPMPMap(const std::optional<Bytes>& answer,
                                                          std::uint16_t internalPort,
                                                          const std::string& externalAddress) {
    if (!answer || answer->size() < 8 || (*answer)[0] != 0 || (*answer)[1] != 129) return Unconfirmed{};
    const auto& a = *answer;
    if (read16(&a[2]) != 0) return Refused{};
    if (a.size() != 16 || read16(&a[8]) != internalPort) return Unconfirmed{};
    return Granted{externalAddress, read16(&a[10]), read32(&a[12])};
}

bool GatewayDatagram::isUnsupportedOption(const std::optional<Bytes>& answer) {
    return answer && isPCPAnswer(*answer, 0x81) && (*answer)[3] == 5;
}

// Stricter than readAnnounce: the result must be 0 here, while 4 also passes there.
bool GatewayDatagram::isPCPServer(const std::optional<Bytes>& answer) {
    static constexpr std::uint8_t head[8] = {2, 0x80, 0, 0, 0, 0, 0, 0};
    return answer && answer->size() >= 24 && answer->size() % 4 == 0 &&
           std::equal(std::begin(head), std::end(head), answer->begin());
}

// Finds out which protocols the router speaks without asking for a mapping. `shouldContinue` is
// asked before each of the two exchanges, and stopping returns what is known so far.
GatewayDatagramMapper::Presence GatewayDatagramMapper::probe(const std::string& local, const std::string& external,
                                                             const std::function<bool()>& shouldContinue,
                                                             const Exchange& exchange) {
    Presence presence;
    const auto bytes = GatewayDatagram::ipv4Bytes(local);
    if (!bytes) return presence;
    if (shouldContinue()) presence.pcp = GatewayDatagram::isPCPServer(exchange(GatewayDatagram::pcpAnnounce(*bytes), {450}));
    if (!shouldContinue()) return presence;
    const auto address = GatewayDatagram::natpmpExternalAddress(
        exchange(GatewayDatagram::natpmpExternalAddressRequest(), {400}));
    const auto parsed = address ? LANInterfaceAddresses::parseAddress(*address) : std::nullopt;
    if (!parsed) return presence;
    presence.natPMP = true;
    const auto seen = LANInterfaceAddresses::parseAddress(external);
    presence.differentWAN = !seen || parsed->literal != seen->literal;
    return presence;
}

GatewayDatagramMapper::GatewayDatagramMapper(const GatewayDatagram::IPv4& local, std::uint16_t internalPort,
                                             std::uint32_t lifetime, Exchange exchange,
                                             const GatewayDatagram::Nonce& nonce)
    : local_(local), internalPort_(internalPort), lifetime_(lifetime), exchange_(std::move(exchange)), nonce_(nonce) {}

std::variant<GatewayDatagramMapper::Mapped, GatewayDatagramMapper::Failure> GatewayDatagramMapper::map(
    std::uint16_t suggestedPort, const std::optional<std::string>& suggestedAddress) {
    switch (GatewayDatagram::readAnnounce(exchange_(GatewayDatagram::pcpAnnounce(local_), kPCPAnnounce))) {
        case GatewayDatagram::Announce::pcp: break;
        // Nothing has been asked for yet, so there is nothing to release.
        case GatewayDatagram::Announce::refused: return Failure::unavailable;
        case GatewayDatagram::Announce::notPCP: pcp_ = false; break;
    }
    auto result = requestMapping(suggestedPort, suggestedAddress);
    if (std::holds_alternative<Unconfirmed>(result)) {
        // The request may have arrived although its answer didn't, so a removal is sent in case a
        // mapping exists.
        release();
        return Failure::uncertain;
    }
    const auto* granted = std::get_if<GatewayDatagram::Granted>(&result);
    if (!granted) return Failure::unavailable;
    // Minimum 1 turns down a lifetime of 0. The granted port may differ from the suggested one;
    // the lease carries the granted one. accept() has already released a grant it rejects.
    if (!accept(*granted, 1)) return Failure::uncertain;
    return Mapped{*granted, pcp_ ? "PCP" : "NAT-PMP"};
}

// Granted is still to be checked by accept(). Unconfirmed means a request may have gone out with
// no usable answer. The empty state means refused or not sent.
std::variant<GatewayDatagram::Granted, GatewayDatagramMapper::Unconfirmed, std::monostate>
GatewayDatagramMapper::requestMapping(std::uint16_t suggestedPort, const std::optional<std::string>& suggestedAddress) {
    std::string address = suggestedAddress.value_or("0.0.0.0");
    if (!pcp_) {
        const auto external = externalAddress();
        // NAT-PMP can't ask for an address, so the router's own must already be the wanted one. It
        // is remembered for release().
        if (!external || (suggestedAddress && *suggestedAddress != *external)) return std::monostate{};
        originalNATPMPAddress_ = *external;
        address = *external;
    }
    // The last look before the mapping request: once that is sent, its answer is read even if the
    // task is cancelled.
    if (cancelled_.load()) return std::monostate{};
    GatewayDatagram::MapAnswer read;
    if (pcp_) {
        const bool withOption = preferFailure_;
        auto request =
            GatewayDatagram::pcpMap(local_, lifetime_, nonce_, internalPort_, suggestedPort, address, preferFailure_);
        if (!request) return std::monostate{};
        auto answer = exchange_(*request, kPCPMap);
        if (withOption && GatewayDatagram::isUnsupportedOption(answer)) {
            // Stays off for this mapper, so renewals leave the option out too and don't spend a
            // request on the same error.
            preferFailure_ = false;
            if (cancelled_.load()) return std::monostate{};
            request = GatewayDatagram::pcpMap(local_, lifetime_, nonce_, internalPort_, suggestedPort, address, false);
            // `request` has a value here: the same address was already parsed for the first
            // request.
            answer = exchange_(*request, kPCPMap);
        }
        if (!answer) return Unconfirmed{};
        read = GatewayDatagram::readPCPMap(answer, nonce_, internalPort_);
    } else {
        const auto answer = exchange_(GatewayDatagram::natpmpMap(internalPort_, suggestedPort, lifetime_), kNATPMP);
        if (!answer) return Unconfirmed{};
        read = GatewayDatagram::readNATPMPMap(answer, internalPort_, address);
    }
    if (auto* granted = std::get_if<GatewayDatagram::Granted>(&read)) return std::move(*granted);
    if (std::holds_alternative<GatewayDatagram::Refused>(read)) return std::monostate{};
    return Unconfirmed{};
}

std::optional<std::string> GatewayDatagramMapper::externalAddress() {
    return LANInterfaceAddresses::globalAddress(GatewayDatagram::natpmpExternalAddress(
        exchange_(GatewayDatagram::natpmpExternalAddressRequest(), kNATPMP)));
}

// A grant must have a port, a canonical global address and a lifetime from the minimum up to the
// one asked for. With 120 asked for and a minimum of 90, 100 passes, while 60 and 3600 are
// released.
bool GatewayDatagramMapper::accept(const GatewayDatagram::Granted& granted, std::uint32_t minimumLifetime) {
    const auto parsed = LANInterfaceAddresses::parseAddress(granted.address);
    const bool global = parsed && parsed->literal == granted.address &&
                        (parsed->scope == LANInterfaceAddresses::Scope::globalIPv4 ||
                         parsed->scope == LANInterfaceAddresses::Scope::globalIPv6);
    if (granted.port != 0 && granted.lifetime >= minimumLifetime && granted.lifetime <= lifetime_ && global) return true;
    release();
    return false;
}

bool GatewayDatagramMapper::renew(const std::string& address, std::uint16_t port, std::uint32_t lifetime) {
    if (retired_) return false;
    const auto result = requestMapping(port, address);
    const auto* granted = std::get_if<GatewayDatagram::Granted>(&result);
    // A refusal or a lost answer leaves the mapper unretired, so a later renew() or release()
    // still sends. A grant that accept() rejects retires it.
    if (!granted || !accept(*granted, lifetime)) return false;
    if (granted->address == address && granted->port == port) return true;
    // The router moved the mapping, say from port 40001 to 40002. The lease promises the old one,
    // so the new one is given back.
    release();
    return false;
}

void GatewayDatagramMapper::release() {
    if (retired_) return;
    // Set before the exchange, so the removal is attempted once, however many paths lead here.
    // `cancelled_` isn't looked at: a cancelled mapping must still be removed.
    retired_ = true;
    if (pcp_) {
        // The same nonce and internal port tell the router which mapping is meant; the answer
        // isn't read.
        if (const auto request = GatewayDatagram::pcpMap(local_, 0, nonce_, internalPort_, 0, "0.0.0.0", false))
            exchange_(*request, kPCPMap);
        return;
    }
    // NAT-PMP has no nonce to tell mappings apart. The removal is sent only while the router still
    // reports the address seen when mapping; without such an address no mapping was requested.
    if (!originalNATPMPAddress_ || externalAddress() != originalNATPMPAddress_) return;
    exchange_(GatewayDatagram::natpmpMap(internalPort_, 0, 0), kNATPMP);
}

}  // namespace vexa::diagnostics
