#include "platform/webrtc/connection_statistics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vexa::platform::webrtc {
namespace {

using json = nlohmann::json;

TEST(ConnectionStatistics, CarriesWhatItKnowsAndLeavesOutTheRest) {
    const auto empty = json::parse(statisticsText(Statistics{}));
    EXPECT_EQ(empty, json::parse(R"({
        "sent": {"id": "data-channels", "scope": "data-channel", "bytes": 0, "timestampMilliseconds": 0.0},
        "received": {"id": "data-channels", "scope": "data-channel", "bytes": 0, "timestampMilliseconds": 0.0}})"));

    Statistics s;
    s.pair.local = Candidate{std::string("10.0.0.1"), 5000, std::string("udp"), std::string("host")};
    s.pair.iceRole = "controlling";
    s.states.connectionState = "connected";
    s.peerObservedLocal = Candidate{std::string("192.0.2.1"), 6000, std::nullopt, std::nullopt};
    s.remoteLANAddresses = std::vector<std::string>{"192.0.2.10"};
    s.localSDP = "v=0\r\na=fingerprint:sha-256 AB:CD\r\na=fingerprint:sha-1 EF\r\n";
    s.roundTripSeconds = 0.25;
    s.sentBytes = 7;
    s.nowMilliseconds = 12.5;
    const auto j = json::parse(statisticsText(s));
    EXPECT_EQ(j["localCandidate"],
              json::parse(R"({"address":"10.0.0.1","port":5000,"protocolName":"udp","candidateType":"host"})"));
    EXPECT_EQ(j["peerObservedLocalCandidate"], json::parse(R"({"address":"192.0.2.1","port":6000})"));
    EXPECT_FALSE(j.contains("remoteCandidate"));
    EXPECT_FALSE(j.contains("peerSelectedLocalCandidate"));
    EXPECT_EQ(j["remoteLANAddresses"], json::parse(R"(["192.0.2.10"])"));
    EXPECT_EQ(j["connectionState"], "connected");
    EXPECT_EQ(j["iceRole"], "controlling");
    EXPECT_FALSE(j.contains("sctpState"));
    EXPECT_EQ(j["localFingerprint"], "sha-256 AB:CD");
    EXPECT_FALSE(j.contains("remoteFingerprint"));
    EXPECT_EQ(j["roundTripTimeSeconds"], 0.25);
    EXPECT_EQ(j["sent"]["bytes"], 7);
    EXPECT_EQ(j["received"]["timestampMilliseconds"], 12.5);
}

// The peer writes its description; a fingerprint line with bytes that are not UTF-8 still gives a text.
TEST(ConnectionStatistics, ReplacesInvalidBytesOfThePeersFingerprint) {
    Statistics s;
    s.remoteSDP = "v=0\na=fingerprint:sha-256 \xff\xfe:AB\n";
    std::string text;
    ASSERT_NO_THROW(text = statisticsText(s));
    EXPECT_EQ(json::parse(text)["remoteFingerprint"], "sha-256 \xef\xbf\xbd\xef\xbf\xbd:AB");
}

TEST(ConnectionStatistics, FindsAnAttributeLine) {
    struct Case {
        const char* sdp;
        std::optional<std::string> value;
    };
    for (const auto& c : {Case{"a=x:1\r\na=y:2\r\n", "2"}, Case{"a=y:last", "last"}, Case{"a=x:1\n", std::nullopt},
                          Case{"", std::nullopt}, Case{"b=a=y:no\r\n", std::nullopt}})
        EXPECT_EQ(sdpAttribute(c.sdp, "a=y:"), c.value) << c.sdp;
}

}  // namespace
}  // namespace vexa::platform::webrtc
