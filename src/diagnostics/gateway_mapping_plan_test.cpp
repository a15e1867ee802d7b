#include "diagnostics/gateway_mapping_plan.h"

#include <gtest/gtest.h>

namespace vexa::diagnostics {
namespace {

using Plans = std::vector<GatewayMappingPlan>;

std::string srflx(const std::string& address, int port, const std::string& component = "1",
                  const std::string& transport = "udp") {
    return "a=candidate:1 " + component + " " + transport + " 1686052607 " + address + " " + std::to_string(port) +
           " typ srflx raddr 192.168.1.20 rport 50000";
}

std::string host(const std::string& address, int port) {
    return "a=candidate:2 1 udp 2122260223 " + address + " " + std::to_string(port) + " typ host";
}

std::string description(const std::vector<std::string>& lines) {
    std::string text = "v=0\r\n";
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

TEST(SplitLines, SplitsAtEveryNewlineScalarAndDropsEmptyPieces) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a\r\nb", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\u2028b\u2029c\u0085d", {"a", "b", "c", "d"}},
        {"a\rb\x0B" "c\x0C" "d", {"a", "b", "c", "d"}},
        {"\r\n\r\na\n\n\nb\r\n", {"a", "b"}},
        {"\n\n", {}},
        {"", {}},
        {"one line", {"one line"}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitLines(c.text), c.pieces) << c.text;
}

TEST(SplitLines, KeepsEmptyPiecesWhenAskedAndStopsAfterTheMaximum) {
    EXPECT_EQ(splitLines("a\r\n\nb", SIZE_MAX, false), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(splitLines("\na", SIZE_MAX, false), (std::vector<std::string>{"", "a"}));
    EXPECT_EQ(splitLines("a\nb\r\nc\nd", 2, true), (std::vector<std::string>{"a", "b", "c\nd"}));
    EXPECT_EQ(splitLines("a\nb", 0, true), (std::vector<std::string>{"a\nb"}));
}

TEST(GatewayMappingPlan, ReadsUDPCandidatesOfTheFirstComponent) {
    using Candidate = GatewayMappingPlan::Candidate;
    struct Case {
        std::string line;
        std::optional<Candidate> candidate;
    } cases[] = {
        {srflx("81.2.69.160", 40000), Candidate{"81.2.69.160", 40000, "srflx"}},
        {srflx("81.2.69.160", 40000, "1", "UDP"), Candidate{"81.2.69.160", 40000, "srflx"}},
        {"a=candidate:1\t1  udp 5 10.0.0.1 9 typ host", Candidate{"10.0.0.1", 9, "host"}},
        {srflx("81.2.69.160", 40000, "2"), std::nullopt},
        {srflx("81.2.69.160", 40000, "1", "tcp"), std::nullopt},
        {"a=candidate:1 1 udp 5 10.0.0.1 65536 typ host", std::nullopt},
        {"a=candidate:1 1 udp 5 10.0.0.1 +9 typ host", std::nullopt},
        {"a=candidate:1 1 udp 5 10.0.0.1 9 TYP host", std::nullopt},
        {"a=candidate:1 1 udp 5 10.0.0.1 9 typ", std::nullopt},
        {"A=candidate:1 1 udp 5 10.0.0.1 9 typ host", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(GatewayMappingPlan::parseCandidate(c.line), c.candidate) << c.line;
}

TEST(GatewayMappingPlan, PlansThePortsBesideTheFirstUsableServerReflexiveCandidate) {
    const std::string a = "81.2.69.160", b = "81.2.69.161";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        Plans plans;
    } cases[] = {
        {"three neighbours", {srflx(a, 40000)}, {{a, 40001}, {a, 40002}, {a, 40003}}},
        {"xor of an odd port", {srflx(a, 40001)}, {{a, 40000}, {a, 40003}, {a, 40002}}},
        {"a host candidate on the neighbour", {srflx(a, 40000), host(a, 40001)}, {{a, 40002}, {a, 40003}}},
        {"a later candidate with a free neighbour wins",
         {srflx(a, 40000), host(a, 40001), srflx(b, 50000)},
         {{b, 50001}, {b, 50002}, {b, 50003}}},
        {"the first full candidate ends the search", {srflx(a, 40000), srflx(b, 50000)}, {{a, 40001}, {a, 40002}, {a, 40003}}},
        {"component 2", {srflx(a, 40000, "2")}, {}},
        {"tcp", {srflx(a, 40000, "1", "tcp")}, {}},
        {"capital transport", {srflx(a, 40000, "1", "UDP")}, {{a, 40001}, {a, 40002}, {a, 40003}}},
        {"port 1023", {srflx(a, 1023)}, {}},
        {"private address", {srflx("10.1.2.3", 40000)}, {}},
        {"documentation address", {srflx("198.51.100.7", 40000)}, {}},
        {"ipv6 address", {srflx("2a00:1450:4001:80b::200e", 40000)}, {}},
        {"capital type", {"a=candidate:1 1 udp 5 81.2.69.160 40000 typ SRFLX"}, {}},
        {"capital typ", {"a=candidate:1 1 udp 5 81.2.69.160 40000 Typ srflx"}, {}},
        {"host only", {host(a, 40000)}, {}},
        {"no candidates", {"a=ice-ufrag:abcd"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(GatewayMappingPlan::plans(description(c.lines)), c.plans) << c.name;
}

TEST(GatewayMappingPlan, KeepsCandidatesAndPlansWithinSixtyFour) {
    const std::string a = "81.2.69.160";
    struct Case {
        int hosts;
        std::size_t plans;
    } cases[] = {{60, 3}, {61, 2}, {62, 1}, {63, 0}, {70, 0}};
    for (const auto& c : cases) {
        std::vector<std::string> lines{srflx(a, 40000)};
        for (int i = 0; i < c.hosts; ++i) lines.push_back(host("192.168.1.20", 10000 + i));
        EXPECT_EQ(GatewayMappingPlan::plans(description(lines)).size(), c.plans) << c.hosts + 1 << " candidates";
    }
}

TEST(GatewayMappingPlan, RefusesADescriptionLongerThanSixtyFourKiB) {
    const auto base = srflx("81.2.69.160", 40000) + "\n";
    for (const auto& [size, plans] : {std::pair{65536u, 3u}, std::pair{65537u, 0u}}) {
        std::string text = base + std::string(size - base.size() - 1, 'x') + "\n";
        ASSERT_EQ(text.size(), size);
        EXPECT_EQ(GatewayMappingPlan::plans(text).size(), plans) << size;
    }
}

TEST(GatewayMappingPlan, SplitsAnyLineEndingTheSameWay) {
    for (const char* separator : {"\r\n", "\n", "\u2028"}) {
        const auto text = std::string("v=0") + separator + srflx("81.2.69.160", 40000) + separator;
        EXPECT_EQ(GatewayMappingPlan::plans(text).size(), 3u) << separator;
    }
}

}  // namespace
}  // namespace vexa::diagnostics
