/*
 * Rewrites a session description so that its candidates, connection line and origin line name one
 * local address. checkedLines bounds and splits the text, parseHostCandidate picks out usable
 * candidates, and rewrite filters them and rebuilds the lines. resolveAndRewrite adds lookups for
 * candidates that carry a multicast-DNS name: it runs one child task per distinct name, gathers
 * the accepted names in a shared Lookups, and rewrites once the last child has ended. Unusable
 * input ends in Unavailable instead of a partial description.
 */
#include "lan/hotspot_ice_addresses.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/main_loop.h"
#include "platform/net/lan_interface_addresses.h"

namespace vexa::lan {

namespace {

using platform::net::LANInterfaceAddresses;

// Runs of separators count as one and no field is empty: "a=candidate:11\t1  udp" gives three
// fields. The fields are views into the line and must not outlive its storage.
std::vector<std::string_view> splitFields(std::string_view line, std::string_view separators) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(separators, at);
        if (start == std::string_view::npos) break;
        auto end = line.find_first_of(separators, start);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

// A split at single spaces, keeping empty fields.
std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Two spaces in a row yield an empty field, so "a  b" has three fields and fails the exact
    // field counts in rewrite. An empty line yields one empty field.
    for (;;) {
        const auto end = line.find(' ', start);
        out.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

template <typename T>
std::optional<T> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Admits digits only, so a sign is refused for signed types too. Overflow is caught by
    // from_chars: "4294967296" gives nothing for a 32-bit type.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters because tolower is undefined for negative values other than EOF,
               // which a plain char can hold.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// LF, CR, CR LF, VT, FF, NEL (U+0085), LS (U+2028) and PS (U+2029) all end a line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    auto flush = [&] {
        // Empty lines are dropped, which also makes CR LF a single line end: the LF finds nothing
        // left to flush.
        if (!current.empty()) lines.push_back(std::move(current));
        current.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            flush();
            continue;
        }
        // These separators are matched as UTF-8 byte sequences. The length is tested first, so a
        // sequence cut off at the end of the text stays in the line as ordinary bytes.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            flush();
            ++i;
            continue;
        }
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            flush();
            i += 2;
            continue;
        }
        current.push_back(static_cast<char>(c));
    }
    flush();
    return lines;
}

}  // namespace

std::optional<HotspotICEAddresses> HotspotICEAddresses::make(std::string_view local, std::string_view peer) {
    auto l = LANInterfaceAddresses::parseAddress(local);
    auto p = LANInterfaceAddresses::parseAddress(peer);
    if (!l || !p) return std::nullopt;
    // A colon occurs only in IPv6 literals, so this refuses a pair that mixes the two families.
    if ((l->literal.find(':') != std::string::npos) != (p->literal.find(':') != std::string::npos)) return std::nullopt;
    return HotspotICEAddresses{l->literal, p->literal};
}

std::vector<std::string> HotspotICEAddresses::checkedLines(const std::string& description) {
    if (description.size() > maximumBytes || description.find('\0') != std::string::npos) throw Unavailable();
    auto lines = splitLines(description);
    const auto candidates =
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("a=candidate:"); });
    // Every candidate line counts, including those parseHostCandidate would refuse; 64 pass and 65
    // do not.
    if (static_cast<std::size_t>(candidates) > maximumCandidates) throw Unavailable();
    return lines;
}

std::optional<HotspotICEAddresses::HostCandidate> HotspotICEAddresses::parseHostCandidate(std::string_view line) {
    if (!line.starts_with("a=candidate:")) return std::nullopt;
    const auto f = splitFields(line, " \t");
    if (f.size() < 8) return std::nullopt;
    if (f[1] != "1" || !iequals(f[2], "udp") || !decimal<std::uint32_t>(f[3])) return std::nullopt;
    const auto port = decimal<std::uint32_t>(f[5]);
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    if (f[6] != "typ" || f[7] != "host") return std::nullopt;
    return HostCandidate{std::string(f[0]), std::string(f[3]), std::string(f[4]), std::string(f[5])};
}

