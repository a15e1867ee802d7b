// The webrtcbin engine's bound on a received message, over SCTP packets of DATA chunks.
#include "platform/webrtc/gst_connection_bound.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vexa::platform::webrtc
