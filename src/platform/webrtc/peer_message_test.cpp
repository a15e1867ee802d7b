/*
 * Pins down which texts a peer may send on which data channel and what they become once decoded.
 * The first test runs a table of texts through decode with the label of the channel they arrive
 * on, checks the label, event name and fields of an accepted one, then encodes it and decodes it
 * again. The second goes the other way: it starts from typed control messages, encodes them and
 * reads the text back with the control channel's own decoder.
 */
#include "platform/webrtc/peer_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/webrtc/channel_labels.h"

namespace vexa::platform::webrtc::peer {
namespace {

// What a peer may send on the media and guest channels, and what is dropped.
TEST(GuestMessages, DecodesWhatAPeerSendsAndDropsMalformedEvents) {
    // A case without expected fields is one that decode must refuse; an accepted one lists every
    // field apart from the event name.
    struct Case {
        const char* name;
        // The channel the text arrives on, which matters as much as the text: an audio packet is
        // taken under mediaLabel and refused under guestLabel.
        const char* label;
        // An owned string, since some cases are pieced together at run time to pass a length limit
        // or to carry the grant.
        std::string text;
        std::optional<PeerFields> expected;
    };
    // Used in the texts and in the expected fields alike, so the two cannot drift apart.
    const std::string grant = "5B2C9D14-7E3A-4F60-8C1B-9A0D2E4F6B37";
    // Limits are tried at their edge: 4294967295 is 2^32 - 1 and passes, 4294967296 is refused; a
    // cursor text of 11 characters passes, one of 12 does not. The overlong packets have 1708 and
    // 860 characters, four more than 1704 and 856, so their length is still a multiple of four as
    // base64 has it and only the size is out of line.
    const std::vector<Case> cases = {
        {"audio packet", mediaLabel,
         R"({"event":"guestScreenAudioPacket","value":"AA==","audioRevision":2,"audioSequence":4294967295})",
         PeerFields{{"value", std::string("AA==")},
                  {"audioRevision", std::int64_t(2)},
                  {"audioSequence", std::int64_t(4294967295)}}},
        {"audio packet on the ordered channel", guestLabel,
         R"({"event":"guestScreenAudioPacket","value":"AA==","audioRevision":2,"audioSequence":1})", std::nullopt},
        {"audio sequence beyond 32 bits", mediaLabel,
         R"({"event":"guestScreenAudioPacket","value":"AA==","audioRevision":2,"audioSequence":4294967296})",
         std::nullopt},
        {"negative audio sequence", mediaLabel,
         R"({"event":"guestScreenAudioPacket","value":"AA==","audioRevision":2,"audioSequence":-1})", std::nullopt},
        {"audio revision as text", mediaLabel,
         R"({"event":"guestScreenAudioPacket","value":"AA==","audioRevision":"2","audioSequence":1})", std::nullopt},
        {"audio packet over 1,704 characters", mediaLabel,
         R"({"event":"guestScreenAudioPacket","value":")" + std::string(1708, 'A') +
             R"(","audioRevision":2,"audioSequence":1})",
         std::nullopt},
        {"audio packet without a sequence", mediaLabel,
         R"({"event":"guestScreenAudioPacket","value":"AA==","audioRevision":2})", std::nullopt},
        {"microphone packet without a sequence", mediaLabel,
         R"({"event":"guestScreenMicrophonePacket","value":"AA==","microphoneRevision":1})",
         PeerFields{{"value", std::string("AA==")}, {"microphoneRevision", std::int64_t(1)}}},
        {"microphone packet over 856 characters", mediaLabel,
         R"({"event":"guestScreenMicrophonePacket","value":")" + std::string(860, 'A') + R"(","microphoneRevision":1})",
         std::nullopt},
        {"microphone acceptance", guestLabel, R"({"event":"guestScreenMicrophoneAccepted","microphoneRevision":3})",
         PeerFields{{"microphoneRevision", std::int64_t(3)}}},
        {"microphone acceptance with a value", guestLabel,
         R"({"event":"guestScreenMicrophoneAccepted","value":"1","microphoneRevision":3})", std::nullopt},
        {"microphone revision fractional", guestLabel,
         R"({"event":"guestScreenMicrophoneRequest","value":"1","microphoneRevision":1.5})", std::nullopt},
        {"cursor", mediaLabel, R"({"event":"guestCursorPosition","value":"32768,32768"})",
         PeerFields{{"value", std::string("32768,32768")}}},
        {"cursor over 11 characters", mediaLabel, R"({"event":"guestCursorPosition","value":"0000032768,1"})",
         std::nullopt},
        {"cursor mode", guestLabel, R"({"event":"guestCursorModeRequested","value":"embedded"})",
         PeerFields{{"value", std::string("embedded")}}},
        {"cursor mode on the media channel", mediaLabel, R"({"event":"guestCursorModeRequested","value":"local"})",
         std::nullopt},
        {"cursor mode over 8 characters", guestLabel, R"({"event":"guestCursorModeRequested","value":"embedded1"})",
         std::nullopt},
        {"control grant", guestLabel,
         R"({"event":"guestControlGrant","value":")" + grant +
             R"(","clipboard":true,"definitionInput":false,"directTrackpad":true,"threeFingerTrackpad":false})",
         PeerFields{{"value", grant},
                  {"clipboard", true},
                  {"definitionInput", false},
                  {"directTrackpad", true},
                  {"threeFingerTrackpad", false}}},
        {"control grant with a flag as text", guestLabel,
         R"({"event":"guestControlGrant","value":"","clipboard":"1","definitionInput":false,"directTrackpad":true,"threeFingerTrackpad":false})",
         std::nullopt},
        {"clipboard frame", guestLabel,
         R"({"event":"guestClipboardFrame","value":"f","clipboardGrant":")" + grant + R"(","clipboardRevision":1})",
         PeerFields{{"value", std::string("f")}, {"clipboardGrant", grant}, {"clipboardRevision", std::int64_t(1)}}},
        {"control grant with a flag as a number", guestLabel,
         R"({"event":"guestControlGrant","value":"","clipboard":true,"definitionInput":false,"directTrackpad":1.0,"threeFingerTrackpad":false})",
         std::nullopt},
        {"clipboard revision as text", guestLabel,
         R"({"event":"guestClipboardFrame","value":"f","clipboardGrant":")" + grant + R"(","clipboardRevision":"1"})",
         std::nullopt},
        {"screen availability without its value", guestLabel, R"({"event":"guestScreenAvailable"})", std::nullopt},
        {"clipboard frame without its grant", guestLabel,
         R"({"event":"guestClipboardFrame","value":"f","clipboardRevision":1})", std::nullopt},
        {"input envelope over 3,072 bytes", guestLabel,
         R"({"event":"guestInput","value":")" + std::string(3073, 'x') + "\"}", std::nullopt},
        {"a field the event does not have", guestLabel,
         R"({"event":"guestScreenAvailable","value":"1","screenID":"x"})", std::nullopt},
        {"an event of the control channel", guestLabel, R"({"event":"connected","value":"host"})", std::nullopt},
        {"a video packet", mediaLabel, R"({"event":"guestVideoPacket","value":"x"})", std::nullopt},
        {"no event name", guestLabel, R"({"value":"1"})", std::nullopt},
        {"value not a text", guestLabel, R"({"event":"guestDisplayAsleep","value":1})", std::nullopt},
        {"an array", guestLabel, R"([{"event":"guestDisplayAsleep","value":"1"}])", std::nullopt},
        {"not JSON", guestLabel, R"({"event":)", std::nullopt},
        {"invalid UTF-8", guestLabel, "{\"event\":\"guestDisplayAsleep\",\"value\":\"\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = decode(c.label, c.text);
        if (!c.expected) {
            EXPECT_FALSE(decoded) << c.name;
            continue;
        }
        // ASSERT rather than EXPECT, because the lines below dereference the result. A failure
        // leaves the whole test, so the cases after it are not run.
        ASSERT_TRUE(decoded) << c.name;
        // The label is worked out from the message alone and must lead back to the channel the
        // text came on; STREQ compares characters, not pointers.
        EXPECT_STREQ(labelOf(*decoded), c.label) << c.name;
        const auto [event, fields] = eventOf(*decoded);
        // The expected name is read from the case's own text, so the table need not repeat it.
        // This parse would throw on malformed text, but only accepted cases get this far.
        EXPECT_EQ(event, nlohmann::json::parse(c.text).at("event").get<std::string>()) << c.name;
        // The whole set is compared, so a surplus field fails just as a missing one does.
        EXPECT_EQ(fields, *c.expected) << c.name;
        // What the peer encodes decodes to the same message.
        const auto again = decode(c.label, encode(*decoded));
        ASSERT_TRUE(again) << c.name;
        // Messages are compared, not texts, which leaves encode free to order or space its JSON
        // differently from the case.
        EXPECT_EQ(*again, *decoded) << c.name;
    }
}

