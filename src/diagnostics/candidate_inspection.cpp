/*
 * Finds which port of a session description belongs to the local ICE agent by asking each
 * candidate port. inspectSDPCandidates vets the description and the address, ProbeTargets::of
 * reduces the text to credentials, role and ports, and probeCandidatePorts then runs on a separate
 * queue, sending one signed check per port and accepting the first reply whose HMAC matches the
 * description's password. Input that is missing, malformed or over a limit gives nullopt, as does
 * silence.
 */
#include "diagnostics/candidate_inspection.h"

#include <charconv>

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "diagnostics/big_endian.h"
#include "diagnostics/gateway_mapping_plan.h"
#include "diagnostics/text_fields.h"
#include "base/serial_queue.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/sha1.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::diagnostics {

namespace {

constexpr std::uint16_t kUsername = 0x0006, kPriority = 0x0024, kIntegrity = 0x0008, kFingerprint = 0x8028;
constexpr std::uint16_t kControlled = 0x8029, kControlling = 0x802A;

// A decimal number, with at most one "+" before it and leading zeros allowed, of 1024 to 65535.
std::optional<std::uint16_t> portOf(std::string_view text) {
    // from_chars takes no plus sign, so one is removed here; a second one, as in "++50000", then
    // fails to parse.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Each test catches a different input: "5000x" stops before the end, 99999999999 overflows 32
    // bits and sets the error, and 65536 parses but is out of range.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535 || value < 1024)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The length field holds the size without padding. A 37-byte username writes 37, then its bytes,
// then three zeros. Padding by the size of the whole buffer works because the 20-byte header and
// every earlier attribute end on a multiple of four.
void attribute(Bytes& out, std::uint16_t type, const std::uint8_t* value, std::size_t size) {
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(size));
    out.insert(out.end(), value, value + size);
    while (out.size() % 4) out.push_back(0);
}

Bytes hmacOver(std::string_view password, const Bytes& message) {
    return platform::crypto::hmacSha1(platform::crypto::viewOf(password), message);
}

// A UDP socket whose datagrams leave through loopback only, connected to the address and port.
int loopbackSocket(const std::string& address, std::uint16_t port) {
    // Only IPv6 literals contain a colon.
    const bool v6 = address.find(':') != std::string::npos;
    const unsigned index = if_nametoindex("lo");
    if (index == 0) return -1;
    addrinfo hints{};
    hints.ai_family = v6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    // Numeric only: the address is never looked up by name, so this call cannot wait on DNS.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return -1;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
    const int fd = ::socket(hints.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    // IPv4 is pinned to loopback (the option takes the index in network byte order). Linux refuses to
    // route IPv6 to an own global or unique-local address when pinned so (EADDRNOTAVAIL at connect);
    // an own address routes through the local table, so through loopback, anyway.
    const std::uint32_t value = htonl(index);
    const bool pinned = v6 || setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &value, sizeof value) == 0;
    // Pinned to loopback, IPv4 would take its source from another interface's address when the machine has
    // more than one; an agent bound to this address ignores a check from elsewhere. The check comes from
    // the address itself.
    sockaddr_storage source{};
    std::memcpy(&source, found->ai_addr, found->ai_addrlen);
    // Port zero lets the kernel choose a free source port. The change is made on a copy because
    // connect still needs the target's port in found.
    if (v6) reinterpret_cast<sockaddr_in6&>(source).sin6_port = 0;
    else reinterpret_cast<sockaddr_in&>(source).sin_port = 0;
    // bind comes first, since connect would otherwise choose the source address itself. Once
    // connected, the socket receives only from the probed address and port, and a refusal from a
    // closed port surfaces as an error on it.
    if (!pinned || bind(fd, reinterpret_cast<const sockaddr*>(&source), found->ai_addrlen) != 0 ||
        connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        ::close(fd);
        return -1;
    }
    // From here the caller owns the descriptor and must close it.
    return fd;
}

std::string probeFragment() {
    std::string text = Uuid::random().string();
    std::erase(text, '-');
    return text;
}

SerialQueue& probeQueue() {
    static SerialQueue queue("dev.quenmor.vexa.ice-proof");
    return queue;
}

}  // namespace

