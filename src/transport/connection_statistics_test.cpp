/*
 * Checks how a JSON statistics sample is decoded, and what endpoint texts, rates and routes follow
 * from it. Samples pass through one helper that fixes the session, so a test supplies just the
 * JSON and, for a rate, the earlier sample. Candidate and address rules are tried on hand-built
 * values without JSON. The inputs of a test mostly differ in one member, so a failing expectation
 * points at the rule that moved.
 */
#include "transport/connection_statistics.h"

#include <gtest/gtest.h>

namespace vexa::transport {
namespace {

using S = ConnectionStatistics;
using Display = S::EndpointDisplay;

// Shared by the decoded samples, so two of them belong to one session unless a test changes
// sessionID. The parse result is dereferenced unchecked, so the text has to remain a valid UUID.
const Uuid session = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");

S decode(const std::string& json, const std::optional<S>& previous = std::nullopt) {
    return S::decode(json, session, previous);
}

bool fails(const std::string& json) {
    try {
        // Another exception type is not caught here and fails the test instead of counting as a
        // refusal.
        decode(json);
    } catch (const StatisticsDecodingError&) {
        return true;
    }
    return false;
}

TEST(ConnectionStatistics, EmptyObjectIsASampleWithNothingKnown) {
    const auto s = decode("{}");
    EXPECT_FALSE(s.localCandidate);
    EXPECT_TRUE(s.localInterfaceAddresses.empty());
    EXPECT_FALSE(s.subnetRoute);
    EXPECT_EQ(s.sessionID, session);
    EXPECT_EQ(s.localEndpointDisplay(), Display{Display::Unavailable{}});
    EXPECT_EQ(s.remoteEndpointDisplay(), Display{Display::Unavailable{}});
    EXPECT_EQ(s.diagramRoute(), S::DiagramRoute::unknown);
    // A null member reads as absent and an unknown one is ignored. Comparing whole samples shows
    // that neither leaves a trace.
    EXPECT_EQ(decode(R"({"iceState":null,"unknownMember":[1]})"), s);
}

TEST(ConnectionStatistics, TypeRulesFailTheWholeSample) {
    // One bad member sinks the sample instead of being dropped from it: ports outside 0 to 65535,
    // a counter without an id, negative bytes, a list with one wrong element. The scope
    // "datachannel" fails for its missing hyphen.
    for (const char* bad :
         {"[]", "not json", R"({"localCandidate":{"port":70000}})", R"({"remoteCandidate":{"port":-1}})",
          R"({"sent":{"id":"a","scope":"datachannel","bytes":1}})", R"({"sent":{"scope":"transport","bytes":1}})",
          R"({"sent":{"id":"a","scope":"transport","bytes":-5}})", R"({"iceState":3})",
          R"({"remoteLANAddresses":["a",1]})", R"({"roundTripTimeSeconds":"fast"})"}) {
        EXPECT_TRUE(fails(bad)) << bad;
    }
    // The byte count is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
    // exactly.
    const auto s = decode(R"({"sent":{"id":"a","scope":"data-channel","bytes":18446744073709551615}})");
    EXPECT_EQ(s.sent->scope, S::Counter::Scope::applicationPayload);
    EXPECT_EQ(s.sent->bytes, 18446744073709551615u);
}

TEST(ConnectionStatistics, RatesComeFromTwoSamplesOfOneSession) {
    const auto first = decode(R"({"sent":{"id":"c","scope":"transport","bytes":1000,"timestampMilliseconds":5000}})");
    const auto second =
        decode(R"({"sent":{"id":"c","scope":"transport","bytes":126000,"timestampMilliseconds":6000}})", first);
    // 126000 - 1000 = 125000 bytes in 6000 - 5000 = 1000 ms, which is 1,000,000 bits in one
    // second.
    EXPECT_EQ(second.sendBitsPerSecond, 1'000'000.0);
    EXPECT_FALSE(second.receiveBitsPerSecond);
    // A counter that fell from 1000 to 10 gives no rate, not a negative one.
    EXPECT_FALSE(decode(R"({"sent":{"id":"c","scope":"transport","bytes":10,"timestampMilliseconds":6000}})", first)
                     .sendBitsPerSecond);
    // The id changed from "c" to "d", so the two byte counts belong to different counters and are
    // not subtracted.
    EXPECT_FALSE(decode(R"({"sent":{"id":"d","scope":"transport","bytes":126000,"timestampMilliseconds":6000}})", first)
                     .sendBitsPerSecond);
    auto other = first;
    other.sessionID = Uuid::random();
    EXPECT_FALSE(decode(R"({"sent":{"id":"c","scope":"transport","bytes":126000,"timestampMilliseconds":6000}})", other)
                     .sendBitsPerSecond);
}

TEST(ConnectionStatistics, AddressLiteralsAndEndpoints) {
    EXPECT_TRUE(isAddressLiteral("[fe80::1%en0]"));
    EXPECT_TRUE(isAddressLiteral("192.0.2.1"));
    // The zone "en0" passes above, while sixteen characters are too long for one.
    EXPECT_FALSE(isAddressLiteral("fe80::1%" + std::string(16, 'e')));
    // The unspecified addresses are refused although they are well formed.
    EXPECT_FALSE(isAddressLiteral("0.0.0.0"));
    EXPECT_FALSE(isAddressLiteral("::"));
    EXPECT_FALSE(isAddressLiteral("6ba7b810-9dad-41d1-80b4-00c04fd430c8.local"));
    S::Candidate c;
    c.address = "2001:db8::1";
    c.port = 3478;
    // IPv6 needs the brackets, or the port would read as one more group of the address.
    EXPECT_EQ(c.endpointText(), "[2001:db8::1]:3478");
    c.address = "192.0.2.1";
    EXPECT_EQ(c.endpointText(), "192.0.2.1:3478");
    c.port.reset();
    EXPECT_EQ(c.endpointText(), "192.0.2.1");

    S::Candidate typed;
    typed.protocolName = "UDP";
    typed.candidateType = "host";
    // An upper-case protocol name is accepted, but an upper-case candidate type is not.
    EXPECT_TRUE(S::Candidate::isDirectUDP(typed));
    typed.candidateType = "HOST";
    EXPECT_FALSE(S::Candidate::isDirectUDP(typed));
    typed.candidateType = "relay";
    EXPECT_FALSE(S::Candidate::isDirectUDP(typed));

    S::Candidate many;
    many.signaledAddresses = {"10.0.0.1", "10.0.0.1", "host.lan", "10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3",
                              "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9"};
    // Thirteen entries hold nine distinct addresses, and the first eight are kept in order.
    // Duplicates and the host name take up no place: counting them would end the list at 10.0.0.4.
    EXPECT_EQ(many.signaledDisplayAddresses(),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6",
                                        "10.0.0.7", "10.0.0.8"}));
}

