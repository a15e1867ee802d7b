// The webrtcbin engine's bound on a received message, over SCTP packets of DATA chunks.
#include "platform/webrtc/gst_connection_bound.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/webrtc/native_checksum.h"

namespace vexa::platform::webrtc {
namespace {

constexpr std::uint8_t beginning = 0x02, end = 0x01;

struct Piece {
    std::uint32_t tsn;
    std::uint16_t stream;
    std::uint8_t flags;
    std::size_t bytes;
};

// One SCTP packet of these DATA chunks, checksum stamped.
std::vector<std::uint8_t> packetOf(const std::vector<Piece>& pieces) {
    std::vector<std::uint8_t> packet(12, 0);
    for (const auto& p : pieces) {
        const std::size_t length = 16 + p.bytes;
        const std::uint8_t header[16] = {0,
                                         p.flags,
                                         std::uint8_t(length >> 8),
                                         std::uint8_t(length),
                                         std::uint8_t(p.tsn >> 24),
                                         std::uint8_t(p.tsn >> 16),
                                         std::uint8_t(p.tsn >> 8),
                                         std::uint8_t(p.tsn),
                                         std::uint8_t(p.stream >> 8),
                                         std::uint8_t(p.stream),
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         51};
        packet.insert(packet.end(), header, header + 16);
        packet.resize(packet.size() + ((p.bytes + 3) & ~std::size_t{3}), 'x');
    }
    native::stampSctpChecksum(packet.data(), packet.size());
    return packet;
}

std::uint16_t streamAt(const std::vector<std::uint8_t>& packet, std::size_t at) {
    return static_cast<std::uint16_t>((packet[at + 8] << 8) | packet[at + 9]);
}

// Pieces one packet each, in order: whether each one's stream passed the bound with it, and whether it
// reaches SCTP under a stream of none.
struct Step {
    Piece piece;
    bool passes;
    bool dropped;
};

TEST(GstConnectionBound, APieceOfAMessagePastTheBoundIsDroppedUntilTheMessageEnds) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a message of the bound exactly",
         {{{1, 3, beginning, 600}, false, false}, {{2, 3, 0, 300}, false, false}, {{3, 3, end, 100}, false, false}}},
        {"one byte past it, then the next message whole",
         {{{1, 3, beginning, 600}, false, false},
          {{2, 3, 0, 400}, false, false},
          {{3, 3, 0, 1}, true, true},
          {{4, 3, 0, 500}, false, true},
          {{5, 3, end, 5}, false, true},
          {{6, 3, beginning | end, 1000}, false, false}}},
        {"a message that never ends",
         {{{1, 3, beginning, 999}, false, false},
          {{2, 3, 0, 999}, true, true},
          {{3, 3, 0, 999}, false, true},
          {{4, 3, 0, 999}, false, true}}},
        {"retransmitted pieces counted once",
         {{{1, 3, beginning, 500}, false, false},
          {{1, 3, beginning, 500}, false, false},
          {{2, 3, 0, 400}, false, false},
          {{2, 3, 0, 400}, false, false},
          {{3, 3, end, 100}, false, false}}},
        {"streams counted apart",
         {{{1, 3, beginning, 800}, false, false},
          {{2, 5, beginning, 800}, false, false},
          {{3, 5, end, 100}, false, false},
          {{4, 3, end, 200}, false, false}}},
        {"a retransmission of a dropped piece dropped again",
         {{{1, 3, beginning, 1000}, false, false},
          {{2, 3, 0, 10}, true, true},
          {{3, 3, 0, 10}, false, true},
          {{2, 3, 0, 10}, false, true}}},
        {"a lost end and beginning that come later split two messages as they were",
         {{{1, 3, beginning, 600}, false, false},
          {{2, 3, 0, 300}, false, false},
          {{5, 3, 0, 400}, false, false},
          {{6, 3, end, 50}, false, false},
          {{3, 3, end, 50}, false, false},
          {{4, 3, beginning, 500}, false, false}}},
        {"a late piece that joins two runs past the bound",
         {{{1, 3, beginning, 600}, false, false},
          {{3, 3, 0, 300}, false, false},
          {{2, 3, 0, 200}, true, true},
          {{4, 3, end, 10}, false, true},
          {{5, 3, beginning | end, 1000}, false, false}}},
        {"TSNs that wrap",
         {{{0xFFFFFFFF, 3, beginning, 1000}, false, false},
          {{0, 3, 0, 10}, true, true},
          {{1, 3, end, 10}, false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InboundMessageBound bound(1000);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& step = c.steps[i];
            auto packet = packetOf({step.piece});
            const auto inspection = bound.inspect(packet.data(), packet.size());
            EXPECT_EQ(inspection.passed,
                      step.passes ? std::vector<std::uint16_t>{step.piece.stream} : std::vector<std::uint16_t>{});
            InboundMessageBound::drop(packet.data(), packet.size(), inspection.drop);
            EXPECT_EQ(streamAt(packet, 12), step.dropped ? 0xFFFF : step.piece.stream);
            EXPECT_TRUE(native::sctpChecksumMatches(packet.data(), packet.size()));
        }
    }
}

// A run whose message neither ends nor is given up while half a billion TSNs go by is of no message SCTP
// can still finish: it passes its stream, and so does a piece from that far behind every run. What the
// bound keeps stays within a span of TSNs whose order holds.
TEST(GstConnectionBound, PiecesHalfABillionTsnsApartPassTheirStream) {
    constexpr std::uint32_t far = (1u << 29) + 5;
    struct Step {
        Piece piece;
        std::vector<std::uint16_t> passed;
        bool dropped;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a run left behind",
         {{{1, 3, beginning, 10}, {}, false},
          {{1 + far, 5, beginning, 10}, {3}, false},
          {{2, 3, 0, 10}, {}, true},
          {{2 + far, 5, end, 10}, {}, false}}},
        {"a piece from far behind",
         {{{far, 3, beginning, 10}, {}, false}, {{1, 5, beginning, 10}, {5}, true}, {{far + 1, 3, end, 10}, {}, false}}},
        {"across the wrap",
         {{{0xFFFFFFF0, 3, beginning, 10}, {}, false},
          {{0xFFFFFFF0 + far, 5, beginning, 10}, {3}, false},
          {{0xFFFFFFF1, 3, 0, 10}, {}, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InboundMessageBound bound(1000);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            auto packet = packetOf({c.steps[i].piece});
            const auto inspection = bound.inspect(packet.data(), packet.size());
            EXPECT_EQ(inspection.passed, c.steps[i].passed);
            EXPECT_EQ(!inspection.drop.empty(), c.steps[i].dropped);
        }
    }
}

// One SCTP packet of FORWARD TSN chunks, each with only its new cumulative TSN.
std::vector<std::uint8_t> forwardPacketOf(const std::vector<std::uint32_t>& cumulatives) {
    std::vector<std::uint8_t> packet(12, 0);
    for (const auto c : cumulatives)
        packet.insert(packet.end(), {192, 0, 0, 8, std::uint8_t(c >> 24), std::uint8_t(c >> 16), std::uint8_t(c >> 8),
                                     std::uint8_t(c)});
    native::stampSctpChecksum(packet.data(), packet.size());
    return packet;
}

// A FORWARD TSN says the peer gave up on every piece up to its TSN: what the bound held of those is
// forgotten, so a later piece starts afresh; what lies after it is still counted.
TEST(GstConnectionBound, AForwardTsnForgetsThePiecesItGivesUp) {
    struct Case {
        const char* what;
        std::vector<Piece> before;
        std::uint32_t forward;
        Piece after;
        bool passes;
    };
    const Case cases[] = {
        {"the whole run given up", {{1, 3, beginning, 600}, {2, 3, 0, 300}}, 2, {3, 3, 0, 600}, false},
        {"given up past it", {{1, 3, beginning, 600}}, 9, {10, 3, 0, 900}, false},
        {"a forward behind the run", {{5, 3, beginning, 600}}, 3, {6, 3, 0, 600}, true},
        {"only the runs up to it", {{1, 3, beginning, 600}, {5, 3, beginning, 600}}, 2, {6, 3, 0, 600}, true},
        {"every stream's", {{1, 3, beginning, 600}, {2, 5, beginning, 600}}, 2, {3, 5, 0, 600}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InboundMessageBound bound(1000);
        for (const auto& piece : c.before) {
            const auto packet = packetOf({piece});
            ASSERT_TRUE(bound.inspect(packet.data(), packet.size()).passed.empty());
        }
        const auto forward = forwardPacketOf({c.forward});
        EXPECT_TRUE(bound.inspect(forward.data(), forward.size()).passed.empty());
        const auto packet = packetOf({c.after});
        EXPECT_EQ(bound.inspect(packet.data(), packet.size()).passed.empty(), !c.passes);
    }
}

// A peer that sends first pieces with gaps between them and never their rest: the bound keeps at most its
// runs over all streams, and a piece that would start one more passes its stream. With as many runs kept
// as may be, full packets of FORWARD TSN chunks cost a look at each chunk, not a walk through what is
// kept: those that give up nothing forget nothing, and those that give up the runs one by one leave
// nothing held.
TEST(GstConnectionBound, WhatAPeerLeavesUnfinishedStaysBoundedAndForwardTsnsStayCheap) {
    constexpr std::uint16_t streams = 64;
    constexpr std::uint32_t pieces = 100'000;
    const std::size_t most = InboundMessageBound::mostRuns;
    InboundMessageBound bound(1000);
    std::set<std::uint16_t> passed;
    const auto send = [&](const std::vector<Piece>& bundle) {
        const auto packet = packetOf(bundle);
        const auto inspection = bound.inspect(packet.data(), packet.size());
        passed.insert(inspection.passed.begin(), inspection.passed.end());
    };
    for (std::uint32_t i = 0; i < pieces; i += streams) {
        std::vector<Piece> bundle;
        for (std::uint32_t j = i; j < i + streams && j < pieces; ++j)
            bundle.push_back({1000 + 2 * j, std::uint16_t(j % streams), beginning, 0});
        send(bundle);
        ASSERT_LE(bound.kept(), most + streams) << "after TSN " << 1000 + 2 * i;
    }
    EXPECT_FALSE(passed.empty());
    // Given up: nothing is held but what the streams that passed still drop.
    const auto everything = forwardPacketOf({1000 + 2 * pieces});
    bound.inspect(everything.data(), everything.size());
    EXPECT_LE(bound.kept(), std::size_t(streams));

    // As many runs as are kept, each on a stream of its own.
    passed.clear();
    const std::uint32_t start = 1000 + 2 * pieces + 10;
    for (std::uint32_t k = 0; k < most; k += 50) {
        std::vector<Piece> bundle;
        for (std::uint32_t j = k; j < k + 50 && j < most; ++j)
            bundle.push_back({start + 2 * j, std::uint16_t(100 + j), beginning, 10});
        send(bundle);
    }
    EXPECT_TRUE(passed.empty());

    // 1,212 bytes: the common header and 150 chunks, all behind what is kept.
    const auto stale = forwardPacketOf(std::vector<std::uint32_t>(150, 999));
    ASSERT_EQ(stale.size(), 1212u);
    for (int i = 0; i < 2000; ++i) bound.inspect(stale.data(), stale.size());
    send({{start + 2 * std::uint32_t(most), 9000, beginning, 10}});
    EXPECT_EQ(passed, std::set<std::uint16_t>{9000}) << "the runs are all still kept";

    for (std::uint32_t k = 0; k < most; k += 150) {
        std::vector<std::uint32_t> creeping;
        for (std::uint32_t j = k; j < k + 150 && j < most; ++j) creeping.push_back(start + 2 * j);
        const auto packet = forwardPacketOf(creeping);
        bound.inspect(packet.data(), packet.size());
    }
    EXPECT_LE(bound.kept(), std::size_t(streams) + 1);
    passed.clear();
    send({{start + 2 * std::uint32_t(most) + 2, 9001, beginning, 10}});
    EXPECT_TRUE(passed.empty());
}

// A packet bundling pieces of two streams drops only the one past the bound; other chunks pass as they are.
TEST(GstConnectionBound, InABundledPacketOnlyThePiecesPastTheBoundAreDropped) {
    InboundMessageBound bound(1000);
    auto first = packetOf({{1, 3, beginning, 900}});
    EXPECT_TRUE(bound.inspect(first.data(), first.size()).drop.empty());
    auto packet = packetOf({{10, 7, beginning | end, 50}, {2, 3, 0, 200}, {11, 9, beginning, 20}});
    packet.insert(packet.begin() + 12, {3, 0, 0, 16});  // a SACK in front
    packet.insert(packet.begin() + 16, 12, 0);
    native::stampSctpChecksum(packet.data(), packet.size());
    const auto before = packet;
    const auto inspection = bound.inspect(packet.data(), packet.size());
    EXPECT_EQ(inspection.passed, std::vector<std::uint16_t>{3});
    InboundMessageBound::drop(packet.data(), packet.size(), inspection.drop);
    const std::size_t second = 12 + 16 + 16 + 52, third = second + 16 + 200;
    EXPECT_EQ(streamAt(packet, 12 + 16), 7);
    EXPECT_EQ(streamAt(packet, second), 0xFFFF);
    EXPECT_EQ(streamAt(packet, third), 9);
    for (std::size_t i = 12; i < packet.size(); ++i)
        EXPECT_TRUE(i == second + 8 || i == second + 9 || packet[i] == before[i]) << i;
    EXPECT_TRUE(native::sctpChecksumMatches(packet.data(), packet.size()));
}

// Only a whole DATA chunk of the establishment protocol whose message is an acknowledgement tells that
// the peer took a channel, and only once: an open, a text that starts with the same byte, a piece of a
// longer message, the chunks in front of it in the packet and a retransmitted copy do not.
TEST(GstConnectionBound, AChannelIsAcknowledgedOnlyByTheEstablishmentProtocolsAcknowledgementOnce) {
    struct Chunk {
        std::uint32_t tsn;
        std::uint16_t stream;
        std::uint8_t flags;
        std::uint32_t ppid;
        std::vector<std::uint8_t> message;
    };
    const auto packetWith = [](const std::vector<Chunk>& chunks) {
        std::vector<std::uint8_t> packet(12, 0);
        packet.insert(packet.end(), {3, 0, 0, 16});  // a SACK in front
        packet.resize(packet.size() + 12, 0);
        for (const auto& c : chunks) {
            const std::size_t length = 16 + c.message.size();
            const std::uint8_t header[16] = {0,
                                             c.flags,
                                             std::uint8_t(length >> 8),
                                             std::uint8_t(length),
                                             std::uint8_t(c.tsn >> 24),
                                             std::uint8_t(c.tsn >> 16),
                                             std::uint8_t(c.tsn >> 8),
                                             std::uint8_t(c.tsn),
                                             std::uint8_t(c.stream >> 8),
                                             std::uint8_t(c.stream),
                                             0,
                                             0,
                                             std::uint8_t(c.ppid >> 24),
                                             std::uint8_t(c.ppid >> 16),
                                             std::uint8_t(c.ppid >> 8),
                                             std::uint8_t(c.ppid)};
            packet.insert(packet.end(), header, header + 16);
            packet.insert(packet.end(), c.message.begin(), c.message.end());
            packet.resize((packet.size() + 3) & ~std::size_t{3}, 0);
        }
        return packet;
    };
    const std::uint8_t whole = beginning | end;
    const std::vector<std::uint8_t> ack{0x02}, open{0x03, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 't'};
    struct Case {
        const char* what;
        std::vector<std::vector<Chunk>> packets;
        std::vector<std::uint16_t> acknowledged;  // from every packet, in order
    };
    const Case cases[] = {
        {"an acknowledgement", {{{1, 6, whole, 50, ack}}}, {6}},
        {"an open", {{{1, 6, whole, 50, open}}}, {}},
        {"a text of the same byte", {{{1, 6, whole, 51, ack}}}, {}},
        {"binary of the same byte", {{{1, 6, whole, 53, ack}}}, {}},
        {"the first piece of a longer message", {{{1, 6, beginning, 50, ack}}}, {}},
        {"two acknowledgements behind a text",
         {{{1, 1, whole, 51, {'x', 'y'}}, {2, 3, whole, 50, ack}, {3, 9, whole, 50, ack}}},
         {3, 9}},
        {"a retransmitted copy, then the stream's next channel's",
         {{{1, 6, whole, 50, ack}}, {{1, 6, whole, 50, ack}}, {{7, 6, whole, 50, ack}}},
         {6, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelAcknowledgements acknowledgements;
        std::vector<std::uint16_t> found;
        for (const auto& chunks : c.packets) {
            const auto packet = packetWith(chunks);
            const auto streams = acknowledgements.inspect(packet.data(), packet.size());
            found.insert(found.end(), streams.begin(), streams.end());
        }
        EXPECT_EQ(found, c.acknowledged);
    }
}

// A peer that acknowledges without end costs the finder only the latest acknowledgements' TSNs; a copy of
// a recent one is still no new channel's.
TEST(GstConnectionBound, AcknowledgementsWithoutEndKeepOnlyTheLatest) {
    ChannelAcknowledgements acknowledgements;
    const auto ackPacket = [](std::uint32_t tsn) {
        std::vector<std::uint8_t> packet(12, 0);
        const std::uint8_t chunk[20] = {0, beginning | end, 0, 17, std::uint8_t(tsn >> 24), std::uint8_t(tsn >> 16),
                                        std::uint8_t(tsn >> 8), std::uint8_t(tsn), 0, 6, 0, 0, 0, 0, 0, 50, 0x02};
        packet.insert(packet.end(), chunk, chunk + 20);
        return packet;
    };
    std::size_t found = 0;
    for (std::uint32_t tsn = 1; tsn <= 100'000; ++tsn) {
        const auto packet = ackPacket(tsn);
        found += acknowledgements.inspect(packet.data(), packet.size()).size();
    }
    EXPECT_EQ(found, 100'000u);
    EXPECT_LE(acknowledgements.kept(), ChannelAcknowledgements::remembered);
    const auto copy = ackPacket(100'000 - 10);
    EXPECT_TRUE(acknowledgements.inspect(copy.data(), copy.size()).empty());
}

}  // namespace
}  // namespace vexa::platform::webrtc
