#include "platform/webrtc/control_message.h"

#include <gtest/gtest.h>

namespace vexa::platform::webrtc::control {
namespace {

struct DecodeCase {
    const char* name;
    std::string text;
    std::optional<Message> expected;
};

Candidate candidate(std::string address, std::uint16_t port) {
    return Candidate{std::move(address), port, std::string("udp"), std::string("host")};
}

TEST(ControlMessage, DecodesWhatAPeerSendsAndNothingElse) {
    const std::string longName(1025, 'n');
    const std::string longID(65, 'a');
    const std::vector<DecodeCase> cases = {
        {"enable file", R"({"enable":"file"})", Enable{Feature::files}},
        {"enable browser", R"({"enable":"browser"})", Enable{Feature::browser}},
        {"enable of an unknown channel", R"({"enable":"screen"})", std::nullopt},
        {"enable not a text", R"({"enable":1})", std::nullopt},
        {"exchange", R"({"exchange":"sealed"})", Exchange{"sealed"}},
        {"exchange not a text", R"({"exchange":{}})", std::nullopt},
        {"display name", R"({"displayName":"Desk"})", DisplayName{"Desk"}},
        {"display name of 1025 bytes", R"({"displayName":")" + longName + "\"}", std::nullopt},
        {"LAN request", R"({"lanRequest":"ID"})", LANRequest{"ID"}},
        {"LAN request id of 65 bytes", R"({"lanRequest":")" + longID + "\"}", std::nullopt},
        {"LAN reply", R"({"lanReply":{"id":"ID","addresses":["192.0.2.1"],"selectedIP":"192.0.2.1"}})",
         LANReply{"ID", {"192.0.2.1"}, std::nullopt, std::string("192.0.2.1")}},
        {"LAN reply keeps eight addresses", R"({"lanReply":{"addresses":["1","2","3","4","5","6","7","8","9"]}})",
         LANReply{"", {"1", "2", "3", "4", "5", "6", "7", "8"}, std::nullopt, std::nullopt}},
        {"LAN reply with a number for an address", R"({"lanReply":{"addresses":["1",2]}})", std::nullopt},
        {"LAN reply with an address of 65 bytes", R"({"lanReply":{"addresses":[")" + longID + "\"]}}", std::nullopt},
        {"LAN reply without addresses", R"({"lanReply":{"id":"ID"}})", std::nullopt},
        {"LAN reply with an id that is no text", R"({"lanReply":{"id":7,"addresses":[]}})",
         LANReply{"", {}, std::nullopt, std::nullopt}},
        {"ping", R"({"ping":1234.5})", Ping{1234.5}},
        {"ping with an integer", R"({"ping":12})", Ping{12}},
        {"pong", R"({"pong":99})", Pong{99}},
        {"ping not a number", R"({"ping":"12"})", std::nullopt},
        {"report",
         R"({"report":{"local":{"address":"10.0.0.1","port":5000,"protocolName":"udp","candidateType":"host"}}})",
         Report{candidate("10.0.0.1", 5000), std::nullopt}},
        {"report ignores unknown candidate keys", R"({"report":{"remote":{"port":1,"extra":true}}})",
         Report{std::nullopt, Candidate{std::nullopt, 1, std::nullopt, std::nullopt}}},
        {"report with a port beyond 65535", R"({"report":{"local":{"port":65536}}})", Report{}},
        {"report with a negative port", R"({"report":{"local":{"port":-1}}})", Report{}},
        {"report with a long candidate type", R"({"report":{"local":{"candidateType":"abcdefghijklmnopq"}}})",
         Report{}},
        {"report not an object", R"({"report":[]})", std::nullopt},
        {"bye", R"({"bye":true})", Bye{}},
        {"media", R"({"media":{"kind":"guestVideoCodecRequested","value":"h264"}})",
         Media{"guestVideoCodecRequested", "h264"}},
        {"media of an unknown kind", R"({"media":{"kind":"terminal","value":"x"}})", std::nullopt},
        {"media without a value", R"({"media":{"kind":"guestVideoReset"}})", std::nullopt},
        {"media value not a text", R"({"media":{"kind":"guestVideoViewerPaused","value":1}})", std::nullopt},
        {"media value over 64 bytes",
         R"({"media":{"kind":"guestVideoReset","value":")" + std::string(65, 'x') + R"("}})", std::nullopt},
        {"two keys", R"({"bye":true,"ping":1})", std::nullopt},
        {"unknown key", R"({"hello":1})", std::nullopt},
        {"an array", R"([{"bye":true}])", std::nullopt},
        {"not JSON", R"({"bye":)", std::nullopt},
        {"empty", "", std::nullopt},
        {"invalid UTF-8", "{\"exchange\":\"\xff\"}", std::nullopt},
        {"over 64 KiB", R"({"exchange":")" + std::string(65'536, 'x') + "\"}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.expected) << c.name;
}

TEST(ControlMessage, EncodesTheTextsThePeerExpects) {
    struct EncodeCase {
        Message message;
        std::string text;
        bool roundTrips = true;
    };
    const std::vector<EncodeCase> cases = {
        {Enable{Feature::files}, R"({"enable":"file"})"},
        {Enable{Feature::browser}, R"({"enable":"browser"})"},
        {Exchange{"a\"b"}, R"({"exchange":"a\"b"})"},
        {DisplayName{"Desk"}, R"({"displayName":"Desk"})"},
        {LANRequest{"ID"}, R"({"lanRequest":"ID"})"},
        {LANReply{"ID", {"192.0.2.1"}, std::string("desk.local"), std::nullopt},
         R"({"lanReply":{"addresses":["192.0.2.1"],"id":"ID","selectedHost":"desk.local"}})"},
        {Ping{1.5}, R"({"ping":1.5})"},
        {Pong{1.5}, R"({"pong":1.5})"},
        {Report{candidate("10.0.0.1", 5000), std::nullopt},
         R"({"report":{"local":{"address":"10.0.0.1","candidateType":"host","port":5000,"protocolName":"udp"}}})"},
        {Report{}, R"({"report":{}})"},
        {Bye{}, R"({"bye":true})"},
        {Media{"guestVideoReset", ""}, R"({"media":{"kind":"guestVideoReset","value":""}})"},
        // Host texts are not checked for UTF-8; a bad byte must not stop the message.
        {DisplayName{"a\xff"}, "{\"displayName\":\"a\xef\xbf\xbd\"}", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.message), c.text);
        if (c.roundTrips) {
            EXPECT_EQ(decode(encode(c.message)), c.message) << c.text;
        }
    }
}

}  // namespace
}  // namespace vexa::platform::webrtc::control
