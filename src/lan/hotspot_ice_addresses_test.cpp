/*
 * Tests the address pair, the description limits, the rewrite and the multicast-DNS lookups of
 * HotspotICEAddresses. Most cases build their text with description, pass it through checkedLines
 * and rewrite, and compare the outcome with exact lines. The lookup cases drive resolveAndRewrite
 * on the main loop with resolvers defined in the test, which record or count their calls so that
 * the number of lookups and their end can be checked.
 */
#include "lan/hotspot_ice_addresses.h"

#include <gtest/gtest.h>

#include "base/task_outcome.h"

namespace vexa::lan {
namespace {

using H = HotspotICEAddresses;

// The rtcp and remote-candidates lines are present in each text, so every successful rewrite has
// to drop them. Media, origin and line end can be replaced one at a time while the rest stays
// valid.
std::string description(const std::vector<std::string>& candidates,
                        const std::string& media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                        const std::string& origin = "o=- 4611 2 IN IP4 127.0.0.1", const std::string& end = "\r\n") {
    std::string text =
        "v=0" + end + origin + end + "s=-" + end + "t=0 0" + end + media + end + "c=IN IP4 0.0.0.0" + end;
    for (const auto& c : candidates) text += c + end;
    text += "a=rtcp:9 IN IP4 0.0.0.0" + end + "a=remote-candidates:1 10.0.0.9 5000" + end + "a=sctp-port:5000" + end;
    return text;
}

// Upper-case UDP and the trailing generation attribute are deliberate test material: the candidate
// is accepted, but neither survives the rewrite.
const std::string kHost = "a=candidate:1 1 UDP 2122260223 192.168.1.20 50000 typ host generation 0";

TEST(HotspotICEAddresses, MakeNormalisesOneFamily) {
    struct Row {
        const char* local;
        const char* peer;
        std::optional<H> made;
    };
    // The loopback row pairs two IPv4 addresses, so its refusal comes from parsing and not from
    // the family check. The link-local row shows the zone removed and the letters lowered.
    const Row rows[] = {
        {"192.168.1.20", "192.168.1.30", H{"192.168.1.20", "192.168.1.30"}},
        {"FE80::1%en0", "fe80::2", H{"fe80::1", "fe80::2"}},
        {"192.168.1.20", "fe80::2", std::nullopt},
        {"192.168.1.20", "127.0.0.1", std::nullopt},
        {"", "192.168.1.30", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(H::make(row.local, row.peer), row.made) << row.local << " " << row.peer;
}

TEST(HotspotICEAddresses, RewriteKeepsOnlyHostCandidatesOnTheAddress) {
    const std::string address = "192.168.1.20";
    // Each refused candidate breaks one condition. Numbers 1 and 11 remain; the latter mixes a tab
    // and a double space, which field splitting treats as plain separators.
    const auto lines = H::checkedLines(description({
        kHost,
        "a=candidate:2 2 UDP 2122260222 192.168.1.20 50001 typ host",             // component 2
        "a=candidate:3 1 TCP 1518280447 192.168.1.20 9 typ host tcptype active",  // TCP
        "a=candidate:4 1 udp 1686052607 203.0.113.4 50002 typ srflx raddr 0.0.0.0 rport 0",
        "a=candidate:5 1 udp 41885439 198.51.100.1 3478 typ relay",
        "a=candidate:6 1 udp 2122260223 192.168.1.20 0 typ host",      // port 0
        "a=candidate:7 1 udp 2122260223 192.168.1.20 65536 typ host",  // port too large
        "a=candidate:8 1 udp prio 192.168.1.20 50003 typ host",        // priority not a number
        "a=candidate:9 1 udp 4294967296 192.168.1.20 50004 typ host",  // priority beyond 32 bits
        "a=candidate:10 1 udp 2122194687 10.0.0.5 50005 typ host",     // another address
        "a=candidate:11\t1  udp 2122194687 192.168.1.20 50006 typ host",
    }));
    const auto text = H::rewrite(lines, address, {}, std::nullopt);
    // The whole text is compared, so line order and the dropped lines are checked as well. The
    // media port changes from 9 to 50000, the port of the first candidate kept.
    EXPECT_EQ(text,
              "v=0\r\no=- 4611 2 IN IP4 192.168.1.20\r\ns=-\r\nt=0 0\r\n"
              "m=application 50000 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 192.168.1.20\r\n"
              "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host\r\n"
              "a=candidate:11 1 udp 2122194687 192.168.1.20 50006 typ host\r\n"
              "a=sctp-port:5000\r\n");

    // With a proven port, candidates on it stay whatever their address; the media line takes the first.
    const auto byPort = H::rewrite(lines, address, {}, 50005);
    EXPECT_NE(byPort.find("a=candidate:10 1 udp 2122194687 192.168.1.20 50005 typ host\r\n"), std::string::npos);
    EXPECT_NE(byPort.find("m=application 50000 "), std::string::npos);

    // No candidate is on this address, and a description without one is refused.
    EXPECT_THROW(H::rewrite(lines, "10.9.9.9", {}, std::nullopt), H::Unavailable);
}

TEST(HotspotICEAddresses, RefusedDescriptions) {
    // Returns n component-2 candidates plus the usable one, n + 1 in all. The extra ones count
    // towards the limit but are dropped by the rewrite, so 63 gives an accepted text with 64
    // candidate lines.
    auto manyCandidates = [](int n) {
        std::vector<std::string> c;
        for (int i = 0; i < n; ++i) c.push_back("a=candidate:" + std::to_string(i) + " 2 udp 1 10.0.0.1 5000 typ host");
        c.push_back(kHost);
        return description(c);
    };
    std::string padded = description({kHost});
    // The 10 taken off is the eight characters of "a=x-pad:" plus CR LF, which brings the text to
    // exactly the maximum.
    padded += "a=x-pad:" + std::string(H::maximumBytes - padded.size() - 10, 'p') + "\r\n";
    ASSERT_EQ(padded.size(), H::maximumBytes);
    struct Row {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The first five rows probe checkedLines at and just past its limits; the remaining ones pass
    // it and are judged by rewrite.
    const Row rows[] = {
        {"65,536 bytes", padded, true},
        {"65,537 bytes", padded + "x", false},
        {"a zero byte", description({kHost}) + std::string(1, '\0'), false},
        {"64 candidate lines", manyCandidates(63), true},
        {"65 candidate lines", manyCandidates(64), false},
        {"an audio line", description({kHost}, "m=audio 9 UDP/TLS/RTP/SAVPF 111"), false},
        {"a rejected data channel", description({kHost}, "m=application 0 UDP/DTLS/SCTP webrtc-datachannel"), false},
        {"extra media fields", description({kHost}, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel x"), false},
        {"origin with five fields",
         description({kHost}, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "o=- 4611 2 IN IP4"), false},
        {"origin with seven fields",
         description({kHost}, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "o=- 4611 2 IN IP4 1.2.3.4 x"),
         false},
        {"no candidate", description({}), false},
    };
    for (const auto& row : rows) {
        // Both steps report refusal with Unavailable, so the table does not tell which one
        // refused. Another exception type would escape and fail the test.
        bool accepted = true;
        try {
            (void)H::rewrite(H::checkedLines(row.text), "192.168.1.20", {}, std::nullopt);
        } catch (const H::Unavailable&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, row.accepted) << row.name;
    }
}

TEST(HotspotICEAddresses, LineEndsAndAddressFamilies) {
    const auto lf = H::rewrite(H::checkedLines(description({kHost}, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                                           "o=- 4611 2 IN IP4 127.0.0.1", "\n")),
                               "192.168.1.20", {}, std::nullopt);
    const auto crlf = H::rewrite(H::checkedLines(description({kHost})), "192.168.1.20", {}, std::nullopt);
    // The rewrite ends its lines with CR LF whatever the input used, so both results are
    // identical.
    EXPECT_EQ(lf, crlf);
    EXPECT_TRUE(crlf.ends_with("a=sctp-port:5000\r\n"));
    // NEL and the Unicode line and paragraph separators end lines too.
    const auto unicode = H::checkedLines(
        "v=0\xC2\x85s=-\xE2\x80\xA8t=0 0\xE2\x80\xA9\x0B\x0C"
        "a=x");
    // PS, VT and FF follow one another, and the empty lines between them are dropped, leaving
    // four. The input literal is split before "a=x" because the hexadecimal escape would otherwise
    // take in the letter a.
    EXPECT_EQ(unicode, (std::vector<std::string>{"v=0", "s=-", "t=0 0", "a=x"}));

    // The upper-case address matches only after parsing has normalised it, and the colon in the
    // local address selects IP6 for both lines.
    const auto v6 = H::rewrite(H::checkedLines(description({"a=candidate:1 1 udp 2122260223 FE80::1 50000 typ host"})),
                               "fe80::1", {}, std::nullopt);
    EXPECT_NE(v6.find("c=IN IP6 fe80::1\r\n"), std::string::npos);
    EXPECT_NE(v6.find("o=- 4611 2 IN IP6 fe80::1\r\n"), std::string::npos);
}

std::optional<std::string> nameOf(std::string_view host) {
    // The trailing dot is part of the name handed to the resolver, so the resolvers and
    // expectations below use "aaaa.local." rather than the host as written in the candidate.
    if (host.ends_with(".local")) return std::string(host) + ".";
    return std::nullopt;
}

TEST(HotspotICEAddresses, ResolveAcceptsNamesThatStandForTheLocalAddress) {
    const H addresses{"192.168.1.20", "192.168.1.30"};
    const auto text = description({
        "a=candidate:1 1 udp 2122260223 aaaa.local 50000 typ host",
        "a=candidate:2 1 udp 2122260222 bbbb.local 50001 typ host",
        "a=candidate:3 1 udp 2122260221 aaaa.local 50002 typ host",
    });
    std::vector<std::string> asked;
    H::Resolver resolver = [&](std::string name) -> Task<std::optional<std::string>> {
        asked.push_back(name);
        // Suspends each lookup once, so the caller really has to wait for its children.
        co_await yieldToMainLoop();
        if (name == "aaaa.local.") co_return std::optional<std::string>("192.168.1.20");
        co_return std::optional<std::string>("192.168.1.99");
    };
    // Without first match both names are looked up. The answer for bbbb differs from the local
    // address, so candidate 2 goes, while candidates 1 and 3 share the accepted name and both
    // stay.
    const auto all = runToCompletion(addresses.resolveAndRewrite(text, false, resolver, nameOf));
    // Names are gathered in a set, which merges the two uses of aaaa and gives the sorted order
    // expected here.
    EXPECT_EQ(asked, (std::vector<std::string>{"aaaa.local.", "bbbb.local."}));  // once per distinct name
    EXPECT_NE(all.find("a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host"), std::string::npos);
    EXPECT_NE(all.find("a=candidate:3 1 udp 2122260221 192.168.1.20 50002 typ host"), std::string::npos);
    EXPECT_EQ(all.find("a=candidate:2 "), std::string::npos);

    // Candidates that already carry the local literal need no lookup with first match on.
    asked.clear();
    // The plain rewrite succeeds at once, so the resolver is never called.
    const auto plain = runToCompletion(addresses.resolveAndRewrite(description({kHost}), true, resolver, nameOf));
    EXPECT_TRUE(asked.empty());
    EXPECT_NE(plain.find("192.168.1.20 50000 typ host"), std::string::npos);

    // No name resolves to the local address: nothing is left.
    H::Resolver nobody = [](std::string) -> Task<std::optional<std::string>> { co_return std::nullopt; };
    // With first match on, the plain attempt fails because the candidates hold names only; the
    // lookups then accept none and the final rewrite throws.
    EXPECT_THROW(runToCompletion(addresses.resolveAndRewrite(text, true, nobody, nameOf)), H::Unavailable);
}

TEST(HotspotICEAddresses, ResolveWaitsForEveryLookupWhenCancelled) {
    const H addresses{"192.168.1.20", "192.168.1.30"};
    const auto text =
        description({"a=candidate:1 1 udp 1 aaaa.local 50000 typ host", "a=candidate:2 1 udp 1 bbbb.local 5 typ host"});
    int running = 0;
    H::Resolver slow = [&](std::string) -> Task<std::optional<std::string>> {
        // Goes down again only when the sleep is interrupted, so a zero afterwards means that both
        // lookups were ended by the cancellation.
        ++running;
        try {
            co_await sleepFor(std::chrono::seconds(30));
        } catch (...) {
            --running;
            throw;
        }
        co_return std::nullopt;
    };
    auto outcome = startTask(addresses.resolveAndRewrite(text, false, slow, nameOf));
    // Both lookups must be in their sleep before the cancel, otherwise the test would not show
    // that running children are waited for.
    MainLoop::runUntil([&] { return running == 2; }, std::chrono::seconds(2));
    ASSERT_EQ(running, 2);
    outcome->handle.cancel();
    ASSERT_TRUE(outcome->waitFor());
    // Read right after the outer task has ended: a caller that returned without waiting could
    // leave a lookup still counted.
    EXPECT_EQ(running, 0);
    // No name was accepted, yet the result is the cancellation and not Unavailable, because
    // cancellation is tested before the last rewrite.
    EXPECT_TRUE(outcome->failedWith<CancellationError>());
}

}  // namespace
}  // namespace vexa::lan
