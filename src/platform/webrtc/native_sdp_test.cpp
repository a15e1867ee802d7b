#include "platform/webrtc/native_sdp.h"

#include <gtest/gtest.h>

namespace vexa::platform::webrtc::native {
namespace {

// A complete offer and answer as webrtcbin writes them for a data-channel-only connection.
constexpr const char* webrtcbinOffer =
    "v=0\r\n"
    "o=- 4045168153467822895 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=ice-options:trickle\r\n"
    "a=group:BUNDLE application0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=ice-ufrag:1ffFOuR5UkwMvboOL2vjZY0xzLdtjB6c\r\n"
    "a=ice-pwd:qS77zu+gOoQfHuNqE8B6hB+3uSG9e6gH\r\n"
    "a=mid:application0\r\n"
    "a=sctp-port:5000\r\n"
    "a=fingerprint:sha-256 "
    "0F:92:ED:52:09:1E:95:F5:08:01:26:0A:A3:9C:37:85:A1:C3:B2:6D:D2:A3:1A:E2:3C:A3:F6:3E:5A:5D:F9:89\r\n"
    "a=candidate:1 1 UDP 2015363327 127.0.0.1 41234 typ host\r\n"
    "a=candidate:2 1 UDP 1679819007 192.0.2.7 50000 typ srflx raddr 127.0.0.1 rport 41234\r\n";

constexpr const char* webrtcbinAnswer =
    "v=0\r\n"
    "o=- 4045168153467822895 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=ice-options:trickle\r\n"
    "a=group:BUNDLE application0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:6Jbs5hlT4N05irj36ObQ/65DXbjQC/uG\r\n"
    "a=ice-pwd:nAF7dEH2lONL7EsHBuUSgXju+EFDQSUt\r\n"
    "a=mid:application0\r\n"
    "a=setup:active\r\n"
    "a=sctp-port:5000\r\n"
    "a=fingerprint:sha-256 "
    "0F:92:ED:52:09:1E:95:F5:08:01:26:0A:A3:9C:37:85:A1:C3:B2:6D:D2:A3:1A:E2:3C:A3:F6:3E:5A:5D:F9:89\r\n"
    "a=candidate:1 1 UDP 2015363327 127.0.0.1 45678 typ host\r\n";

TEST(NativeDescription, ReadsWhatWebrtcbinWrites) {
    struct Case {
        const char* text;
        const char* setup;
        const char* ufrag;
        std::size_t candidates;
    };
    for (const auto& c : {Case{webrtcbinOffer, "actpass", "1ffFOuR5UkwMvboOL2vjZY0xzLdtjB6c", 2},
                          Case{webrtcbinAnswer, "active", "6Jbs5hlT4N05irj36ObQ/65DXbjQC/uG", 1}}) {
        const auto d = parseDescription(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(d->setup, c.setup);
        EXPECT_EQ(d->iceUfrag, c.ufrag);
        EXPECT_EQ(d->mid, "application0");
        EXPECT_EQ(d->sctpPort, 5000);
        EXPECT_FALSE(d->maximumMessageSize);
        EXPECT_TRUE(d->fingerprint.starts_with("sha-256 0F:92:")) << d->fingerprint;
        EXPECT_EQ(d->candidates.size(), c.candidates);
        EXPECT_TRUE(d->candidates.front().starts_with("a=candidate:1 1 UDP"));
    }
}

TEST(NativeDescription, RefusesWhatIsNoDataChannelDescription) {
    const std::string offer = webrtcbinOffer;
    const auto without = [&](const std::string& line) {
        std::string text = offer;
        text.erase(text.find(line), line.size());
        return text;
    };
    for (const auto& text :
         {std::string("not a description"), std::string(),
          without("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"),
          without("a=ice-ufrag:1ffFOuR5UkwMvboOL2vjZY0xzLdtjB6c\r\n"),
          without("a=ice-pwd:qS77zu+gOoQfHuNqE8B6hB+3uSG9e6gH\r\n"),
          without(offer.substr(offer.find("a=fingerprint:"),
                               offer.find("\r\n", offer.find("a=fingerprint:")) + 2 - offer.find("a=fingerprint:")))})
        EXPECT_FALSE(parseDescription(text)) << text;
}

// Only the first application section counts; attributes of other media do not leak into it.
TEST(NativeDescription, ReadsOnlyTheApplicationSection) {
    const std::string text = std::string(webrtcbinOffer) +
                             "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                             "a=ice-ufrag:other\r\n"
                             "a=candidate:9 1 UDP 1 192.0.2.99 9 typ host\r\n";
    const auto d = parseDescription(text);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->iceUfrag, "1ffFOuR5UkwMvboOL2vjZY0xzLdtjB6c");
    EXPECT_EQ(d->candidates.size(), 2u);
}

TEST(NativeDescription, WritesWhatItReadsBack) {
    SessionDescription d;
    d.iceUfrag = "uf";
    d.icePwd = "pw0123456789012345678901";
    d.fingerprint = "sha-256 AA:BB";
    d.setup = "active";
    d.sctpPort = 5001;
    d.maximumMessageSize = 262144;
    d.candidates = {"a=candidate:1 1 UDP 2015363327 127.0.0.1 41234 typ host"};
    const auto text = writeDescription(d, 42);
    EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=group:BUNDLE application0\r\n"), std::string::npos);
    const auto back = parseDescription(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->iceUfrag, d.iceUfrag);
    EXPECT_EQ(back->icePwd, d.icePwd);
    EXPECT_EQ(back->fingerprint, d.fingerprint);
    EXPECT_EQ(back->setup, d.setup);
    EXPECT_EQ(back->sctpPort, d.sctpPort);
    EXPECT_EQ(back->maximumMessageSize, d.maximumMessageSize);
    EXPECT_EQ(back->candidates, d.candidates);
}

}  // namespace
}  // namespace vexa::platform::webrtc::native
