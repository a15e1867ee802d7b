/*
 * Tests signal compaction from both ends: the exact dictionary, the round trip of a data-channel
 * offer, inputs with nothing to gain, and damaged or oversized streams. Refusal is expected as
 * none, not as an exception.
 */
#include "protocol/signal_compaction.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vexa::protocol {
namespace {

// A data-channel offer of the shape the transport page produces, with its gathered candidates.
const std::string typicalOffer =
    "v=0\r\no=- 8423557062493263337 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-options:trickle\r\n"
    "a=group:BUNDLE 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\na=ice-ufrag:QbUT4cK0x3xFdkfS3P2Ku+Wyn5tL0CrZ\r\na=ice-pwd:Tw9v3wnUnyC8Fm3mzBmX1TTy9p3mH2Ty\r\n"
    "a=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n"
    "a=fingerprint:sha-256 "
    "4C:1B:76:0E:4D:58:C1:3E:2E:0F:7E:86:44:A2:7F:B8:27:3F:4A:0C:18:6F:6B:5D:0A:9C:2D:3A:6E:52:11:7B\r\n"
    "a=candidate:1 1 UDP 2015363327 127.0.0.1 45637 typ host\r\n"
    "a=candidate:2 1 UDP 1679819007 203.0.113.7 45637 typ srflx raddr 127.0.0.1 rport 45637\r\n"
    "a=end-of-candidates\r\n";

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Both peers must hold the same dictionary, so its length and both ends are pinned.
TEST(SignalCompaction, DictionaryIsTheFixed513Bytes) {
    const auto d = signalDictionary();
    EXPECT_EQ(d.size(), 513u);
    EXPECT_TRUE(d.starts_with("v=0\r\no=- 0000000000000000000 2 IN IP4 127.0.0.1\r\n"));
    EXPECT_TRUE(d.ends_with("\r\n network-cost "));
}

TEST(SignalCompaction, OfferRoundTripsWithinItsOwnLength) {
    const auto plain = bytesOf(typicalOffer);
    const auto compact = compressSignal(plain);
    ASSERT_TRUE(compact);
    EXPECT_LT(compact->size(), plain.size() / 2);  // the dictionary makes the common lines almost free
    EXPECT_EQ(decompressSignal(*compact, static_cast<std::int64_t>(plain.size())), plain);
    EXPECT_EQ(decompressSignal(*compact, 65'696), plain);
    // One less than the plain size gives a buffer of exactly the plain size. The stream still
    // ends, and the length test is what refuses it.
    EXPECT_FALSE(decompressSignal(*compact, static_cast<std::int64_t>(plain.size()) - 1));
}

TEST(SignalCompaction, InputsThatCannotShrinkGiveNone) {
    EXPECT_FALSE(compressSignal(Bytes{'v'}));
    // Two input bytes leave room for one output byte, too little for the stream.
    EXPECT_FALSE(compressSignal(Bytes{0x9C, 0x3F}));
    // The fixed seed gives the same bytes on each run. Random bytes offer no repeats worth coding,
    // so deflate overruns the 4,095 bytes allowed.
    std::mt19937 random(7);
    Bytes noise(4096);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    EXPECT_FALSE(compressSignal(noise));
}

TEST(SignalCompaction, BrokenOrBoundlessInputGivesNone) {
    const auto compact = *compressSignal(bytesOf(typicalOffer));
    auto trailing = compact;
    // Inflate ends before this byte, which then remains unread.
    trailing.push_back(0);
    EXPECT_FALSE(decompressSignal(trailing, 65'696));
    // Without its last three bytes the stream never reaches its end.
    EXPECT_FALSE(decompressSignal(Bytes(compact.begin(), compact.end() - 3), 65'696));
    EXPECT_FALSE(decompressSignal(compact, 0));
    EXPECT_FALSE(decompressSignal(Bytes{}, 100));
    EXPECT_FALSE(decompressSignal(compact, -1));
    // Every single-byte corruption either fails or inflates to something; none may crash.
    for (std::size_t i = 0; i < compact.size(); ++i) {
        auto corrupt = compact;
        // XOR with a non-zero value is sure to change the byte.
        corrupt[i] ^= 0x5A;
        (void)decompressSignal(corrupt, 65'696);
    }
    // A bomb: a megabyte of one letter inflates past any limit we pass.
    const Bytes big(1 << 20, 'a');
    // Such repetition shrinks far below the input, so there is a result to dereference.
    const auto bomb = *compressSignal(big);
    EXPECT_FALSE(decompressSignal(bomb, 65'696));
}

}  // namespace
}  // namespace vexa::protocol