// The control channel's messages the transport hears keep the control channel's text and are raised as
// their events.
TEST(PeerMessages, ControlMessagesRideTheControlChannelAndRaiseTheirEvents) {
    struct Case {
        PeerMessage message;
        // The name eventOf must give, also printed when a check fails. It need not resemble the
        // type: an Exchange is raised as "message".
        std::string event;
    };
    // Media brings its event name along as its first member, so the expected name repeats it; the
    // other three carry only their content.
    const std::vector<Case> cases = {
        {control::Exchange{"offer text"}, "message"},
        {control::DisplayName{"Desk"}, "peerDisplayName"},
        {control::LANRequest{"8E0D0C8A-3F55-4C1B-9A5E-2B7C1D3E4F50"}, "lanAddressesRequested"},
        {control::Media{"guestVideoQualityRequested", "high"}, "guestVideoQualityRequested"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(labelOf(c.message), controlLabel) << c.event;
        const auto decoded = control::decode(encode(c.message));
        ASSERT_TRUE(decoded) << c.event;
        // Carries the held alternative over into a control::Message, to compare it with what was
        // decoded. The return type is spelled out because both branches must give the same one.
        const auto sent = std::visit(
            [](const auto& m) -> std::optional<control::Message> {
                // Decided at compile time for each alternative, since returning one that cannot
                // become a control::Message would not compile.
                if constexpr (std::is_constructible_v<control::Message, decltype(m)>)
                    return m;
                else
                    return std::nullopt;
            },
            c.message);
        // An empty `sent` equals no decoded message, so an alternative that is not a control
        // message fails here.
        EXPECT_EQ(*decoded, sent) << c.event;
        EXPECT_EQ(eventOf(c.message).first, c.event);
    }
}

}  // namespace
}  // namespace vexa::platform::webrtc::peer
