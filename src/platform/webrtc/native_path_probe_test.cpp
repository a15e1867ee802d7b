// Path MTU probes: the packets a peer's SCTP answers, the answers read back, and the search's sizes.
#include "platform/webrtc/native_path_probe.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/webrtc/native_checksum.h"

namespace vexa::platform::webrtc::native {
namespace {

using namespace std::chrono_literals;
using Clock = PathMtuSearch::Clock;

std::uint16_t at16(const std::vector<std::uint8_t>& p, std::size_t i) {
    return static_cast<std::uint16_t>((p[i] << 8) | p[i + 1]);
}

// What a peer's SCTP sends back for a HEARTBEAT: the same information in a HEARTBEAT ACK, the PAD
// chunk left out, here bundled behind a SACK as stacks do.
std::vector<std::uint8_t> answerTo(const std::vector<std::uint8_t>& probe) {
    const std::size_t heartbeat = at16(probe, 14), sack = 16;
    std::vector<std::uint8_t> answer(12 + sack + heartbeat, 0);
    std::memcpy(answer.data(), probe.data(), 12);
    answer[12] = 3;  // SACK
    answer[15] = static_cast<std::uint8_t>(sack);
    std::memcpy(answer.data() + 12 + sack, probe.data() + 12, heartbeat);
    answer[12 + sack] = 5;
    return answer;
}

TEST(NativePathProbe, AProbeIsOneHeartbeatPaddedToItsSizeAndItsAnswerNamesIt) {
    const SctpHeader header{5000, 5001, 0x11223344};
    for (const auto padding : {ProbePadding::padChunk, ProbePadding::heartbeatInformation}) {
        for (const std::size_t size : {104u, 107u, 108u, 1472u, 16347u}) {
            SCOPED_TRACE(::testing::Message() << size << (padding == ProbePadding::padChunk ? " PAD" : " information"));
            const auto probe = pathProbePacket(header, 0xABCDEF0123456789ull, size, padding);
            EXPECT_EQ(probe.size() % 4, 0u);
            EXPECT_LE(probe.size(), std::max<std::size_t>(size, 104));
            EXPECT_GE(probe.size() + 4, std::max<std::size_t>(size, 104));
            EXPECT_TRUE(sctpChecksumMatches(probe.data(), probe.size()));
            const auto got = outgoingHeader(probe.data(), probe.size());
            ASSERT_TRUE(got);
            EXPECT_EQ(got->sourcePort, 5000);
            EXPECT_EQ(got->destinationPort, 5001);
            EXPECT_EQ(got->verificationTag, header.verificationTag);
            EXPECT_EQ(probe[12], 4) << "a HEARTBEAT first";
            EXPECT_EQ(at16(probe, 16), 1) << "with its information";
            if (padding == ProbePadding::padChunk) {
                EXPECT_EQ(at16(probe, 14), 92u);
                if (probe.size() > 104) {
                    EXPECT_EQ(probe[104], 0x84) << "then a PAD chunk to the end";
                    EXPECT_EQ(at16(probe, 106), probe.size() - 104);
                }
            } else {
                EXPECT_EQ(at16(probe, 14), probe.size() - 12) << "the HEARTBEAT alone, to the end";
                EXPECT_EQ(at16(probe, 18), probe.size() - 16);
            }
            // The probe itself is no answer; the peer's is, bundled or not; another nonce is not ours.
            EXPECT_FALSE(pathProbeAnswer(probe.data(), probe.size()));
            const auto answer = answerTo(probe);
            EXPECT_EQ(pathProbeAnswer(answer.data(), answer.size()), 0xABCDEF0123456789ull);
        }
    }
}

// A peer of our kind answers our probes itself, as large as they came, and leaves every other packet to SCTP.
TEST(NativePathProbe, AProbeOfOurKindIsEchoedWholeAndNothingElseIs) {
    const SctpHeader theirs{5000, 5001, 0x11223344}, ours{5001, 5000, 0x55667788};
    for (const auto padding : {ProbePadding::padChunk, ProbePadding::heartbeatInformation}) {
        SCOPED_TRACE(padding == ProbePadding::padChunk ? "PAD" : "information");
        const auto probe = pathProbePacket(theirs, 77, 1432, padding);
        const auto echo = pathProbeEcho(ours, probe.data(), probe.size());
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->size(), 12u + at16(probe, 14)) << "the HEARTBEAT's information, no PAD chunk";
        EXPECT_EQ((*echo)[12], 5);
        EXPECT_TRUE(std::equal(probe.begin() + 13, probe.begin() + 12 + at16(probe, 14), echo->begin() + 13));
        EXPECT_TRUE(sctpChecksumMatches(echo->data(), echo->size()));
        const auto header = outgoingHeader(echo->data(), echo->size());
        ASSERT_TRUE(header);
        EXPECT_EQ(header->verificationTag, ours.verificationTag);
        EXPECT_EQ(header->sourcePort, 5001);
        EXPECT_EQ(pathProbeAnswer(echo->data(), echo->size()), 77u);
    }
    struct Case {
        const char* what;
        std::vector<std::uint8_t> packet;
    };
    auto otherStack = pathProbePacket(theirs, 77, 104, ProbePadding::padChunk);
    otherStack[20] = 'x';
    auto bundled = pathProbePacket(theirs, 77, 200, ProbePadding::padChunk);
    bundled[104] = 3;  // a SACK where the PAD chunk was
    const auto probe = pathProbePacket(theirs, 77, 600, ProbePadding::heartbeatInformation);
    const Case cases[] = {
        {"another stack's HEARTBEAT", otherStack},
        {"a probe with another chunk after it", bundled},
        {"the answer to one", answerTo(probe)},
        {"a probe cut short", {probe.begin(), probe.end() - 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(pathProbeEcho(ours, c.packet.data(), c.packet.size()));
    }
}

// An INIT or INIT ACK of the peer's: its chunk, the fixed fields, then these parameters.
std::vector<std::uint8_t> initPacket(std::uint8_t type, const std::vector<std::vector<std::uint8_t>>& parameters) {
    std::vector<std::uint8_t> packet(12 + 4 + 16, 0);
    packet[12] = type;
    for (const auto& parameter : parameters) {
        packet.insert(packet.end(), parameter.begin(), parameter.end());
        packet.resize((packet.size() + 3) & ~std::size_t{3});
    }
    packet[14] = static_cast<std::uint8_t>((packet.size() - 12) >> 8);
    packet[15] = static_cast<std::uint8_t>(packet.size() - 12);
    return packet;
}

std::vector<std::uint8_t> parameter(std::uint16_t type, std::vector<std::uint8_t> value) {
    const auto length = value.size() + 4;
    value.insert(value.begin(),
                 {std::uint8_t(type >> 8), std::uint8_t(type), std::uint8_t(length >> 8), std::uint8_t(length)});
    return value;
}

TEST(NativePathProbe, APadChunkIsForAPeerWhoseInitListsIt) {
    const auto extensions = [](std::vector<std::uint8_t> types) { return parameter(0x8008, std::move(types)); };
    const auto forwardTsn = parameter(0xC000, {});
    const auto cookie = parameter(7, std::vector<std::uint8_t>(37, 0x84));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> packet;
        std::optional<bool> listed;
    };
    auto cutShort = initPacket(1, {forwardTsn, extensions({0xC0, 0x82, 0x84})});
    cutShort.resize(cutShort.size() - 4);
    const Case cases[] = {
        {"an INIT listing others", initPacket(1, {forwardTsn, extensions({0xC0, 0x82, 0x0F, 0x81})}), false},
        {"aiortc's INIT", initPacket(1, {forwardTsn, extensions({0xC0, 0x82})}), false},
        {"an INIT listing it", initPacket(1, {extensions({0xC0, 0x84, 0x82})}), true},
        {"an INIT ACK listing it behind its cookie", initPacket(2, {cookie, extensions({0x84})}), true},
        {"an INIT ACK whose cookie holds the type", initPacket(2, {cookie, extensions({0x82})}), false},
        {"an INIT listing no extensions", initPacket(1, {forwardTsn}), false},
        {"an INIT cut inside its list", cutShort, false},
        {"a HEARTBEAT", pathProbePacket({1, 2, 3}, 1, 200, ProbePadding::padChunk), std::nullopt},
        {"a header alone", std::vector<std::uint8_t>(12, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(peerListsPad(c.packet.data(), c.packet.size()), c.listed);
    }
}

TEST(NativePathProbe, PacketsThatAreNoAnswerOfOursAreLeftAlone) {
    const SctpHeader header{5000, 5000, 7};
    auto answer = answerTo(pathProbePacket(header, 42, 600, ProbePadding::padChunk));
    ASSERT_EQ(pathProbeAnswer(answer.data(), answer.size()), 42u);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    // The SACK's length made to run past the packet; the information's marker changed; the
    // heartbeat's type changed back to a request.
    for (const auto& c : {Case{"chunk past the end", 14, 0xff}, Case{"another stack's information", 36, 'x'},
                          Case{"a request", 28, 4}}) {
        SCOPED_TRACE(c.what);
        auto changed = answer;
        changed[c.at] = c.value;
        EXPECT_FALSE(pathProbeAnswer(changed.data(), changed.size()));
    }
    for (std::size_t cut = 0; cut < answer.size(); cut += 7) EXPECT_FALSE(pathProbeAnswer(answer.data(), cut));
    // An INIT carries no verification tag to learn.
    auto init = pathProbePacket(header, 1, 200, ProbePadding::padChunk);
    init[12] = 1;
    EXPECT_FALSE(outgoingHeader(init.data(), init.size()));
}

// The size in use rises only on an answer, never past the route; a shrunk route takes it back at once.
TEST(NativePathProbe, TheSearchRaisesOnAnswersOnlyAndFallsBackWithTheRoute) {
    const auto t0 = Clock::now();
    PathMtuSearch search(1237, 16384);
    EXPECT_FALSE(search.probeDue(t0)) << "nothing before the route is known";
    search.routeAllows(65508, t0);
    EXPECT_EQ(search.probeDue(t0), 16384u) << "the route's largest first, capped at one record";
    EXPECT_FALSE(search.probeDue(t0 + 500ms)) << "one probe out at a time";
    EXPECT_EQ(search.probeDue(t0 + 1s), 16384u) << "a lost probe is sent once more";
    EXPECT_EQ(search.probeDue(t0 + 2s), PathMtuSearch::ethernetDatagram) << "then the next size";
    EXPECT_EQ(search.size(), 1237u) << "lost probes change nothing";
    search.answered(PathMtuSearch::ethernetDatagram, t0 + 2100ms);
    EXPECT_EQ(search.size(), PathMtuSearch::ethernetDatagram);
    EXPECT_FALSE(search.probeDue(t0 + 3s));
    EXPECT_EQ(search.probeDue(t0 + 2100ms + PathMtuSearch::searchAgain), 16384u) << "the larger size later again";
    search.answered(16384, t0 + 33s);
    EXPECT_EQ(search.size(), 16384u);

    // An interface set to 1,280 bytes: at once the base (nothing that small was proven), then a probe of
    // the new route's size; an answer from the old route's probe counts for nothing.
    search.routeAllows(1252, t0 + 40s);
    EXPECT_EQ(search.size(), 1237u);
    EXPECT_EQ(search.probeDue(t0 + 40s), 1252u);
    search.answered(16384, t0 + 40100ms);
    EXPECT_EQ(search.size(), 1237u);
    search.answered(1252, t0 + 40200ms);
    EXPECT_EQ(search.size(), 1252u);

    // Back to 1,500: the proven 1,252 holds until the larger one is answered; then a drop to 1,400 keeps
    // nothing larger than the route.
    search.routeAllows(1472, t0 + 50s);
    EXPECT_EQ(search.size(), 1252u);
    EXPECT_EQ(search.probeDue(t0 + 50s), 1472u);
    search.answered(1472, t0 + 50100ms);
    search.routeAllows(1372, t0 + 60s);
    EXPECT_EQ(search.size(), 1237u);
}

TEST(NativePathProbe, ARouteNoLargerThanTheBaseIsNeverProbed) {
    const auto t0 = Clock::now();
    PathMtuSearch search(1237, 16384);
    search.routeAllows(1200, t0);
    EXPECT_EQ(search.size(), 1237u) << "the base is every path's, whatever the kernel says";
    for (auto t = t0; t < t0 + 2 * PathMtuSearch::searchAgain; t += 1s) EXPECT_FALSE(search.probeDue(t));
}

}  // namespace
}  // namespace vexa::platform::webrtc::native
