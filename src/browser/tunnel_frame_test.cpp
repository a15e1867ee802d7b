/*
 * Checks the frame codec through its text form: round trips, the exact wording, what is tolerated
 * and refused on reading, the size limit, and the host and port rules. Most tests loop over a
 * table and print the case's name, text or values on failure, so a new case is usually one more
 * row.
 */
#include "browser/tunnel_frame.h"

#include <gtest/gtest.h>

#include "browser/url_error.h"

namespace vexa::browser {
namespace {

using Frame = BrowserTunnelFrame;
// The JSON texts below spell this UUID out, so a change here must be made there as well.
const auto streamID = *Uuid::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
const auto grantID = *Uuid::parse("11111111-2222-4333-8444-555555555555");

TEST(BrowserTunnelFrame, EveryCaseSurvivesTheChannelText) {
    // All eight cases appear, permission both empty and full. The 0xFB bytes encode as `+/v7`
    // repeated, which puts both Base64 symbols that are not letters or digits into the text.
    const Frame frames[] = {
        {Frame::Permission{}},
        {Frame::Permission{grantID, true, std::vector<Bytes>{{0x30, 0x03, 0x02, 0x01, 0x05}, {0xFF, 0x3F}}}},
        {Frame::Open{streamID, grantID, "localhost", 3000}},
        {Frame::OpenSecureLoopback{streamID, grantID, "::1", 65535}},
        {Frame::Opened{streamID}},
        {Frame::Data{streamID, Bytes(12288, 0xFB)}},
        {Frame::Consumed{streamID}},
        {Frame::Finish{streamID}},
        {Frame::Reset{streamID}},
    };
    for (const auto& frame : frames) {
        auto text = frame.encodeText();
        EXPECT_EQ(text.find(' '), std::string::npos) << text;
        // An empty optional never equals a frame, so a failed decode fails this too.
        EXPECT_EQ(Frame::decodeText(text), frame) << text;
    }
}

TEST(BrowserTunnelFrame, WritesTheAgreedShape) {
    EXPECT_EQ(Frame{Frame::Permission{}}.encodeText(), R"({"permission":{}})");
    EXPECT_EQ(Frame{Frame::Reset{streamID}}.encodeText(), R"({"reset":{"id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"}})");
    // Slashes stay unescaped so Base64 does not grow.
    auto data = Frame{Frame::Data{streamID, Bytes{0xFF, 0xFF, 0xFF}}}.encodeText();
    // Three 0xFF bytes are four groups of six set bits, each written as a slash. Escaping them
    // would double the four characters to eight.
    EXPECT_NE(data.find(R"("bytes":"////")"), std::string::npos) << data;
}

// Chunks are written and read without a document; the text must stay what the document gives.
TEST(BrowserTunnelFrame, DataTextIsTheDocumentsText) {
    // Given in lower case, so the comparison also shows that both writers put the id in the same
    // case.
    const auto lowerID = *Uuid::parse("ffffffff-0000-4000-8000-00000000000a");
    // Sizes 0 to 4 go through every Base64 padding: none, two, one, none, two. 12287 ends with one
    // padding character and 12288 with none.
    for (std::size_t size : {0, 1, 2, 3, 4, 12287, 12288}) {
        Bytes bytes(size);
        // The cast keeps the low eight bits, so the values wrap: index 36 gives 255 and index 37
        // gives 262, stored as 6.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 7 + 3);
        for (const auto& id : {streamID, lowerID}) {
            const Frame frame{Frame::Data{id, bytes}};
            const auto text = frame.encodeText();
            // encodeText takes the shortcut for data while encode builds the document, so this
            // line holds the two writers together.
            EXPECT_EQ(text, wire::dump(frame.encode())) << size;
            EXPECT_EQ(Frame::decodeText(text), frame) << size;
        }
    }
}

TEST(BrowserTunnelFrame, ReadsWhatPeersMayWrite) {
    struct Case {
        const char* name;
        const char* text;
        Frame expected;
    };
    // Among the data rows, only the one in name order with a lower-case id fits the shortcut. The
    // rows with a field between and with an escape pass its checks of head, tail and id marker,
    // but a quote or backslash is left in the Base64 part. The strict decode refuses that, and the
    // generic reader gives the result.
    const Case cases[] = {
        {"lower-case UUIDs", R"({"opened":{"id":"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9"}})", {Frame::Opened{streamID}}},
        {"other top-level member ignored",
         R"({"data":{"id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","bytes":"AQI="},"x":1})",
         {Frame::Data{streamID, {1, 2}}}},
        {"data in name order, lower-case id",
         R"({"data":{"bytes":"AQI=","id":"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9"}})",
         {Frame::Data{streamID, {1, 2}}}},
        {"data with a field between",
         R"({"data":{"bytes":"AQI=","more":"","id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"}})",
         {Frame::Data{streamID, {1, 2}}}},
        {"data with an escaped character",
         R"({"data":{"bytes":"AQ\u0049=","id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"}})",
         {Frame::Data{streamID, {1, 2}}}},
        {"data with spaces", R"({"data": {"bytes": "AQI=", "id": "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"}})",
         {Frame::Data{streamID, {1, 2}}}},
        {"other field ignored",
         R"({"finish":{"id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","more":true}})",
         {Frame::Finish{streamID}}},
        {"null secureLoopback is absent",
         R"({"permission":{"secureLoopback":null,"grant":null}})",
         {Frame::Permission{}}},
        {"port 0 decodes",
         R"({"open":{"id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","grant":"11111111-2222-4333-8444-555555555555","host":"h","port":0}})",
         {Frame::Open{streamID, grantID, "h", 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(Frame::decodeText(c.text), c.expected) << c.name;
}

TEST(BrowserTunnelFrame, RefusesMalformedFrames) {
    const char* id = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
    // The port is pasted in as raw JSON, so a row can pass a number, a fraction or a quoted
    // string.
    auto open = [&](const std::string& port) {
        return std::string(R"({"open":{"id":")") + id + R"(","grant":")" + id + R"(","host":"localhost","port":)" +
               port + "}}";
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // The row with a second case key after data begins and ends just like a shortcut text. Only
    // the quotes in its middle make the shortcut give up, after which the generic reader finds two
    // keys. An id one character short moves the marker out of place and is then refused for its
    // length of 35.
    const Case cases[] = {
        {"not JSON", "{"},
        {"no case key", R"({"x":{}})"},
        {"two case keys", std::string(R"({"data":{"id":")") + id + R"(","bytes":""},"reset":{"id":")" + id + R"("}})"},
        {"case value not an object", R"({"permission":true})"},
        {"port 65536", open("65536")},
        {"port -1", open("-1")},
        {"port as text", open(R"("80")")},
        {"port with a fraction", open("80.5")},
        {"missing host", std::string(R"({"open":{"id":")") + id + R"(","grant":")" + id + R"(","port":80}})"},
        {"null id", R"({"reset":{"id":null}})"},
        {"UUID without a hyphen", R"({"reset":{"id":"0A1B2C3D4E5F-4061-8293-A4B5C6D7E8F9"}})"},
        {"UUID with a stray character", R"({"reset":{"id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9x"}})"},
        {"bad Base64", std::string(R"({"data":{"id":")") + id + R"(","bytes":"A"}})"},
        {"bad Base64 in name order", std::string(R"({"data":{"bytes":"A","id":")") + id + R"("}})"},
        {"a second case key after data",
         std::string(R"({"data":{"bytes":"AQI=","id":")") + id + R"("},"reset":{"bytes":"","id":")" + id + R"("}})"},
        {"data's id too short", R"({"data":{"bytes":"AQI=","id":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F"}})"},
        {"secureLoopback as text", R"({"permission":{"secureLoopback":"yes"}})"},
        {"authority not Base64", R"({"permission":{"authorities":[1]}})"},
    };
    for (const auto& c : cases) EXPECT_FALSE(Frame::decodeText(c.text)) << c.name;
}

TEST(BrowserTunnelFrame, ChannelLimitIs20480Bytes) {
    // Exactly 20480 and 20481 bytes: pad an accepted frame with an ignored member.
    auto sized = [&](std::size_t length) {
        std::string base = Frame{Frame::Reset{streamID}}.encodeText();
        // Dropping the closing brace lets the padding go in as a second top-level member, which
        // decode ignores.
        base.pop_back();
        std::string pad = R"(,"p":")";
        // The 2 stands for the closing quote and brace. For 20480 the fill is 20480 - 54 - 6 - 2 =
        // 20418.
        const std::size_t fill = length - base.size() - pad.size() - 2;
        return base + pad + std::string(fill, 'x') + "\"}";
    };
    EXPECT_TRUE(Frame::decodeText(sized(20480)));
    EXPECT_FALSE(Frame::decodeText(sized(20481)));

    // 15282 bytes become 20376 Base64 characters, and the rest of the permission text takes 104,
    // which lands exactly on the limit.
    Frame exact{Frame::Permission{grantID, true, std::vector<Bytes>{Bytes(15282, 1)}}};
    EXPECT_EQ(exact.encodeText().size(), 20480u);
    // 15330 bytes become 20440 characters, and the 65 fixed ones bring the text to 20505, which is
    // 25 too many.
    Frame tooLong{Frame::Data{streamID, Bytes(15330, 0x41)}};
    try {
        (void)tooLong.encodeText();
        ADD_FAILURE() << "sent an over-long frame";
    } catch (const URLError& e) {
        EXPECT_EQ(e.code(), URLErrorCode::dataLengthExceedsMaximum);
    }
}

TEST(BrowserTunnelFrame, TargetRule) {
    struct Case {
        std::string host;
        std::uint16_t port;
        bool valid;
    };
    // The hosts of 253 and 254 characters sit on either side of the length limit. The refused
    // hosts after them each contain a character outside the permitted set, such as a bracket, a
    // percent sign, a space or a byte of UTF-8.
    const Case cases[] = {
        {"localhost", 80, true},
        {"127.0.0.1", 3000, true},
        {"::1", 8080, true},
        {"my-host_1.example.lan", 443, true},
        {std::string(253, 'a'), 80, true},
        {"localhost", 0, false},
        {"", 80, false},
        {std::string(254, 'a'), 80, false},
        {"[::1]", 80, false},
        {"fe80::1%lo", 80, false},
        {"local host", 80, false},
        {"localhost/", 80, false},
        {"user@localhost", 80, false},
        {"h\xC3\xA9te", 80, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Frame::isValidTarget(c.host, c.port), c.valid) << c.host << ":" << c.port;
}

TEST(BrowserTunnelFrame, BlockedPorts) {
    // A set drops repeats, so the count catches a port listed twice as well as one left out.
    EXPECT_EQ(Frame::blockedPorts().size(), 80u);
    // 0 is refused by the separate test in isAllowedPort, the others by the set.
    for (std::uint16_t port : {0, 1, 22, 25, 6000, 6697, 10080}) EXPECT_FALSE(Frame::isAllowedPort(port)) << port;
    for (std::uint16_t port : {80, 443, 3000, 4190, 6679, 8080, 65535}) EXPECT_TRUE(Frame::isAllowedPort(port)) << port;
}

}  // namespace
}  // namespace vexa::browser
