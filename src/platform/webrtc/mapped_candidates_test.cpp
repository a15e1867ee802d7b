/*
 * Checks two text operations on session descriptions: withMappedCandidates, which adds a server
 * reflexive candidate for each endpoint or returns nothing, and withoutCandidates, which takes
 * candidate lines out and returns them with the index of their media section. Both tests walk a
 * table of cases and compare whole strings, so line order, line ends and priorities must match to
 * the byte. The fragments below are joined into most of the inputs, and a failing case is told
 * apart by its name.
 */
#include "platform/webrtc/mapped_candidates.h"

#include <gtest/gtest.h>

namespace vexa::platform::webrtc {
namespace {

const std::string kHead = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
const std::string kHost = "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0\r\n";
const std::string kReflexive = "a=candidate:2 1 udp 1686052607 81.2.69.160 40000 typ srflx raddr 192.168.1.20 rport 50000\r\n";
// Has to stay behind any added candidate: the first case expects the mapped lines between the last
// candidate and this one.
const std::string kTail = "a=end-of-candidates\r\n";

// New priorities count down from the lowest one present, whatever its protocol. With 2122260223
// and 1686052607 in the text, two endpoints get 1686052606 and 1686052605. In the second case the
// TCP line's 1518280447 is the lowest, so the mapped one gets 1518280446, although its raddr and
// rport come from the UDP host line. A lowest priority of 1 leaves no room and gives nullopt.
TEST(MappedCandidates, AddsEachEndpointBelowTheOwnCandidatesRelatedToTheHostCandidate) {
    struct Case {
        const char* name;
        std::string description;
        std::vector<std::string> endpoints;
        std::optional<std::string> result;
    } cases[] = {
        {"two endpoints after the last candidate",
         kHead + kHost + kReflexive + kTail,
         {"81.2.69.160:40001", "81.2.69.160:40002"},
         kHead + kHost + kReflexive +
             "a=candidate:mapped1 1 udp 1686052606 81.2.69.160 40001 typ srflx raddr 192.168.1.20 rport 50000\r\n"
             "a=candidate:mapped2 1 udp 1686052605 81.2.69.160 40002 typ srflx raddr 192.168.1.20 rport 50000\r\n" +
             kTail},
        {"related to the first IPv4 UDP host candidate of component 1",
         kHead + "a=candidate:3 1 udp 2122262783 fd00::20 50002 typ host\r\n" +
             "a=candidate:4 2 udp 2122260222 192.168.1.20 50001 typ host\r\n" +
             "a=candidate:5 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active\r\n" + kHost,
         {"81.2.69.160:40001"},
         kHead + "a=candidate:3 1 udp 2122262783 fd00::20 50002 typ host\r\n" +
             "a=candidate:4 2 udp 2122260222 192.168.1.20 50001 typ host\r\n" +
             "a=candidate:5 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active\r\n" + kHost +
             "a=candidate:mapped1 1 udp 1518280446 81.2.69.160 40001 typ srflx raddr 192.168.1.20 rport 50000\r\n"},
        {"no host candidate", kHead + kReflexive, {"81.2.69.160:40001"}, std::nullopt},
        {"an IPv6 endpoint", kHead + kHost, {"[2001:db8::1]:40001"}, std::nullopt},
        {"port 0", kHead + kHost, {"81.2.69.160:0"}, std::nullopt},
        {"port 65536", kHead + kHost, {"81.2.69.160:65536"}, std::nullopt},
        {"no port", kHead + kHost, {"81.2.69.160"}, std::nullopt},
        {"a name", kHead + kHost, {"router.lan:40001"}, std::nullopt},
        {"no room below the lowest priority",
         kHead + "a=candidate:1 1 udp 1 192.168.1.20 50000 typ host\r\n", {"81.2.69.160:40001"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(withMappedCandidates(c.description, c.endpoints), c.result) << c.name;
}

TEST(MappedCandidates, TakesTheCandidatesOutWithTheirMediaSection) {
    const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
    const std::string second = "a=candidate:7 1 udp 2122260223 192.168.1.20 50004 typ host\r\n";
    struct Case {
        const char* name;
        std::string description, without;
        // Section index, counted from 0 at the first m= line, and the candidate without "a=" and
        // its line end. Hence substr(2, size - 4) in the cases: two characters go at the front and
        // two, the \r\n, at the back. Candidate lines ahead of the first m= line have no index and
        // stay in the text.
        std::vector<std::pair<unsigned, std::string>> candidates;
    } cases[] = {
        {"none", kHead + kTail, kHead + kTail, {}},
        {"one section",
         kHead + kHost + kReflexive + kTail,
         kHead + kTail,
         {{0, kHost.substr(2, kHost.size() - 4)}, {0, kReflexive.substr(2, kReflexive.size() - 4)}}},
        {"two sections",
         kHead + kHost + video + second,
         kHead + video,
         {{0, kHost.substr(2, kHost.size() - 4)}, {1, second.substr(2, second.size() - 4)}}},
        {"bare line ends",
         "v=0\nm=application 9 x\na=candidate:1 1 udp 1 10.0.0.1 9 typ host\na=mid:0",
         "v=0\nm=application 9 x\na=mid:0",
         {{0, "candidate:1 1 udp 1 10.0.0.1 9 typ host"}}},
        {"before any section", "v=0\r\n" + kHost + kHead, "v=0\r\n" + kHost + kHead, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto split = withoutCandidates(c.description);
        EXPECT_EQ(split.description, c.without);
        EXPECT_EQ(split.candidates, c.candidates);
    }
}

}  // namespace
}  // namespace vexa::platform::webrtc
