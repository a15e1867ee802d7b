#include "protocol/registered_signal_description.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace vexa::protocol {
namespace {

using RSD = RegisteredSignalDescription;

const SessionID someID = *parseUUID("6BA7B810-9DAD-41D1-80B4-00C04FD430C8");

std::string sdpOfSize(std::size_t n) {
    std::string s =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    while (s.size() < n)
        s += "a=candidate:1 1 udp 2122260223 127.0.0.1 5000" + std::to_string(s.size()) + " typ host\r\n";
    s.resize(n, 'z');
    return s;
}

RSD answerWith(std::string sdp) {
    RSD d;
    d.kind = RSD::Kind::answer;
    d.id = someID;
    d.issuedAt = 815'000'000.123456789;
    d.sdp = std::move(sdp);
    return d;
}

TEST(RegisteredSignalDescription, DescriptionRoundTripsCompactedOrPlain) {
    const auto d = answerWith(sdpOfSize(300));
    const auto wire = RSD::encode(d);
    ASSERT_TRUE(wire);
    EXPECT_TRUE((*wire)[0] == 0x13 || (*wire)[0] == 0x11);
    EXPECT_TRUE(std::equal(someID.begin(), someID.end(), wire->begin() + 1));
    EXPECT_EQ(RSD::decode(*wire), d);

    // Text that does not shrink travels plain, flags 0x10 for an offer.
    RSD offer = d;
    offer.kind = RSD::Kind::offer;
    offer.sdp = "\x01\x7f";
    const auto plain = RSD::encode(offer);
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)[0], 0x10);
    EXPECT_EQ(RSD::decode(*plain), offer);
}

TEST(RegisteredSignalDescription, Refusals) {
    RSD versions = answerWith("");
    versions.rejectionVersions = ProtocolVersionList{1};
    const auto wire = *RSD::encode(versions);
    EXPECT_EQ(wire.size(), 28u);
    EXPECT_EQ(wire[0], 0x15);
    EXPECT_EQ(std::string(wire.begin() + 25, wire.end()), "[1]");
    EXPECT_EQ(RSD::decode(wire), versions);

    RSD busy = answerWith("");
    busy.connectionRejection = ConnectionRejectionReason::alreadyConnected;
    const auto busyWire = *RSD::encode(busy);
    EXPECT_EQ(busyWire.size(), 26u);
    EXPECT_EQ(busyWire[0], 0x19);
    EXPECT_EQ(busyWire.back(), 2);
    EXPECT_EQ(RSD::decode(busyWire), busy);
}

TEST(RegisteredSignalDescription, IllegalShapesDoNotEncode) {
    RSD offerWithRefusal = answerWith("");
    offerWithRefusal.kind = RSD::Kind::offer;
    offerWithRefusal.rejectionVersions = ProtocolVersionList{1};
    RSD bothRefusals = answerWith("");
    bothRefusals.rejectionVersions = ProtocolVersionList{1};
    bothRefusals.connectionRejection = ConnectionRejectionReason::capacity;
    RSD refusalWithSDP = answerWith("v=0\r\n");
    refusalWithSDP.connectionRejection = ConnectionRejectionReason::capacity;
    RSD badList = answerWith("");
    badList.rejectionVersions = ProtocolVersionList{1, 1};
    RSD endless = answerWith(sdpOfSize(300));
    endless.issuedAt = std::numeric_limits<double>::infinity();
    for (const auto& d : {offerWithRefusal, bothRefusals, refusalWithSDP, badList, endless, answerWith("")}) {
        EXPECT_FALSE(RSD::encode(d));
    }
}

Bytes header(std::uint8_t flags, double date = 1.0) {
    Bytes wire;
    wire.reserve(25);
    wire.push_back(flags);
    wire.insert(wire.end(), someID.begin(), someID.end());
    const auto bits = std::bit_cast<std::uint64_t>(date);
    for (int shift = 56; shift >= 0; shift -= 8) wire.push_back(static_cast<std::uint8_t>(bits >> shift));
    return wire;
}

Bytes with(Bytes head, std::string_view payload) {
    head.insert(head.end(), payload.begin(), payload.end());
    return head;
}

TEST(RegisteredSignalDescription, MalformedWireFormsAreRefused) {
    const std::vector<Bytes> bad = {
        header(0x11),                                  // header only
        with(header(0x11), std::string(65'697, 'a')),  // 65,722 bytes
        with(header(0x00), "v=0"),
        with(header(0x20), "v=0"),
        with(header(0x1D), "\x01"),
        with(header(0x19), std::string("\x00", 1)),
        with(header(0x19), "\x03"),
        with(header(0x19), "\x01\x01"),
        with(header(0x18), "\x01"),
        with(header(0x15), "[" + std::string(159, '1') + "]"),  // 161 bytes
        with(header(0x15), "[]"),
        with(header(0x15), "[1,1]"),
        with(header(0x15), "[1.0]"),
        with(header(0x15), "[\"1\"]"),
        with(header(0x14), "[1]"),
        with(header(0x11, std::nan("")), "v=0"),
        with(header(0x11), "\xff\xfe"),  // not UTF-8
        with(header(0x13), "not deflate"),
    };
    for (const auto& data : bad) EXPECT_FALSE(RSD::decode(data)) << int(data[0]) << " size " << data.size();

    // A compacted payload that inflates past 65,696 bytes.
    const Bytes huge(70'000, 'a');
    const auto bomb = *compressSignal(huge);
    EXPECT_FALSE(RSD::decode(with(header(0x13), std::string(bomb.begin(), bomb.end()))));
}

TEST(RegisteredSignalDescription, OversizedSDPOnlyWithItsVersionLine) {
    const auto plain = sdpOfSize(65'600);
    EXPECT_FALSE(RSD::isValidSDP(plain, RSD::Kind::answer));
    EXPECT_FALSE(RSD::encode(answerWith(plain)));
    EXPECT_FALSE(RSD::decode(with(header(0x11), plain)));

    // Only an offer's list can be long enough to carry a description past 65,536 bytes.
    const std::string line =
        "a=x-vexa-supported-protocol-versions:1000000000000000,1000000000000001,1000000000000002,1000000000000003\r\n";
    const auto withLine = line + sdpOfSize(65'600 - line.size());
    ASSERT_EQ(withLine.size(), 65'600u);
    EXPECT_TRUE(RSD::isValidSDP(withLine, RSD::Kind::offer));
    EXPECT_FALSE(RSD::isValidSDP(withLine, RSD::Kind::answer));
    RSD offer = answerWith(withLine);
    offer.kind = RSD::Kind::offer;
    const auto wire = RSD::encode(offer);
    ASSERT_TRUE(wire);
    EXPECT_EQ(RSD::decode(*wire), offer);
    const auto answerLine = "a=x-vexa-protocol-version:1\r\n" + sdpOfSize(65'536);
    EXPECT_FALSE(RSD::isValidSDP(answerLine, RSD::Kind::offer));  // an offer may not carry the answer's line
    EXPECT_TRUE(RSD::isValidSDP(answerLine, RSD::Kind::answer));
    EXPECT_TRUE(RSD::isValidSDP(sdpOfSize(65'536), RSD::Kind::offer));
    EXPECT_FALSE(RSD::isValidSDP("", RSD::Kind::offer));
}

}  // namespace
}  // namespace vexa::protocol