std::string HotspotICEAddresses::rewrite(const std::vector<std::string>& lines, const std::string& address,
                                         const std::set<std::string>& names, std::optional<std::uint16_t> port,
                                         const NameCheck& nameOf) {
    // The address has to be a normalised literal, since it is compared as text with the parsed
    // form of each candidate.
    const std::string addressType = address.find(':') != std::string::npos ? "IP6" : "IP4";
    std::vector<std::string> out;
    std::optional<std::string> firstPort;
    for (const auto& line : lines) {
        if (line.starts_with("a=candidate:")) {
            const auto candidate = parseHostCandidate(line);
            if (!candidate) continue;
            bool keep = false;
            // A candidate stays for one of three reasons: its name was accepted, its literal
            // equals the address, or it uses the given port. An empty nameOf skips the first test,
            // as calling it would throw.
            if (nameOf)
                if (auto name = nameOf(candidate->address); name && names.contains(*name)) keep = true;
            if (!keep) {
                const auto parsed = LANInterfaceAddresses::parseAddress(candidate->address);
                keep = parsed && parsed->literal == address;
            }
            if (!keep && port) keep = decimal<std::uint32_t>(candidate->port) == std::optional<std::uint32_t>(*port);
            if (!keep) continue;
            // Rebuilt from the parsed parts, so the protocol becomes lower case, trailing
            // attributes vanish and the new address replaces a name or a foreign literal.
            out.push_back(candidate->foundation + " 1 udp " + candidate->priority + " " + address + " " +
                          candidate->port + " typ host");
            if (!firstPort) firstPort = candidate->port;
            continue;
        }
        // Both can name addresses or ports that no longer hold after the rewrite.
        if (line.starts_with("a=remote-candidates:") || line.starts_with("a=rtcp:")) continue;
        out.push_back(line);
    }
    // The media line precedes the candidates but needs the port of the first one kept, hence a
    // second pass over the collected lines.
    if (!firstPort) throw Unavailable();
    std::string text;
    for (auto& line : out) {
        if (line.starts_with("m=")) {
            const auto f = splitSpaces(line);
            if (f.size() != 4 || f[0] != "m=application" || f[1] == "0" || f[2] != "UDP/DTLS/SCTP" ||
                f[3] != "webrtc-datachannel")
                throw Unavailable();
            line = "m=application " + *firstPort + " UDP/DTLS/SCTP webrtc-datachannel";
        } else if (line.starts_with("c=")) {
            line = "c=IN " + addressType + " " + address;
        } else if (line.starts_with("o=")) {
            // User name, session id and version are kept; the network type, address type and
            // address are replaced.
            const auto f = splitSpaces(line);
            if (f.size() != 6) throw Unavailable();
            line = std::string(f[0]) + " " + std::string(f[1]) + " " + std::string(f[2]) + " IN " + addressType + " " +
                   address;
        }
        text += line;
        text += "\r\n";
    }
    return text;
}

namespace {

// State shared by the lookup tasks and the one task waiting for them. The count of running
// children must reach zero before the waiter resumes.
struct Lookups {
    std::size_t remaining = 0;
    std::set<std::string> accepted;
    std::vector<TaskHandle> children;
    std::coroutine_handle<> waiter;
    bool firstMatch = false;

    void childEnded() {
        // The exchange clears the handle so it is resumed once, and posting keeps the waiter from
        // running inside the last child's call.
        if (--remaining == 0 && waiter) MainLoop::post([h = std::exchange(waiter, nullptr)] { h.resume(); });
    }
    void cancelAll() {
        for (auto& c : children) c.cancel();
    }
};

// The resolver is taken by value and so lives in this coroutine's frame; a coroutine lambda reads
// its captures from the closure during its waits.
Task<void> lookUp(std::shared_ptr<Lookups> lookups, HotspotICEAddresses::Resolver resolver, std::string name,
                  std::string local) {
    std::optional<std::string> answer;
    try {
        auto pending = resolver(name);
        answer = co_await std::move(pending);
    } catch (...) {
        // A failed or cancelled lookup counts as no answer. Letting the exception out would skip
        // childEnded and leave the waiter suspended for good.
        answer.reset();
    }
    if (answer && *answer == local) {
        lookups->accepted.insert(name);
        if (lookups->firstMatch) lookups->cancelAll();
    }
    lookups->childEnded();
}

// Waits for every child, whatever happens to the waiting task meanwhile.
struct AllEnded {
    std::shared_ptr<Lookups> lookups;
    bool await_ready() const noexcept { return lookups->remaining == 0; }
    // Holds a single handle, so only one task may wait on a Lookups at a time.
    void await_suspend(std::coroutine_handle<> h) noexcept { lookups->waiter = h; }
    void await_resume() const noexcept {}
};

}  // namespace

Task<std::string> HotspotICEAddresses::resolveAndRewrite(std::string description, bool firstMatch, Resolver resolver,
                                                         NameCheck nameOf) const {
    const auto lines = checkedLines(description);
    // Nothing after this copy reads the object, so it need not outlive the waits below.
    const std::string address = local;
    if (firstMatch) {
        try {
            // Succeeds only with candidates that already carry the local literal; Unavailable here
            // just leads on to the lookups.
            co_return rewrite(lines, address, {}, std::nullopt, nameOf);
        } catch (const Unavailable&) {}
    }
    std::set<std::string> names;
    for (const auto& line : lines)
        if (auto candidate = parseHostCandidate(line); candidate && nameOf)
            if (auto name = nameOf(candidate->address)) names.insert(*name);
    auto lookups = std::make_shared<Lookups>();
    lookups->firstMatch = firstMatch;
    // Set in full before the first spawn, so an early child cannot bring the count to zero while
    // others have yet to start.
    lookups->remaining = names.size();
    if (!names.empty()) {
        for (const auto& name : names) lookups->children.push_back(spawn(lookUp(lookups, resolver, name, address)));
        // Every child ends before the rewrite; a cancelled caller cancels them and still waits.
        auto cancel = co_await currentCancellation();
        // The weak pointer keeps the callback from prolonging the life of the shared state.
        const auto id = cancel->onCancel([weak = std::weak_ptr<Lookups>(lookups)] {
            if (auto l = weak.lock()) l->cancelAll();
        });
        AllEnded allEnded{lookups};
        co_await allEnded;
        cancel->remove(id);
    }
    // Cancelled lookups accept no names, so without this test a cancelled call could end as
    // Unavailable instead.
    if (co_await isCancelled()) throw CancellationError();
    co_return rewrite(lines, address, lookups->accepted, std::nullopt, nameOf);
}

}  // namespace vexa::lan