// Sends every check before waiting, then polls all sockets against one deadline, so sixteen ports
// take no longer to wait for than one.
std::optional<std::uint16_t> probeCandidatePorts(const std::string& address, const ProbeTargets& targets,
                                                 int waitMilliseconds) {
    struct Probe {
        std::uint16_t port;
        int fd;
        ConnectivityCheck::TransactionID id;
    };
    std::vector<Probe> probes;
    std::vector<pollfd> waits;
    for (const auto port : targets.ports) {
        Probe probe{port, loopbackSocket(address, port), {}};
        // A port whose socket cannot be set up is left out; the others are still probed.
        if (probe.fd < 0) continue;
        // A fresh random id per port ties an answer to the check it belongs to.
        platform::crypto::fillSecureRandom(probe.id);
        std::array<std::uint8_t, 8> tieBreaker;
        platform::crypto::fillSecureRandom(tieBreaker);
        const auto request = ConnectivityCheck::request(targets.userFragment, targets.password, probe.id,
                                                        probeFragment(), tieBreaker, targets.controlled);
        // A failed send closes its socket here, because the loop at the end closes only what has
        // entered probes.
        if (send(probe.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::close(probe.fd);
            continue;
        }
        probes.push_back(probe);
        waits.push_back({probe.fd, POLLIN, 0});
    }
    std::optional<std::uint16_t> proved;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
    Bytes reply(1024);
    while (!proved && !waits.empty()) {
        // Rounded up, so a remaining 0.4 ms still counts as 1 ms; rounding down would end the wait
        // early. A timeout and a poll error both leave the loop.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(waits.data(), waits.size(), static_cast<int>(left.count())) <= 0) break;
        for (std::size_t i = 0; i < waits.size() && !proved; ++i) {
            // Any event counts, errors included: a refused port wakes poll, recv fails, and the
            // port is given up without waiting for the deadline.
            if (!waits[i].revents) continue;
            // Looked up by descriptor, because waits shrinks between rounds while probes does not,
            // so their indices drift apart.
            const auto& probe = *std::ranges::find(probes, waits[i].fd, &Probe::fd);
            const auto got = recv(probe.fd, reply.data(), reply.size(), MSG_DONTWAIT);
            waits[i].fd = -1;  // one answer per probe: a port that failed stays failed
            // The cast keeps the comparison signed; a recv result of -1 would otherwise turn into
            // a huge unsigned number and pass.
            if (got < static_cast<ssize_t>(ConnectivityCheck::minimumReply)) continue;
            const Bytes answer(reply.begin(), reply.begin() + got);
            if (ConnectivityCheck::isAuthenticBindingResponse(answer, probe.id, targets.password)) proved = probe.port;
        }
        // Removed only after the inner loop, which walks by index. When no socket is left the
        // outer loop ends before the deadline.
        std::erase_if(waits, [](const pollfd& p) { return p.fd < 0; });
    }
    for (const auto& probe : probes) ::close(probe.fd);
    return proved;
}

Task<std::optional<std::uint16_t>> inspectSDPCandidates(std::string description, std::string address,
                                                        bool forGatewayMapping) {
    // Cancellation is looked at only here; probes that have been queued run to their end or their
    // deadline.
    if (co_await isCancelled()) co_return std::nullopt;
    if (description.size() > ProbeTargets::maximumDescriptionBytes) co_return std::nullopt;
    const auto parsed = platform::net::LANInterfaceAddresses::parseAddress(address);
    // The table is searched by string comparison below, so another spelling of an address the
    // machine holds is refused here.
    if (!parsed || parsed->literal != address) co_return std::nullopt;
    const auto interfaces = platform::net::interfaceAddressTable();
    if (std::ranges::none_of(interfaces, [&](const auto& entry) { return entry.second.contains(address); }))
        co_return std::nullopt;
    auto targets = ProbeTargets::of(description, forGatewayMapping);
    if (!targets) co_return std::nullopt;
    // The closure owns its address and targets, since it runs apart from this coroutine's frame.
    auto work = [address = std::move(address), targets = std::move(*targets)] {
        return probeCandidatePorts(address, targets);
    };
    co_return co_await probeQueue().run(std::move(work));
}

std::optional<std::uint16_t> candidatePort(std::string_view line, bool forGatewayMapping) {
    if (!line.starts_with("a=candidate:")) return std::nullopt;
    const auto fields = blankSeparatedFields(line);
    // Fields by index: 1 component, 2 transport, 5 port, 6 the word "typ", 7 the candidate type.
    // Index 0 still carries the "a=candidate:" prefix, and eight fields are the least that reach
    // the type.
    if (fields.size() < 8 || fields[1] != "1" || asciiLower(fields[2]) != "udp" || fields[6] != "typ")
        return std::nullopt;
    if (fields[7] == "host") return portOf(fields[5]);
    if (!forGatewayMapping || fields[7] != "srflx") return std::nullopt;
    const auto rport = std::ranges::find(fields, std::string_view("rport"));
    if (rport == fields.end() || rport + 1 == fields.end()) return std::nullopt;
    return portOf(*(rport + 1));
}

std::optional<std::string> iceCredential(std::string_view prefix, const std::vector<std::string>& lines) {
    // Searches from the end and judges only the line found: an invalid last line gives nullopt
    // even when an earlier one is valid.
    const auto last = std::ranges::find_if(lines.rbegin(), lines.rend(),
                                           [&](const std::string& line) { return line.starts_with(prefix); });
    if (last == lines.rend()) return std::nullopt;
    const std::string_view value = std::string_view(*last).substr(prefix.size());
    if (value.size() < 4 || value.size() > 256) return std::nullopt;
    if (!std::ranges::all_of(value, [](char c) {
            const auto b = static_cast<unsigned char>(c);
            // A colon is refused because the username joins the two fragments with one.
            return b >= 0x21 && b <= 0x7E && b != ':';
        }))
        return std::nullopt;
    return std::string(value);
}

std::optional<ProbeTargets> ProbeTargets::of(std::string_view description, bool forGatewayMapping) {
    if (description.size() > maximumDescriptionBytes) return std::nullopt;
    const auto lines = splitLines(description);
    auto fragment = iceCredential("a=ice-ufrag:", lines);
    auto password = iceCredential("a=ice-pwd:", lines);
    if (!fragment || !password) return std::nullopt;
    ProbeTargets targets{std::move(*fragment), std::move(*password),
                         std::ranges::find(lines, std::string("a=setup:actpass")) != lines.end(), {}};
    for (const auto& line : lines)
        if (const auto port = candidatePort(line, forGatewayMapping);
            port && std::ranges::find(targets.ports, *port) == targets.ports.end())
            targets.ports.push_back(*port);
    // Duplicates are already gone, so the limit counts distinct ports. Seventeen refuse the whole
    // description instead of probing the first sixteen.
    if (targets.ports.empty() || targets.ports.size() > maximumPorts) return std::nullopt;
    return targets;
}

Bytes ConnectivityCheck::request(std::string_view userFragment, std::string_view password, const TransactionID& id,
                                 std::string_view probeFragment, const std::array<std::uint8_t, 8>& tieBreaker,
                                 bool controlled) {
    Bytes out;
    put16(out, 0x0001);
    // A placeholder for the length, set twice below.
    put16(out, 0);
    put32(out, magicCookie);
    out.insert(out.end(), id.begin(), id.end());
    const std::string username = std::string(userFragment) + ":" + std::string(probeFragment);
    attribute(out, kUsername, reinterpret_cast<const std::uint8_t*>(username.data()), username.size());
    const std::uint8_t priority[4] = {0x6E, 0x00, 0x00, 0xFF};
    attribute(out, kPriority, priority, 4);
    attribute(out, controlled ? kControlled : kControlling, tieBreaker.data(), tieBreaker.size());
    // The HMAC covers a header whose length already counts the integrity attribute, 4 + 20 bytes,
    // but not the 20-byte header. With a 37-byte username the message is 84 bytes here, so the
    // field is 84 + 24 - 20 = 88.
    set16(out, 2, static_cast<std::uint16_t>(out.size() + 24 - 20));
    const auto integrity = hmacOver(password, out);
    attribute(out, kIntegrity, integrity.data(), integrity.size());
    // The same again for the 8-byte fingerprint, now that integrity is in place: 108 + 8 - 20 =
    // 96, which is final. Setting it earlier would invalidate the HMAC.
    set16(out, 2, static_cast<std::uint16_t>(out.size() + 8 - 20));
    std::uint8_t fingerprint[4];
    const auto crc = crc32(out.data(), out.size()) ^ 0x5354554Eu;
    for (int i = 0; i < 4; ++i) fingerprint[i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    attribute(out, kFingerprint, fingerprint, 4);
    return out;
}

bool ConnectivityCheck::isAuthenticBindingResponse(const Bytes& reply, const TransactionID& id,
                                                   std::string_view password) {
    // 0x0101 is a success and 0x0111 an error response; either proves the port if signed. The
    // minimum of 44 is the 20-byte header plus one integrity attribute of 24.
    if (reply.size() < minimumReply || reply[0] != 0x01 || (reply[1] != 0x01 && reply[1] != 0x11)) return false;
    if (reply.size() != static_cast<std::size_t>(read16(&reply[2])) + 20) return false;
    if (read32(&reply[4]) != magicCookie || !std::equal(id.begin(), id.end(), reply.begin() + 8)) return false;
    std::size_t at = 20;
    while (at + 4 <= reply.size()) {
        const auto type = read16(&reply[at]);
        const std::size_t length = read16(&reply[at + 2]);
        // Checked before the value is touched, so a length reaching past the reply ends the walk.
        if (at + 4 + length > reply.size()) return false;
        if (type == kIntegrity) {
            if (length != 20) return false;
            Bytes copy(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(at));
            // Rebuilds what the signer hashed: the bytes before this attribute, with a length that
            // stops after it. At offset 32 that is 32 + 24 - 20 = 36, whatever follows, such as a
            // fingerprint, being left out.
            set16(copy, 2, static_cast<std::uint16_t>(at + 24 - 20));
            const auto expected = hmacOver(password, copy);
            return platform::crypto::constantTimeEqual(
                expected, platform::crypto::ByteView(reply.data() + at + 4, 20));
        }
        // Steps over the padding too: a length of 5 advances 4 + 8 = 12.
        at += 4 + (length + 3) / 4 * 4;
    }
    return false;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace vexa::diagnostics