TEST(ConnectionStatistics, SubnetAndExternalRoutes) {
    auto s =
        decode(R"({"localCandidate":{"address":"192.168.1.20","port":5000,"protocolName":"udp","candidateType":"host"},
                       "remoteCandidate":{"address":"192.168.1.30","port":6000,"protocolName":"udp","candidateType":"host"}})");
    // The mask leaves 192.168.1 as the network part, which .20 and .30 share. It is passed in here
    // because the sample itself carries no mask.
    s.updateSubnetRoute({"192.168.1.20"}, {{"192.168.1.20", "255.255.255.0"}});
    EXPECT_EQ(s.subnetRoute, S::DiagramRoute::localNetwork);
    EXPECT_EQ(s.diagramRoute(), S::DiagramRoute::localNetwork);

    const auto srflx = [](const char* observed) {
        return decode(
            std::string(
                R"({"localCandidate":{"address":"8.8.4.4","port":5000,"protocolName":"udp","candidateType":"srflx"},
                       "remoteCandidate":{"address":"1.1.1.1","port":6000,"protocolName":"udp","candidateType":"srflx"},
                       "peerObservedLocalCandidate":{"address":")") +
            observed + R"(","port":5000,"protocolName":"udp","candidateType":"srflx"}})");
    };
    EXPECT_EQ(srflx("1.1.1.1").diagramRoute(), S::DiagramRoute::unknown);
    EXPECT_EQ(srflx("9.9.9.9").diagramRoute(), S::DiagramRoute::external);
}

TEST(ConnectionStatistics, PeerObservedEndpointStandsInForAnMDNSName) {
    const auto make = [](int localPort) {
        return decode(R"({"localCandidate":{"address":"6ba7b810-9dad-41d1-80b4-00c04fd430c8.local","port":)" +
                      std::to_string(localPort) +
                      R"(,"protocolName":"udp","candidateType":"host"},
                        "remoteCandidate":{"address":"10.0.0.9","port":7000,"protocolName":"udp","candidateType":"host"},
                        "peerObservedLocalCandidate":{"address":"10.0.0.7","port":40000,"protocolName":"udp","candidateType":"host"}})");
    };
    // The local port 50000 differs from the observed 40000, so it is kept beside the endpoint.
    // When both are 40000, as in the next case, there is nothing to add.
    EXPECT_EQ(make(50000).localEndpointDisplay(), (Display{Display::PeerObserved{"10.0.0.7:40000", 50000}}));
    EXPECT_EQ(make(40000).localEndpointDisplay(), (Display{Display::PeerObserved{"10.0.0.7:40000", std::nullopt}}));
    EXPECT_TRUE(make(40000).needsPeerLANAddresses());

    // A documentation-block address is no usable address, so the report is dropped.
    const auto doc =
        decode(R"({"localCandidate":{"address":"x.local","port":1,"protocolName":"udp","candidateType":"host"},
                        "remoteCandidate":{"address":"10.0.0.9","port":7000,"protocolName":"udp","candidateType":"host"},
                        "peerObservedLocalCandidate":{"address":"192.0.2.7","port":40000,"protocolName":"udp","candidateType":"host"}})");
    EXPECT_FALSE(doc.peerObservedLocalCandidate);
}

}  // namespace
}  // namespace vexa::transport
